// Mixed force/pose control of articulated actors (kelvo/experimental.h): the channel set of
// SetArticulatedForceAndTargetPose, checked whole before anything changes.
#include <cmath>
#include <vector>

#include "bodies/articulated/articulated_controller.h"
#include "bodies/articulated/articulated_drives.h"
#include "bodies/articulated/articulated_model.h"
#include "experimental/engine_checks.h"
#include "kelvo/experimental.h"

namespace kelvo::experimental {

namespace {

// The number of target values a channel consumes; 0 for an invalid control type.
int ValuesOf(ControlType type) {
  switch (type) {
    case ControlType::SINGLE_DOF:
    case ControlType::FORCE:
      return 1;
    case ControlType::LINK_POS:
    case ControlType::LINK_ROT:
      return 3;
    default:
      return 0;
  }
}

// Decides how a channel's index is read: as a DoF number when this is true, as a link number
// otherwise.
bool DofLevel(ControlType type) { return type == ControlType::SINGLE_DOF || type == ControlType::FORCE; }

// Every rule of the call, checked in order; `error` names the first one broken.
bool Check(const physics::Articulation& body, Span<const double> target, Span<const ControlType> types,
           Span<const int> indices, Error& error) {
  // The two spans are read in parallel by channel number further down, so unequal sizes must stop
  // the call before the first indices[c].
  if (types.size != indices.size) {
    KELVO_SET_ERROR(error, "dof_or_link_indices must have the same size as control_types.");
    return false;
  }
  // Channels take different numbers of values, so the expected target size is a sum: SINGLE_DOF,
  // LINK_POS, FORCE needs 1 + 3 + 1 = 5 values. A type for which ValuesOf gives 0 is refused here,
  // which lets the later code treat any type that is not DoF-level as a link channel.
  size_t count = 0;
  for (ControlType type : types) {
    if (ValuesOf(type) == 0) {
      KELVO_SET_ERROR(error, "A control type must be SINGLE_DOF, LINK_POS, LINK_ROT or FORCE.");
      return false;
    }
    count += size_t(ValuesOf(type));
  }
  if (target.size != count) {
    KELVO_SET_ERROR(error,
                    "The size of target must be the number of values the control types consume (1 for SINGLE_DOF "
                    "and FORCE, 3 for LINK_POS and LINK_ROT).");
    return false;
  }
  for (double v : target) {
    if (!std::isfinite(v)) {
      KELVO_SET_ERROR(error, "The target values must be finite.");
      return false;
    }
  }
  const int n = body.NumDofs(), L = body.NumLinks();
  // Per DoF the joint it belongs to, and the uses of each index per group.
  std::vector<int> jointOf(size_t(n), -1);
  // Inverts the joint table: a joint l with offset 2 and size 3 writes l into entries 2, 3 and 4.
  // A joint of size 0 writes nothing.
  for (int l = 0; l < L; ++l) {
    const bodies::ArticulatedJoint& j = body.Model().Joint(l);
    for (int k = j.offset; k < j.offset + j.Size(); ++k) jointOf[size_t(k)] = l;
  }
  std::vector<int> dofUses(size_t(n), 0), posUses(size_t(L), 0), rotUses(size_t(L), 0);
  std::vector<uint8_t> jointTargeted(size_t(L), 0), linkTargeted(size_t(L), 0);
  bool needsController = false;
  for (size_t c = 0; c < types.size; ++c) {
    const int index = indices[c];
    if (DofLevel(types[c])) {
      if (index < 0 || index >= n) {
        KELVO_SET_ERROR(error, "A DoF index of a SINGLE_DOF or FORCE channel is out of range.");
        return false;
      }
      const int joint = jointOf[size_t(index)];
      if (body.Model().Joint(joint).Size() != 1) {
        KELVO_SET_ERROR(error, "SINGLE_DOF and FORCE channels need the DoF of a single-DoF (PRISMATIC or REVOLUTE) joint.");
        return false;
      }
      // SINGLE_DOF and FORCE count into the same slot, so naming DoF 4 once with each gives 2 uses
      // and is refused below as a repeat.
      ++dofUses[size_t(index)];
      // FORCE leaves the joint unmarked, so a joint force may be combined with a pose target on
      // the link of the same index; only SINGLE_DOF excludes it.
      if (types[c] == ControlType::SINGLE_DOF) jointTargeted[size_t(joint)] = 1;
    } else {
      if (index < 0 || index >= L) {
        KELVO_SET_ERROR(error, "A link index of a LINK_POS or LINK_ROT channel is out of range.");
        return false;
      }
      // Position and rotation have separate counters, so one link may take a LINK_POS and a
      // LINK_ROT channel in the same call, but not two of either.
      ++(types[c] == ControlType::LINK_POS ? posUses : rotUses)[size_t(index)];
      linkTargeted[size_t(index)] = 1;
    }
    needsController = needsController || types[c] != ControlType::FORCE;
  }
  auto repeated = [](const std::vector<int>& uses) {
    for (int u : uses) {
      if (u > 1) return true;
    }
    return false;
  };
  if (repeated(dofUses) || repeated(posUses) || repeated(rotUses)) {
    KELVO_SET_ERROR(error,
                    "Control indices must be unique within their control groups (SINGLE_DOF and FORCE share the DoF "
                    "indices; LINK_POS and LINK_ROT each take a link once).");
    return false;
  }
  // Joint l and link l form a pair under one index, which is why the two flag arrays can be
  // compared entry by entry. This runs after the channel loop because the conflicting channels may
  // come in either order.
  for (int l = 0; l < L; ++l) {
    if (jointTargeted[size_t(l)] != 0 && linkTargeted[size_t(l)] != 0) {
      KELVO_SET_ERROR(error,
                      "A link-joint pair cannot be controlled by both link-level (LINK_POS, LINK_ROT) and DoF-level "
                      "(SINGLE_DOF) controls simultaneously.");
      return false;
    }
  }
  // A call made up of FORCE channels alone, or of no channels, passes without a controller.
  if (needsController && body.Controller() == nullptr) {
    KELVO_SET_ERROR(error, "SINGLE_DOF, LINK_POS and LINK_ROT channels need a pose controller on the actor.");
    return false;
  }
  return true;
}

}  // namespace

void SetArticulatedForceAndTargetPose(Actor* actor, Span<const double> target, Span<const ControlType> controlTypes,
                                      Span<const int> dofOrLinkIndices, Error& error) {
  physics::Articulation* body = ArticulationOf(actor, error);
  // Check only reads the body, so a refused call leaves the drives and the controller targets as
  // they were.
  if (body == nullptr || !Check(*body, target, controlTypes, dofOrLinkIndices, error)) return;
  const size_t n = size_t(body->NumDofs()), L = size_t(body->NumLinks());
  physics::ArticulatedDrives& d = body->Drives();
  // Each accepted call replaces the whole set of force and link channels: what an earlier call set
  // and this one does not name is dropped, and a call with no channels clears them all. The
  // controller's own targets are not reset here, so a DoF without a SINGLE_DOF channel keeps its
  // previous target.
  d.forceControlled.assign(n, 0);
  d.jointForces.assign(n, 0.0);
  d.hasLinkPosition.assign(L, 0);
  d.hasLinkRotation.assign(L, 0);
  d.linkPositions.assign(L, bodies::Vec3::Zero());
  d.linkRotations.assign(L, bodies::Mat3d::Identity());
  // Cursor into the packed target values; it stands at the first value of channel c when the loop
  // body starts.
  const double* v = target.data;
  for (size_t c = 0; c < controlTypes.size; ++c) {
    const size_t index = size_t(dofOrLinkIndices[c]);
    switch (controlTypes[c]) {
      case ControlType::SINGLE_DOF: {
        // Check has refused SINGLE_DOF channels on a body without a controller, so the pointer is
        // not null here.
        physics::ArticulatedController& controller = *body->Controller();
        controller.target[index] = v[0];
        if (!controller.velocityOverride) controller.fromReset = false;  // the target's motion sets its velocity
        break;
      }
      case ControlType::FORCE:
        d.forceControlled[index] = 1;
        d.jointForces[index] = v[0];
        break;
      case ControlType::LINK_POS:
        d.hasLinkPosition[index] = 1;
        d.linkPositions[index] = bodies::Vec3(v[0], v[1], v[2]);
        break;
      default:  // LINK_ROT (the types are checked)
        d.hasLinkRotation[index] = 1;
        // The three values are a rotation vector, turned into the matrix that the drives store; a
        // zero vector gives the identity.
        d.linkRotations[index] = bodies::ExpRotation(bodies::Vec3(v[0], v[1], v[2]));
        break;
    }
    // Must advance by the same ValuesOf that Check summed, or later channels would read their
    // neighbours' values. With LINK_ROT followed by FORCE, the force is read from target[3].
    v += ValuesOf(controlTypes[c]);
  }
}

}  // namespace kelvo::experimental
