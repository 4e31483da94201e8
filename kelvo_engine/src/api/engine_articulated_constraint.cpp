// EngineArticulatedConstraint: joint limits and pose-controller springs of an articulated actor as
// Constraint objects (engine_articulated_constraint.h).
#include "api/engine_articulated_constraint.h"

#include <cmath>

#include "api/engine_articulated_actor.h"
#include "api/engine_constraint.h"

namespace kelvo::engine {

namespace {

using bodies::LogRotation;

constexpr const char* kOwnConstraintDestroyed = "The constraint has been destroyed.";
constexpr const char* kOwnConstraintNotApplicable = "The operation is not applicable to this constraint type.";
// The pose-controller kinds give this reply to each target setter, because their target is one
// pose held by the controller and not a value held by the constraint.
constexpr const char* kControllerTargets =
    "The targets of a pose controller are set with Actor.set_articulated_target_pose or "
    "Actor.set_articulated_target_link_transforms.";
constexpr const char* kOwnConstraintNoQueries = "The query type is not supported by this constraint.";

// The joint size matters for limits and joint springs alone: size 1 picks the single-DoF type and
// any other size the 3D rotation type. Link terms have a fixed type.
ConstraintType OwnConstraintType(EngineArticulatedConstraint::Kind kind, int jointSize) {
  using Kind = EngineArticulatedConstraint::Kind;
  switch (kind) {
    case Kind::kLimit:
      return jointSize == 1 ? ConstraintType::ARTICULATED_SINGLE_DOF_RANGE : ConstraintType::ARTICULATED3D_ROTATION_RANGE;
    case Kind::kJoint:
      return jointSize == 1 ? ConstraintType::ARTICULATED_SINGLE_DOF_TARGET
                            : ConstraintType::ARTICULATED3D_ROTATION_TARGET;
    case Kind::kLinkTranslation: return ConstraintType::RIGID_PIVOT_POSITION;
    case Kind::kLinkRotation: return ConstraintType::RIGID_PIVOT_ROTATION;
  }
  // Reached just for a kind outside the enumerators above; it keeps a defined return value on that
  // path.
  return ConstraintType::NONE;
}

}  // namespace

// Works out the type, the DoF indices and the limits once, from the body as it is now. `link` also
// selects the joint, so it must be a valid index in the model.
EngineArticulatedConstraint::EngineArticulatedConstraint(EngineArticulatedActor& owner,
                                                         const physics::Articulation& body, Kind kind, int link,
                                                         ConstraintHandle handle)
    : _owner(&owner), _kind(kind), _link(link), _handle(handle) {
  const bodies::ArticulatedModel& model = body.Model();
  const bodies::ArticulatedJoint& joint = model.Joint(link);
  _type = OwnConstraintType(kind, joint.Size());
  if (kind == Kind::kLimit || kind == Kind::kJoint) {
    // A joint's DoFs are contiguous: offset 6 with size 3 gives 6, 7, 8.
    for (int k = joint.offset; k < joint.offset + joint.Size(); ++k) _dofs.push_back(k);
  } else {
    // A link's pose depends on the joints above it, so link terms gather the DoFs of each joint
    // that the model counts as an ancestor of the link. Ancestor joints at offset 0 (size 1) and
    // offset 4 (size 3) give 0, 4, 5, 6.
    for (int j = 0; j < model.NumLinks(); ++j) {
      if (!model.IsAncestor(j, link)) continue;
      for (int k = model.Joint(j).offset; k < model.Joint(j).offset + model.Joint(j).Size(); ++k) _dofs.push_back(k);
    }
  }
  // The limits are copied in step with the DoF list: entry c of both arrays belongs to `_dofs[c]`,
  // which GetDeviation relies on. For the other kinds they stay empty.
  if (kind == Kind::kLimit) {
    for (int k : _dofs) {
      _min.push_back(body.MinLimits()[size_t(k)]);
      _max.push_back(body.MaxLimits()[size_t(k)]);
    }
  }
}

EngineArticulatedConstraint::~EngineArticulatedConstraint() = default;

// A constraint can end before its actor, as when a pose controller is removed, or along with it,
// so both flags count. The owner is read even after its destruction, so `_owner` must still point
// to a valid object then.
bool EngineArticulatedConstraint::IsDestroyed() const { return _destroyed.load() || _owner->IsDestroyed(); }

// The gate to the simulation state. The constraint's own state is tested first, so one retired
// while its actor lives on still gets the destroyed error; the owner then checks itself and its
// scene.
physics::Articulation* EngineArticulatedConstraint::Body(Error& error) const {
  if (IsDestroyed()) {
    KELVO_SET_ERROR(error, kOwnConstraintDestroyed);
    return nullptr;
  }
  return _owner->LiveBody(error);
}

Scene* EngineArticulatedConstraint::GetScene() const { return _owner->GetScene(); }

Actor* EngineArticulatedConstraint::GetActor(int actorIndex) const {
  return actorIndex == 0 && !IsDestroyed() ? _owner.get() : nullptr;
}

// The view points into this object's own array, so it must not outlive the constraint.
Span<const int> EngineArticulatedConstraint::GetDofIndicesForActor(int actorIndex) const {
  if (actorIndex != 0 || IsDestroyed()) return {};
  return Span<const int>(_dofs.data(), _dofs.size());
}

// Finds where a gain is stored: field 0 is stiffness, 1 damping, 2 saturation. The pointer leads
// straight into the body's or its controller's arrays, so use it at once and don't keep it. Gains
// are indexed by link, so all DoFs of a 3-DoF joint share one value.
double* EngineArticulatedConstraint::Gain(int field, Error& error) const {
  physics::Articulation* body = Body(error);
  if (body == nullptr) return nullptr;
  const size_t l = size_t(_link);
  if (_kind == Kind::kLimit) {
    if (field == 2) {
      KELVO_SET_ERROR(error, "Joint limits have no saturation.");
      return nullptr;
    }
    return field == 0 ? &body->LimitStiffness()[l] : &body->LimitDamping()[l];
  }
  if (!body->Controller()) {  // the controller was removed without this constraint (cannot happen)
    KELVO_SET_ERROR(error, kOwnConstraintDestroyed);
    return nullptr;
  }
  physics::ArticulatedController& c = *body->Controller();
  physics::TrackingGains& g = _kind == Kind::kJoint ? c.joint[l] : _kind == Kind::kLinkTranslation ? c.linkPos[l]
                                                                                                     : c.linkRot[l];
  return field == 0 ? &g.stiffness : field == 1 ? &g.damping : &g.saturation;
}

// The value is checked before the body is looked up, so a rejected value leaves the stored gain as
// it was.
void EngineArticulatedConstraint::SetGain(int field, double value, Error& error) {
  const bool valid = field == 0 ? CheckStiffness(value, error) : field == 1 ? CheckDamping(value, error)
                                                                            : CheckSaturation(value, error);
  if (!valid) return;
  if (double* gain = Gain(field, error)) *gain = value;
}

// The getters have no error parameter, so the local error is dropped and a destroyed constraint
// reads as 0.0, the same as a true zero gain.
double EngineArticulatedConstraint::GetStiffness() const {
  Error error;
  const double* gain = Gain(0, error);
  return gain != nullptr ? *gain : 0.0;
}
double EngineArticulatedConstraint::GetDamping() const {
  Error error;
  const double* gain = Gain(1, error);
  return gain != nullptr ? *gain : 0.0;
}
double EngineArticulatedConstraint::GetSaturation() const {
  Error error;
  // Limits skip the lookup, which would only fail for them, and report -1.0, as does a constraint
  // whose gain can't be reached.
  const double* gain = _kind == Kind::kLimit ? nullptr : Gain(2, error);
  return gain != nullptr ? *gain : -1.0;
}
void EngineArticulatedConstraint::SetStiffness(double value, Error& error) { SetGain(0, value, error); }
void EngineArticulatedConstraint::SetDamping(double value, Error& error) { SetGain(1, value, error); }
void EngineArticulatedConstraint::SetSaturation(double value, Error& error) { SetGain(2, value, error); }

// The term's residual at the current pose: a limit's violation per DoF (zero inside the range), a
// joint's difference from its target coordinates, a link's offset from its target position, or
// the rotation vector from its target rotation.
DynamicArray<double> EngineArticulatedConstraint::GetDeviation() const {
  DynamicArray<double> out;
  Error error;
  const physics::Articulation* body = Body(error);
  // Limits need no controller; the other kinds measure against its target and return an empty
  // array without one.
  if (body == nullptr || (_kind != Kind::kLimit && !body->Controller())) return out;
  const bodies::ArticulatedModel& model = body->Model();
  const bodies::ArticulatedJoint& joint = model.Joint(_link);
  auto push = [&out](const bodies::Vec3& v) {
    for (int k = 0; k < 3; ++k) out.PushBack(v[k]);
  };
  switch (_kind) {
    case Kind::kLimit:
      for (size_t c = 0; c < _dofs.size(); ++c) {
        const double e = body->Pose()[size_t(_dofs[c])];
        // The sign tells which side was crossed. With a range of -1 to 2, a coordinate of 2.5
        // gives 0.5, -1.25 gives -0.25, and 1 gives 0.
        out.PushBack(e > _max[c] ? e - _max[c] : e < _min[c] ? e - _min[c] : 0.0);
      }
      break;
    case Kind::kJoint: {
      // The difference is computed for the whole model, so the buffer needs room for all DoFs
      // although just this joint's slice is returned.
      std::vector<double> delta(size_t(model.NumDofs()));
      model.Difference(body->Controller()->target.data(), body->Pose().data(), delta.data());
      for (int k = 0; k < joint.Size(); ++k) out.PushBack(delta[size_t(joint.offset + k)]);
      break;
    }
    case Kind::kLinkTranslation:
    case Kind::kLinkRotation: {
      std::vector<bodies::LinkFrame> frames, targets;
      std::vector<bodies::JointState> states;
      body->Frames(frames);
      // The target is stored as joint coordinates, so its link frames are found by forward
      // kinematics. They start from the body's current root, which makes the target follow the
      // root wherever it is.
      model.StatesFromPose(body->Controller()->target.data(), states);
      model.Forward(body->RootRotation(), body->RootPosition(), states, targets);
      const bodies::LinkFrame& f = frames[size_t(_link)];
      const bodies::LinkFrame& t = targets[size_t(_link)];
      // Both terms vanish when the link is on target. A target turned 0.2 rad about z and a link
      // turned 0.5 rad about z leave a relative rotation of 0.3, pushed as (0, 0, 0.3).
      push(_kind == Kind::kLinkTranslation ? bodies::Vec3(f.com - t.com) : LogRotation(t.R.transpose() * f.R));
      break;
    }
  }
  return out;
}

// Looks up the body first so that a destroyed constraint reports that, and the given message is
// set just for a live one.
void EngineArticulatedConstraint::Refuse(const char* message, Error& error) const {
  if (Body(error) != nullptr) KELVO_SET_ERROR(error, message);
}

Span<const double> EngineArticulatedConstraint::GetForce(Error& error) const {
  Refuse(kOwnConstraintNoQueries, error);
  return {};
}

QueryHandle EngineArticulatedConstraint::RegisterQuery(QueryType, Error& error) {
  Refuse(kOwnConstraintNoQueries, error);
  return {};
}

void EngineArticulatedConstraint::SetTargetPosition(const Real3&, Error& error) {
  Refuse(_kind == Kind::kLimit ? kOwnConstraintNotApplicable : kControllerTargets, error);
}
void EngineArticulatedConstraint::SetTargetRotation(const Quaternion&, Error& error) {
  Refuse(_kind == Kind::kLimit ? kOwnConstraintNotApplicable : kControllerTargets, error);
}
void EngineArticulatedConstraint::SetTargetDof(double, Error& error) {
  Refuse(_kind == Kind::kLimit ? kOwnConstraintNotApplicable : kControllerTargets, error);
}
void EngineArticulatedConstraint::UpdateOldTarget(Error& error) {
  Refuse(_kind == Kind::kLimit ? kOwnConstraintNotApplicable : kControllerTargets, error);
}
void EngineArticulatedConstraint::SetRefRelativeRotation(const Quaternion&, const Quaternion&, Error& error) {
  Refuse(kOwnConstraintNotApplicable, error);
}

// The kind is tested first, and Refuse still puts destruction ahead of the wrong kind. The values
// are the copies made at construction, in the order of GetDofIndicesForActor.
Span<const double> EngineArticulatedConstraint::GetLimitMinValues(Error& error) const {
  if (_kind != Kind::kLimit) {
    Refuse(kOwnConstraintNotApplicable, error);
    return {};
  }
  if (Body(error) == nullptr) return {};
  return Span<const double>(_min.data(), _min.size());
}

Span<const double> EngineArticulatedConstraint::GetLimitMaxValues(Error& error) const {
  if (_kind != Kind::kLimit) {
    Refuse(kOwnConstraintNotApplicable, error);
    return {};
  }
  if (Body(error) == nullptr) return {};
  return Span<const double>(_max.data(), _max.size());
}

}  // namespace kelvo::engine
