// Inertia of rigid bodies: ½ m |dx - dx̂|² / h² + ½ (dθ - dθ̂)ᵀ I (dθ - dθ̂) / h², where (dx̂, dθ̂)
// is the body's free motion over the step (gravity, external force and torque, gyroscopic
// rotation; see PredictFreeMotion).
#pragma once

#include "energies/energy.h"

namespace kelvo::energies {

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

 private:
  std::vector<RigidInertiaBody> _bodies;
  double _h;
  double _hRotation;
};

}  // namespace kelvo::energies
