#include "energies/rigid_free_motion.h"

#include <cmath>

#include "base/avx_target.h"
#include "energies/solve3.h"

namespace kelvo::bodies {

// (flattened, as FinalAngularVelocityOf: its 3x3 products and solves inline, once per body and stage; compiled for AVX
// too, the same operations in the same order in AVX's encoding, none fused: the same bits in fewer instructions)
KELVO_AVX_CLONES __attribute__((flatten)) RigidFreeMotion PredictRotation(const Mat3d& inertia, const Mat3d& inverseInertia,
                                                 const Vec3& omegaBody, const Vec3& torqueBody, double h) {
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

namespace {

// FinalAngularVelocity with exp(-dθ) (`back`, which carries the free momentum into the final axes) and Jr(dθ) at
// hand. (Flattened: the exponential, the 3x3 products and the solve inline, once per body and stage.)
[[gnu::flatten]] Vec3 FinalAngularVelocityOf(const Mat3d& inertia, const Mat3d& inverseInertia,
                                              const RigidFreeMotion& free, const Vec3& dtheta, const Mat3d& back,
                                              const Mat3d& rightJacobian, const Vec3& orbital, double h,
                                              const Vec3& residual) {
  const Vec3 carried = back * (ExpRotation(free.dtheta) * free.momentum);
  const Vec3 impulse =
      SolvePartialPivot3(rightJacobian.transpose(), inertia * (dtheta - free.dtheta) - h * h * residual) / h;
  return inverseInertia * (carried + impulse + orbital);
}

}  // namespace

// (FinalAngularVelocityOf inline; compiled for AVX too, as PredictRotation)
KELVO_AVX_CLONES __attribute__((flatten)) Vec3 FinalAngularVelocity(const Mat3d& inertia, const Mat3d& inverseInertia,
                                                                   const RigidFreeMotion& free, const Vec3& dtheta,
                                                                   const Vec3& orbital, double h, const Vec3& residual) {
  if (dtheta.isZero(0.0)) {
    // An unturned body (every entry ±0, as a stage that takes its start leaves most resting bodies): exp(-dθ)
    // and Jr(dθ) are the exact identity (1 on the diagonal, +0 elsewhere: the series' ±0 terms added to the
    // identity's +0 give +0), and multiplying by this matrix is multiplying by them.
    const Mat3d identity = Mat3d::Identity();
    return FinalAngularVelocityOf(inertia, inverseInertia, free, dtheta, identity, identity, orbital, h, residual);
  }
  return FinalAngularVelocityOf(inertia, inverseInertia, free, dtheta, ExpRotation(-dtheta), RightJacobian(dtheta),
                                orbital, h, residual);
}

// (the articulated links' overload, Jr(dθ) kept with their turn; FinalAngularVelocityOf inline and compiled for AVX
// too, as above)
KELVO_AVX_CLONES __attribute__((flatten)) Vec3 FinalAngularVelocity(const Mat3d& inertia, const Mat3d& inverseInertia,
                                                                   const RigidFreeMotion& free, const Vec3& dtheta,
                                                                   const Mat3d& rightJacobian, const Vec3& orbital,
                                                                   double h, const Vec3& residual) {
  return FinalAngularVelocityOf(inertia, inverseInertia, free, dtheta, ExpRotation(-dtheta), rightJacobian, orbital,
                                h, residual);
}

}  // namespace kelvo::bodies
