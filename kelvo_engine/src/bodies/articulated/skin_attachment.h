// Soft nodes tied to the links of an articulated body (soft-skinned actors). Each tie is a stiff
// spring ½ k |x − p(u)|² between the node and its target p = Σ w_i (p_i + R_i b_i), the blend of
// the points b_i fixed in the frames of the links it follows (one link of weight 1 when the flesh
// is attached to a link; several when skinning weights bind it, linear blend skinning). It lies in
// the same Newton solve as the flesh and the skeleton: its gradient reaches the node's 3
// coordinates directly and the joint deltas through the target's forward-kinematics Jacobian
// J_p = Σ w_i (J_com,i − [x_i − com_i]× J_ω,i), x_i = p_i + R_i b_i, so the flesh pulls on the
// skeleton as much as the skeleton drags the flesh. The Hessian k [I, −J_p; −J_pᵀ, J_pᵀJ_p] is
// exact for a fixed J_p (Gauss-Newton).
#pragma once

#include <vector>

#include "bodies/articulated/articulated_energy.h"
#include "bodies/articulated/skin_influence.h"

namespace kelvo::energies {

// One tie within a stage.
struct SkinTerm {
  int nodePose = 0;                     // the node's pose among the solve's poses
  const ArticulatedTerm* term = nullptr;  // the link's body in the stage
  std::vector<SkinInfluence> influences;  // the links the node follows (weights summing to 1)
  double stiffness = 0.0;                 // [N/m]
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

// A tie's target for a body's link frames and, with `Jp`, its Jacobian (3 x n) over the body's
// joint deltas from the links' Jacobians `J` (ArticulatedModel::Jacobians).
solver::Vec3 SkinTarget(const SkinTerm& s, const std::vector<bodies::LinkFrame>& frames,
                        const std::vector<bodies::MatX>* J, Eigen::MatrixXd* Jp);

}  // namespace kelvo::energies
