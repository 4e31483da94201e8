// The derivatives of a stage (see rigid_step_derivatives.h). Per body i at the solution:
//   residual  r_i = M (u_i − û_i) / h² + B_iᵀ W_i,   B = diag(I, Jr(dθ)),
// with the free motion û = (h v̂, dθ̂) and the terms' pose gradients W; a current pose moves with the
// coordinates by B and with the start pose by C = diag(I, exp(dθ)ᵀ) (R0 exp(ε) exp(dθ) =
// R exp(exp(−dθ) ε)). The new state is x0 + dx, R0 exp(dθ), dx / h and R Ω with Ω from
// FinalAngularVelocity, whose orbital part takes the forces between movable bodies.

#include "world/rigid_step_derivatives.h"

#include "energies/rigid_derivatives.h"

namespace kelvo::physics {

namespace {

using bodies::Skew;
using solver::Mat3d;
using solver::Vec3;
using Block = StageDerivatives::Block;
template <int Rows>
using ByState = Eigen::Matrix<double, Rows, 24>;

// Column groups of a block: coordinates, then the start state.
enum Column { kDx = 0, kDtheta = 3, kPosition = 6, kRotation = 9, kVelocity = 12, kAngularVelocity = 15, kForce = 18,
              kTorque = 21 };
// Row groups: residual, then the new state.
enum Row { kResidual = 0, kResidualRotation = 3, kNewPosition = 6, kNewRotation = 9, kNewVelocity = 12,
           kNewAngularVelocity = 15 };

}  // namespace

void RigidStageDerivatives(const solver::Vector& u, const std::vector<bodies::RigidPose>& poses,
                           const std::vector<const RigidStageBody*>& bodies, double h, StageDerivatives& out) {
  out.blocks.Clear();
  const energies::PoseDerivatives& terms = out.terms;
  const size_t n = bodies.size();
  auto dynamic = [&](int pose) { return pose >= 0 && size_t(pose) < n && bodies[size_t(pose)] != nullptr; };
  auto block = [&](size_t i, size_t j) -> Block& { return out.blocks.At(uint32_t(i), uint32_t(j)); };
  // Per body: Jr(dθ), exp(dθ)ᵀ, and what the orbital momentum does to the new angular velocity.
  out.dynamic.assign(n, 0);
  out.jr.assign(n, Mat3d::Identity());
  out.q.assign(n, Mat3d::Identity());
  const std::vector<Mat3d>& jr = out.jr;
  const std::vector<Mat3d>& q = out.q;
  std::vector<Mat3d> orbital(n);
  for (size_t i = 0; i < n; ++i) {
    if (bodies[i] == nullptr) continue;
    const bodies::RigidPose& p = poses[i];
    out.dynamic[i] = 1;
    out.jr[i] = p.Jr;
    out.q[i] = bodies::ExpRotation(u.segment<3>(p.offset + 3)).transpose();
    orbital[i] = p.R * bodies[i]->inverseInertia * p.R.transpose() * h;
  }

  // The terms' residual rows B_iᵀ ∂W_i.
  auto addTerms = [&](int i, int j, const energies::PoseDerivatives::Mat6x12& d) {
    if (!dynamic(i) || !dynamic(j)) return;
    ByState<6> m = ToStageColumns<6>(d, jr[size_t(j)], q[size_t(j)]);
    m.bottomRows<3>() = jr[size_t(i)].transpose() * m.bottomRows<3>();
    block(size_t(i), size_t(j)).topRows<6>() += m;
  };
  for (size_t i = 0; i < n; ++i) {
    if (const auto* d = terms.Block(int(i), int(i))) addTerms(int(i), int(i), *d);
  }
  for (const auto& [key, d] : terms.offDiagonal) addTerms(key.first, key.second, d);

  // Forces between two bodies: the contact forces (outputs, carried to the state on demand), and the
  // orbital momentum of the new angular velocity from the forces between movable bodies (the force on
  // body, its reaction and the couple on other).
  for (const energies::PoseDerivatives::PairForce& p : terms.pairForces) {
    if (!dynamic(p.body) || !dynamic(p.other)) continue;
    const int ends[2] = {p.body, p.other};
    for (int e = 0; e < 2; ++e) {
      const size_t col = size_t(ends[e]);
      const ByState<9> byEnd = ToStageColumns<9>(p.by[e], jr[col], q[col]);
      for (int r = 0; r < 2; ++r) {
        const size_t row = size_t(ends[r]);
        const Vec3 dx = u.segment<3>(poses[row].offset);
        const ByState<3> moment =
            (r == 0 ? 1.0 : -1.0) * Skew(dx) * byEnd.topRows<3>() + byEnd.middleRows<3>(3 + 3 * r);
        block(row, col).middleRows<3>(kNewAngularVelocity) += orbital[row] * moment;
      }
    }
  }

  for (size_t i = 0; i < n; ++i) {
    if (bodies[i] == nullptr) continue;
    const RigidStageBody& b = *bodies[i];
    const bodies::RigidPose& p = poses[i];
    const Vec3 dx = u.segment<3>(p.offset), dtheta = u.segment<3>(p.offset + 3);
    const Mat3d& I = b.inertia;
    const Mat3d& R = p.R;
    Block& d = block(i, i);
    const Mat3d identity = Mat3d::Identity();
    // The inertia term and its free motion: v̂ = v + h (g + F/m), dθ̂ by the momentum π = I Ω + h τ
    // (body axes: Ω = R0ᵀ ω, τ_b = R0ᵀ τ; the start rotation turns both).
    d.block<3, 3>(kResidual, kDx) += (b.mass / (h * h)) * identity;
    d.block<3, 3>(kResidual, kVelocity) -= (b.mass / h) * identity;
    d.block<3, 3>(kResidual, kForce) -= identity;
    d.block<3, 3>(kResidualRotation, kDtheta) +=
        I / (h * h) + bodies::RightJacobianTransposeDerivative(dtheta, terms.wrench[i].tail<3>());
    const Vec3 omegaBody = p.R0.transpose() * b.angularVelocity, torqueBody = p.R0.transpose() * b.torque;
    const bodies::FreeRotationDerivatives free =
        bodies::PredictRotationDerivatives(b.inverseInertia, b.free, I * omegaBody + h * torqueBody, h);
    Eigen::Matrix<double, 3, 9> momentumBy;  // by ε, ω, τ
    momentumBy << I * Skew(omegaBody) + h * Skew(torqueBody), I * p.R0.transpose(), h * p.R0.transpose();
    const Eigen::Matrix<double, 3, 9> freeRotation = -(I / (h * h)) * free.dtheta * momentumBy;
    d.block<3, 3>(kResidualRotation, kRotation) += freeRotation.leftCols<3>();
    d.block<3, 3>(kResidualRotation, kAngularVelocity) += freeRotation.middleCols<3>(3);
    d.block<3, 3>(kResidualRotation, kTorque) += freeRotation.rightCols<3>();
    // The new pose and linear velocity.
    d.block<3, 3>(kNewPosition, kDx) += identity;
    d.block<3, 3>(kNewPosition, kPosition) += identity;
    d.block<3, 3>(kNewRotation, kDtheta) += p.Jr;
    d.block<3, 3>(kNewRotation, kRotation) += q[i];
    d.block<3, 3>(kNewVelocity, kDx) += identity / h;
    // The new angular velocity R Ω: by the new rotation, the increment, the free motion and dx.
    const Vec3 moment = dx.cross(b.pairForce) + b.pairCouple;
    const Vec3 omega =
        bodies::FinalAngularVelocity(I, b.inverseInertia, b.free, dtheta, h * R.transpose() * moment, h);
    const bodies::FinalAngularVelocityDerivatives fav =
        bodies::FinalAngularVelocityDerivative(I, b.inverseInertia, b.free, dtheta, h);
    const Mat3d byRotation = -R * Skew(omega) + R * b.inverseInertia * Skew(R.transpose() * moment) * h;
    const Eigen::Matrix<double, 3, 9> byFree =
        R * (fav.freeDtheta * free.dtheta + fav.freeMomentum * free.momentum) * momentumBy;
    d.block<3, 3>(kNewAngularVelocity, kDx) -= orbital[i] * Skew(b.pairForce);
    d.block<3, 3>(kNewAngularVelocity, kDtheta) += byRotation * p.Jr + R * fav.dtheta;
    d.block<3, 3>(kNewAngularVelocity, kRotation) += byRotation * q[i] + byFree.leftCols<3>();
    d.block<3, 3>(kNewAngularVelocity, kAngularVelocity) += byFree.middleCols<3>(3);
    d.block<3, 3>(kNewAngularVelocity, kTorque) += byFree.rightCols<3>();
  }
}

}  // namespace kelvo::physics
