#pragma once
// The DoFs of a rod or shell body (world/body.h DofAccess): a node's world position, and a rod's
// twist of the element starting at the node. A held position keeps its node out of the solve at
// its target, at rest; a held twist (only zero is a target) keeps the element's twist coordinate
// out, so that its material axis only follows the centreline by parallel transport. A twist DoF's
// value is the angle from the element's rest axis, carried by parallel transport from the rest
// tangent to the current one, to its material axis now.

#include "bodies/rod_shell/rod_shell_body.h"
#include "world/body.h"

namespace kelvo::physics {

class RodShellDofs final : public DofAccess {
 public:
  explicit RodShellDofs(RodShellBody* body = nullptr) : _body(body) {}
  void Bind(RodShellBody* body) { _body = body; }

  int32_t NumDofs() const override { return _body->NumNodes() * _body->DofsPerNode(); }
  double Value(int32_t dof) const override;
  bool OrderedIndices() const override { return false; }
  bool CheckTargets(Span<const int> dofs, Span<const double> values, Error& error) const override;
  bool CanHold(const BoundaryConditionEntries& proposed, Error& error) const override;
  BoundaryConditionEntries& Conditions() override { return _body->bc; }
  void ApplyConditions() override;
  bool CheckForces(Span<const int> dofs, Error& error) const override;
  std::vector<double>& Forces() override { return _body->externalForces; }
  int NodeStride() const override { return _body->DofsPerNode(); }

 private:
  // The node positions with every effective target of `entries` in place; the held flags per DoF.
  void HeldPositions(const BoundaryConditionEntries& entries, std::vector<double>& positions,
                     std::vector<uint8_t>& held) const;
  RodShellBody* _body;
};

}  // namespace kelvo::physics
