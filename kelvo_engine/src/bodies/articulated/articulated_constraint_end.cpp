/*
 * Turns a joint's state at the body's current pose into a constraint end. The factory stores that
 * start state and the indices into the solve vector; evaluation reads only these. So u holds
 * changes since the start, not absolute joint coordinates.
 */
#include "bodies/articulated/articulated_constraint_end.h"

namespace kelvo::bodies {

namespace {

class JointFrameEnd final : public energies::FrameEnd {
 public:
  void Evaluate(const double* u, RigidPose& pose, Map& map) const override {
    // A null u or a negative index counts as no change, which leaves the start state.
    auto coordinate = [&](size_t k) { return u != nullptr && dofs[k] >= 0 ? u[dofs[k]] : 0.0; };
    if (!rotation) {
      pose.x0 = Vec3(value + coordinate(0), 0.0, 0.0);
      pose.R0.setIdentity();
      pose.SetFixed();
      map.setZero(6, 1);
      map(0, 0) = 1.0;
      return;
    }
    // R = R0 exp(d) as a rigid body's rotation: its world-form columns are R Jr(d).
    RigidPose turned;
    turned.R0 = startRotation;
    const double d[6] = {0.0, 0.0, 0.0, coordinate(0), coordinate(1), coordinate(2)};
    turned.Evaluate(d);
    pose = RigidPose{};
    pose.R0 = turned.R;
    pose.SetFixed();
    map.setZero(6, 3);
    map.bottomRows<3>() = turned.RJr;
  }

  bool rotation = false;
  double value = 0.0;                       // the scalar coordinate at the start
  Mat3d startRotation = Mat3d::Identity();  // the 3D rotation at the start
};

}  // namespace

std::unique_ptr<energies::FrameEnd> MakeJointFrameEnd(const physics::ArticulatedBody& body, int joint, int dof,
                                                      int bodyOffset) {
  const ArticulatedJoint& j = body.model.Joint(joint);
  std::vector<JointState> states;
  body.model.StatesFromPose(body.pose.data(), states);
  const JointState& state = states[size_t(joint)];
  auto end = std::make_unique<JointFrameEnd>();
  // A rotation's coordinates follow the joint's translations: bodyOffset 12, j.offset 6 and
  // transSize 3 give dofs 21, 22, 23.
  const int first = dof >= 0 ? j.offset + dof : j.offset + j.transSize;
  const int count = dof >= 0 ? 1 : 3;
  for (int k = 0; k < count; ++k) end->dofs.push_back(bodyOffset >= 0 ? bodyOffset + first + k : -1);
  end->rotation = dof < 0;
  end->startRotation = state.R;
  // For a rotation, dof is -1: index 0 keeps the read in range, and Evaluate ignores the value.
  end->value = j.Size() == 1 ? state.s : state.t[dof >= 0 ? dof : 0];
  return end;
}

}  // namespace kelvo::bodies
