// The articulated methods of the class Actor: joint parameters, poses and velocities, and the pose
// arithmetic of the actor's joints. Each converts its arguments, makes one engine call and raises
// Error when the engine reports one.
#include "actor_holders.h"
#include "engine_methods.h"
#include "bindings/registration.h"
#include "kelvo/actor.h"
#include "py_span.h"

namespace kelvo {

namespace {

using pyb::EngineMethod;

// These pieces are macros because the docstrings are assembled by joining adjacent string literals
// at compile time, which a named constant cannot take part in. Each must follow a literal with no
// comma between them, or it becomes a separate argument to def. The unnamed namespace does not
// scope macros: they stay defined to the end of the translation unit.
#define KELVO_RAISES "\n\nRaises:\n    :class:`~ranvilor.physics.Error`: If an error occurs."
// Opens with its own blank line and ends without a newline, so it can follow KELVO_RAISES
// directly, and whatever section comes next has to bring its own "\n\n".
#define KELVO_ONLY_ARTICULATED "\n\nNote:\n    Only applicable to articulated actors."
// The argument must be a string literal, since it is pasted between two others:
// KELVO_REF("get_num_dofs") becomes :meth:`~ranvilor.physics.Actor.get_num_dofs`. The compiler
// does not check the name against the bound methods, so renaming a method means updating its
// references by hand.
#define KELVO_REF(name) ":meth:`~ranvilor.physics.Actor." name "`"
// Finishes a sentence inside an Args entry: the eight spaces after the line break match the
// continuation indent of an argument description, and the full stop is included, so callers add
// neither.
#define KELVO_DOFS_SIZE "of size\n        " KELVO_REF("get_num_dofs") "."
// Belongs on setters that overwrite the simulated state. BDF2 works from the two preceding states,
// and once one is replaced from outside that history no longer describes the motion, hence one
// step of the single-history backward Euler method.
#define KELVO_RESETS                                                                                      \
  "\n\nNote:\n    Resets multi-step time integrators, e.g. BDF2 falls back to backward Euler\n    in the " \
  "first time step after this method is called."

}  // namespace

// The module parameter is unnamed because everything is attached to the Actor handle obtained from
// the registry. pybind11 composes a method's signature text when def runs, so argument and result
// types should be registered before this function is called, or the help text shows their raw C++
// names.
void DefineArticulatedActorMethods(py::module_&, ClassHandleRegistry& registry) {
  auto cls = GetClass<Actor, ActorRef<Actor>>(registry);
  // The member pointer is a template argument, so the call target is fixed at compile time, and
  // the name is bound without a py::arg because the method takes nothing. This docstring spells
  // out its articulated-only note in full, so edits to KELVO_ONLY_ARTICULATED do not reach it.
  cls.def("get_articulated_shape_info", EngineMethod<&Actor::GetArticulatedShapeInfo>(),
          "Get articulated shape information about the articulated actor.\n\nReturns:\n    Articulated shape "
          "information." KELVO_RAISES
          "\n\nNote:\n    Only applicable to articulated actors. Sets error otherwise.\n\nNote:\n    This "
          "information never changes throughout the actor's lifetime.\n\nSee Also:\n    "
          ":class:`~ranvilor.physics.ArticulatedShapeInfo`,\n    "
          ":func:`~ranvilor.physics.get_articulated_shape_info`");
  // Gives the constraint objects themselves, whereas get_articulated_dof_limits writes plain [min,
  // max] numbers into an array the caller supplies.
  cls.def("get_articulated_joint_limit_constraints", EngineMethod<&Actor::GetArticulatedJointLimitConstraints>(),
          "Get the joint-limit constraints of the articulated actor.\n\nReturns:\n    Span of pointers to joint "
          "limit constraints." KELVO_RAISES KELVO_ONLY_ARTICULATED "\n\nSee Also:\n    " KELVO_REF(
              "get_articulated_dof_limits"));
  // Entries are counted per joint, not per DoF. A joint with a 3D rotation has one entry here but
  // takes three values in a DoF-sized array, so the two kinds of array must not share an index.
  cls.def("get_articulated_joint_friction_params", EngineMethod<&Actor::GetArticulatedJointFrictionParams>(),
          "Get the per-joint friction parameters of the articulated actor.\n\nReturns:\n    Span of friction "
          "parameters, one per joint." KELVO_RAISES KELVO_ONLY_ARTICULATED "\n\nSee Also:\n    " KELVO_REF(
              "set_articulated_joint_friction_params") ",\n    :class:`~ranvilor.physics.ArticulatedJointFrictionParams`");
  // The py::arg name is part of the Python interface: renaming "friction" breaks callers that pass
  // it by keyword. The array length is the joint count, so get_num_dofs is the wrong size to use
  // when some joint has more or fewer than one DoF.
  cls.def("set_articulated_joint_friction_params", EngineMethod<&Actor::SetArticulatedJointFrictionParams>(),
          py::arg("friction"),
          "Set the per-joint friction parameters of the articulated actor.\n\nArgs:\n    friction "
          "(ArrayLikeArticulatedJointFrictionParams): Friction parameters, one\n        per joint; all values must be "
          "finite and non-negative." KELVO_RAISES KELVO_ONLY_ARTICULATED
          "\n\nSee Also:\n    :class:`~ranvilor.physics.ArticulatedJointFrictionParams`");
  // The values are bare scalars whose unit depends on the joint: [kg] where the motion is
  // translational and [kg·m²] where it is rotational. Comparing or summing them across joints of
  // different kinds has no physical meaning.
  cls.def("get_articulated_joint_inertia_params", EngineMethod<&Actor::GetArticulatedJointInertiaParams>(),
          "Get the per-joint inertia coefficients of the articulated actor.\n\nReturns:\n    Span of inertia "
          "coefficients, one per joint." KELVO_RAISES KELVO_ONLY_ARTICULATED "\n\nSee Also:\n    " KELVO_REF(
              "set_articulated_joint_inertia_params"));
  // The docstring contains non-ASCII characters, as do several below. Python decodes docstrings as
  // UTF-8, so both the source encoding and the compiler's narrow execution character set have to
  // be UTF-8.
  cls.def("set_articulated_joint_inertia_params", EngineMethod<&Actor::SetArticulatedJointInertiaParams>(),
          py::arg("inertia"),
          "Set the per-joint inertia coefficients of the articulated actor.\n\nArgs:\n    inertia (ArrayLikeReal): "
          "One coefficient per joint [kg] or [kg·m²]; all\n        values must be finite and non-negative." KELVO_RAISES
              KELVO_ONLY_ARTICULATED "\n\nSee Also:\n    " KELVO_REF("get_articulated_joint_inertia_params"));
  // The caller provides the storage: an actor with 7 DoFs needs 7 pairs, 14 reals in all. Test for
  // infinity before doing arithmetic on a pair, because the midpoint of an unconstrained DoF,
  // (-inf + inf) / 2, is NaN.
  cls.def("get_articulated_dof_limits", EngineMethod<&Actor::GetArticulatedDofLimits>(), py::arg("out_dof_limits"),
          "Get the limit values on all DoFs of the articulated actor.\n\nArgs:\n    out_dof_limits (ArrayLikeReal2): "
          "Output span for DoF limits, " KELVO_DOFS_SIZE KELVO_RAISES KELVO_ONLY_ARTICULATED
          "\n\nNote:\n    Each element holds the [min, max] limits of its DoF, in [m] for\n    translational and [rad] "
          "for rotational DoFs.\n\nNote:\n    Unconstrained DoFs have limits of ±infinity.");
  // The result lands in the caller's array, so one buffer can serve many steps. The three values
  // of a 3D rotation form a rotation vector, not three independent angles, which is why
  // differences and sums of poses go through the delta methods below.
  cls.def("get_articulated_pose", EngineMethod<&Actor::GetArticulatedPose>(), py::arg("out_pose"),
          "Get the pose of an articulated actor expressed as joint DoFs.\n\nArgs:\n    out_pose (ArrayLikeReal): "
          "Output span for the pose as joint DoFs,\n        position [m] for translational and angle [rad] for "
          "rotational\n        DoFs, " KELVO_DOFS_SIZE KELVO_RAISES KELVO_ONLY_ARTICULATED "\n\nSee Also:\n    "
          KELVO_REF("set_articulated_pose_from_joints"));
  // Sized by link count, unlike get_articulated_pose, which is sized by DoF count. The transforms
  // are in world space, so moving the root changes the entries of the links it carries even when
  // no joint angle changes.
  cls.def("get_articulated_link_transforms", EngineMethod<&Actor::GetArticulatedLinkTransforms>(),
          py::arg("out_world_from_links"),
          "Get the pose of an articulated actor expressed as world-from-local link\ntransforms.\n\nArgs:\n    "
          "out_world_from_links (ArrayLikeTransformRT): Output span for the\n        world-from-local link transforms, "
          "one per link." KELVO_RAISES KELVO_ONLY_ARTICULATED "\n\nSee Also:\n    " KELVO_REF(
              "set_articulated_pose_from_links") ",\n    " KELVO_REF("get_articulated_pose"));
  // To advance a pose by these velocities, scale them by the time step and pass the result to
  // add_articulated_delta_to_pose. A hinge turning at 2 rad/s over 0.01 s gives a delta of 0.02
  // rad; for 3D rotations an elementwise sum would be wrong.
  cls.def("get_articulated_joint_velocities", EngineMethod<&Actor::GetArticulatedJointVelocities>(),
          py::arg("out_velocities"),
          "Get time derivatives of the articulated actor DoFs.\n\nArgs:\n    out_velocities (ArrayLikeReal): [m/s] for "
          "translational and [rad/s]\n        for rotational DoFs, " KELVO_DOFS_SIZE KELVO_RAISES KELVO_ONLY_ARTICULATED
          "\n\nSee Also:\n    " KELVO_REF("set_articulated_joint_velocities"));
  // Free link transforms carry six degrees of freedom per link, usually more than the joints
  // permit, so the input is reduced to the nearest thing the joints can express. Velocities
  // survive the move; an actor that should be at rest afterwards also needs
  // set_articulated_joint_velocities with zeros.
  cls.def("set_articulated_pose_from_links", EngineMethod<&Actor::SetArticulatedPoseFromLinks>(),
          py::arg("world_from_links"),
          "Set the pose of an articulated actor from the world-from-local link transforms.\n\nArgs:\n    "
          "world_from_links (ArrayLikeTransformRT): World-from-local link\n        transforms, one per link." KELVO_RAISES
              KELVO_ONLY_ARTICULATED
          "\n\nNote:\n    Transforms are automatically projected onto valid joint space.\n\nNote:\n    Does not affect "
          "the actor's velocities." KELVO_RESETS
          "\n\nWarning:\n    Round-trip error: this method followed by\n    " KELVO_REF(
              "get_articulated_link_transforms") " may not return\n    identical values due to internal "
                                                 "representation differences.\n\nSee Also:\n    " KELVO_REF(
                                                     "get_articulated_link_transforms") ",\n    " KELVO_REF(
                                                     "set_articulated_pose_from_joints"));
  // Compare a pose read back through get_articulated_pose_distance, not number by number: rotation
  // vectors of length θ and θ - 2π along the same axis describe the same rotation with different
  // values.
  cls.def("set_articulated_pose_from_joints", EngineMethod<&Actor::SetArticulatedPoseFromJoints>(), py::arg("pose"),
          "Set the pose of an articulated actor from joint DoFs.\n\nArgs:\n    pose (ArrayLikeReal): Joint DoF values "
          "to set, " KELVO_DOFS_SIZE KELVO_RAISES KELVO_ONLY_ARTICULATED
          "\n\nNote:\n    Does not affect the actor's velocities." KELVO_RESETS
          "\n\nWarning:\n    Reading the pose back with " KELVO_REF("get_articulated_pose") " may not\n    return "
          "identical values.\n\nSee Also:\n    " KELVO_REF("get_articulated_pose") ",\n    " KELVO_REF(
              "set_articulated_pose_from_links"));
  // The integrator restarts even though the pose is untouched. Calling this before each step
  // therefore keeps a BDF2 simulation on backward Euler throughout, with its lower order of
  // accuracy.
  cls.def("set_articulated_joint_velocities", EngineMethod<&Actor::SetArticulatedJointVelocities>(),
          py::arg("velocities"),
          "Set time derivatives of the articulated actor DoFs.\n\nArgs:\n    velocities (ArrayLikeReal): Joint DoF "
          "velocities to set, " KELVO_DOFS_SIZE KELVO_RAISES KELVO_ONLY_ARTICULATED KELVO_RESETS
          "\n\nSee Also:\n    " KELVO_REF("get_articulated_joint_velocities"));
  // For a hinge or slider this amounts to addition, 0.3 + 0.1 = 0.4. For a 3D rotation it does
  // not: a quarter turn about x combined with one about y is not the rotation vector (π/2, π/2,
  // 0). Vectors may be summed directly only when they share an axis.
  cls.def("add_articulated_delta_to_pose", EngineMethod<&Actor::AddArticulatedDeltaToPose>(), py::arg("pose"),
          py::arg("delta_dofs"), py::arg("out_pose"),
          "Add a pose delta to a pose using joint-aware composition.\n\nArgs:\n    pose (ArrayLikeReal): Base pose as "
          "joint DoFs.\n    delta_dofs (ArrayLikeReal): Pose delta to add.\n    out_pose (ArrayLikeReal): Output pose "
          "after adding deltaDofs.\n\n    Each " KELVO_DOFS_SIZE KELVO_RAISES KELVO_ONLY_ARTICULATED
          "\n\nNote:\n    Deltas cannot be simply added to poses. This function uses joint information\n    to "
          "correctly add the delta.\n\nNote:\n    Useful for adding time-stepped velocity to a reference pose.\n\n"
          "Note:\n    For 3D rotations, delta values are interpreted as Lie-algebra\n    rotation-vector increments."
          "\n\nNote:\n    For 3D rotations, angular velocity is not directly the time derivative of\n    the rotation "
          "vector representation.\n\nSee Also:\n    " KELVO_REF("compute_articulated_pose_delta") ",\n    " KELVO_REF(
              "get_articulated_pose") ",\n    " KELVO_REF("get_articulated_pose_distance"));
  // Counterpart of add_articulated_delta_to_pose: adding the result to pose_base leads to
  // pose_target, though possibly with different numbers for the same rotation. Argument order sets
  // the sign: on a slider, base 0.2 and target 0.5 give +0.3, and swapping them gives -0.3.
  cls.def("compute_articulated_pose_delta", EngineMethod<&Actor::ComputeArticulatedPoseDelta>(),
          py::arg("pose_base"), py::arg("pose_target"), py::arg("out_delta_dofs"),
          "Compute the pose delta from a base pose to a target pose.\n\nArgs:\n    pose_base (ArrayLikeReal): Base "
          "pose as joint DoFs.\n    pose_target (ArrayLikeReal): Target pose as joint DoFs.\n    out_delta_dofs "
          "(ArrayLikeReal): Pose delta.\n\n    Each " KELVO_DOFS_SIZE KELVO_RAISES KELVO_ONLY_ARTICULATED
          "\n\nNote:\n    Deltas cannot be simply subtracted between poses. This function uses joint\n    information "
          "to correctly subtract the delta.\n\nSee Also:\n    " KELVO_REF("add_articulated_delta_to_pose") ",\n    "
          KELVO_REF("get_articulated_pose") ",\n    " KELVO_REF("get_articulated_pose_distance"));
  // Inputs hold one value per DoF but the outputs hold one per joint, so the buffers differ in
  // size. A joint whose translation differs by (3, 4, 0) m fills a single entry with 5. Distances
  // carry no direction; use compute_articulated_pose_delta when the sign matters.
  cls.def("get_articulated_pose_distance", EngineMethod<&Actor::GetArticulatedPoseDistance>(), py::arg("pose_a"),
          py::arg("pose_b"), py::arg("out_trans_distances"), py::arg("out_rot_distances"),
          "Compute per-joint distances between two poses.\n\nArgs:\n    pose_a (ArrayLikeReal): First pose as joint "
          "DoFs.\n    pose_b (ArrayLikeReal): Second pose as joint DoFs.\n    out_trans_distances (ArrayLikeReal): "
          "Translation distances [m],\n        one per joint.\n    out_rot_distances (ArrayLikeReal): Rotation "
          "distances [rad], one\n        per joint." KELVO_RAISES KELVO_ONLY_ARTICULATED
          "\n\nNote:\n    Uses joint-specific distance metrics (Euclidean for translation, angle for\n    rotation)."
          "\n\nSee Also:\n    " KELVO_REF("get_articulated_pose") ",\n    " KELVO_REF(
              "add_articulated_delta_to_pose") ",\n    " KELVO_REF("compute_articulated_pose_delta"));
  // Goes through EngineMethod although it only answers yes or no, because asking it of an actor
  // that is not articulated is an error, not a false. It is the check to make before adding or
  // removing a controller, as both raise in the wrong state.
  cls.def("has_articulated_pose_controller", EngineMethod<&Actor::HasArticulatedPoseController>(),
          "Check if the articulated actor has a pose controller.\n\nReturns:\n    True if a pose controller exists, "
          "false otherwise." KELVO_RAISES KELVO_ONLY_ARTICULATED "\n\nSee Also:\n    " KELVO_REF(
              "add_articulated_pose_controller") ",\n    " KELVO_REF("remove_articulated_pose_controller"));
  // Starting from the current pose and velocity means that attaching the controller does not pull
  // the actor towards some unrelated target. With empty tracking arrays the gains are zero, so the
  // controller exists but exerts nothing until set_articulated_pose_controller_params supplies
  // gains.
  cls.def("add_articulated_pose_controller", EngineMethod<&Actor::AddArticulatedPoseController>(), py::arg("params"),
          "Add a pose controller to an articulated actor.\n\nArgs:\n    params (PoseControllerParams): Parameters "
          "defining the pose controller." KELVO_RAISES KELVO_ONLY_ARTICULATED
          "\n\nNote:\n    Only one pose controller is allowed per actor. Adding a second controller\n    raises an "
          "error.\n\nNote:\n    The initial target pose and target velocity are set to the actor's current\n    pose "
          "and velocity.\n\nNote:\n    Empty tracking arrays are allowed. Default zero-gain parameters are used for\n"
          "    any empty array.\n\nSee Also:\n    " KELVO_REF("remove_articulated_pose_controller") ",\n    " KELVO_REF(
              "has_articulated_pose_controller"));
  // The engine's error surfaces in Python as an exception, so a second removal raises. Removing
  // and adding again starts the target over from the actor's current state; to change gains alone,
  // use set_articulated_pose_controller_params.
  cls.def("remove_articulated_pose_controller", EngineMethod<&Actor::RemoveArticulatedPoseController>(),
          "Remove the pose controller." KELVO_RAISES KELVO_ONLY_ARTICULATED
          "\n\nNote:\n    Returns an error if no pose controller exists.\n\nSee Also:\n    " KELVO_REF(
              "add_articulated_pose_controller") ",\n    " KELVO_REF("has_articulated_pose_controller"));
  // Meant for targets that move smoothly from step to step. Because the target velocity follows
  // from the change in target, a sudden jump also feeds the damping term; use
  // reset_articulated_target_pose for jumps.
  cls.def("set_articulated_target_pose", EngineMethod<&Actor::SetArticulatedTargetPose>(), py::arg("pose"),
          "Set the target pose for the controller expressed as joint DoFs.\n\nArgs:\n    pose (ArrayLikeReal): Target "
          "pose as joint DoFs to set, " KELVO_DOFS_SIZE KELVO_RAISES KELVO_ONLY_ARTICULATED
          "\n\nNote:\n    Also affects target velocity, which depends on how the target changes\n    between "
          "simulation steps.\n\nSee Also:\n    " KELVO_REF("reset_articulated_target_pose") ",\n    " KELVO_REF(
              "get_articulated_target_pose") ",\n    " KELVO_REF("set_articulated_target_velocity"));
  // Order matters when a moving target is wanted: reset first, then set the velocity. The other
  // way round, the reset overwrites the velocity with zero.
  cls.def("reset_articulated_target_pose", EngineMethod<&Actor::ResetArticulatedTargetPose>(), py::arg("pose"),
          "Reset the target pose of the controller expressed as joint DoFs.\n\nArgs:\n    pose (ArrayLikeReal): "
          "Target pose as joint DoFs to reset to, finite and\n        " KELVO_DOFS_SIZE KELVO_RAISES
              KELVO_ONLY_ARTICULATED
          "\n\nNote:\n    Sets the target to the provided pose and the target velocity to zero, so no\n    velocity "
          "kick is introduced. To use a non-zero target velocity, call\n    " KELVO_REF(
              "set_articulated_target_velocity") " after this function.\n\nSee Also:\n    " KELVO_REF(
              "set_articulated_target_pose"));
  // The value is used once. Setting it and then running ten steps affects the damping of the first
  // step only; the other nine run without the override.
  cls.def("set_articulated_target_velocity", EngineMethod<&Actor::SetArticulatedTargetVelocity>(),
          py::arg("velocity"),
          "Set the target velocity of the controller expressed as joint velocities for the\nnext simulation step.\n\n"
          "Args:\n    velocity (ArrayLikeReal): Target DoF velocities to set, [m/s] for\n        translational and "
          "[rad/s] for rotational DoFs, finite and " KELVO_DOFS_SIZE KELVO_RAISES KELVO_ONLY_ARTICULATED
          "\n\nNote:\n    Does not change target pose.\n\nNote:\n    The velocity override is applied once at the "
          "start of the next simulation\n    step to compute damping, then cleared automatically. To maintain a "
          "constant\n    target velocity, call this function before each step.\n\nSee Also:\n    " KELVO_REF(
              "set_articulated_target_pose") ",\n    " KELVO_REF("reset_articulated_target_pose"));
  // Zero gains disable a constraint without destroying it, so finding one in this span does not
  // show that it is acting on the actor.
  cls.def("get_articulated_pose_constraints", EngineMethod<&Actor::GetArticulatedPoseConstraints>(),
          "Get the pose controller's constraints.\n\nReturns:\n    Span of pose constraint information." KELVO_RAISES
          "\n\nSee Also:\n    :class:`~ranvilor.physics.PoseConstraintInfo`,\n    " KELVO_REF(
              "get_articulated_pose_controller_params") ",\n    " KELVO_REF("set_articulated_pose_controller_params"));
  // The output must already have its full size, which is stricter than the setter: for 5 links,
  // all three arrays need length 5, joint_tracking included. The empty or single-element arrays
  // that the setter accepts will not do here.
  cls.def("get_articulated_pose_controller_params", EngineMethod<&Actor::GetArticulatedPoseControllerParams>(),
          py::arg("out_params"),
          "Get the pose controller's tracking parameters.\n\nArgs:\n    out_params (PoseControllerParams): Output "
          "tracking parameters. All\n        three arrays are link-indexed and must be pre-sized to numLinks; they\n"
          "        are not resized." KELVO_RAISES KELVO_ONLY_ARTICULATED "\n\nSee Also:\n    " KELVO_REF(
              "set_articulated_pose_controller_params"));
  // With 5 links, an array may have 0, 1 or 5 elements, and 3 is rejected. An empty array means
  // zero gains, not "leave unchanged", so to alter one group read all three with the getter, edit
  // that group and write everything back.
  cls.def("set_articulated_pose_controller_params", EngineMethod<&Actor::SetArticulatedPoseControllerParams>(),
          py::arg("params"),
          "Set the pose controller's tracking parameters.\n\nArgs:\n    params (PoseControllerParams): Tracking "
          "parameters grouped by constraint type\n        (link_pos_tracking, link_rot_tracking, joint_tracking). "
          "Each array must be empty, size 1 (broadcast to all links), or size\n        numLinks (per-link); an empty "
          "array broadcasts a default-constructed\n        PoseTrackingParams (zero gains) to all links." KELVO_RAISES
              KELVO_ONLY_ARTICULATED
          "\n\nNote:\n    Setting zero stiffness and damping disables the constraint but does not\n    destroy it."
          "\n\nSee Also:\n    " KELVO_REF("get_articulated_pose_controller_params") ",\n    "
          KELVO_REF("get_articulated_pose_constraints"));
  // Returns what the controller is aiming for, not where the actor is. To get the tracking error,
  // pass the result of get_articulated_pose as the base and this one as the target to
  // compute_articulated_pose_delta.
  cls.def("get_articulated_target_pose", EngineMethod<&Actor::GetArticulatedTargetPose>(), py::arg("out_pose"),
          "Get the last target pose set to the pose controller.\n\nArgs:\n    out_pose (ArrayLikeReal): Output span "
          "for the target pose as joint\n        DoFs, " KELVO_DOFS_SIZE KELVO_RAISES KELVO_ONLY_ARTICULATED
          "\n\nSee Also:\n    " KELVO_REF("set_articulated_target_pose"));
  // Sets the same controller target as set_articulated_target_pose, but sized by link and given in
  // world space, so a target for a moving root has to be recomputed as the root moves.
  cls.def("set_articulated_target_link_transforms", EngineMethod<&Actor::SetArticulatedTargetLinkTransforms>(),
          py::arg("world_from_targets"),
          "Set the target pose for the controller expressed as link transforms.\n\nArgs:\n    world_from_targets "
          "(ArrayLikeTransformRT): Target world-from-link\n        transforms, one per link." KELVO_RAISES
              KELVO_ONLY_ARTICULATED
          "\n\nNote:\n    Also affects target velocity, which depends on how the target changes\n    between "
          "simulation steps.\n\nSee Also:\n    " KELVO_REF("reset_articulated_target_link_transforms") ",\n    "
          KELVO_REF("set_articulated_target_pose"));
  // Use it for teleports, where the plain setter would turn the jump into a target velocity. A
  // velocity set beforehand is lost here, so any call to set_articulated_target_velocity has to
  // come afterwards.
  cls.def("reset_articulated_target_link_transforms", EngineMethod<&Actor::ResetArticulatedTargetLinkTransforms>(),
          py::arg("world_from_targets"),
          "Reset the target pose of the controller expressed as link transforms.\n\nArgs:\n    world_from_targets "
          "(ArrayLikeTransformRT): Transforms to reset to,\n        finite, one per link." KELVO_RAISES
              KELVO_ONLY_ARTICULATED
          "\n\nNote:\n    Sets the target to the provided transforms and the target velocity to zero,\n    so no "
          "velocity kick is introduced.\n\nSee Also:\n    " KELVO_REF("set_articulated_target_link_transforms")
          ",\n    " KELVO_REF("reset_articulated_target_pose"));
  // The buffer needs one transform per link. Entries line up with those of
  // get_articulated_link_transforms, so comparing equal indices shows how far each link is from
  // its target.
  cls.def("get_articulated_target_link_transforms", EngineMethod<&Actor::GetArticulatedTargetLinkTransforms>(),
          py::arg("out_world_from_targets"),
          "Get the last target pose set to the pose controller, expressed as link\ntransforms.\n\nArgs:\n    "
          "out_world_from_targets (ArrayLikeTransformRT): Output span for the\n        target world-from-link "
          "transforms, one per link." KELVO_RAISES KELVO_ONLY_ARTICULATED "\n\nSee Also:\n    " KELVO_REF(
              "set_articulated_target_link_transforms") ",\n    " KELVO_REF("get_articulated_target_pose"));
  // Three calls in fixed order: register the query, step the simulation, then read. Registering
  // after the step is too late for that step. A normal return does not prove the numbers are
  // fresh, since a diverged solve can leave earlier values in place.
  cls.def("get_articulated_controller_force", EngineMethod<&Actor::GetArticulatedControllerForce>(),
          "Get the generalized forces applied by the pose controller on each joint DoF.\n\nReturns:\n    The "
          "flattened generalized-force vector, one value per joint DoF, [N]\n    for translational and [N·m] for "
          "rotational DoFs." KELVO_RAISES KELVO_ONLY_ARTICULATED
          "\n\nNote:\n    The query type :class:`ARTICULATED_CONTROLLER_FORCE\n    <ranvilor.physics.QueryType>` "
          "must be registered before the simulation step;\n    results are available after the step completes.\n\n"
          "Note:\n    If the solver diverged in the last simulation step, the returned generalized\n    forces may be "
          "stale.\n\nSee Also:\n    " KELVO_REF("register_query"));
  // Bound by plain member pointer instead of EngineMethod: pybind11 converts the result itself and
  // there is no engine error to translate, which is why the docstring has no Raises section. If
  // the C++ method ever starts reporting errors, the wrapper and the docstring have to change
  // together.
  cls.def("is_nested_link_actor", &Actor::IsNestedLinkActor,
          "Check if the actor is a rigid link within an articulated actor.\n\nReturns:\n    True if the actor is a "
          "nested link actor, false otherwise.\n\nSee Also:\n    " KELVO_REF("get_nested_link_actors") ",\n    "
              KELVO_REF("get_articulated_actor"));
  // Also bound directly. Together with is_nested_link_actor it tells whether get_articulated_actor
  // applies to an actor; test both, since each covers just one kind of nesting.
  cls.def("is_nested_soft_actor", &Actor::IsNestedSoftActor,
          "Check if the actor is a soft actor nested within a soft skinned articulated\nactor.\n\nReturns:\n    True "
          "if the actor is a nested soft actor, false otherwise.\n\nSee Also:\n    " KELVO_REF(
              "get_nested_soft_actors") ",\n    " KELVO_REF("get_articulated_actor"));
  // Leads from a nested part up to the whole, raising for an actor that is not nested. A link
  // needs it to interpret its Jacobian, whose column count is the owner's DoF count and not the
  // link's own.
  cls.def("get_articulated_actor", EngineMethod<&Actor::GetArticulatedActor>(),
          "Get the owning articulated actor.\n\nReturns:\n    Handle to the owning articulated actor." KELVO_RAISES
          "\n\nNote:\n    Only applicable to nested link or nested soft actors within articulated\n    actors.\n\n"
          "See Also:\n    " KELVO_REF("is_nested_link_actor") ",\n    " KELVO_REF("get_nested_link_actors") ",\n    "
              KELVO_REF("is_nested_soft_actor") ",\n    " KELVO_REF("get_nested_soft_actors"));
  // With an owner of 7 DoFs the matrix holds 6 × 7 = 42 values, and element (row, col) sits at row
  // * 7 + col, so (4, 2) is at index 30. Rows 0 to 2 are translation and rows 3 to 5 rotation.
  // Multiplying by the owner's joint velocities gives the link's velocity in world frame. The
  // change of frame applies R to the two row blocks separately.
  cls.def("get_articulated_jacobian", EngineMethod<&Actor::GetArticulatedJacobian>(),
          "Get the Jacobian with respect to the articulated DoFs in world frame.\n\nReturns:\n    The Jacobian matrix "
          "in row-major order with shape [6, numArticulatedDoFs],\n    where 6 is the number of rigid DoFs of the link "
          "(3 translation + 3\n    rotation) and numArticulatedDoFs is " KELVO_REF("get_num_dofs") " of the\n    "
          "owning articulated actor." KELVO_RAISES
          "\n\nNote:\n    Only applicable to nested link actors within articulated actors.\n\nNote:\n    To get the "
          "Jacobian in the articulation's root frame, left-multiply the\n    Jacobian by the 6×6 block-diagonal of the "
          "root-from-world rotation:\n\n    ::\n\n        [R 0]\n        [0 R] * J\n\n    where R is the 3×3 "
          "root-from-world rotation matrix (i.e., the transpose of\n    the owning articulated actor's world-from-root "
          "rotation).\n\nSee Also:\n    " KELVO_REF("is_nested_link_actor"));
}

}  // namespace kelvo
