// Exact derivatives of the constraint energy (see pose_derivatives.h). A term's pose gradients are
// W_k = J_kᵀ g with g = ∂E/∂r; their derivatives are J_kᵀ H J_l (H the exact Hessian by the residual)
// plus the residual's curvature weighted by g, and, through the damper's start residual, −(c/h) J_kᵀ
// J0_l with the Jacobians J0 at the start poses (the target where it was then).

#include <algorithm>
#include <limits>

#include "energies/rigid_derivatives.h"
#include "energies/constraint.h"
#include "energies/pose_derivatives.h"

namespace kelvo::energies {

using bodies::Skew;
using solver::Mat6;

namespace {

// A world-form Jacobian (world translation, world rotation) in the form of the pose derivatives.
Mat36 BodyForm(const Mat36& world, const RigidPose& p) {
  Mat36 j = world;
  j.rightCols<3>() = world.rightCols<3>() * p.R;
  return j;
}

}  // namespace

bool PointPairModel::Curvature(const RigidPose& a, const RigidPose& b, const Vec3& g, Mat6 (&s)[2][2]) const {
  // J_aᵀ g = (g, ra × R_aᵀ g), J_bᵀ g = −(g, rb × R_bᵀ g) with the target rb on b.
  for (auto& row : s) {
    for (Mat6& m : row) m.setZero();
  }
  s[0][0].bottomRightCorner<3, 3>() = Skew(ra) * Skew(a.R.transpose() * g);
  s[1][1].bottomRightCorner<3, 3>() = -Skew(rb) * Skew(b.R.transpose() * g);
  return true;
}

bool PrismaticModel::Curvature(const RigidPose& a, const RigidPose& b, const Vec3& g, Mat6 (&s)[2][2]) const {
  // r = d − w c(w·d): gᵀ r has ∂/∂d = α = g − κ (g·w) w and ∂/∂w = β = −c g − κ (g·w) d (κ = c'),
  // so J_aᵀ g = (−α, −ra × R_aᵀ α + axis × R_aᵀ β) and J_bᵀ g = (α, rb × R_bᵀ α).
  const Vec3 d = (b.x + b.R * rb) - (a.x + a.R * ra);
  const Vec3 w = a.R * axis;
  const double sw = w.dot(d);
  const double lo = min ? *min : -std::numeric_limits<double>::infinity();
  const double hi = max ? *max : std::numeric_limits<double>::infinity();
  const double c = std::clamp(sw, lo, std::max(lo, hi));
  const double kappa = sw > lo && sw < hi ? 1.0 : 0.0;
  const double gw = g.dot(w);
  const Vec3 alpha = g - kappa * gw * w, beta = -c * g - kappa * gw * d;
  const Mat3d alphaByW = -kappa * (gw * Mat3d::Identity() + w * g.transpose());
  const Mat3d betaByD = -kappa * (g * w.transpose() + gw * Mat3d::Identity());
  const Mat3d betaByW = -kappa * (g * d.transpose() + d * g.transpose());
  Mat36 dByPose[2], wByPose[2];
  dByPose[0] << -Mat3d::Identity(), a.R * Skew(ra);
  dByPose[1] << Mat3d::Identity(), -b.R * Skew(rb);
  wByPose[0] << Mat3d::Zero(), -a.R * Skew(axis);
  wByPose[1].setZero();
  for (int l = 0; l < 2; ++l) {
    const Mat36 dAlpha = alphaByW * wByPose[l];
    const Mat36 dBeta = betaByD * dByPose[l] + betaByW * wByPose[l];
    s[0][l].topRows<3>() = -dAlpha;
    s[0][l].bottomRows<3>() = -Skew(ra) * a.R.transpose() * dAlpha + Skew(axis) * a.R.transpose() * dBeta;
    s[1][l].topRows<3>() = dAlpha;
    s[1][l].bottomRows<3>() = Skew(rb) * b.R.transpose() * dAlpha;
  }
  s[0][0].bottomRightCorner<3, 3>() +=
      -Skew(ra) * Skew(a.R.transpose() * alpha) + Skew(axis) * Skew(a.R.transpose() * beta);
  s[1][1].bottomRightCorner<3, 3>() += Skew(rb) * Skew(b.R.transpose() * alpha);
  return true;
}

bool RotationPairModel::Curvature(const RigidPose& a, const RigidPose& b, const Vec3& g, Mat6 (&s)[2][2]) const {
  // φ = log(Tᵀ Faᵀ Fb) turns as exp(−A δa) M exp(B δb) with A = Tᵀ qaᵀ, B = qbᵀ: ∂φ/∂δa = −Jr⁻ᵀ(φ) A,
  // ∂φ/∂δb = Jr⁻¹(φ) B. With γ = ∂(gᵀ r)/∂φ (the components past a limit): J_aᵀ g = −Aᵀ Jr⁻¹(φ) γ and
  // J_bᵀ g = Bᵀ Jr⁻ᵀ(φ) γ, and Jr⁻¹(φ) = Jr⁻ᵀ(−φ).
  const Mat3d t = limited ? Mat3d::Identity() : target;
  const Vec3 phi = LogRotation(t.transpose() * (a.R * qa).transpose() * (b.R * qb));
  Vec3 gamma = g;
  if (limited) {
    for (int i = 0; i < 3; ++i) {
      if (phi[i] - std::clamp(phi[i], min[i], std::max(min[i], max[i])) == 0.0) gamma[i] = 0.0;
    }
  }
  const Mat3d A = t.transpose() * qa.transpose(), B = qb.transpose();
  const Mat3d inverse = InverseRightJacobian(phi);
  const Mat3d phiBy[2] = {-inverse.transpose() * A, inverse * B};
  const Mat3d aBy = A.transpose() * bodies::InverseRightJacobianTransposeDerivative(-phi, gamma);
  const Mat3d bBy = B.transpose() * bodies::InverseRightJacobianTransposeDerivative(phi, gamma);
  for (int l = 0; l < 2; ++l) {
    s[0][l].setZero();
    s[1][l].setZero();
    s[0][l].bottomRightCorner<3, 3>() = aBy * phiBy[l];
    s[1][l].bottomRightCorner<3, 3>() = bBy * phiBy[l];
  }
  return true;
}

bool Constraints::AddPoseDerivatives(const std::vector<RigidPose>& poses, PoseDerivatives& out) const {
  for (const ConstraintTerm& t : _terms) {
    if (t.HasFrames()) return false;  // frame ends: not here
    const RigidPose* p[2] = {&poses[size_t(t.poses[0])], &poses[size_t(t.poses[1])]};
    if (p[0]->point || p[1]->point) return false;  // soft nodes: not here
    Mat36 jw[2], j0w[2];
    const Vec3 r = t.model->Residual(*p[0], *p[1], 1.0, jw);
    Vec3 g;
    Mat3d H;
    Evaluate(t, r, g, H, false);
    Mat6 s[2][2];
    if (!t.model->Curvature(*p[0], *p[1], g, s)) return false;
    RigidPose start[2] = {*p[0], *p[1]};
    for (RigidPose& q : start) q.SetFixed();
    t.model->Residual(start[0], start[1], _startBlend, j0w);
    const double damping = t.model->gains.damping / _h;
    Mat36 j[2], j0[2];
    for (int k = 0; k < 2; ++k) {
      j[k] = BodyForm(jw[k], *p[k]);
      j0[k] = BodyForm(j0w[k], start[k]);
    }
    PoseDerivatives::Mat6x12 d[2][2];
    for (int k = 0; k < 2; ++k) {
      for (int l = 0; l < 2; ++l) {
        d[k][l].leftCols<6>() = j[k].transpose() * H * j[l] + s[k][l];
        d[k][l].rightCols<6>() = -damping * j[k].transpose() * j0[l];
      }
    }
    const Vec6 wa = j[0].transpose() * g, wb = j[1].transpose() * g;
    out.AddTerm(poses, t.poses[0], t.poses[1], wa, wb, d);
    // Between movable bodies the step takes the force on each end: −J_kᵀ g's translation, a pair.
    if (p[0]->offset >= 0 && p[1]->offset >= 0) {
      PoseDerivatives::Mat9x12 forceBy[2];
      for (int e = 0; e < 2; ++e) {
        forceBy[e].setZero();
        forceBy[e].topRows<3>() = -d[0][e].topRows<3>();
      }
      const Vec3 noCouples[2] = {Vec3::Zero(), Vec3::Zero()};
      out.AddPairForce(poses, t.poses[0], t.poses[1], false, -wa.head<3>(), noCouples, forceBy);
    }
  }
  return true;
}

}  // namespace kelvo::energies
