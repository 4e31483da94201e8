// The motion a rigid body would make over one step without contacts or springs: the target of its
// inertia term, and the conversion of the solved coordinates back into velocities.
//
// Translation: v̂ = v + h (g + F/m), dx̂ = h v̂ (backward Euler for a constant force).
// Rotation: the body-axis angular momentum Π (plus the torque impulse) advanced by the implicit
// midpoint rule of Euler's equations, which keeps |Π| and the kinetic energy exactly; the rotation
// over the step is the Cayley rotation C = cay(h Ω_mid), for which R C Π' = R Π, so the world
// angular momentum of a free body is kept to round-off.
#pragma once

#include "energies/rigid_coordinates.h"

namespace kelvo::bodies {

struct RigidFreeMotion {
  Vec3 linearVelocity = Vec3::Zero();  // v̂
  Vec3 dx = Vec3::Zero();              // h v̂
  Vec3 dtheta = Vec3::Zero();          // rotation vector of C (body axes)
  Vec3 momentum = Vec3::Zero();        // Π' in the axes of R C
};

// `omegaBody` and `torqueBody` in body axes.
RigidFreeMotion PredictRotation(const Mat3d& inertia, const Mat3d& inverseInertia, const Vec3& omegaBody,
                                const Vec3& torqueBody, double h);

// The rotation of a body on which no torque acts over a step of length h: the conserving map above
// over the whole step. Returns the body-axis rotation increment; `finalOmegaBody` is the angular
// velocity at the end, in the final body axes.
Vec3 FreeRotation(const Mat3d& inertia, const Mat3d& inverseInertia, const Vec3& omegaBody, double h,
                  Vec3& finalOmegaBody);

// Body-axis angular velocity at the end of the step for the solved increment dθ: the free momentum
// carried into the final axes plus the angular impulse of the other terms, Jr(dθ)ᵀ τ = -g_θ: read off
// the inertia term's stationarity (I (dθ - dθ̂) / h² + g_θ = r_θ) less the solve's remaining residual
// r_θ (the rotation rows of the objective's gradient at dθ), so that the impulse is the other terms'
// torque itself, whose action and reaction cancel however closely the solve converged.
// `orbital` (body axes of the final pose) is added to the momentum (see the step).
Vec3 FinalAngularVelocity(const Mat3d& inertia, const Mat3d& inverseInertia, const RigidFreeMotion& free,
                          const Vec3& dtheta, const Vec3& orbital, double h, const Vec3& residual = Vec3::Zero());
// The same with Jr(dθ) at hand (`rightJacobian`, as RightJacobian(dθ) makes it: the same bits).
Vec3 FinalAngularVelocity(const Mat3d& inertia, const Mat3d& inverseInertia, const RigidFreeMotion& free,
                          const Vec3& dtheta, const Mat3d& rightJacobian, const Vec3& orbital, double h,
                          const Vec3& residual = Vec3::Zero());

}  // namespace kelvo::bodies
