// The class Constraint, and the Scene methods that create, find, visit and destroy constraints. A
// Constraint object holds a reference to the engine's constraint (actor_holders.h); a destroyed
// constraint is an inert tombstone while referred to (its methods raise Error or return neutral values).
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <string>

#include "actor_holders.h"
#include "engine_methods.h"
#include "bindings/registration.h"
#include "kelvo/constraint.h"
#include "kelvo/scene.h"
#include "py_span.h"
#include "record_binder.h"

namespace kelvo {

namespace {

using ConstraintClass = py::class_<Constraint, CountedRef<Constraint>>;
using SceneClass = py::class_<Scene, CountedRef<Scene>>;
using pyb::EngineMethod;
using pyb::GuardAccess;

// These macros expand to string literals that the compiler joins with their neighbours, so a
// docstring stays one constant with no run-time assembly. The text starts with a blank line and
// can therefore follow a sentence directly, without a separator at the place of use.
#define KELVO_RAISES "\n\nRaises:\n    :class:`~ranvilor.physics.Error`: If an error occurs."
// The argument must be a string literal, since it is pasted between two others; a const char*
// variable would not compile. The tilde makes Sphinx show just the last part of the path, so
// "get_actor" is displayed without its module and class.
#define KELVO_CONSTRAINT_REF(name) ":meth:`~ranvilor.physics.Constraint." name "`"
#define KELVO_SCENE_REF(name) ":meth:`~ranvilor.physics.Scene." name "`"
#define KELVO_TARGET_VELOCITY_NOTE                                                                    \
  "\n\nNote:\n    Also affects target velocity, which depends on the difference between\n    current " \
  "and old target position."
#define KELVO_GAIN_UNITS(what)                                                                           \
  "\n\nNote:\n    Units: [" what "] for translation constraints, [" what "·m/rad] for rotation\n    " \
  "constraints."
// The limit is a product, so it moves when either gain changes: with stiffness 1000 N/m and
// saturation 0.01 m the elastic part levels off at 10 N. The getter and the setter share this text
// to keep their wording the same.
#define KELVO_SATURATION_NOTE                                                                              \
  "\n\nNote:\n    A positive value smoothly limits the magnitude of the elastic (stiffness)\n    contribution " \
  "to stiffness * saturation. The damping contribution is separate\n    and is not limited by saturation."
// Opens the Args section itself, so it belongs after the summary sentence and before Returns. The
// range is half open: with two actors the valid indices are 0 and 1.
#define KELVO_ACTOR_INDEX_ARG                                                                                     \
  "\n\nArgs:\n    actor_index (int): Index of the actor, in the range\n        [0, " KELVO_CONSTRAINT_REF( \
      "get_num_actors") ")."
// Shared by the minimum and maximum getters, so the list of range-based types has to be extended
// in one place when such a type is added.
#define KELVO_LIMIT_NOTE                                                                                          \
  "\n\nNote:\n    One value per constrained degree of freedom, [m] or [rad].\n\nNote:\n    Only applicable to " \
  "range-based constraints (ARTICULATED_SINGLE_DOF_RANGE,\n    ARTICULATED3D_ROTATION_RANGE, JOINT_ROTATION_RANGE)."

// Passed to the class constructor in DeclareConstraintTypes, before a method exists on the class.
// Line breaks are written by hand because this text does not go through WrapArgLine.
constexpr const char* kConstraintDoc =
    "Represents a constraint that restricts the degrees of freedom of one or more\nactors.\n\nConstraints enforce "
    "relationships between actor degrees of freedom, such as\nfixing positions, limiting joint angles or tracking "
    "target poses. They apply\nforces to maintain the desired configurations using spring-damper mechanics\n"
    "controlled by stiffness and damping parameters.\n\nNote:\n    Each constraint belongs to exactly one scene.\n\n"
    "Note:\n    Each constraint acts on the degrees of freedom of one or more actors.\n\nNote:\n    The type of "
    "constraint determines which methods are applicable.\n\nWarning:\n    Concurrent access to a constraint is "
    "illegal.";

// Adds methods to a Python class that already exists; cls is a handle to that class, so nothing
// has to be returned. The C++ member is given as a template argument, which fixes the target of a
// binding at compile time and makes a renamed engine method a build error here.
void DefineIdentityAndGains(ConstraintClass& cls) {
  // The type decides which of the other methods apply, for example set_target_dof for
  // ARTICULATED_SINGLE_DOF_TARGET, so generic Python code should read it before calling the
  // type-specific setters.
  cls.def("get_type", EngineMethod<&Constraint::GetType>(),
          "Get the type of the constraint.\n\nReturns:\n    The :class:`~ranvilor.physics.ConstraintType` of the "
          "constraint.\n\nNote:\n    Some methods are only valid for certain constraint types.\n\nSee Also:\n    "
          ":class:`~ranvilor.physics.ConstraintType`");
  // A handle can be stored in place of the object and turned back into it with get_constraint,
  // which reports a handle that no longer identifies a constraint as None.
  cls.def("get_handle", EngineMethod<&Constraint::GetHandle>(),
          "Get the handle associated with this constraint.\n\nReturns:\n    The constraint's "
          ":class:`~ranvilor.physics.ConstraintHandle`.\n\nNote:\n    Handles are safe to store and remain valid "
          "throughout the constraint's\n    lifespan.\n\nNote:\n    Use " KELVO_SCENE_REF(
              "get_constraint") " to look up the constraint\n    from its handle.");
  cls.def("get_stiffness", EngineMethod<&Constraint::GetStiffness>(),
          "Get the constraint's stiffness parameter.\n\nReturns:\n    The stiffness." KELVO_GAIN_UNITS(
              "N/m") "\n\nNote:\n    Higher stiffness gives stronger constraint forces and torques.");
  // Zero is within the documented range and removes the elastic part; negative and non-finite
  // values are outside it. The argument name is part of the Python interface, because callers may
  // pass it by keyword.
  cls.def("set_stiffness", EngineMethod<&Constraint::SetStiffness>(), py::arg("stiffness"),
          "Set the constraint's stiffness parameter.\n\nArgs:\n    stiffness (float): The stiffness. Must be "
          "non-negative and finite." KELVO_RAISES KELVO_GAIN_UNITS("N/m"));
  cls.def("get_damping", EngineMethod<&Constraint::GetDamping>(),
          "Get the constraint's damping parameter.\n\nReturns:\n    The damping." KELVO_GAIN_UNITS("N·s/m"));
  // Damping acts on velocity, and for constraints with a target that includes the target's own
  // velocity. A jump of the target therefore feeds into this term unless update_old_target is
  // called before the step.
  cls.def("set_damping", EngineMethod<&Constraint::SetDamping>(), py::arg("damping"),
          "Set the constraint's damping parameter.\n\nArgs:\n    damping (float): The damping. Must be non-negative "
          "and finite." KELVO_RAISES KELVO_GAIN_UNITS("N·s/m"));
  // The sign carries a second meaning: a negative result says that saturation is off and is not a
  // distance. Callers have to test for it before multiplying by the stiffness.
  cls.def("get_saturation", EngineMethod<&Constraint::GetSaturation>(),
          "Get the constraint's saturation parameter.\n\nReturns:\n    The saturation distance [m] for translation "
          "constraints or angle [rad]\n    for rotation constraints, or a negative value when saturation is\n    "
          "disabled." KELVO_SATURATION_NOTE);
  // Zero is excluded because it would fit neither meaning of the sign: a positive value is a limit
  // and a negative one switches the limit off, while stiffness * 0 would leave no elastic force.
  cls.def("set_saturation", EngineMethod<&Constraint::SetSaturation>(), py::arg("saturation"),
          "Set the constraint's saturation parameter.\n\nArgs:\n    saturation (float): Saturation distance [m] or "
          "angle [rad], or any negative value to disable\n        saturation. Must be finite and non-zero." KELVO_RAISES
              KELVO_SATURATION_NOTE);
}

// Groups the read side of a constraint: its error, its force, and the actors and DoF indices
// needed to interpret the force vector.
void DefineStateAndActors(ConstraintClass& cls) {
  // The length of the result depends on the constraint type, so callers should not assume three
  // values: a position pivot gives 3, a single-DoF range or target gives 1. For a range the value
  // measures the distance outside the limits, so it is not the joint position.
  cls.def("get_deviation", EngineMethod<&Constraint::GetDeviation>(),
          "Compute the constraint's current deviation from its target, limits, or coupling\ncondition.\n\nReturns:\n"
          "    One value per scalar constraint equation, in [m] for translation\n    constraints or [rad] for rotation "
          "constraints (3 values for position or\n    rotation pivots and joints, 1 for single-DoF range and target "
          "constraints).\n\nNote:\n    For constraints with targets, the deviation is the distance or angle error\n"
          "    from the target.\n\nNote:\n    For range limits, it is how far the current value is from the valid "
          "range.\n\nNote:\n    For coupling constraints without target or range, it is the constraint\n    "
          "violation, zero when exactly satisfied.");
  // Needs a fixed order of calls: register_query with CONSTRAINT_FORCE, then a scene step, then
  // this getter. The result is one flat vector grouped by actor. If actor 0 contributes 6 indices,
  // its values take entries 0 to 5 and those of actor 1 start at entry 6. For RIGID_PIVOT_POSITION
  // entries 0 to 2 are force and 3 to 5 are torque.
  cls.def("get_force", EngineMethod<&Constraint::GetForce>(),
          "Get the force/torque applied by the constraint.\n\nReturns:\n    The flattened generalized-force vector, "
          "one entry per constrained degree\n    of freedom. Values are ordered first by actor (the order of\n    "
          KELVO_CONSTRAINT_REF("get_actor") "), then by degree of freedom within each\n    actor (the order of "
          KELVO_CONSTRAINT_REF("get_dof_indices_for_actor") ").\n    Each entry has units conjugate to its degree of "
          "freedom: [N] for\n    translational and [N·m] for rotational ones (for RIGID_PIVOT_POSITION the\n    6 "
          "entries are 3 force components followed by 3 torque components on\n    the rigid actor)." KELVO_RAISES
          "\n\nNote:\n    The query type :class:`CONSTRAINT_FORCE <ranvilor.physics.QueryType>` must be\n    "
          "registered with " KELVO_CONSTRAINT_REF("register_query") " before the simulation\n    step; results are "
          "available after the step completes.\n\nNote:\n    If the solver diverged in the last step, the force may "
          "be inaccurate.");
  // Gives the upper bound for the actor_index argument of the next two methods and the number of
  // groups in the get_force vector.
  cls.def("get_num_actors", EngineMethod<&Constraint::GetNumActors>(),
          "Get the number of actors affected by the constraint.\n\nReturns:\n    The number of actors.");
  // The index follows the same actor order as the groups in get_force, so it can be used to match
  // a force block to the actor that receives it.
  cls.def("get_actor", EngineMethod<&Constraint::GetActor>(), py::arg("actor_index"),
          "Get one of the actors affected by this constraint." KELVO_ACTOR_INDEX_ARG
          "\n\nReturns:\n    Pointer to the actor.");
  // Supplies the inner order of get_force. To find where actor 1 starts in that vector, take the
  // number of indices returned for actor 0; for a later actor, add up the counts of those before
  // it.
  cls.def("get_dof_indices_for_actor", EngineMethod<&Constraint::GetDofIndicesForActor>(), py::arg("actor_index"),
          "Get the degrees of freedom (DoF) indices affected by this constraint on a\nspecific actor." KELVO_ACTOR_INDEX_ARG
          "\n\nReturns:\n    The span of the actor's degree-of-freedom indices.");
}

// Most setters here change the current target and leave the old one in place, and the difference
// between the two becomes the target velocity used for damping. For a continuous motion that is
// wanted; after a jump it has to be cancelled with update_old_target.
void DefineTargets(ConstraintClass& cls) {
  // For RIGID_PIVOT_TO_RIGID_TARGET this moves just the translation of the target transform.
  // Changing the whole pose takes a second call, to set_target_rotation, before the scene is
  // stepped.
  cls.def("set_target_position", EngineMethod<&Constraint::SetTargetPosition>(), py::arg("position"),
          "Set the constraint's target position in world frame.\n\nArgs:\n    position (Real3Like): Target position "
          "[m] in world frame. Must be finite." KELVO_RAISES
          "\n\nNote:\n    Only applicable to RIGID_PIVOT_POSITION, DEFORMABLE_NODE_POSITION and\n    "
          "RIGID_PIVOT_TO_RIGID_TARGET. For the last, it updates only the translation\n    of the target "
          "center-of-mass transform." KELVO_TARGET_VELOCITY_NOTE);
  // The scalar part comes last, so the identity is [0, 0, 0, 1]. A zero quaternion has no
  // direction and cannot be normalized, hence the non-zero rule. The frame depends on the
  // constraint type: world coordinates for the two rigid pivot types, a relative or joint-local
  // rotation for the others, so the same numbers mean different poses.
  cls.def("set_target_rotation", EngineMethod<&Constraint::SetTargetRotation>(), py::arg("rotation"),
          "Set the constraint's target rotation.\n\nArgs:\n    rotation (QuaternionLike): Target rotation [x, y, z, w]. "
          "Must be\n        finite and non-zero. Normalized before use." KELVO_RAISES
          "\n\nNote:\n    The target is interpreted by constraint type: RIGID_PIVOT_ROTATION, the\n    target "
          "pivot-frame rotation in world coordinates; RIGID_PIVOT_TO_RIGID_TARGET,\n    the rotation of the target "
          "center-of-mass transform in world coordinates;\n    ARTICULATED3D_ROTATION_TARGET, the target joint-local "
          "rotation;\n    JOINT_ROTATION_TRACKING, the target rotation of actor_b relative to\n    actor_a; "
          "ROD_ELEMENT_ROTATION_TO_RIGID, the target rotation of the\n    constrained rod element relative to the "
          "rigid actor." KELVO_TARGET_VELOCITY_NOTE);
  // Takes one plain number, whose unit follows the driven degree of freedom: 0.5 is half a metre
  // on a sliding joint and half a radian on a turning one.
  cls.def("set_target_dof", EngineMethod<&Constraint::SetTargetDof>(), py::arg("target"),
          "Set the constraint's target DoF.\n\nArgs:\n    target (float): Target value, [m] for translation and [rad] "
          "for rotation\n        degrees of freedom." KELVO_RAISES
          "\n\nNote:\n    Only applicable to ARTICULATED_SINGLE_DOF_TARGET." KELVO_TARGET_VELOCITY_NOTE);
  // Order matters: set the new target, call this, then step. If a target jumps from 0 to 1 m and
  // the step is 0.01 s, the difference to the old target reads as 100 m/s and damping reacts to
  // it. Once old and current targets match, that difference is zero.
  cls.def("update_old_target", EngineMethod<&Constraint::UpdateOldTarget>(),
          "Update the old target to match the current target.\n\nCall it after a target was changed "
          "discontinuously and before stepping the\nscene, to prevent that change from contributing to damping "
          "during the next\nsimulation step." KELVO_RAISES "\n\nNote:\n    Only applicable to constraints with a "
          "target.");
  // The frame in which both rotations are given cancels out: for a common rotation F, inverse(F a)
  // * (F b) equals inverse(a) * b. That is why the two must share a frame, and why equal inputs
  // give the identity as target. Swapping the arguments yields the inverse rotation.
  cls.def("set_ref_relative_rotation", EngineMethod<&Constraint::SetRefRelativeRotation>(), py::arg("rotation_a"),
          py::arg("rotation_b"),
          "Set a relative-rotation target from two rotations expressed in a common frame.\n\nThe target becomes the "
          "inverse of rotation_a multiplied by rotation_b.\n\nArgs:\n    rotation_a (QuaternionLike): Rotation of "
          "actor_a (JOINT_ROTATION_TRACKING) or\n        of the rigid actor (ROD_ELEMENT_ROTATION_TO_RIGID). Must "
          "be finite and\n        non-zero. Normalized before use.\n    rotation_b (QuaternionLike): Rotation of "
          "actor_b or of the selected rod\n        element. Must be finite and non-zero. Normalized before use."
          KELVO_RAISES "\n\nNote:\n    Only applicable to JOINT_ROTATION_TRACKING and\n    "
          "ROD_ELEMENT_ROTATION_TO_RIGID." KELVO_TARGET_VELOCITY_NOTE);
  // The values line up with those of get_limit_max_values by degree of freedom, so a 3D rotation
  // range has three entries and a single-DoF range has one.
  cls.def("get_limit_min_values", EngineMethod<&Constraint::GetLimitMinValues>(),
          "Get the constraint's minimum limit values.\n\nReturns:\n    The minimum limit values." KELVO_RAISES
              KELVO_LIMIT_NOTE);
  cls.def("get_limit_max_values", EngineMethod<&Constraint::GetLimitMaxValues>(),
          "Get the constraint's maximum limit values.\n\nReturns:\n    The maximum limit values." KELVO_RAISES
              KELVO_LIMIT_NOTE);
}

// Covers the life of a query: check support, register, step the scene, read the result, cancel.
// get_force depends on this sequence, since its values come from a registered CONSTRAINT_FORCE
// query.
void DefineQueries(ConstraintClass& cls) {
  // The returned handle has to be kept, because it is what cancel_query takes. Registrations are
  // counted: after two calls for the same type and one cancellation the data is still computed.
  // Registering after a step does not produce data for that step; the next one does.
  cls.def("register_query", EngineMethod<&Constraint::RegisterQuery>(), py::arg("type"),
          "Register a query to compute data for this constraint.\n\nArgs:\n    type (QueryType | int): The type of "
          "query to register.\n\nReturns:\n    The :class:`~ranvilor.physics.QueryHandle` of the registered "
          "query." KELVO_RAISES "\n\nNote:\n    Queries may add substantial computational overhead. Use only when "
          "necessary.\n\nNote:\n    Data becomes available after the next simulation step (even if the time-step\n"
          "    is zero).\n\nNote:\n    Call " KELVO_CONSTRAINT_REF("cancel_query") " when the query is no longer "
          "needed.\n\nNote:\n    Queries are reference counted internally, so they will be available as long\n    as "
          "there is one outstanding :class:`~ranvilor.physics.QueryHandle`.\n\nSee Also:\n    " KELVO_CONSTRAINT_REF(
              "cancel_query") ",\n    " KELVO_CONSTRAINT_REF("is_query_supported"));
  // Takes the handle and not the query type, so one user gives up its own registration without
  // ending the query for another that still holds a handle.
  cls.def("cancel_query", EngineMethod<&Constraint::CancelQuery>(), py::arg("handle"),
          "Cancel a previously registered query.\n\nArgs:\n    handle (QueryHandle): The handle returned by "
          KELVO_CONSTRAINT_REF("register_query") ".\n\nNote:\n    Cancelling queries that are no longer needed may "
          "improve memory use or\n    performance.");
  // Lets callers test a type beforehand, where register_query would raise Error for an unsupported
  // one.
  cls.def("is_query_supported", EngineMethod<&Constraint::IsQuerySupported>(), py::arg("type"),
          "Check whether a query type is supported for this constraint.\n\nArgs:\n    type (QueryType | int): The "
          "query type.\n\nReturns:\n    True if " KELVO_CONSTRAINT_REF("register_query") " would succeed for this "
          "query type,\n    false otherwise.");
}

// ---- Scene: constraint creation ----------------------------------------------------------------------

// A docstring line "    <text>" wrapped at 80 columns, continuation lines indented by eight spaces.
std::string WrapArgLine(const std::string& text) {
  // Completed lines collect in out while line holds the one being filled, starting with the
  // four-space indent of an Args entry. Empty text skips the loop and returns just that indent.
  std::string out, line = "    ";
  size_t start = 0;
  // Suppresses both the separating space and the wrap for the first word. Without it a very long
  // first word would push out a line holding nothing but the indent.
  bool first = true;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    // The last word has no space after it, so the end of the text closes it.
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    // The 1 counts the space that would join the word, and exactly 80 is still allowed: a line of
    // 70 with a word of 9 gives 80 and stays, a word of 10 gives 81 and wraps. Sizes are bytes,
    // which equal columns for the ASCII text passed in here.
    if (!first && line.size() + 1 + word.size() > 80) {
      out += line + "\n";
      // The new line begins with the word already in place, so no joining space is added. Words
      // are not split: one longer than 72 characters overruns the limit on a line of its own.
      line = "        " + word;
    } else {
      line += (first ? "" : " ") + word;
    }
    first = false;
    // Steps over the space. After the last word this becomes text.size() + 1, which ends the loop,
    // so the condition has to be less-than and not inequality.
    start = end + 1;
  }
  // The final line carries no newline, which lets the caller append the following section with its
  // own spacing.
  return out + line;
}

// One row of the constraint factories: the method, its record, its ConstraintType member, the
// docstring's first sentence and the phrase that ends "Parameters defining the ...".
struct FactoryDoc {
  // The Python name, used for both definitions in DefineFactory. The members are plain pointers
  // without ownership; the rows in DefineFactories fill them with string literals, which live as
  // long as the program.
  const char* method;
  // Must match the Python class name of the Params type. It is printed twice, as the argument type
  // and as a link under See Also, and the compiler cannot check it against the template argument.
  const char* record;
  const char* type;
  // Copied without wrapping, so a sentence beyond the line width needs its own "\n", as in the 3D
  // rotation range row.
  const char* first;
  // Written without article or full stop, since FactoryDocstring puts "the" before it and "."
  // after it.
  const char* phrase;
  // Rows that leave this out get false and no extra note; the two articulated range factories set
  // it, because joint limits can also be given when the actor is created.
  bool articulatedNote = false;
};

// Builds the text in docstring order: summary, Args, Returns, Raises, the optional note, then See
// Also. Just the Args line and the type link have a length that varies enough to need wrapping;
// the other breaks are fixed.
std::string FactoryDocstring(const FactoryDoc& d) {
  std::string doc = std::string(d.first) + "\n\nArgs:\n" +
                    WrapArgLine(std::string("params (") + d.record + "): Parameters defining the " + d.phrase + ".") +
                    "\n\nReturns:\n    Pointer to the created :class:`~ranvilor.physics.Constraint`, or None on\n    "
                    "error." KELVO_RAISES;
  // Has to be appended before the See Also part, which closes the text in the return statement.
  if (d.articulatedNote) {
    doc += "\n\nNote:\n    Use this API for runtime creation/deletion of joint limits. For static joint\n    limits, "
           "use the :meth:`~ranvilor.physics.Scene.create_articulated_actor` API\n    instead.";
  }
  std::string typeRef = std::string(":class:`") + d.type + " <ranvilor.physics.ConstraintType>`,";
  // The 4 is the indent that the return statement puts before the link. The fixed parts take 44
  // characters, so a type name of up to 32 fits on one line. ARTICULATED_SINGLE_DOF_TARGET has 29
  // and gives 77; DEFORMABLE_NODE_TO_DEFORMABLE_NODE has 34, gives 82 and is broken before the
  // bracket.
  if (4 + typeRef.size() > 80) {
    typeRef = std::string(":class:`") + d.type + "\n    <ranvilor.physics.ConstraintType>`,";
  }
  return doc + "\n\nSee Also:\n    " + typeRef + "\n    :class:`~ranvilor.physics." + d.record +
         "`,\n    " KELVO_SCENE_REF("destroy_constraint");
}

// Params is named before Create because the type of the member pointer depends on it. The compiler
// thus rejects a record paired with the wrong factory, as well as a factory with another
// signature.
template <typename Params, Constraint* (Scene::*Create)(const Params&, Error&)>
void DefineFactory(SceneClass& cls, const FactoryDoc& d) {
  // pybind11 copies docstrings; the text only needs to live through the calls.
  const std::string doc = FactoryDocstring(d);
  // This form takes a ready-made record as params. The next line passes the same name, the same
  // Create and the same text to the keyword form, so both ways of calling reach one engine factory
  // and show one description.
  cls.def(d.method, EngineMethod<Create>(), py::arg("params"), doc.c_str());
  pyb::DefineKeywordForm<Params>(cls, d.method, &pyb::CallFactory<Create, Params>, doc.c_str());
}

// To add a constraint type, add a row that pairs the record with its Scene method and supplies the
// texts. The template arguments are checked by the compiler, but the strings are not, so a renamed
// record or enum member has to be changed in both places by hand.
void DefineFactories(SceneClass& cls) {
  // The trailing true turns on the note that sends users to create_articulated_actor for limits
  // that do not change at run time.
  DefineFactory<ArticulatedSingleDofRangeConstraintParams, &Scene::CreateArticulatedSingleDofRangeConstraint>(
      cls, {"create_articulated_single_dof_range_constraint", "ArticulatedSingleDofRangeConstraintParams",
            "ARTICULATED_SINGLE_DOF_RANGE", "Create a range constraint on a single articulated DoF.",
            "DoF range constraint", true});
  DefineFactory<Articulated3dRotationRangeConstraintParams, &Scene::CreateArticulated3dRotationRangeConstraint>(
      cls, {"create_articulated3d_rotation_range_constraint", "Articulated3dRotationRangeConstraintParams",
            "ARTICULATED3D_ROTATION_RANGE",
            "Create a range constraint on the DoFs of a 3D rotation joint of an articulated\nactor.",
            "DoF range constraint", true});
  // Its target is changed later with set_target_dof, not with the position or rotation setters.
  DefineFactory<ArticulatedSingleDofTargetConstraintParams, &Scene::CreateArticulatedSingleDofTargetConstraint>(
      cls, {"create_articulated_single_dof_target_constraint", "ArticulatedSingleDofTargetConstraintParams",
            "ARTICULATED_SINGLE_DOF_TARGET", "Create a target constraint on a single articulated DoF.",
            "single DoF target constraint"});
  DefineFactory<Articulated3dRotationTargetConstraintParams, &Scene::CreateArticulated3dRotationTargetConstraint>(
      cls, {"create_articulated3d_rotation_target_constraint", "Articulated3dRotationTargetConstraintParams",
            "ARTICULATED3D_ROTATION_TARGET", "Create a target constraint on an articulated 3D rotation.",
            "3D rotation target constraint"});
  DefineFactory<JointRotationRangeConstraintParams, &Scene::CreateJointRotationRangeConstraint>(
      cls, {"create_joint_rotation_range_constraint", "JointRotationRangeConstraintParams", "JOINT_ROTATION_RANGE",
            "Create a range constraint on joint rotation.", "joint rotation range constraint"});
  // After creation its target can be set as one relative rotation with set_target_rotation, or
  // from the rotations of both actors with set_ref_relative_rotation.
  DefineFactory<JointRotationTrackingConstraintParams, &Scene::CreateJointRotationTrackingConstraint>(
      cls, {"create_joint_rotation_tracking_constraint", "JointRotationTrackingConstraintParams",
            "JOINT_ROTATION_TRACKING", "Create a tracking constraint on joint rotation.",
            "joint rotation tracking constraint"});
  DefineFactory<RodElementRotationToRigidConstraintParams, &Scene::CreateRodElementRotationToRigidConstraint>(
      cls, {"create_rod_element_rotation_to_rigid_constraint", "RodElementRotationToRigidConstraintParams",
            "ROD_ELEMENT_ROTATION_TO_RIGID", "Create a rotation constraint between a rigid actor and a rod element.",
            "rod element rotation constraint"});
  DefineFactory<RigidPivotPositionConstraintParams, &Scene::CreateRigidPivotPositionConstraint>(
      cls, {"create_rigid_pivot_position_constraint", "RigidPivotPositionConstraintParams", "RIGID_PIVOT_POSITION",
            "Create a position constraint on a rigid actor's pivot point.", "rigid pivot position constraint"});
  // The summary is broken by hand after "world", since it would not fit on one docstring line.
  DefineFactory<RigidPivotToRigidTargetConstraintParams, &Scene::CreateRigidPivotToRigidTargetConstraint>(
      cls, {"create_rigid_pivot_to_rigid_target_constraint", "RigidPivotToRigidTargetConstraintParams",
            "RIGID_PIVOT_TO_RIGID_TARGET",
            "Create a position constraint between a rigid actor's pivot point and the world\nposition of that pivot "
            "under a target center-of-mass transform.",
            "rigid pivot to rigid target constraint"});
  DefineFactory<RigidPivotRotationConstraintParams, &Scene::CreateRigidPivotRotationConstraint>(
      cls, {"create_rigid_pivot_rotation_constraint", "RigidPivotRotationConstraintParams", "RIGID_PIVOT_ROTATION",
            "Create a rotation constraint on a rigid actor's pivot frame.", "rigid pivot rotation constraint"});
  DefineFactory<RigidPrismaticJointConstraintParams, &Scene::CreateRigidPrismaticJointConstraint>(
      cls, {"create_rigid_prismatic_joint_constraint", "RigidPrismaticJointConstraintParams", "RIGID_PRISMATIC_JOINT",
            "Create a prismatic joint constraint between two rigid actors.", "prismatic joint constraint"});
  DefineFactory<RigidSphericalJointConstraintParams, &Scene::CreateRigidSphericalJointConstraint>(
      cls, {"create_rigid_spherical_joint_constraint", "RigidSphericalJointConstraintParams", "RIGID_SPHERICAL_JOINT",
            "Create a spherical joint constraint between two rigid actors.", "spherical joint constraint"});
  DefineFactory<DeformableNodePositionConstraintParams, &Scene::CreateDeformableNodePositionConstraint>(
      cls, {"create_deformable_node_position_constraint", "DeformableNodePositionConstraintParams",
            "DEFORMABLE_NODE_POSITION", "Create a position constraint on a deformable actor node.",
            "deformable node position constraint"});
  // The one row whose type name is long enough to make FactoryDocstring split the See Also link
  // over two lines.
  DefineFactory<DeformableNodeToDeformableNodeConstraintParams,
                &Scene::CreateDeformableNodeToDeformableNodeConstraint>(
      cls, {"create_deformable_node_to_deformable_node_constraint", "DeformableNodeToDeformableNodeConstraintParams",
            "DEFORMABLE_NODE_TO_DEFORMABLE_NODE", "Create a constraint connecting two deformable actor nodes.",
            "deformable-node-to-deformable-node constraint"});
  DefineFactory<DeformableNodeToRigidConstraintParams, &Scene::CreateDeformableNodeToRigidConstraint>(
      cls, {"create_deformable_node_to_rigid_constraint", "DeformableNodeToRigidConstraintParams",
            "DEFORMABLE_NODE_TO_RIGID", "Create a constraint connecting a deformable node to a rigid actor.",
            "deformable-node-to-rigid constraint"});
}

// Finding, destroying, counting and visiting work on constraints of whatever type, so they are
// plain definitions and not rows of the factory scheme above.
void DefineLookup(SceneClass& cls) {
  // A handle that no longer identifies a constraint gives None and not an exception, so the result
  // has to be tested before use.
  cls.def("get_constraint", EngineMethod<&Scene::GetConstraint>(), py::arg("constraint"),
          "Get the :class:`~ranvilor.physics.Constraint` pointer associated with a\n"
          ":class:`~ranvilor.physics.ConstraintHandle`.\n\nArgs:\n    constraint (ConstraintHandle): Handle of the "
          "constraint. If valid, it must be\n        owned by this scene.\n\nReturns:\n    The constraint, or None if "
          "the handle\n    does not currently identify a constraint in this scene.\n\nSee Also:\n    "
          ":class:`~ranvilor.physics.Constraint`,\n    :class:`~ranvilor.physics.ConstraintHandle`,\n    "
          KELVO_SCENE_REF("destroy_constraint") ",\n    " KELVO_CONSTRAINT_REF("get_handle"));
  cls.def(
      "destroy_constraint",
      [](Scene& self, Constraint* constraint) {
        // The hand-written lambda has to make this call itself, and before the scene is changed.
        // pybind11 turns a Python None into a null pointer for the constraint argument, which is
        // how the documented no-effect case reaches DestroyConstraint.
        GuardAccess(self);
        self.DestroyConstraint(constraint);
      },
      py::arg("constraint"),
      "Destroy a constraint and remove it from the scene.\n\nArgs:\n    constraint (Optional[Constraint]): Pointer to "
      "the constraint to destroy.\n\nNote:\n    If constraint is None, the function has no effect.\n\nNote:\n    After "
      "the constraint is destroyed, do not use the pointer or its handle.\n\nWarning:\n    The pointer must be None or "
      "point to a live constraint owned by this\n    scene. Passing a pointer to a constraint that has been destroyed "
      "is\n    undefined behavior.\n\nSee Also:\n    " KELVO_SCENE_REF("get_constraint") ",\n    " KELVO_CONSTRAINT_REF(
          "get_handle"));
  // DestroyConstraint is overloaded, so its bare address is ambiguous; the cast selects the
  // version taking a handle. Python sees both under one name and pybind11 chooses by argument: a
  // Constraint or None goes to the pointer form above, a ConstraintHandle to this one.
  cls.def("destroy_constraint",
          EngineMethod<static_cast<void (Scene::*)(ConstraintHandle)>(&Scene::DestroyConstraint)>(),
          py::arg("constraint"),
          "Destroy a constraint and remove it from the scene.\n\nArgs:\n    constraint (ConstraintHandle): Handle of "
          "the constraint to destroy. If\n        valid, it must be owned by this scene.\n\nNote:\n    An invalid "
          "handle or one that does not currently identify a constraint in\n    the scene has no effect.\n\nNote:\n    "
          "After the constraint is destroyed, do not use its handle.\n\nSee Also:\n    " KELVO_SCENE_REF(
              "get_constraint") ",\n    " KELVO_CONSTRAINT_REF("get_handle"));
  // May exceed the number of create calls made from Python: an articulated actor with joint limits
  // adds constraints of its own.
  cls.def("get_num_constraints", EngineMethod<&Scene::GetNumConstraints>(),
          "Get the number of constraints in the scene.\n\nReturns:\n    The number of constraints.\n\nNote:\n    The "
          "count includes constraints created implicitly by\n    " KELVO_SCENE_REF(
              "create_articulated_actor") " (e.g. articulated joint limits).");
  // The set of constraints must stay as it is during the visit. To destroy several, collect their
  // handles in the callback and call destroy_constraint after the iteration has returned. Joint
  // limits made by create_articulated_actor are visited too, so filter by get_type where they are
  // not wanted.
  cls.def("for_each_constraint", EngineMethod<&Scene::ForEachConstraint>(), py::arg("callback"),
          "Iterate over all the constraints in the scene using a callback.\n\nArgs:\n    callback "
          "(Callable[[Constraint], None]): Function called once for each\n        constraint.\n\nNote:\n    The "
          "iteration includes constraints created implicitly by\n    " KELVO_SCENE_REF(
              "create_articulated_actor") " (e.g. articulated joint limits).\n\nWarning:\n    Destroying other "
                                          "constraints or actors from within the callback is illegal.");
}

}  // namespace

// First of two phases: creates the Python class without methods. pybind11 writes type names into a
// signature when a method is defined, so having the class registered early lets other bindings
// mention Constraint by its Python name, whatever the order of their definitions.
void DeclareConstraintTypes(py::module_& m, ClassHandleRegistry& registry) {
  ConstraintClass cls(m, "Constraint", kConstraintDoc);
  // Keeps the class object for the second phase, which must add to this class; constructing
  // another py::class_ for the same C++ type would fail as a duplicate registration.
  AddClassHandle<Constraint>(registry, cls);
}

// Second phase, to be run after DeclareConstraintTypes with the same registry. The holder type
// given to GetClass repeats the one in ConstraintClass, because it is part of the C++ type of the
// class object. The four groups define different names, so their order does not affect overloads.
void DefineConstraintTypes(py::module_&, ClassHandleRegistry& registry) {
  auto cls = GetClass<Constraint, CountedRef<Constraint>>(registry);
  DefineIdentityAndGains(cls);
  DefineStateAndActors(cls);
  DefineTargets(cls);
  DefineQueries(cls);
}

// Scene belongs to another binding unit, so its class object is passed in and this function just
// extends it. The Constraint class should be declared before this runs, so that the signatures of
// the factories show its Python name.
void DefineSceneConstraintMethods(py::class_<Scene, CountedRef<Scene>>& cls) {
  DefineFactories(cls);
  DefineLookup(cls);
}

}  // namespace kelvo
