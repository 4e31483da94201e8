// What drives an articulated body besides its pose controller: transmissions (linear
// combinations of joint coordinates, spatial tendons routed through link points) with the
// actuator attached to each, per-DoF force control and direct link targets of the mixed
// force/pose control, and the switch to the joint-space (Newton-Euler) inertia. The terms they add
// to a step are in bodies/articulated/articulated_drive_energy.h; the functions that set them up in
// src/experimental/transmissions.cpp and src/experimental/mixed_control.cpp.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "bodies/articulated/articulated_model.h"
#include "kelvo/experimental_records.h"
#include "kelvo_core/records/articulated_records.h"
#include "kelvo_core/utils/error.h"

namespace kelvo::physics {

// A point fixed in a link (`local`, link frame): its world position and, with `A`, its Jacobian
// (3 x n) from the link's Jacobian `J` (6 x n, ArticulatedModel::Jacobians).
bodies::Vec3 LinkPoint(const bodies::LinkFrame& f, const bodies::Vec3& local, const bodies::MatX& J,
                       Eigen::MatrixXd* A);
// The rotation error log(targetᵀ R local) of a frame fixed in a link (rotation `local` in the link
// frame) and, with `A`, its Jacobian (3 x n).
bodies::Vec3 LinkRotationError(const bodies::LinkFrame& f, const bodies::Mat3d& local, const bodies::Mat3d& target,
                               const bodies::MatX& J, Eigen::MatrixXd* A);

// A transmission's displacement d(q) [m or rad]:
//   linear  sum_k c_k q_k over single-DoF joints
//   tendon  the length of the polyline through adjacent waypoints (points fixed in link frames)
//           plus c q of each linear-joint element
// and the actuator that pulls on it with a tension T (positive T shortens d).
struct Transmission {
  struct Waypoint {
    int link = 0;
    bodies::Vec3 local = bodies::Vec3::Zero();  // link frame
  };
  struct JointTerm {
    int joint = 0;  // a single-DoF joint
    double coefficient = 0.0;
  };
  // A tendon is a list of polylines (a linear-joint element breaks the path) and joint terms; a
  // linear transmission has joint terms only.
  std::vector<std::vector<Waypoint>> polylines;
  std::vector<JointTerm> joints;

  using Actuator = std::variant<std::monostate, experimental::DisplacementControlActuatorParams,
                                experimental::ForceControlActuatorParams, experimental::McKibbenActuatorParams>;
  Actuator actuator;
};

// The displacement of `t` at joint states `states` (link frames `frames`); with `A`, also its
// derivative with respect to a joint delta, from the link Jacobians `J` (ArticulatedModel::Jacobians,
// possibly chained to a delta) as one row of n values.
double TransmissionDisplacement(const Transmission& t, const bodies::ArticulatedModel& model,
                                const std::vector<bodies::JointState>& states,
                                const std::vector<bodies::LinkFrame>& frames, const std::vector<bodies::MatX>* J,
                                Eigen::RowVectorXd* A);

// The actuator's one state variable: the target displacement, the force or the pressure; null
// without an actuator.
double* ActuatorStateVariable(Transmission::Actuator& actuator);
inline const double* ActuatorStateVariable(const Transmission::Actuator& actuator) {
  return ActuatorStateVariable(const_cast<Transmission::Actuator&>(actuator));
}

struct ArticulatedDrives {
  std::vector<Transmission> transmissions;

  // Mixed force/pose control; the arrays are empty until it is first set.
  std::vector<uint8_t> forceControlled;  // per DoF
  std::vector<double> jointForces;       // per DoF [N or N m]
  std::vector<uint8_t> hasLinkPosition, hasLinkRotation;  // per link
  std::vector<bodies::Vec3> linkPositions;                // per link: the target of the link frame's origin (world)
  std::vector<bodies::Mat3d> linkRotations;               // per link: the target rotation of the link frame (world)

  // The inertia of the body as M(q) at the start of a step with the velocity products taken there
  // (the Newton-Euler terms' dynamics) instead of the links' inertia through forward kinematics.
  bool newtonEulerInertia = false;

  bool Empty() const {
    return transmissions.empty() && forceControlled.empty() && hasLinkPosition.empty() && !newtonEulerInertia;
  }
  bool ForceControlled(const bodies::ArticulatedJoint& joint) const {
    return !forceControlled.empty() && joint.Size() == 1 && forceControlled[size_t(joint.offset)] != 0;
  }
  bool HasLinkPosition(int link) const { return !hasLinkPosition.empty() && hasLinkPosition[size_t(link)] != 0; }
  bool HasLinkRotation(int link) const { return !hasLinkRotation.empty() && hasLinkRotation[size_t(link)] != 0; }

  // Captured state: the mixed-control commands and the actuators' state variables; the count
  // depends only on the configuration (which drives exist).
  size_t NumStateValues() const;
  void AppendState(std::vector<double>& out) const;
  // Checks values of that layout (flags 0 or 1) and, with `apply`, writes them; advances `values`.
  bool ApplyState(const double*& values, bool apply, Error& error);
};

}  // namespace kelvo::physics
