// Inertia of rigid bodies: ½ m |dx - dx̂|² / h² + ½ (dθ - dθ̂)ᵀ I (dθ - dθ̂) / h², where (dx̂, dθ̂)
// is the body's free motion over the step (gravity, external force and torque, gyroscopic
// rotation; see PredictFreeMotion).
#pragma once

#include "energies/energy.h"

namespace kelvo::energies {

// The inertia term of one body for its residual e = (dx - dx̂, dθ - dθ̂): returns
// ½ m |e_x|² / h² + ½ e_θᵀ I e_θ / h²_rot and, when asked, its gradient and Hessian with respect to e.
// Shared by rigid bodies and articulated links (whose residuals reach the joint deltas through
// their link Jacobians).
inline double RigidInertiaTerm(double mass, const solver::Mat3d& inertia, const solver::Vec6& e, double invH2,
                               double invRotationH2, solver::Vec6* gradient, solver::Mat6* hessian) {
  const solver::Vec3 linear = e.head<3>() * (mass * invH2);
  const solver::Vec3 angular = inertia * e.tail<3>() * invRotationH2;
  if (gradient != nullptr) *gradient << linear, angular;
  if (hessian != nullptr) {
    hessian->setZero();
    hessian->topLeftCorner<3, 3>().diagonal().setConstant(mass * invH2);
    hessian->bottomRightCorner<3, 3>() = inertia * invRotationH2;
  }
  return 0.5 * (e.head<3>().dot(linear) + e.tail<3>().dot(angular));
}

struct RigidInertiaBody {
  int offset = 0;
  double mass = 0.0;
  solver::Mat3d inertia;  // body axes, about the centre of mass
  solver::Vec6 target;    // (dx̂, dθ̂)
};

class RigidInertia final : public Energy {
 public:
  // h weighs the translations, hRotation the rotations (a multistep stage advances rotations over
  // the whole step).
  RigidInertia(std::vector<RigidInertiaBody> bodies, double h, double hRotation)
      : _bodies(std::move(bodies)), _h(h), _hRotation(hRotation) {}
  void Add(const Vector& u, const std::vector<RigidPose>& poses, Assembly& out) const override;
  // The term is one of the coordinates and the free motion, not of the poses: the stage takes its
  // derivatives with those of the free motion (rigid_step_derivatives.h).
  bool AddPoseDerivatives(const std::vector<RigidPose>&, PoseDerivatives&) const override { return true; }
  const std::vector<RigidInertiaBody>& Bodies() const { return _bodies; }
  // Hands the bodies' storage on (to the next stage), leaving none.
  std::vector<RigidInertiaBody> TakeBodies() { return std::move(_bodies); }

 private:
  std::vector<RigidInertiaBody> _bodies;
  double _h;
  double _hRotation;
};

}  // namespace kelvo::energies
