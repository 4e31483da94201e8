// The joint-space dynamics of an articulated body, M(q) q'' + C(q, q') = tau, at a given joint
// state (not necessarily the body's own): what the Newton-Euler terms report and what the
// body's Newton-Euler inertia integrates.
#pragma once

#include <vector>

#include <Eigen/Core>

#include "bodies/articulated/articulated_body.h"

namespace kelvo::bodies {

struct JointSpaceDynamics {
  // Row-major n x n: sum over links of J_linᵀ m J_lin + J_angᵀ (R I Rᵀ) J_ang, plus each joint's
  // armature on its DoFs.
  MatX M;
  // The velocity products (Coriolis, centrifugal, gyroscopic) J_linᵀ m (J' q') +
  // J_angᵀ (I (J' q') + ω × I ω); J' q' is a central difference of J(q (+) t q') q' in t (along that
  // curve the joint velocity stays q', so it is the links' acceleration at q'' = 0).
  Eigen::VectorXd velocityProducts;
  // Jᵀ F of the links' gravity forces F = m g (links with gravity only).
  Eigen::VectorXd gravityForce;
  // Per link, its 6 x n Jacobian (ArticulatedModel::Jacobians).
  std::vector<MatX> jacobians;
};

// The dynamics at pose `q` and joint velocities `dq` (n finite values each), under `gravity`.
void ComputeJointSpaceDynamics(const physics::ArticulatedBody& body, const double* q, const double* dq,
                               const Vec3& gravity, JointSpaceDynamics& out);

}  // namespace kelvo::bodies
