// What every node body shares (world/body.h NodeBody), written once over its node arrays.
#include <cmath>

#include "world/body.h"

namespace kelvo::physics {

bool NodeBody::SetContact(const ContactParams& params, Error& error) {
  // Written as a negated >= so that NaN, which fails every comparison, is refused too; infinity
  // passes it and needs the second test. A refusal leaves the old parameters in place.
  if (!(params.coulombFrictionCoefficient >= 0.0) || !std::isfinite(params.coulombFrictionCoefficient)) {
    KELVO_SET_ERROR(error, "The Coulomb friction coefficient must be non-negative and finite.");
    return false;
  }
  MutableContact() = params;
  return true;
}

// Per node: three positions, three velocities, then the held flag widened to 32 bits. ReadNodes
// takes them back in this order, so the two must change together.
void NodeBody::CaptureNodes(StateWriter& w) const {
  const std::vector<double>& positions = NodePositions();
  const std::vector<double>& velocities = NodeVelocities();
  const std::vector<uint8_t>& held = HeldNodes();
  for (size_t n = 0; n < size_t(NumNodes()); ++n) {
    for (int k = 0; k < 3; ++k) w.Put(positions[3 * n + k]);
    for (int k = 0; k < 3; ++k) w.Put(velocities[3 * n + k]);
    w.Put(uint32_t(held[n]));
  }
}

// Stops at the first bad node, with the nodes before it already written to the arrays. With null
// `positions` it checks the values and advances the reader, storing nothing.
NodeBody::NodeFault NodeBody::ReadNodes(StateReader& r, size_t count, double* positions, double* velocities,
                                        uint8_t* held) {
  for (size_t n = 0; n < count; ++n) {
    double values[6];
    for (double& v : values) v = r.Get<double>();
    const uint32_t flag = r.Get<uint32_t>();
    for (double v : values) {
      if (!std::isfinite(v)) return NodeFault::kNotFinite;
    }
    if (flag > 1) return NodeFault::kHeldFlag;
    if (positions == nullptr) continue;
    for (size_t k = 0; k < 3; ++k) {
      positions[3 * n + k] = values[k];
      velocities[3 * n + k] = values[3 + k];
    }
    held[n] = uint8_t(flag);
  }
  return NodeFault::kNone;
}

double NodeBody::TotalMass() const {
  double mass = 0.0;
  for (double m : NodeMasses()) mass += m;
  return mass;
}

// `values` holds three numbers per node. Masses 1 and 3 at x = 0 and 4 give 12 / 4 = 3.
Real3 NodeBody::MassWeightedMean(const std::vector<double>& values) const {
  const std::vector<double>& masses = NodeMasses();
  Real3 sum{{0.0, 0.0, 0.0}};
  double mass = 0.0;
  for (size_t n = 0; n < masses.size(); ++n) {
    sum = sum + Real3{{values[3 * n], values[3 * n + 1], values[3 * n + 2]}} * masses[n];
    mass += masses[n];
  }
  // Without mass the division would give NaN, so the result is zero.
  return mass > 0.0 ? sum * (1.0 / mass) : Real3{};
}

}  // namespace kelvo::physics
