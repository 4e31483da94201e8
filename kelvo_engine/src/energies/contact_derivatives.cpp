// Exact derivatives of the contact energy at given poses (see pose_derivatives.h).
//
// The penalty is an energy of the sample's point in the collider's frame: its gradient there is
// ĝ = −k f(x) ∇S and its Hessian k f'(x) ∇S ∇Sᵀ − k f(x) ∇²S (the curvature of the collider's level
// set included). The dissipative part acts on the separation d of the two material points that
// coincided at the stage start (the friction point and the collider point under it), with what it
// lags from the start poses: the normal force λ, the friction normal n, the fade of the friction
// coefficient, the collider point and (for a sphere) the friction point, all differentiated by the
// start poses here.

#include <algorithm>

#include "energies/contact.h"
#include "energies/contact_laws.h"
#include "energies/pose_derivatives.h"
#include "physics/shape.h"

namespace kelvo::energies {

namespace {

using actors::Skew;

Mat3d ToEigen(const physics::Mat3& m) {
  Mat3d r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r(i, j) = m(i, j);
  }
  return r;
}

Real3 ToReal3(const Vec3& v) { return Real3{{v.x(), v.y(), v.z()}}; }

}  // namespace

Contacts::Lagged Contacts::Lag(const ContactTerm& t, const RigidPose& a, const RigidPose& b) const {
  Lagged l;
  const Gap gap = Measure(t, a, b);
  const Vec3 offset = b.R.transpose() * (a.Point(t.r) - b.x);
  const Vec3 normal = b.R.transpose() * gap.normal;
  const Mat3d curvature = ToEigen(t.shape->SignedDistanceHessian(ToReal3(offset + t.colliderCom)));
  // The sample in the collider's frame, the collider's normal, λ = k f(threshold − distance).
  Mat3x12 offsetBy;
  offsetBy << b.R.transpose(), -b.R.transpose() * a.R * Skew(t.r), -b.R.transpose(), Skew(offset);
  Mat3x12 normalBy = b.R * curvature * offsetBy;
  normalBy.middleCols<3>(9) -= b.R * Skew(normal);
  const PenaltyValue penalty = PolyReLU(t.threshold - gap.distance, t.smoothing);
  l.lambdaBy = -t.stiffness * penalty.stiffness * normal.transpose() * offsetBy;
  // The friction normal, and the fade of the friction by the normals' alignment.
  l.frictionNormal = gap.normal;
  l.frictionNormalBy = normalBy;
  if (!t.colliderNormalForFriction && t.hasNormal) {
    l.frictionNormal = -(a.R * t.sampleNormal);
    l.frictionNormalBy.setZero();
    l.frictionNormalBy.middleCols<3>(3) = a.R * Skew(t.sampleNormal);
  }
  l.fadeBy.setZero();
  if (t.fadeFriction && t.hasNormal && !t.sphereSample && t.maxAlignment + 1.0 > 0.0) {
    const Vec3 sampleNormal = a.R * t.sampleNormal;
    const double fade = (t.maxAlignment - sampleNormal.dot(gap.normal)) / (t.maxAlignment + 1.0);
    if (fade > 0.0 && fade < 1.0) {
      Row12 alignment = sampleNormal.transpose() * normalBy;
      alignment.middleCols<3>(3) -= gap.normal.transpose() * a.R * Skew(t.sampleNormal);
      l.fadeBy = -alignment / (t.maxAlignment + 1.0);
    }
  }
  return l;
}

bool Contacts::AddPoseDerivatives(const std::vector<RigidPose>& poses, PoseDerivatives& out) const {
  for (const ContactTerm& t : _terms) {
    const RigidPose& a = poses[size_t(t.colliding)];
    const RigidPose& b = poses[size_t(t.collider)];
    if (a.offset < 0 && b.offset < 0) continue;
    const Gap gap = Measure(t, a, b);
    if (gap.active) {
      const PenaltyValue v = PolyReLU(t.threshold - gap.distance, t.smoothing);
      if (v.force > 0.0 || v.energy > 0.0) {
        const Vec3 normal = b.R.transpose() * gap.normal;
        const Mat3d curvature = ToEigen(t.shape->SignedDistanceHessian(ToReal3(gap.colliderOffset + t.colliderCom)));
        const Vec3 g = -t.stiffness * v.force * normal;
        const Mat3d H =
            t.stiffness * (v.stiffness * normal * normal.transpose() - v.force * curvature);
        AddFieldPointDerivatives(out, poses, t.colliding, t.collider, t.r, gap.colliderOffset, g, H);
      }
    }
    if (!(t.lambda > 0.0)) continue;
    const double mu = t.friction * t.fade;
    if (!(mu > 0.0) && !(t.viscousFriction > 0.0) && !(t.normalDamping > 0.0)) continue;

    // What the term lags (its normal force λ, friction normal and fade) by the poses it lags them at.
    RigidPose a0 = a, b0 = b;  // at the stage start
    a0.SetFixed();
    b0.SetFixed();
    const Lagged atStart = Lag(t, a0, b0);
    const Vec3& n = t.frictionNormal;
    // The friction point (a sphere's surface point under the start's friction normal) and the
    // collider point under it.
    Mat3x12 frictionPointByStart = Mat3x12::Zero();
    if (t.sphereSample) {
      frictionPointByStart = -t.radius * a0.R.transpose() * atStart.frictionNormalBy;
      frictionPointByStart.middleCols<3>(3) -= t.radius * Skew(a0.R.transpose() * atStart.frictionNormal);
    }
    Mat3x12 colliderPointByStart;
    colliderPointByStart << Mat3d::Identity(), -a0.R * Skew(t.frictionPoint), -Mat3d::Identity(), Mat3d::Zero();
    colliderPointByStart = b0.R.transpose() * (colliderPointByStart + a0.R * frictionPointByStart);
    colliderPointByStart.middleCols<3>(9) += Skew(t.colliderPoint);

    // The dissipation potential at the current poses (as Visit evaluates it) and its exact Hessian.
    const Vec3 moved = a.Point(t.frictionPoint) - b.Point(t.colliderPoint);
    const Mat3d T = Mat3d::Identity() - n * n.transpose();
    const Vec3 slip = T * moved;
    const double y = slip.norm();
    const double along = n.dot(moved);
    PointPairForce f;
    f.ra = t.frictionPoint;
    f.rb = t.colliderPoint;
    f.g.setZero();
    Mat3d bySlip = Mat3d::Zero();  // ∂g/∂slip of the tangential terms
    Vec3 byFade = Vec3::Zero();
    if (mu > 0.0) {
      const double eps = std::max(t.falloff * _h, 1e-12 * _h);
      const FrictionValue fv = Coulomb(y, eps, _model);
      const double scale = mu * t.lambda;
      f.g += scale * fv.forceOverSlip * slip;
      bySlip += scale * fv.forceOverSlip * Mat3d::Identity();
      if (y > 0.0) {
        const Vec3 s = slip / y;
        bySlip += scale * (fv.slope - fv.forceOverSlip) * s * s.transpose();
      }
      byFade = t.friction * t.lambda * fv.forceOverSlip * slip;
    }
    if (t.viscousFriction > 0.0) {
      const double c = t.viscousFriction * t.lambda / _h;
      f.g += c * slip;
      bySlip += c * Mat3d::Identity();
    }
    double damping = 0.0;
    if (t.normalDamping > 0.0) {
      damping = t.normalDamping * t.lambda / _h;
      f.g += damping * along * n;
    }
    f.H = bySlip * T + damping * n * n.transpose();
    // g by the friction normal, the moved points held.
    const Mat3d byNormal = -bySlip * (along * Mat3d::Identity() + n * moved.transpose()) +
                           damping * (n * moved.transpose() + along * Mat3d::Identity());
    // Lagged at the start, or (a normal force lagged at the iterate) at the current poses; explicit
    // normals keep the start's friction normal and fade.
    const Lagged atPose = _implicit ? Lag(t, a, b) : atStart;
    const Lagged& normals = _implicit && !t.explicitNormals ? atPose : atStart;
    (_implicit ? f.gByPose : f.gByStart) += (f.g / t.lambda) * atPose.lambdaBy;
    (&normals == &atStart ? f.gByStart : f.gByPose) +=
        byFade * normals.fadeBy + byNormal * normals.frictionNormalBy;
    f.raByStart = frictionPointByStart;
    f.rbByStart = colliderPointByStart;
    AddPointPairDerivatives(out, poses, t.colliding, t.collider, f, true, true);
  }
  return true;
}

}  // namespace kelvo::energies
