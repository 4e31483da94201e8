// Transmissions, tendons and their actuators on articulated actors, and the Newton-Euler inertia
// switch (kelvo/experimental.h); the terms they add to a step are in bodies/articulated/articulated_drive_energy.*.
#include <cmath>
#include <limits>
#include <vector>

#include "bodies/articulated/articulated_drives.h"
#include "bodies/articulated/articulated_model.h"
#include "experimental/engine_checks.h"
#include "base/index_check.h"
#include "kelvo/experimental.h"

namespace kelvo::experimental {

namespace {

using physics::Articulation;
using physics::ActuatorStateVariable;
using physics::Transmission;

bool NonNegative(double v) { return std::isfinite(v) && v >= 0.0; }
bool Positive(double v) { return std::isfinite(v) && v > 0.0; }

// The joint given by the record's field `field`[`position`](.`member`): a single-DoF joint of the actor.
bool SingleDofJoint(const Articulation& body, int joint, const char* field, size_t position, const char* member,
                    Error& error) {
  if (!KELVO_CHECK_INDEX_MEMBER(
          error, joint, body.NumLinks(),
          "A transmission's joints must be single-DoF (PRISMATIC or REVOLUTE) joints of the actor", field, position,
          member)) {
    return false;
  }
  if (body.Model().Joint(joint).Size() != 1) {
    KELVO_SET_ERROR(error, "A transmission's joints must be single-DoF (PRISMATIC or REVOLUTE) joints of the actor.");
    return false;
  }
  return true;
}

bool FiniteCoefficient(double c, Error& error) {
  if (!std::isfinite(c)) KELVO_SET_ERROR(error, "The coefficients of a transmission must be finite.");
  return std::isfinite(c);
}

int32_t AddTransmission(Articulation& body, Transmission t) {
  std::vector<Transmission>& transmissions = body.Drives().transmissions;
  transmissions.push_back(std::move(t));
  return int32_t(transmissions.size() - 1);
}

// The transmission `index` of a live articulated actor; else null with `error` set.
Transmission* TransmissionOf(const Actor* actor, int32_t index, Articulation** bodyOut, Error& error) {
  Articulation* body = ArticulationOf(actor, error);
  if (body == nullptr) return nullptr;
  if (index < 0 || size_t(index) >= body->Drives().transmissions.size()) {
    KELVO_SET_ERROR(error, "The transmission index does not name a transmission of the actor.");
    return nullptr;
  }
  if (bodyOut != nullptr) *bodyOut = body;
  return &body->Drives().transmissions[size_t(index)];
}

bool Valid(const DisplacementControlActuatorParams& p, Error& error) {
  if (std::isfinite(p.targetDisplacement) && NonNegative(p.stiffness) && NonNegative(p.damping)) return true;
  KELVO_SET_ERROR(error,
                  "A displacement-control actuator needs a finite target and a finite, non-negative stiffness and "
                  "damping.");
  return false;
}
bool Valid(const ForceControlActuatorParams& p, Error& error) {
  if (std::isfinite(p.force)) return true;
  KELVO_SET_ERROR(error, "A force-control actuator needs a finite force.");
  return false;
}
bool Valid(const McKibbenActuatorParams& p, Error& error) {
  if (std::isfinite(p.pressure) && NonNegative(p.minimumPressure) && Positive(p.threadLength) &&
      Positive(p.numberOfWraps) && NonNegative(p.deflatedStiffness) && std::isfinite(p.deflatedEquilibriumLength)) {
    return true;
  }
  KELVO_SET_ERROR(error,
                  "A McKibben actuator needs a finite pressure, a finite non-negative minimum pressure, a positive "
                  "thread length and number of wraps, a finite non-negative deflated stiffness and a finite "
                  "deflated equilibrium length.");
  return false;
}

template <typename Params>
void Attach(Actor* actor, int32_t index, const Params& params, Error& error) {
  Transmission* t = TransmissionOf(actor, index, nullptr, error);
  if (t != nullptr && Valid(params, error)) t->actuator = params;
}

// The transmission's state variable after checking an array of `size` values against it; null
// (with `error` set when the transmission is unknown or the size wrong) otherwise.
double* StateVariableOf(const Actor* actor, int32_t index, size_t size, Error& error) {
  Transmission* t = TransmissionOf(actor, index, nullptr, error);
  if (t == nullptr) return nullptr;
  double* v = ActuatorStateVariable(t->actuator);
  if (size != (v != nullptr ? 1u : 0u)) {
    KELVO_SET_ERROR(error,
                    "The array must hold get_num_transmission_actuator_state_variables values (1 with an "
                    "actuator, 0 without).");
  }
  return error.IsOK() ? v : nullptr;
}

// The transmission's displacement at the actor's current pose, with its Jacobian when `A` is given.
double Displacement(const Actor* actor, int32_t index, Eigen::RowVectorXd* A, Error& error) {
  Articulation* body = nullptr;
  const Transmission* t = TransmissionOf(actor, index, &body, error);
  if (t == nullptr) return 0.0;
  const bodies::ArticulatedModel& model = body->Model();
  std::vector<bodies::JointState> states;
  std::vector<bodies::LinkFrame> frames;
  std::vector<bodies::MatX> J;
  model.StatesFromPose(body->Values(physics::ArticulatedValues::kPose)->data(), states);
  model.Forward(body->RootRotation(), body->RootPosition(), states, frames);
  if (A != nullptr) model.Jacobians(body->RootRotation(), body->RootPosition(), states, frames, J);
  return physics::TransmissionDisplacement(*t, model, states, frames, A != nullptr ? &J : nullptr, A);
}

}  // namespace

void EnableNewtonEulerInertia(Actor* actor, bool enable, Error& error) {
  if (Articulation* body = ArticulationOf(actor, error)) body->Drives().newtonEulerInertia = enable;
}

bool IsNewtonEulerInertiaEnabled(const Actor* actor, Error& error) {
  const Articulation* body = ArticulationOf(actor, error);
  return body != nullptr && body->Drives().newtonEulerInertia;
}

int32_t AddLinearTransmission(Actor* actor, const LinearTransmissionParams& params, Error& error) {
  Articulation* body = ArticulationOf(actor, error);
  if (body == nullptr) return -1;
  if (params.jointIndices.empty() || params.jointIndices.size() != params.jointCoefficients.size()) {
    KELVO_SET_ERROR(error, "A linear transmission needs at least one joint and one coefficient per joint.");
    return -1;
  }
  Transmission t;
  for (size_t k = 0; k < params.jointIndices.size(); ++k) {
    if (!SingleDofJoint(*body, params.jointIndices[k], "joint_indices", k, nullptr, error) ||
        !FiniteCoefficient(params.jointCoefficients[k], error)) {
      return -1;
    }
    t.joints.push_back({params.jointIndices[k], params.jointCoefficients[k]});
  }
  return AddTransmission(*body, std::move(t));
}

int32_t AddSpatialTendon(Actor* actor, const SpatialTendonParams& params, Error& error) {
  Articulation* body = ArticulationOf(actor, error);
  if (body == nullptr) return -1;
  Transmission t;
  bool adjacent = false;  // the last element was a waypoint
  for (size_t i = 0; i < params.routingElements.size(); ++i) {
    const RoutingElement& e = params.routingElements[i];
    if (e.type == RoutingElementType::WAYPOINT) {
      const Real3& p = e.localPosition;
      if (!KELVO_CHECK_INDEX_MEMBER(error, e.index, body->NumLinks(),
                                    "A waypoint needs a link of the actor and a finite local position",
                                    "routing_elements", i, "index")) {
        return -1;
      }
      if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
        KELVO_SET_ERROR(error, "A waypoint needs a link of the actor and a finite local position.");
        return -1;
      }
      if (!adjacent) t.polylines.emplace_back();
      t.polylines.back().push_back({e.index, bodies::Vec3(p[0], p[1], p[2])});
      adjacent = true;
    } else if (e.type == RoutingElementType::LINEAR_JOINT) {
      if (!SingleDofJoint(*body, e.index, "routing_elements", i, "index", error) ||
          !FiniteCoefficient(e.coefficient, error)) {
        return -1;
      }
      t.joints.push_back({e.index, e.coefficient});
      adjacent = false;
    } else {
      KELVO_SET_ERROR(error, "A routing element must be a WAYPOINT or a LINEAR_JOINT.");
      return -1;
    }
  }
  std::erase_if(t.polylines, [](const auto& line) { return line.size() < 2; });  // a lone waypoint adds nothing
  if (t.polylines.empty() && t.joints.empty()) {
    KELVO_SET_ERROR(error, "A spatial tendon needs two adjacent waypoints or a linear-joint element.");
    return -1;
  }
  return AddTransmission(*body, std::move(t));
}

void AttachDisplacementControlActuator(Actor* actor, int32_t transmissionIndex,
                                       const DisplacementControlActuatorParams& params, Error& error) {
  Attach(actor, transmissionIndex, params, error);
}

void AttachForceControlActuator(Actor* actor, int32_t transmissionIndex, const ForceControlActuatorParams& params,
                                Error& error) {
  Attach(actor, transmissionIndex, params, error);
}

void AttachMcKibbenActuator(Actor* actor, int32_t transmissionIndex, const McKibbenActuatorParams& params,
                            Error& error) {
  Attach(actor, transmissionIndex, params, error);
}

void SetTransmissionActuatorStateVariables(Actor* actor, int32_t transmissionIndex, Span<const double> stateVariables,
                                           Error& error) {
  double* v = StateVariableOf(actor, transmissionIndex, stateVariables.size, error);
  if (v == nullptr) return;
  if (!std::isfinite(stateVariables[0])) {
    KELVO_SET_ERROR(error, "The state variables must be finite.");
    return;
  }
  *v = stateVariables[0];
}

void GetTransmissionActuatorStateVariables(const Actor* actor, int32_t transmissionIndex,
                                           Span<double> outStateVariables, Error& error) {
  if (const double* v = StateVariableOf(actor, transmissionIndex, outStateVariables.size, error)) {
    outStateVariables[0] = *v;
  }
}

int32_t GetNumTransmissionActuatorStateVariables(const Actor* actor, int32_t transmissionIndex, Error& error) {
  const Transmission* t = TransmissionOf(actor, transmissionIndex, nullptr, error);
  return t != nullptr && ActuatorStateVariable(t->actuator) != nullptr ? 1 : 0;
}

double GetTransmissionDisplacement(const Actor* actor, int32_t transmissionIndex, Error& error) {
  return Displacement(actor, transmissionIndex, nullptr, error);
}

void GetTransmissionDisplacementJacobian(const Actor* actor, int32_t transmissionIndex, Span<double> outJacobian,
                                         Error& error) {
  Articulation* body = nullptr;
  if (TransmissionOf(actor, transmissionIndex, &body, error) == nullptr) return;
  if (!KELVO_CHECK_COUNT(error, outJacobian.size, size_t(body->NumDofs()),
                         "out_jacobian must hold one value per DoF of the actor (Actor.get_num_dofs)")) {
    return;
  }
  Eigen::RowVectorXd A;
  Displacement(actor, transmissionIndex, &A, error);
  for (size_t k = 0; k < outJacobian.size; ++k) outJacobian[k] = A[Eigen::Index(k)];
}

}  // namespace kelvo::experimental
