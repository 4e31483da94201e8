#include "energies/rigid_derivatives.h"

#include <Eigen/LU>
#include <cmath>

namespace kelvo::bodies {

namespace {

// Below this angle the derivatives of the coefficients of Jr take their series: the closed forms
// cancel to a few digits there.
constexpr double kSeriesAngle = 0.1;

}  // namespace

Mat3d RightJacobianTransposeDerivative(const Vec3& v, const Vec3& y) {
  // Jr(v)ᵀ y = y + b v × y + c (v (v·y) − y a²), with b = (1 − cos a)/a², c = (a − sin a)/a³, a = |v|.
  const double a2 = v.squaredNorm();
  double b, c, bPrime, cPrime;  // b, c and their derivatives by a, over a
  RightJacobianCoefficients(a2, b, c);
  if (a2 < kSeriesAngle * kSeriesAngle) {
    bPrime = -1.0 / 12.0 + a2 * (1.0 / 180.0 + a2 * (-1.0 / 6720.0 + a2 / 453600.0));
    cPrime = -1.0 / 60.0 + a2 * (1.0 / 1260.0 + a2 * (-1.0 / 60480.0 + a2 / 4989600.0));
  } else {
    const double a = std::sqrt(a2), s = std::sin(a), co = std::cos(a);
    bPrime = (a * s - 2.0 * (1.0 - co)) / (a2 * a2);
    cPrime = ((1.0 - co) * a - 3.0 * (a - s)) / (a2 * a2 * a);
  }
  const Vec3 cross = v.cross(y);
  const double vy = v.dot(y);
  const Vec3 square = v * vy - y * a2;
  return bPrime * cross * v.transpose() - b * Skew(y) + cPrime * square * v.transpose() +
         c * (v * y.transpose() + vy * Mat3d::Identity() - 2.0 * y * v.transpose());
}

Mat3d InverseRightJacobianTransposeDerivative(const Vec3& v, const Vec3& z) {
  // Jr(v)ᵀ w = z: ∂w/∂v = −Jr⁻ᵀ ∂(Jrᵀ w)/∂v at the w that solves it.
  const Eigen::PartialPivLU<Mat3d> lu(RightJacobian(v).transpose());
  return -lu.solve(RightJacobianTransposeDerivative(v, lu.solve(z)));
}

FreeRotationDerivatives PredictRotationDerivatives(const Mat3d& inverseInertia, const RigidFreeMotion& free,
                                                   const Vec3& pi, double h) {
  // The midpoint momentum solves mid − π − (h/2) mid × I⁻¹ mid = 0; Π' = 2 mid − π.
  const Vec3 mid = 0.5 * (free.momentum + pi);
  const Vec3 omega = inverseInertia * mid;
  const Mat3d jacobian = Mat3d::Identity() - 0.5 * h * (-Skew(omega) + Skew(mid) * inverseInertia);
  const Mat3d midByPi = jacobian.inverse();
  // dθ̂ = w φ(|w|) with w = I⁻¹ mid and φ(a) = 2 atan(h a / 2) / a.
  const double rate = omega.norm();
  const double z = 0.5 * h * rate;
  double phi, phiPrime;  // φ and φ'(a) / a
  if (z < 1e-2) {
    const double z2 = z * z;
    phi = h * (1.0 + z2 * (-1.0 / 3.0 + z2 * (1.0 / 5.0 - z2 / 7.0)));
    phiPrime = 0.25 * h * h * h * (-2.0 / 3.0 + z2 * (4.0 / 5.0 + z2 * (-6.0 / 7.0 + z2 * 8.0 / 9.0)));
  } else {
    phi = 2.0 * std::atan(z) / rate;
    phiPrime = 0.25 * h * h * h * (z / (1.0 + z * z) - std::atan(z)) / (z * z * z);
  }
  FreeRotationDerivatives d;
  d.dtheta = (phi * Mat3d::Identity() + phiPrime * omega * omega.transpose()) * inverseInertia * midByPi;
  d.momentum = 2.0 * midByPi - Mat3d::Identity();
  return d;
}

FinalAngularVelocityDerivatives FinalAngularVelocityDerivative(const Mat3d& inertia, const Mat3d& inverseInertia,
                                                               const RigidFreeMotion& free, const Vec3& dtheta,
                                                               double h) {
  // Ω = I⁻¹ (E(dθ)ᵀ E(dθ̂) Π' + Jr(dθ)⁻ᵀ I (dθ − dθ̂) / h + orbital).
  const Mat3d back = ExpRotation(-dtheta) * ExpRotation(free.dtheta);
  const Vec3 carried = back * free.momentum;
  const Eigen::PartialPivLU<Mat3d> jrT(RightJacobian(dtheta).transpose());
  const Mat3d impulseByDtheta = jrT.solve(inertia) / h;
  FinalAngularVelocityDerivatives d;
  d.dtheta = inverseInertia * (Skew(carried) * RightJacobian(dtheta) +
                               InverseRightJacobianTransposeDerivative(dtheta, inertia * (dtheta - free.dtheta) / h) +
                               impulseByDtheta);
  d.freeDtheta = inverseInertia * (-back * Skew(free.momentum) * RightJacobian(free.dtheta) - impulseByDtheta);
  d.freeMomentum = inverseInertia * back;
  d.orbital = inverseInertia;
  return d;
}

}  // namespace kelvo::bodies
