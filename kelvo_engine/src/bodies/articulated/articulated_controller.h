// The pose controller of an articulated body: its springs' gains and its targets.
#pragma once

#include <vector>

namespace kelvo::physics {

// Tracking gains of one pose-controller spring; zero stiffness and damping disable it.
struct TrackingGains {
  double stiffness = 0.0;
  double damping = 0.0;
  double saturation = -1.0;  // distance [m] or angle [rad] beyond which the spring force stays k s; negative: none
};

// A PD controller on the pose: per link, a spring on its joint's coordinates towards the target
// pose, and springs of the link's position and rotation towards the target link frames; dampers
// on the difference between the actual and the target velocity. The target velocity is the
// change of the target over the step, or a one-step override.
struct ArticulatedController {
  std::vector<TrackingGains> joint, linkPos, linkRot;  // per link
  std::vector<double> target, previousTarget;          // per DoF
  std::vector<double> targetVelocity;                  // per DoF: the velocity of the last reset, or an override
  bool velocityOverride = false;
  bool fromReset = true;             // the target velocity is targetVelocity (not the target's motion)
  bool wantForces = false;
  std::vector<double> forces;        // per DoF, computed by steps while wantForces
};

}  // namespace kelvo::physics
