// Exact first derivatives of a backward-Euler stage of rigid bodies at its solution: of the
// stationarity residual and of the new state, by the coordinates and by the state the stage starts
// from. They are what back-propagation needs (the implicit function theorem at the converged step).
//
// Per dynamic body the coordinates are u = (dx, dθ) and the start state s is 18 numbers in tangent
// form: centre of mass (world), body-axis rotation increment (R0 exp(ε)), linear and angular velocity
// (world), external force and torque (world). The new state is 12 numbers: centre of mass, rotation
// increment at the new rotation, linear and angular velocity.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "actors/rigid_free_motion.h"
#include "energies/pose_derivatives.h"

namespace kelvo::physics {

struct StageDerivatives {
  // (i, j): rows residual (6) and new state (12) of body i; columns coordinates (6) and start state
  // (18) of body j.
  using Block = Eigen::Matrix<double, 18, 24>;
  std::map<std::pair<uint32_t, uint32_t>, Block> blocks;
  // The contact force `other` exerts on `body` (world) by the coordinates and start state of `column`.
  struct ContactForce {
    uint32_t body = 0, other = 0, column = 0;
    Eigen::Matrix<double, 3, 24> derivative;
  };
  std::vector<ContactForce> contactForces;
};

// What the stage knows of a dynamic body besides its pose.
struct RigidStageBody {
  double mass = 0.0;
  solver::Mat3d inertia, inverseInertia;  // body axes
  solver::Vec3 angularVelocity, torque;   // world, at the start
  actors::RigidFreeMotion free;
  solver::Vec3 pairForce, pairCouple;     // from movable bodies at the solution (see the step)
};

// The derivatives of a stage of length h at coordinates u, from the poses there (bodies first, by
// slot), the terms' pose derivatives (every term but the inertia) and, per body slot, its record
// (null when not dynamic).
void RigidStageDerivatives(const solver::Vector& u, const std::vector<actors::RigidPose>& poses,
                           const energies::PoseDerivatives& terms, const std::vector<const RigidStageBody*>& bodies,
                           double h, StageDerivatives& out);

}  // namespace kelvo::physics
