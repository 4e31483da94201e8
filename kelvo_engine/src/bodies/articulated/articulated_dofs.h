#pragma once
// The DoFs of an articulated body (world/body.h DofAccess): its joint coordinates. A boundary
// condition moves its DoFs to their targets at once, at rest, and every step keeps them there (their
// coordinates are held in the solve); a 3D rotation's DoFs go together. An external force on a DoF
// is a generalized force in the joint-DoF basis (a torque [N m] on a rotation, a force [N] on a
// translation), the energy -f u over the step's joint delta u.

#include "bodies/articulated/articulated_body.h"
#include "world/body.h"

namespace kelvo::physics {

class ArticulatedDofs final : public DofAccess {
 public:
  explicit ArticulatedDofs(ArticulatedBody* body = nullptr) : _body(body) {}
  void Bind(ArticulatedBody* body) { _body = body; }

  int32_t NumDofs() const override { return _body->NumDofs(); }
  double Value(int32_t dof) const override { return _body->pose[size_t(dof)]; }
  bool OrderedIndices() const override { return true; }
  bool CheckTargets(Span<const int> dofs, Span<const double> values, Error& error) const override;
  bool CanHold(const BoundaryConditionEntries&, Error&) const override { return true; }
  BoundaryConditionEntries& Conditions() override { return _body->bc; }
  void ApplyConditions() override;
  bool CheckForces(Span<const int>, Error&) const override { return true; }
  std::vector<double>& Forces() override { return _body->externalForces; }
  int NodeStride() const override { return 0; }

 private:
  ArticulatedBody* _body;
};

}  // namespace kelvo::physics
