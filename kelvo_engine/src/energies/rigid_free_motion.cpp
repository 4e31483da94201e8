#include "energies/rigid_free_motion.h"

#include <cmath>

#include "energies/solve3.h"

namespace kelvo::bodies {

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
    const Vec3 step = SolvePartialPivot3(jacobian, residual);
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
  return FinalAngularVelocity(inertia, inverseInertia, free, dtheta, RightJacobian(dtheta), orbital, h, residual);
}

Vec3 FinalAngularVelocity(const Mat3d& inertia, const Mat3d& inverseInertia, const RigidFreeMotion& free,
                          const Vec3& dtheta, const Mat3d& rightJacobian, const Vec3& orbital, double h,
                          const Vec3& residual) {
  const Vec3 carried = ExpRotation(-dtheta) * (ExpRotation(free.dtheta) * free.momentum);
  const Vec3 impulse =
      SolvePartialPivot3(rightJacobian.transpose(), inertia * (dtheta - free.dtheta) - h * h * residual) / h;
  return inverseInertia * (carried + impulse + orbital);
}

}  // namespace kelvo::bodies
