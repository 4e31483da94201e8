// The joint-space dynamics of an articulated body, M(q) q'' + C(q, q') = tau, at a given joint
// state (not necessarily the body's own): what the Newton-Euler terms report and what the
// body's Newton-Euler inertia integrates. Also the tree recursions behind them, which take sums over
// links of J_lᵀ K_l J_l and J_lᵀ w_l (J_l a link's Jacobian) to joint space in O(n) per DoF pair
// of an ancestor and its descendant, without forming the Jacobians.
#pragma once

#include <vector>

#include <Eigen/Core>

#include "bodies/articulated/articulated_body.h"

namespace kelvo::bodies {

// Per DoF its world twist: rows 0-2 the velocity of the point at the reference, rows 3-5 the angular
// velocity (the rows of a link Jacobian).
using JointTwists = Eigen::Matrix<double, 6, Eigen::Dynamic>;

// Scratch storage of the recursions, kept between calls so that a step allocates nothing per link.
struct TreeWork {
  JointTwists S;
  std::vector<Mat6> composite;  // per link, the inertias of its subtree about the reference
  std::vector<Vec6> wrench;     // per link, the wrenches of its subtree about the reference
};

// The twists of every DoF at `states` (link frames `frames`) about the point `ref`. With `delta`,
// taken with respect to that delta itself (3D rotations: the right Jacobian of exp), as
// ArticulatedModel::ChainDelta does for Jacobians (with `rightJacobians`, per joint, the right Jacobians
// of the joints' rotation deltas already made). With `places`, the joints' places Forward gave at these
// states.
void ComputeJointTwists(const ArticulatedModel& model, const Mat3d& rootR, const Vec3& rootP,
                        const std::vector<JointState>& states, const std::vector<LinkFrame>& frames, const Vec3& ref,
                        const double* delta, JointTwists& S, const std::vector<JointPlace>* places = nullptr,
                        const std::vector<Mat3d>* rightJacobians = nullptr);

// Adds H += sum_l J_lᵀ K_l J_l (with `K`) and g += sum_l J_lᵀ w_l (with `w`), for per-link K_l (6 x 6,
// symmetric, Jacobian rows: centre-of-mass velocity, then angular velocity) and w_l (force on the centre
// of mass, torque), links at `frames`, with the twists `work.S` about `ref`. H is n x n, g has n values.
void AddLinkTermsToJointSpace(const ArticulatedModel& model, const std::vector<LinkFrame>& frames, const Vec3& ref,
                              const std::vector<Mat6>* K, const std::vector<Vec6>* w, Eigen::MatrixXd* H,
                              Eigen::VectorXd* g, TreeWork& work);

// Per link, its centre-of-mass and angular velocity (6 values, world) and the accelerations of both at
// zero joint accelerations, the joint velocities `dq` kept (the velocity products' accelerations), by
// one pass down the tree.
void LinkVelocityProducts(const ArticulatedModel& model, const Mat3d& rootR, const Vec3& rootP,
                          const std::vector<JointState>& states, const std::vector<LinkFrame>& frames,
                          const double* dq, std::vector<Vec6>& velocity, std::vector<Vec6>& bias);

struct JointSpaceDynamics {
  // Row-major n x n: sum over links of J_linᵀ m J_lin + J_angᵀ (R I Rᵀ) J_ang, plus each joint's
  // armature on its DoFs.
  MatX M;
  // The velocity products (Coriolis, centrifugal, gyroscopic) J_linᵀ m (J' q') +
  // J_angᵀ (I (J' q') + ω × I ω), J' q' the links' acceleration at q'' = 0 along the curve on which
  // the joint velocity stays q'.
  Eigen::VectorXd velocityProducts;
  // Jᵀ F of the links' gravity forces F = m g (links with gravity only).
  Eigen::VectorXd gravityForce;
  // Per link, its 6 x n Jacobian (ArticulatedModel::Jacobians), when asked for.
  std::vector<MatX> jacobians;
};

// The dynamics at pose `q` and joint velocities `dq` (n finite values each), under `gravity`;
// `withJacobians` also fills `out.jacobians`.
void ComputeJointSpaceDynamics(const physics::ArticulatedBody& body, const double* q, const double* dq,
                               const Vec3& gravity, JointSpaceDynamics& out, bool withJacobians = false);

// The links' part of the diagonal of M(q) (no armature) at joint states `states` (frames `frames`).
void JointSpaceInertiaDiagonal(const physics::ArticulatedBody& body, const std::vector<JointState>& states,
                               const std::vector<LinkFrame>& frames, Eigen::VectorXd& diagonal);

}  // namespace kelvo::bodies
