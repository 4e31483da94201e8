// The rods' and shells' own terms of the incremental potential over one backward-Euler stage of
// length h. Per node with lumped mass m and start velocity v, and per rod element with rotational
// inertia J and twist rate ω over its twist coordinate θ:
//   inertia        m/(2h²) |dx − h v|²,  J/(2h²) (θ − h ω)²
//   gravity        −m g·dx                                   (has_gravity)
//   mass damping   α m/(2h) |dx|²,  α J/(2h) θ²              (force α m v)
// plus the elastic energies of bodies/rod_shell/rod_shell_stencils.h (stencil Hessians projected to positive
// semi-definite, exact when the assembly asks for exact Hessians; a rod joint and a shell triangle's bending
// by their Gauss-Newton Hessians), and stiffness damping β/(2h) Δqᵀ K0 Δq per stencil (K0: its projected
// Hessian at the start of the stage, Δq: the change of its coordinates over the stage). Fixed
// nodes are no coordinates: their terms only reach the free ones.
#pragma once

#include <memory>
#include <vector>

#include "bodies/rod_shell/rod_shell_body.h"
#include "bodies/rod_shell/rod_shell_derivatives.h"
#include "energies/energy.h"

namespace kelvo::energies {

struct RodShellBodyTerm {
  const physics::RodShellBody* body = nullptr;
  int firstPose = 0;                           // pose index of the body's node 0 (node poses are consecutive)
  std::vector<int> twistOffsets;               // a rod: the twist coordinate of each element
  std::vector<stencils::RodElementStart> starts;  // a rod: each element at the start of the stage
  solver::Vec3 gravity = solver::Vec3::Zero();
};

// Where a body's Hessian blocks between its free nodes go (solver::NodeBlocks over its free nodes, whose
// coordinates are consecutive): the pattern, built once per stage, and per stencil (in evaluation order)
// the block of each pair of its nodes (-1 when either is fixed). A twist's rows and columns stay single
// entries, and so does everything when the free nodes' coordinates are not consecutive (no pattern:
// numFree 0). Kept by the body from one stage to the next while its nodes keep their offsets.
struct RodShellNodePattern {
  int firstOffset = -1;
  int32_t numFree = 0;
  std::vector<int32_t> rowStart, columns;
  std::vector<int32_t> diagonal;  // per free node, its own block
  std::vector<int32_t> slots;
};

class RodShellEnergy final : public Energy {
 public:
  // `poses` at the start of the stage (for the stiffness damping's reference Hessians).
  RodShellEnergy(std::vector<RodShellBodyTerm> terms, double h, const std::vector<RigidPose>& poses);
  void Add(const Vector& u, const std::vector<RigidPose>& poses, Assembly& out) const override;

 private:
  std::vector<RodShellBodyTerm> _terms;
  double _h;
  std::vector<std::vector<Eigen::MatrixXd>> _startHessians;  // per term, per stencil (with stiffness damping)
  std::vector<std::shared_ptr<const RodShellNodePattern>> _patterns;  // per term
  mutable std::vector<std::vector<double>> _blockValues;  // per term, 9 per block of its pattern, row by row
  mutable stencils::RodFrameCarry _frames;                 // (from joint to joint)
};

}  // namespace kelvo::energies
