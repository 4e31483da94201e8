#include "bodies/articulated/articulated_dynamics.h"

#include <algorithm>

namespace kelvo::bodies {

namespace {

using VecX = Eigen::VectorXd;

// Evaluates the link Jacobians at a pose given as joint states.
void JacobiansAt(const physics::ArticulatedBody& body, const std::vector<JointState>& states,
                 std::vector<LinkFrame>& frames, std::vector<MatX>& jacobians) {
  body.model.Forward(body.rootR, body.rootP, states, frames);
  body.model.Jacobians(body.rootR, body.rootP, states, frames, jacobians);
}

}  // namespace

void ComputeJointSpaceDynamics(const physics::ArticulatedBody& body, const double* q, const double* dq,
                               const Vec3& gravity, JointSpaceDynamics& out) {
  const int n = body.NumDofs();
  const size_t links = size_t(body.NumLinks());
  std::vector<JointState> states;
  body.model.StatesFromPose(q, states);
  std::vector<LinkFrame> frames;
  JacobiansAt(body, states, frames, out.jacobians);
  const std::vector<MatX>& J = out.jacobians;

  // The velocity-product accelerations J' dq of every link, by central differences along
  // q (+) t dq, with a step of 1e-5 / max(1, |dq|∞) (about 1e-9 relative).
  const Eigen::Map<const VecX> v(dq, n);
  std::vector<VecX> bias(links, VecX::Zero(6));
  const double speed = v.lpNorm<Eigen::Infinity>();
  if (speed > 0.0) {
    const double eps = 1e-5 / std::max(1.0, speed);
    std::vector<double> delta(static_cast<size_t>(n));
    std::vector<JointState> moved;
    std::vector<LinkFrame> movedFrames;
    std::vector<MatX> Jm;
    for (double sign : {1.0, -1.0}) {
      for (int i = 0; i < n; ++i) delta[size_t(i)] = sign * eps * dq[i];
      body.model.Advance(states, delta.data(), moved);
      JacobiansAt(body, moved, movedFrames, Jm);
      for (size_t l = 0; l < links; ++l) bias[l] += sign / (2.0 * eps) * (Jm[l] * v);
    }
  }

  out.M.setZero(n, n);
  out.velocityProducts.setZero(n);
  out.gravityForce.setZero(n);
  for (size_t l = 0; l < links; ++l) {
    const auto lin = J[l].topRows<3>();
    const auto ang = J[l].bottomRows<3>();
    const double m = body.mass[l];
    const Mat3d I = frames[l].R * body.inertia[l] * frames[l].R.transpose();
    const Vec3 w = ang * v;
    out.M.noalias() += m * lin.transpose() * lin + ang.transpose() * I * ang;
    out.velocityProducts.noalias() +=
        lin.transpose() * (m * bias[l].head<3>()) + ang.transpose() * (I * bias[l].tail<3>() + w.cross(I * w));
    if (body.hasGravity[l] != 0) out.gravityForce.noalias() += lin.transpose() * (m * gravity);
  }
  for (size_t k = 0; k < links; ++k) {
    const ArticulatedJoint& joint = body.model.Joint(int(k));
    for (int c = 0; c < joint.Size(); ++c) out.M(joint.offset + c, joint.offset + c) += body.armature[k];
  }
}

}  // namespace kelvo::bodies
