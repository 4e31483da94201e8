// Soft nodes tied to the links of an articulated body (soft-skinned actors). Each tie is a stiff
// spring ½ k |x − p(u)|² between the node and a point fixed in its link's frame, in the same
// Newton solve as the flesh and the skeleton: its gradient reaches the node's 3 coordinates
// directly and the joint deltas through the point's forward-kinematics Jacobian
// J_p = J_com − [p − com]× J_ω, so the flesh pulls on the skeleton as much as the skeleton drags
// the flesh. The Hessian k [I, −J_p; −J_pᵀ, J_pᵀJ_p] is exact for a fixed J_p (Gauss-Newton).
#pragma once

#include <vector>

#include "bodies/articulated/articulated_energy.h"

namespace kelvo::energies {

// One tie within a stage.
struct SkinTerm {
  int nodePose = 0;                     // the node's pose among the solve's poses
  const ArticulatedTerm* term = nullptr;  // the link's body in the stage
  int link = 0;
  solver::Vec3 local = solver::Vec3::Zero();
  double stiffness = 0.0;  // [N/m]
};

class SkinAttachments final : public Energy {
 public:
  // `terms` are grouped by body (a stable sort is applied).
  explicit SkinAttachments(std::vector<SkinTerm> terms);
  void Add(const Vector& u, const std::vector<RigidPose>& poses, Assembly& out) const override;
  void AddLinkForces(const Vector& u, const std::vector<RigidPose>& poses, std::vector<LinkForce>& out) const override;

 private:
  std::vector<SkinTerm> _terms;
};

// The point of `link` at `local` (link frame) for a body's frames.
inline solver::Vec3 LinkPoint(const bodies::LinkFrame& f, const solver::Vec3& local) { return f.p + f.R * local; }

}  // namespace kelvo::energies
