/*
 * Exposes a rod's or shell's coordinates as numbered DoFs: reads their values, vets requested
 * holds and forces, and writes accepted holds into the body. An index splits into node dof /
 * stride and component dof % stride, where components 0 to 2 are the position and 3 is a rod's
 * twist. CheckTargets judges the request alone, CanHold judges the geometry it would give, and
 * ApplyConditions changes the body. The last two both build their positions through HeldPositions.
 * The state itself stays in the body.
 */
#include "bodies/rod_shell/rod_shell_dofs.h"

#include <cmath>
#include <vector>

namespace kelvo::physics {

namespace {

using Vec3 = Eigen::Vector3d;

Vec3 AxisAt(const std::vector<double>& values, size_t i) { return Vec3(values[3 * i], values[3 * i + 1], values[3 * i + 2]); }

// Element e's direction (not unit) in `positions`.
Vec3 ElementEdge(const RodShellBody& b, const std::vector<double>& positions, int32_t e) {
  return b.Node(positions, b.elements[2 * size_t(e) + 1]) - b.Node(positions, b.elements[2 * size_t(e)]);
}

// The material axis `m` made perpendicular to the element `d`; false when the element collapsed or
// turned along the axis.
bool AcrossElement(const Vec3& d, const Vec3& m, Vec3& out) {
  // Written as a negated comparison so that a NaN length is rejected too.
  if (!(d.norm() > 1e-9)) return false;
  // Dividing by the squared length lets d be any length. With d = (2, 0, 0) and m = (0.6, 0.8, 0),
  // the share along d is 1.2 / 4 * d = (0.6, 0, 0), which leaves (0, 0.8, 0) and, once normalized,
  // (0, 1, 0).
  const Vec3 across = m - m.dot(d) / d.squaredNorm() * d;
  if (!(across.norm() > 1e-6)) return false;
  out = across.normalized();
  return true;
}

}  // namespace

DofAccess& RodShellBody::Dofs() {
  if (!_dofAccess) _dofAccess = std::make_shared<RodShellDofs>();
  // Bound on each call, so the cached accessor refers to the body it was requested from.
  _dofAccess->Bind(this);
  return *_dofAccess;
}

double RodShellDofs::Value(int32_t dof) const {
  const RodShellBody& b = *_body;
  const int stride = b.DofsPerNode();
  // With a stride of 4, DoF 7 gives node 1 and component 3, the twist of the element that starts
  // at node 1.
  const size_t node = size_t(dof / stride);
  const int c = dof % stride;
  if (c < 3) return b.positions[3 * node + size_t(c)];
  const int32_t e = b.nodeElement[node];
  if (e < 0) return 0.0;  // padding
  const Vec3 t0 = ElementEdge(b, b.restPositions, e).normalized(), t = ElementEdge(b, b.positions, e).normalized();
  const Vec3 m0 = AxisAt(b.restFrames, size_t(e)), m = AxisAt(b.frames, size_t(e));
  const double c0 = t0.dot(t);
  if (!(1.0 + c0 > 1e-12)) return 0.0;  // turned back on itself: no transport
  const Vec3 w = t0.cross(t);
  // Rotates m0 by the smallest rotation taking t0 to t, without trigonometry: w is the rotation
  // axis scaled by the sine, c0 the cosine. Equal tangents give w = 0 and carried = m0.
  const Vec3 carried = c0 * m0 + w.cross(m0) + (w.dot(m0) / (1.0 + c0)) * w;
  // The signed angle about t, between -pi and pi, so whole turns are not counted.
  return std::atan2(carried.cross(m).dot(t), carried.dot(m));
}

bool RodShellDofs::CheckTargets(Span<const int> dofs, Span<const double> values, Error& error) const {
  const int stride = _body->DofsPerNode();
  // The 3 position DoFs of a node go together; a twist only at zero.
  std::vector<uint8_t> named(size_t(NumDofs()), 0);
  // Marked in a first pass, so the order of the request does not matter. The indices must already
  // lie within NumDofs().
  for (size_t i = 0; i < dofs.size; ++i) named[size_t(dofs[i])] = 1;
  for (size_t i = 0; i < dofs.size; ++i) {
    // Rounds down to the node's first DoF: with a stride of 4, DoF 6 gives 4, so 4, 5 and 6 must
    // all be named.
    const size_t first = size_t(dofs[i] / stride * stride);
    if (dofs[i] % stride == 3) {
      if (values[i] != 0.0) {
        KELVO_SET_ERROR(error, "A rod's twist DoF can only be held at zero.");
        return false;
      }
      continue;
    }
    if (!named[first] || !named[first + 1] || !named[first + 2]) {
      KELVO_SET_ERROR(error, "All 3 position DoFs of a node must be given together.");
      return false;
    }
  }
  return true;
}

void RodShellDofs::HeldPositions(const BoundaryConditionEntries& entries, std::vector<double>& positions,
                                 std::vector<uint8_t>& held) const {
  const RodShellBody& b = *_body;
  const int stride = b.DofsPerNode();
  std::vector<double> target;
  entries.Effective(size_t(NumDofs()), held, target);
  positions = b.positions;
  for (size_t n = 0; n < size_t(b.NumNodes()); ++n) {
    // The x flag stands for the whole position, which relies on CheckTargets having required all
    // three together.
    if (!held[stride * n]) continue;
    for (size_t k = 0; k < 3; ++k) positions[3 * n + k] = target[stride * n + k];
  }
}

bool RodShellDofs::CanHold(const BoundaryConditionEntries& proposed, Error& error) const {
  const RodShellBody& b = *_body;
  if (!b.IsRod()) return true;
  std::vector<double> positions;
  std::vector<uint8_t> held;
  HeldPositions(proposed, positions, held);
  // A rod's elements must keep a length and a material axis across them.
  for (int32_t e = 0; e < b.NumElements(); ++e) {
    Vec3 axis;
    // Tests the current frame axis against the proposed positions, the same projection
    // ApplyConditions makes when it updates the frames.
    if (!AcrossElement(ElementEdge(b, positions, e), AxisAt(b.frames, size_t(e)), axis)) {
      KELVO_SET_ERROR(error, "The node positions would collapse a rod element or turn it along its frame axis.");
      return false;
    }
  }
  return true;
}

void RodShellDofs::ApplyConditions() {
  RodShellBody& b = *_body;
  const int stride = b.DofsPerNode();
  std::vector<double> positions;
  std::vector<uint8_t> held;
  HeldPositions(b.bc, positions, held);
  // Written element by element: the arrays keep their addresses.
  std::vector<uint8_t> moved(size_t(b.NumNodes()), 0);
  for (size_t n = 0; n < size_t(b.NumNodes()); ++n) {
    b.fixed[n] = held[stride * n] != 0 ? 1 : 0;
    if (!b.fixed[n]) continue;
    for (size_t k = 0; k < 3; ++k) {
      // The comparison has to come before the overwrite below, or no node would count as moved.
      moved[n] = moved[n] || b.positions[3 * n + k] != positions[3 * n + k];
      b.positions[3 * n + k] = positions[3 * n + k];
      b.velocities[3 * n + k] = 0.0;
    }
  }
  if (!b.IsRod()) return;
  for (int32_t e = 0; e < b.NumElements(); ++e) {
    const int32_t first = b.elements[2 * size_t(e)], second = b.elements[2 * size_t(e) + 1];
    Vec3 axis;
    // Only elements with a moved end get a new axis; the others keep theirs exactly, without added
    // round-off. If the projection fails, the old axis stays.
    if ((moved[size_t(first)] || moved[size_t(second)]) &&
        AcrossElement(ElementEdge(b, b.positions, e), AxisAt(b.frames, size_t(e)), axis)) {
      for (int k = 0; k < 3; ++k) b.frames[3 * size_t(e) + size_t(k)] = axis[k];
    }
    // Cleared for every element first, so a twist whose hold was removed is free again after the
    // loop below.
    b.twistHeld[size_t(e)] = 0;
  }
  for (size_t n = 0; n < size_t(b.NumNodes()); ++n) {
    const int32_t e = b.nodeElement[n];
    if (e < 0 || !held[4 * n + 3]) continue;
    b.twistHeld[size_t(e)] = 1;
    b.twistRates[size_t(e)] = 0.0;
  }
}

bool RodShellDofs::CheckForces(Span<const int> dofs, Error& error) const {
  const RodShellBody& b = *_body;
  if (!b.IsRod()) return true;
  for (size_t i = 0; i < dofs.size; ++i) {
    if (dofs[i] % 4 == 3 && b.nodeElement[size_t(dofs[i] / 4)] < 0) {
      KELVO_SET_ERROR(error, "The twist DoF of a node where no rod element starts is padding and takes no torque.");
      return false;
    }
  }
  return true;
}

}  // namespace kelvo::physics
