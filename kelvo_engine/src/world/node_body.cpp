// What every node body shares (world/body.h NodeBody), written once over its node arrays.
#include <cmath>

#include "world/body.h"

namespace kelvo::physics {

bool NodeBody::SetContact(const ContactParams& params, Error& error) {
  if (!(params.coulombFrictionCoefficient >= 0.0) || !std::isfinite(params.coulombFrictionCoefficient)) {
    KELVO_SET_ERROR(error, "The Coulomb friction coefficient must be non-negative and finite.");
    return false;
  }
  MutableContact() = params;
  return true;
}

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

double NodeBody::TotalMass() const {
  double mass = 0.0;
  for (double m : NodeMasses()) mass += m;
  return mass;
}

Real3 NodeBody::MassWeightedMean(const std::vector<double>& values) const {
  const std::vector<double>& masses = NodeMasses();
  Real3 sum{{0.0, 0.0, 0.0}};
  double mass = 0.0;
  for (size_t n = 0; n < masses.size(); ++n) {
    sum = sum + Real3{{values[3 * n], values[3 * n + 1], values[3 * n + 2]}} * masses[n];
    mass += masses[n];
  }
  return mass > 0.0 ? sum * (1.0 / mass) : Real3{};
}

}  // namespace kelvo::physics
