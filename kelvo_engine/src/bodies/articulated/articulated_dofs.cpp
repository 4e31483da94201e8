/*
 * Lets boundary conditions and external forces work on an articulated body's joint coordinates.
 * Applying conditions writes the held targets into the pose, zeroes those velocities and flags the
 * DoFs in held.
 */
#include "bodies/articulated/articulated_dofs.h"

#include <memory>
#include <vector>

namespace kelvo::physics {

DofAccess& ArticulatedBody::Dofs() {
  if (!_dofAccess) _dofAccess = std::make_shared<ArticulatedDofs>();
  _dofAccess->Bind(this);
  return *_dofAccess;
}

bool ArticulatedDofs::CheckTargets(Span<const int> dofs, Span<const double>, Error& error) const {
  // One flag per DoF, so a DoF listed twice still counts once. The indices must already lie in [0,
  // NumDofs()).
  std::vector<uint8_t> named(size_t(NumDofs()), 0);
  for (size_t i = 0; i < dofs.size; ++i) named[size_t(dofs[i])] = 1;
  for (const bodies::ArticulatedJoint& j : _body->model.Joints()) {
    if (!j.HasRotation3()) continue;
    const size_t first = size_t(j.offset + j.transSize);
    const int count = named[first] + named[first + 1] + named[first + 2];
    if (count != 0 && count != 3) {
      KELVO_SET_ERROR(error, "The 3 rotation DoFs of a free or spherical joint must be given together.");
      return false;
    }
  }
  return true;
}

void ArticulatedDofs::ApplyConditions() {
  ArticulatedBody& b = *_body;
  const size_t n = size_t(b.NumDofs());
  std::vector<uint8_t> rank;
  b.bc.Effective(n, rank, b.heldValue);
  b.held.assign(n, 0);
  bool any = false;
  for (size_t k = 0; k < n; ++k) {
    if (rank[k] == 0) continue;
    b.held[k] = 1;
    b.pose[k] = b.heldValue[k];
    b.velocities[k] = 0.0;
    any = true;
  }
  // An empty held list stands for no held DoF; pose and velocities are then left as they were.
  if (!any) {
    b.held.clear();
    return;
  }
  b.UpdateLinkVelocities();
}

}  // namespace kelvo::physics
