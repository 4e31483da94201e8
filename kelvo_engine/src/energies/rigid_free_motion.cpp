#include "energies/rigid_free_motion.h"

#include <utility>
#include <cmath>

namespace kelvo::bodies {

namespace {

// x with m x = b, by LU with partial pivoting made and applied step by step as Eigen's PartialPivLU of a
// fixed 3x3 matrix does (the same pivots, the first of equal magnitudes; the same quotients, products and
// sums in the same order: the same bits), without its general loops and the norm it keeps for estimates.
[[gnu::always_inline]] inline Vec3 SolvePivoted(Mat3d lu, Vec3 x) {
  int pivot[2];
  for (int k = 0; k < 2; ++k) {
    int row = k;
    double biggest = std::abs(lu(k, k));
    for (int i = k + 1; i < 3; ++i) {
      const double score = std::abs(lu(i, k));
      if (score > biggest) {
        biggest = score;
        row = i;
      }
    }
    pivot[k] = row;
    if (biggest != 0.0) {  // (a NaN column is divided too)
      if (row != k) lu.row(k).swap(lu.row(row));
      for (int i = k + 1; i < 3; ++i) lu(i, k) /= lu(k, k);
    }
    for (int j = k + 1; j < 3; ++j) {
      for (int i = k + 1; i < 3; ++i) lu(i, j) -= lu(i, k) * lu(k, j);
    }
  }
  // P b, then the unit lower and the upper triangle
  for (int k = 0; k < 2; ++k) std::swap(x[k], x[pivot[k]]);
  x[1] -= lu(1, 0) * x[0];
  x[2] -= lu(2, 0) * x[0] + lu(2, 1) * x[1];
  x[2] /= lu(2, 2);
  x[1] -= lu(1, 2) * x[2];
  x[1] /= lu(1, 1);
  x[0] -= lu(0, 1) * x[1] + lu(0, 2) * x[2];
  x[0] /= lu(0, 0);
  return x;
}

}  // namespace

RigidFreeMotion PredictRotation(const Mat3d& inertia, const Mat3d& inverseInertia, const Vec3& omegaBody,
                                const Vec3& torqueBody, double h) {
  RigidFreeMotion m;
  const Vec3 pi = inertia * omegaBody + h * torqueBody;
  if (pi.isZero(0.0)) return m;
  // Π_mid = Π + (h/2) Π_mid × I⁻¹ Π_mid, by Newton's method from Π.
  Vec3 mid = pi;
  for (int iteration = 0; iteration < 50; ++iteration) {
    const Vec3 omega = inverseInertia * mid;
    const Vec3 residual = mid - pi - 0.5 * h * mid.cross(omega);
    // d(mid × I⁻¹ mid) = -[I⁻¹ mid]x dmid + [mid]x I⁻¹ dmid
    const Mat3d jacobian = Mat3d::Identity() - 0.5 * h * (-Skew(omega) + Skew(mid) * inverseInertia);
    const Vec3 step = SolvePivoted(jacobian, residual);
    mid -= step;
    if (!(step.norm() > 1e-15 * mid.norm())) break;
  }
  const Vec3 omegaMid = inverseInertia * mid;
  m.momentum = 2.0 * mid - pi;
  const double rate = omegaMid.norm();
  if (rate > 0.0) m.dtheta = omegaMid * (2.0 * std::atan(0.5 * h * rate) / rate);
  return m;
}

Vec3 FreeRotation(const Mat3d& inertia, const Mat3d& inverseInertia, const Vec3& omegaBody, double h,
                  Vec3& finalOmegaBody) {
  const RigidFreeMotion m = PredictRotation(inertia, inverseInertia, omegaBody, Vec3::Zero(), h);
  finalOmegaBody = inverseInertia * m.momentum;
  return m.dtheta;
}

Vec3 FinalAngularVelocity(const Mat3d& inertia, const Mat3d& inverseInertia, const RigidFreeMotion& free,
                          const Vec3& dtheta, const Vec3& orbital, double h, const Vec3& residual) {
  const Vec3 carried = ExpRotation(-dtheta) * (ExpRotation(free.dtheta) * free.momentum);
  const Vec3 change = inertia * (dtheta - free.dtheta) - h * h * residual;
  const Vec3 impulse = SolvePivoted(RightJacobian(dtheta).transpose(), change) / h;
  return inverseInertia * (carried + impulse + orbital);
}

}  // namespace kelvo::bodies
