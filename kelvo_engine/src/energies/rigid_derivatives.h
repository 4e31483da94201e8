// Derivatives of the rotation maps of rigid coordinates and of a rigid body's free motion, for the
// exact derivatives of a converged step (back-propagation through the implicit solve).
#pragma once

#include "energies/rigid_free_motion.h"

namespace kelvo::bodies {

// ∂(Jr(v)ᵀ y)/∂v for a fixed y.
Mat3d RightJacobianTransposeDerivative(const Vec3& v, const Vec3& y);
// ∂(Jr(v)⁻ᵀ z)/∂v for a fixed z.
Mat3d InverseRightJacobianTransposeDerivative(const Vec3& v, const Vec3& z);

// The free rotation `free` of PredictRotation by the body-axis momentum it starts from, π = I Ω + h τ:
// ∂dθ̂/∂π and ∂Π'/∂π.
struct FreeRotationDerivatives {
  Mat3d dtheta = Mat3d::Zero();
  Mat3d momentum = Mat3d::Zero();
};
FreeRotationDerivatives PredictRotationDerivatives(const Mat3d& inverseInertia, const RigidFreeMotion& free,
                                                   const Vec3& pi, double h);

// FinalAngularVelocity's derivatives by the solved increment dθ, the free rotation dθ̂, the free
// momentum Π' and the orbital momentum.
struct FinalAngularVelocityDerivatives {
  Mat3d dtheta, freeDtheta, freeMomentum, orbital;
};
FinalAngularVelocityDerivatives FinalAngularVelocityDerivative(const Mat3d& inertia, const Mat3d& inverseInertia,
                                                               const RigidFreeMotion& free, const Vec3& dtheta,
                                                               double h);

}  // namespace kelvo::bodies
