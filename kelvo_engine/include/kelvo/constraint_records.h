/*
 * Pairs each constraint's input values with a compile-time description of them. The structs come
 * first because their tables take pointers to their members, and the type list at the end gathers
 * the records so that generic code can walk them without naming each one. A table with a Base
 * lists just the fields its own struct adds. PoseTrackingParams repeats the three gain fields
 * without deriving from the base, so it has a complete table of its own. A new constraint kind
 * needs a struct with its comparison, a table, and an entry in the list.
 */
#pragma once

// The parameter records from which a scene creates its constraints: the spring-damper base
// ConstraintParams and one derived record per constraint kind, plus the gains of one pose
// tracking term. Each is a plain struct plus one field table (SReflect::RecordTable); a derived
// record's table names ConstraintParams as its Base, so its JSON form and its Python class start
// with the three base fields.

#include <cstdint>
#include <numbers>
#include <optional>

#include "kelvo/handles.h"
#include "kelvo_core/math/value_types.h"
#include "kelvo_core/reflect/reflect.h"
#include "kelvo_core/math/value_types_reflect.h"

namespace kelvo {

// The derived records are aggregates whose first element is this base, so positional braces begin
// with these three values. A designated initializer on a derived record cannot name them, so they
// are usually assigned after construction. There is no virtual destructor and no kind tag: passing
// a derived record by value as ConstraintParams drops the fields that make it specific.
struct ConstraintParams {
  // Without saturation the elastic force is this times the deviation: at the default, 0.001 m off
  // target gives 1000 N. Such a stiff default means a target far from the start state pulls very
  // hard unless saturation is set.
  double stiffness = 1e6;    // [N/m] or [N m/rad]
  // The default leaves a pure spring with no damping term of its own. With 50 N s/m, a relative
  // speed of 2 m/s adds 100 N, and saturation does not cap that part.
  double damping = 0.0;      // [N s/m] or [N m s/rad]
  // A deviation and not a force: the elastic part levels off at stiffness * saturation, so 1e6 N/m
  // with 0.01 m is capped at 10000 N. Zero is not the way to turn it off, as the value must be
  // non-zero and finite; use a negative number.
  double saturation = -1.0;  // [m] or [rad]; negative: off

  // Compares the doubles exactly, with no tolerance, so values that went through arithmetic or a
  // rounded text form may compare unequal. A NaN in a field makes a record unequal even to itself.
  friend bool operator==(const ConstraintParams&, const ConstraintParams&) = default;
};

// Each actor names the shared point in its own frame, and the constraint pulls the two points
// together. With unrotated actors at x = 0 and x = 2 and the joint halfway, localPosA is (1, 0, 0)
// and localPosB is (-1, 0, 0).
struct RigidSphericalJointConstraintParams : ConstraintParams {
  // The zero default is the origin of the actor's local frame. Leaving both positions at zero
  // therefore asks for the two origins to coincide.
  Real3 localPosA{};  // [m]
  Real3 localPosB{};  // [m]
  ActorHandle actorA;
  ActorHandle actorB;

  // The defaulted comparison covers the ConstraintParams base first and then the members in
  // declaration order. A field added later is included without further work, provided its type has
  // an equality operator.
  friend bool operator==(const RigidSphericalJointConstraintParams&,
                         const RigidSphericalJointConstraintParams&) = default;
};

// Acts on translation alone, so the two actors can still turn against each other. A full sliding
// joint also needs a JointRotationTrackingConstraintParams constraint on the same pair.
struct RigidPrismaticJointConstraintParams : ConstraintParams {
  // The zero default is a placeholder and not a usable axis, so it must be set. Only the direction
  // counts: (0, 0, 5) and (0, 0, 1) describe the same joint. The axis is read in world space at
  // creation and then turns with actor A.
  Real3 freeAxis{};
  ActorHandle actorA;
  ActorHandle actorB;
  // Empty and zero differ: empty leaves this side open, while 0.0 stops motion at the rest
  // position. Declared before min, so positional initialization takes the upper limit first.
  std::optional<double> max;  // [m]
  // Measured from rest like max, so travel from 0.1 m behind rest to 0.3 m ahead of it is min =
  // -0.1 and max = 0.3. Either limit can be given without the other.
  std::optional<double> min;  // [m]

  // Two empty limits compare equal, but an empty limit and one of 0.0 do not, in keeping with
  // their different meanings.
  friend bool operator==(const RigidPrismaticJointConstraintParams&,
                         const RigidPrismaticJointConstraintParams&) = default;
};

// There are two ways to choose the nodes: give both indices, or set findClosest and have both
// indices ignored. The defaults do neither, so a caller has to fill in one or the other.
struct DeformableNodeToDeformableNodeConstraintParams : ConstraintParams {
  // -1 stands for "not chosen" and names no node. The index refers to the reference simulation
  // mesh, not to some other mesh that may be drawn for the actor.
  int32_t nodeIndexA = -1;
  int32_t nodeIndexB = -1;
  ActorHandle actorA;
  ActorHandle actorB;
  // The search point is the midpoint between the two root-frame origins. With origins at (0, 0, 0)
  // and (2, 0, 0) it is (1, 0, 0), and a boundary node near it is chosen on each actor. Because
  // the undeformed meshes are used, the current deformation does not affect the choice. Works for
  // soft actors only.
  bool findClosest = false;

  friend bool operator==(const DeformableNodeToDeformableNodeConstraintParams&,
                         const DeformableNodeToDeformableNodeConstraintParams&) = default;
};

// Holds no target rotation: the relative rotation found at creation becomes the target, and
// SetTargetRotation on the constraint changes it later. The record therefore has to be used when
// the actors stand in the wanted relative pose, or the target must be set afterwards.
struct RodElementRotationToRigidConstraintParams : ConstraintParams {
  // A rotation vector points along the axis and its length is the angle, so a quarter turn about Z
  // is (0, 0, 1.5708). The zero default aligns the joint frame with the world axes at creation.
  Real3 refFrameRotVec{};  // [rad]
  // The rigid and rod handles share one type, so swapping them still compiles. Assigning them by
  // name avoids mixing up the order.
  ActorHandle rigidActor;
  ActorHandle rodActor;
  // Unlike the node indices, which start at -1, this starts at a real position, the first element.
  // A forgotten assignment therefore does not stand out as an unset value.
  int32_t elementIndex = 0;

  friend bool operator==(const RodElementRotationToRigidConstraintParams&,
                         const RodElementRotationToRigidConstraintParams&) = default;
};

// The two flags decide what the other fields mean. findClosest chooses the node by search instead
// of by deformableNodeIndex, and fixToDeformablePos takes the coupling point from that node
// instead of from rigidLocalPos. With the defaults, the index picks the node and rigidLocalPos is
// ignored. With both flags on, rigidLocalPos serves only as the search point. With findClosest
// alone, it is both the search point and the coupling point.
struct DeformableNodeToRigidConstraintParams : ConstraintParams {
  Real3 rigidLocalPos{};  // [m]
  // Must be set when findClosest is off, which is the default; -1 names no node.
  int32_t deformableNodeIndex = -1;
  ActorHandle rigidActor;
  ActorHandle deformableActor;
  // The search point is rigidLocalPos carried to world space by the rigid actor's transform. For
  // an unrotated actor at (1, 0, 0) and a local position of (0.5, 0, 0), the search is around
  // (1.5, 0, 0).
  bool findClosest = false;
  // On by default so that attaching causes no initial pull. With an unrotated rigid actor at (1,
  // 0, 0) and the node at (1.5, 0, 0), the coupling point becomes (0.5, 0, 0) and the deviation
  // starts at zero. When off, any gap between the node and rigidLocalPos acts as a stretched
  // spring from the first step.
  bool fixToDeformablePos = true;

  friend bool operator==(const DeformableNodeToRigidConstraintParams&,
                         const DeformableNodeToRigidConstraintParams&) = default;
};

// About -6.283 to 6.283. A rotation vector taken along the shorter way round is no longer than pi,
// so none of its components can reach these bounds, and an axis left at this default is in effect
// free.
inline constexpr Real2 kFullTurnRange{{-2.0 * std::numbers::pi, 2.0 * std::numbers::pi}};  // [rad]

// The bounds apply to the components of one rotation vector, not to three successive turns about
// X, Y and Z. For a turn about a single joint axis the component equals the angle; for mixed
// rotations the limits should not be read as Euler angles.
struct JointRotationRangeConstraintParams : ConstraintParams {
  // Fixes which directions count as X, Y and Z for the three ranges. The frame is given in world
  // terms at creation and follows actor A from then on, so the ranges keep their meaning as the
  // pair moves.
  Real3 refFrameRotVec{};  // [rad]
  // Stored as {min, max}, unlike the prismatic record, where the upper limit comes first. Limiting
  // just one axis means setting that range and leaving the other two at their defaults.
  Real2 angleRangeX = kFullTurnRange;
  Real2 angleRangeY = kFullTurnRange;
  Real2 angleRangeZ = kFullTurnRange;
  ActorHandle actorA;
  ActorHandle actorB;
  // Suppose the pair is created with a relative turn of 0.5 rad about X and angleRangeX is {-0.2,
  // 0.2}. When true, X may lie between 0.3 and 0.7. When false, the bounds are -0.2 and 0.2
  // themselves, and the constraint starts 0.3 rad outside its range.
  bool rangeAroundRest = true;

  friend bool operator==(const JointRotationRangeConstraintParams&,
                         const JointRotationRangeConstraintParams&) = default;
};

// Pulls one point of the actor towards a fixed world point and leaves rotation about that point
// free. For an unrotated actor at (0, 1, 0) with localPosition (0, 0.5, 0), the pivot is at (0,
// 1.5, 0); a target of (0, 2, 0) gives a distance of 0.5 m.
struct RigidPivotPositionConstraintParams : ConstraintParams {
  // Not taken from the actor's current place: left at its default, the target is the world origin,
  // however far away the actor is.
  Real3 targetPosition{};  // [m], world frame
  Real3 localPosition{};   // [m], actor frame
  ActorHandle actor;

  friend bool operator==(const RigidPivotPositionConstraintParams&,
                         const RigidPivotPositionConstraintParams&) = default;
};

// The target is a pose, but the quantity compared is the pivot point under that pose. With
// localPosition (1, 0, 0) and a target that turns a quarter about Z and moves by (0, 0, 3), the
// pivot is drawn to (0, 1, 3). An actor can meet this with another orientation, so fixing a whole
// pose takes several pivots or an added rotation constraint.
struct RigidPivotToRigidTargetConstraintParams : ConstraintParams {
  // Describes where the centre of mass should be, not the pivot. It has no initializer here, so a
  // new record gets whatever TransformRT itself defaults to.
  TransformRT targetTransform;
  Real3 localPosition{};  // [m], actor frame
  ActorHandle actor;

  friend bool operator==(const RigidPivotToRigidTargetConstraintParams&,
                         const RigidPivotToRigidTargetConstraintParams&) = default;
};

// Aligns a frame on the actor with a world rotation and says nothing about position. With
// localRotation zero and targetRotation (0, 0, 1.5708), the actor is turned until it stands a
// quarter turn about world Z.
struct RigidPivotRotationConstraintParams : ConstraintParams {
  Real3 targetRotation{};  // [rad], rotation vector, world frame
  // Zero makes the pivot frame the actor's own frame. A non-zero value suits a feature that is
  // mounted at an angle on the actor, since the target then describes that feature's orientation.
  Real3 localRotation{};   // [rad], rotation vector, actor frame
  ActorHandle actor;

  friend bool operator==(const RigidPivotRotationConstraintParams&,
                         const RigidPivotRotationConstraintParams&) = default;
};

// Has no search flag, unlike the two node coupling records, so nodeIndex must be given in every
// case.
struct DeformableNodePositionConstraintParams : ConstraintParams {
  int32_t nodeIndex = -1;
  // An absolute target and not an offset from the node's current place. To pin a node where it is,
  // its current world position has to be written here.
  Real3 position{};  // [m], world frame
  ActorHandle actor;

  friend bool operator==(const DeformableNodePositionConstraintParams&,
                         const DeformableNodePositionConstraintParams&) = default;
};

// Has no target field, because the relative rotation at creation is the target. It has no ranges
// either: deviation on all three rotation axes is resisted, which is what the prismatic record
// leaves open.
struct JointRotationTrackingConstraintParams : ConstraintParams {
  // Selects the axes in which the relative rotation vector is expressed. After creation the frame
  // stays attached to actor A, so exchanging the two actors also changes which body carries it.
  Real3 refFrameRotVec{};  // [rad]
  ActorHandle actorA;
  ActorHandle actorB;

  friend bool operator==(const JointRotationTrackingConstraintParams&,
                         const JointRotationTrackingConstraintParams&) = default;
};

// Drives one scalar coordinate of a joint. Spherical joints and the rotation of free joints do not
// fit this form and use Articulated3dRotationTargetConstraintParams.
struct ArticulatedSingleDofTargetConstraintParams : ConstraintParams {
  ActorHandle actor;
  int32_t jointIndex = 0;
  // Counts from zero within the joint, not within the actor's full pose. A revolute or prismatic
  // joint has just index 0; a free joint accepts 0 to 2, its translations.
  int32_t dofIndex = 0;
  // The unit follows the chosen DoF, so 1.5 is a distance on a prismatic joint and an angle on a
  // revolute one. The same holds for the unit of stiffness in the base.
  double targetValue = 0.0;  // [m] or [rad]

  friend bool operator==(const ArticulatedSingleDofTargetConstraintParams&,
                         const ArticulatedSingleDofTargetConstraintParams&) = default;
};

// Takes no dofIndex because the three rotation DoFs are driven together as one orientation. On a
// free joint the translation part is left alone and can be driven by single-DoF targets.
struct Articulated3dRotationTargetConstraintParams : ConstraintParams {
  ActorHandle actor;
  int32_t jointIndex = 0;
  // In x, y, z, w order and relative to the joint's rest orientation, so a quarter turn about Z is
  // about (0, 0, 0.7071, 0.7071). It is normalized before use, so (0, 0, 2, 2) means the same, but
  // an all-zero quaternion has no direction and is not accepted.
  Quaternion target;

  friend bool operator==(const Articulated3dRotationTargetConstraintParams&,
                         const Articulated3dRotationTargetConstraintParams&) = default;
};

// Both bounds are plain numbers, with no empty state for an open side as in the prismatic record.
// Left at their defaults, they form a range of zero width at 0, which holds the DoF there instead
// of leaving it free.
struct ArticulatedSingleDofRangeConstraintParams : ConstraintParams {
  ActorHandle actor;
  int32_t jointIndex = 0;
  int32_t dofIndex = 0;
  double minValue = 0.0;  // [m] or [rad]
  double maxValue = 0.0;  // [m] or [rad]

  friend bool operator==(const ArticulatedSingleDofRangeConstraintParams&,
                         const ArticulatedSingleDofRangeConstraintParams&) = default;
};

// Bounds are grouped by side and not by axis as in JointRotationRangeConstraintParams: minValues
// holds the lower bounds of X, Y and Z. With minValues (0, 0, -0.5) and maxValues (0, 0, 0.5), the
// joint may turn half a radian either way about local Z and not about X or Y.
struct Articulated3dRotationRangeConstraintParams : ConstraintParams {
  ActorHandle actor;
  int32_t jointIndex = 0;
  Real3 minValues{};  // [rad]
  Real3 maxValues{};  // [rad]

  friend bool operator==(const Articulated3dRotationRangeConstraintParams&,
                         const Articulated3dRotationRangeConstraintParams&) = default;
};

// Not derived from ConstraintParams, so it cannot be passed where that type is expected, and a
// change to the meaning of the gains has to be made in both. Its stiffness starts at zero, so a
// default record exerts no tracking force until it is given gains.
struct PoseTrackingParams {
  double stiffness = 0.0;
  double damping = 0.0;
  double saturation = -1.0;

  friend bool operator==(const PoseTrackingParams&, const PoseTrackingParams&) = default;
};

// An empty carrier for a list of types. Code that needs the records deduces the pack T... from it
// and expands once per type. In the alias at the end of the header, ConstraintParams comes first,
// which suits consumers that must register a base before its derived classes.
template <typename... T>
struct ConstraintRecordList {};

}  // namespace kelvo

// Gives the actor handles used as fields below a table of their own. It stands ahead of the record
// tables because an explicit specialization must be declared before any use that would instantiate
// the general template.
template <>
struct SReflect::RecordTable<kelvo::ActorHandle> {
  static constexpr const char* name = "kelvo::ActorHandle";
  using Base = kelvo::Handle;
  // An empty list means that the type adds no fields to those of Handle; what it adds is a
  // separate name and type, which keeps actor handles apart from other kinds.
  static constexpr auto fields = SReflect::Fields();
};

// Docstring fragments shared by several records.
#define KELVO_CONSTRAINT_PARAMS_SEE_ALSO(method, value)                                                       \
  "\n\nSee Also:\n    :meth:`~ranvilor.physics.Scene.create_" method "_constraint`,\n    :class:`" value \
  " <ranvilor.physics.ConstraintType>`"
// These doc macros rely on the compiler joining adjacent string literals, so the arguments must be
// literals and not const char* variables. With "rigid actor A" the result is "Actor handle
// identifying rigid actor A.".
#define KELVO_ACTOR_DOC(what) "Actor handle identifying " what "."
// Stops in mid-sentence after the reference to find_closest. Each use has to follow it with a
// literal that carries on with "is true; ...", including the space or line break before it.
#define KELVO_NODE_INDEX_DOC(who, cls)                                                                            \
  "Node index in " who " reference simulation mesh, as returned by\n:meth:`~ranvilor.physics.Actor.get_mesh`. " \
  "Ignored if\n:attr:`~ranvilor.physics." cls ".find_closest`"
#define KELVO_JOINT_INDEX_DOC "Index of the joint in the articulated actor."
// There is no space between "to" and verb, so the argument must bring its own leading space or
// line break. Passing " target\nthe" yields "to target", a line break, then "the 3D rotation".
#define KELVO_DOF_INDEX_DOC(cls, verb)                                                                        \
  "DoF index within the joint (0-based). Translation DoFs come first, then rotation\nDoFs. For free joints, " \
  "only translation indices are accepted (use\n:class:`~ranvilor.physics." cls "` to" verb " 3D rotation)."
#define KELVO_ANGLE_RANGE_DOC(axis)                                                                           \
  "Allowed range [min, max] [rad] for the " axis " component of the relative rotation\nvector (axis-angle), " \
  "expressed in the joint reference frame."

// The root of the tables, with no Base alias. Fields, Field and Units need no qualification inside
// a specialization, since they are found in SReflect.
template <>
struct SReflect::RecordTable<kelvo::ConstraintParams> {
  using T = kelvo::ConstraintParams;
  // Static constexpr members are implicitly inline, so the tables can live in a header included
  // from many source files without separate definitions.
  static constexpr const char* name = "kelvo::ConstraintParams";
  static constexpr const char* doc =
      "Base constraint parameters.\n\nAll constraint types inherit from this struct and add their specific "
      "parameters.\nConstraints apply forces and torques using a spring-damper model. Without\nsaturation, the "
      "stiffness contribution is proportional to displacement or\nangular deviation, and the damping contribution "
      "is proportional to the\ncorresponding linear or angular velocity. Their respective coefficients are\n"
      ":attr:`stiffness` and :attr:`damping`. :attr:`saturation` limits only the\nstiffness contribution.\n\n"
      "Note:\n    Ranvilor Physics uses the International System of Units (SI) by default.\n    Other units can be "
      "used, but doing so requires overwriting all dimensional\n    default parameters (material, contact, "
      "constraints, solver, etc.) to ensure\n    all units remain consistent.\n\nSee Also:\n    "
      ":class:`~ranvilor.physics.ConstraintType`";
  // Each entry holds the member pointer, the camelCase name, the snake_case name used for Python
  // attributes, and the doc text. Derived records take these three over through Base, so a change
  // here reaches all of them.
  static constexpr auto fields = Fields(
      Field(&T::stiffness, "stiffness", "stiffness",
            "Constraint stiffness coefficient. [N/m] for translation constraints, [N·m/rad]\nfor rotation "
            "constraints. Must be non-negative and finite."),
      Field(&T::damping, "damping", "damping",
            "Constraint damping coefficient. [N·s/m] for translation constraints, [N·m·s/rad]\nfor rotation "
            "constraints. Must be non-negative and finite."),
      Field(&T::saturation, "saturation", "saturation",
            "Saturation distance [m] or angle [rad]. A negative value disables saturation.\nMust be finite and "
            "non-zero.\n\nNote:\n    When enabled, saturation smoothly limits the magnitude of the elastic\n    "
            "(stiffness) contribution to\n    :attr:`~ranvilor.physics.ConstraintParams.stiffness` *\n    "
            ":attr:`~ranvilor.physics.ConstraintParams.saturation`. The damping\n    contribution is separate and is "
            "not limited by saturation."));
};

// Lists just the four members this struct declares. Repeating stiffness, damping or saturation
// here would describe them twice, since Base already brings them in.
template <>
struct SReflect::RecordTable<kelvo::RigidSphericalJointConstraintParams> {
  using T = kelvo::RigidSphericalJointConstraintParams;
  using Base = kelvo::ConstraintParams;
  static constexpr const char* name = "kelvo::RigidSphericalJointConstraintParams";
  // The literal and the macro's text join into one string with no operator between them. The first
  // argument is the middle of the method name, so "rigid_spherical_joint" becomes
  // create_rigid_spherical_joint_constraint; the second is the enumerator name.
  static constexpr const char* doc = "Parameters for creating a spherical joint between two rigid actors."
      KELVO_CONSTRAINT_PARAMS_SEE_ALSO("rigid_spherical_joint", "RIGID_SPHERICAL_JOINT");
  static constexpr auto fields = Fields(
      Field(&T::localPosA, "localPosA", "local_pos_a", "Joint position [m] for rigid actor A in actor A's local frame.",
            Units{"m"}),
      Field(&T::localPosB, "localPosB", "local_pos_b", "Joint position [m] for rigid actor B in actor B's local frame.",
            Units{"m"}),
      Field(&T::actorA, "actorA", "actor_a", KELVO_ACTOR_DOC("rigid actor A")),
      Field(&T::actorB, "actorB", "actor_b", KELVO_ACTOR_DOC("rigid actor B")));
};

template <>
struct SReflect::RecordTable<kelvo::RigidPrismaticJointConstraintParams> {
  using T = kelvo::RigidPrismaticJointConstraintParams;
  using Base = kelvo::ConstraintParams;
  static constexpr const char* name = "kelvo::RigidPrismaticJointConstraintParams";
  // Writes its references out in full because it also points to the rotation tracking record, for
  // which the shared macro has no place.
  static constexpr const char* doc =
      "Parameters for creating a prismatic joint between two rigid actors.\n\nNote:\n    Constrains translation "
      "perpendicular to the free axis (and optionally limits\n    translation along it). Does not constrain "
      "rotation.\n\nNote:\n    It must be complemented with\n    "
      ":class:`~ranvilor.physics.JointRotationTrackingConstraintParams` to\n    constrain the rotation and "
      "implement a full prismatic joint.\n\nSee Also:\n    "
      ":meth:`~ranvilor.physics.Scene.create_rigid_prismatic_joint_constraint`,\n    :class:`RIGID_PRISMATIC_JOINT "
      "<ranvilor.physics.ConstraintType>`,\n    :class:`~ranvilor.physics.JointRotationTrackingConstraintParams`";
  // Keeps the struct's order: axis, actors, then max before min. Units is an optional last
  // argument and is given here for the two limits.
  static constexpr auto fields = Fields(
      Field(&T::freeAxis, "freeAxis", "free_axis",
            "Axis of free translation, specified in the world frame at constraint creation\ntime.\n\nNote:\n    The "
            "axis is captured at creation and thereafter rigidly attached to actor A:\n    it rotates with actor A "
            "rather than remaining fixed in world space.\n\nNote:\n    Must be non-zero and finite.\n\nNote:\n    Its "
            "magnitude is ignored (normalized internally)."),
      Field(&T::actorA, "actorA", "actor_a", KELVO_ACTOR_DOC("rigid actor A")),
      Field(&T::actorB, "actorB", "actor_b", KELVO_ACTOR_DOC("rigid actor B")),
      Field(&T::max, "max", "max", "Maximum translation [m] relative to rest position. Empty means unbounded.",
            Units{"m"}),
      Field(&T::min, "min", "min", "Minimum translation [m] relative to rest position. Empty means unbounded.",
            Units{"m"}));
};

// The two index entries share one doc macro and differ in the actor they name. The class name
// passed to it must be this record's, or the link to find_closest leads to another class.
template <>
struct SReflect::RecordTable<kelvo::DeformableNodeToDeformableNodeConstraintParams> {
  using T = kelvo::DeformableNodeToDeformableNodeConstraintParams;
  using Base = kelvo::ConstraintParams;
  static constexpr const char* name = "kelvo::DeformableNodeToDeformableNodeConstraintParams";
  static constexpr const char* doc =
      "Parameters for creating a constraint coupling a node in a deformable actor to a\nnode in another deformable "
      "actor.\n\nSee Also:\n    :meth:`~ranvilor.physics.Scene.create_deformable_node_to_deformable_node_constraint`,"
      "\n    :class:`DEFORMABLE_NODE_TO_DEFORMABLE_NODE\n    <ranvilor.physics.ConstraintType>`";
  static constexpr auto fields = Fields(
      Field(&T::nodeIndexA, "nodeIndexA", "node_index_a",
            KELVO_NODE_INDEX_DOC("deformable actor A's", "DeformableNodeToDeformableNodeConstraintParams")
            "\nis true; otherwise it must identify a node in that mesh."),
      Field(&T::nodeIndexB, "nodeIndexB", "node_index_b",
            KELVO_NODE_INDEX_DOC("deformable actor B's", "DeformableNodeToDeformableNodeConstraintParams")
            "\nis true; otherwise it must identify a node in that mesh."),
      Field(&T::actorA, "actorA", "actor_a", KELVO_ACTOR_DOC("deformable actor A")),
      Field(&T::actorB, "actorB", "actor_b", KELVO_ACTOR_DOC("deformable actor B")),
      Field(&T::findClosest, "findClosest", "find_closest",
            "Whether to automatically select a boundary node on each actor.\n\nNote:\n    When true, selection is "
            "based on proximity to the world-space midpoint of\n    the actors' root-frame origins and occurs at "
            "constraint creation using their\n    undeformed reference simulation meshes.\n    "
            ":attr:`~ranvilor.physics.DeformableNodeToDeformableNodeConstraintParams.node_index_a`\n    and\n    "
            ":attr:`~ranvilor.physics.DeformableNodeToDeformableNodeConstraintParams.node_index_b`\n    are ignored."
            "\n\nNote:\n    When true, both actors must be soft actors (shell and rod actors are not\n    supported)."));
};

template <>
struct SReflect::RecordTable<kelvo::RodElementRotationToRigidConstraintParams> {
  using T = kelvo::RodElementRotationToRigidConstraintParams;
  using Base = kelvo::ConstraintParams;
  static constexpr const char* name = "kelvo::RodElementRotationToRigidConstraintParams";
  static constexpr const char* doc =
      "Parameters for creating a tracking constraint on the relative rotation between a\nrigid actor and a rod "
      "element.\n\nForces the relative rotation between the rigid actor and a specified rod element\nto track a "
      "target rotation. The target rotation is initialized to the relative\nrotation observed at constraint "
      "creation time, and can be updated at runtime via\n:meth:`~ranvilor.physics.Constraint.set_target_rotation`."
      "\n\nSee Also:\n    :meth:`~ranvilor.physics.Scene.create_rod_element_rotation_to_rigid_constraint`,\n    "
      ":class:`ROD_ELEMENT_ROTATION_TO_RIGID <ranvilor.physics.ConstraintType>`,\n    "
      ":meth:`~ranvilor.physics.Constraint.set_target_rotation`";
  // The doc of refFrameRotVec holds the rule that the frame follows the rigid actor and not the
  // rod. Anyone who changes which body carries the frame has to change that text too.
  static constexpr auto fields = Fields(
      Field(&T::refFrameRotVec, "refFrameRotVec", "ref_frame_rot_vec",
            "Joint reference-frame orientation in world coordinates at constraint creation,\nexpressed as a rotation "
            "vector [rad].\n\nNote:\n    After creation, the frame remains fixed relative to the rigid actor."),
      Field(&T::rigidActor, "rigidActor", "rigid_actor", KELVO_ACTOR_DOC("rigid actor")),
      Field(&T::rodActor, "rodActor", "rod_actor", KELVO_ACTOR_DOC("rod actor")),
      Field(&T::elementIndex, "elementIndex", "element_index", "Index of the element in the rod actor."));
};

template <>
struct SReflect::RecordTable<kelvo::DeformableNodeToRigidConstraintParams> {
  using T = kelvo::DeformableNodeToRigidConstraintParams;
  using Base = kelvo::ConstraintParams;
  static constexpr const char* name = "kelvo::DeformableNodeToRigidConstraintParams";
  static constexpr const char* doc =
      "Parameters for creating a constraint coupling a deformable node to a rigid\nactor."
      KELVO_CONSTRAINT_PARAMS_SEE_ALSO("deformable_node_to_rigid", "DEFORMABLE_NODE_TO_RIGID");
  // The interplay of the two flags is told under both rigidLocalPos and fixToDeformablePos, so
  // that a reader of either attribute sees it. Keep the two passages in agreement when the
  // behaviour changes.
  static constexpr auto fields = Fields(
      Field(&T::rigidLocalPos, "rigidLocalPos", "rigid_local_pos",
            "Coupling position [m] in rigid actor's local frame.\n\nNote:\n    When\n    "
            ":attr:`~ranvilor.physics.DeformableNodeToRigidConstraintParams.fix_to_deformable_pos`\n    is true, this "
            "field is ignored and the coupling position is auto-computed\n    based on the deformable node's initial "
            "position in the rigid actor's frame.\n\nNote:\n    When\n    "
            ":attr:`~ranvilor.physics.DeformableNodeToRigidConstraintParams.find_closest`\n    is also true, this "
            "field is still used as the search point that selects\n    which deformable node is picked.",
            Units{"m"}),
      Field(&T::deformableNodeIndex, "deformableNodeIndex", "deformable_node_index",
            KELVO_NODE_INDEX_DOC("the deformable actor's", "DeformableNodeToRigidConstraintParams")
            " is\ntrue; otherwise it must identify a node in that mesh."),
      Field(&T::rigidActor, "rigidActor", "rigid_actor", KELVO_ACTOR_DOC("the rigid actor")),
      Field(&T::deformableActor, "deformableActor", "deformable_actor", KELVO_ACTOR_DOC("the deformable actor")),
      Field(&T::findClosest, "findClosest", "find_closest",
            "Whether to automatically select a boundary node of the deformable actor.\n\nNote:\n    When true, "
            "selection is based on proximity to\n    "
            ":attr:`~ranvilor.physics.DeformableNodeToRigidConstraintParams.rigid_local_pos`\n    transformed to "
            "world space by the rigid actor's transform at constraint\n    creation. Selection uses the deformable "
            "actor's undeformed reference\n    simulation mesh, and\n    "
            ":attr:`~ranvilor.physics.DeformableNodeToRigidConstraintParams.deformable_node_index`\n    is ignored."
            "\n\nNote:\n    When true, the deformable actor must be a soft actor (shell and rod actors\n    are not "
            "supported)."),
      Field(&T::fixToDeformablePos, "fixToDeformablePos", "fix_to_deformable_pos",
            "When true, the coupling position on the rigid actor is auto-computed to match\nthe deformable node's "
            "initial position (in the rigid actor's frame), so the\nconstraint starts at zero deviation, and\n"
            ":attr:`~ranvilor.physics.DeformableNodeToRigidConstraintParams.rigid_local_pos`\nis ignored.\n\nNote:\n"
            "    When\n    :attr:`~ranvilor.physics.DeformableNodeToRigidConstraintParams.find_closest`\n    is also "
            "true,\n    :attr:`~ranvilor.physics.DeformableNodeToRigidConstraintParams.rigid_local_pos`\n    is still "
            "used as the search point that selects which deformable node is\n    picked."));
};

template <>
struct SReflect::RecordTable<kelvo::JointRotationRangeConstraintParams> {
  using T = kelvo::JointRotationRangeConstraintParams;
  using Base = kelvo::ConstraintParams;
  static constexpr const char* name = "kelvo::JointRotationRangeConstraintParams";
  static constexpr const char* doc =
      "Parameters for creating a joint rotation range constraint between two rigid\nactors.\n\nConstrains the "
      "relative rotation between two rigid actors to remain within\nspecified bounds. The relative rotation is "
      "expressed in a joint reference frame\n(captured at constraint creation time and rigidly attached to actor A"
      "\nthereafter), and each component of its rotation-vector (axis-angle)\nrepresentation is independently "
      "constrained to its [min, max] range."
      KELVO_CONSTRAINT_PARAMS_SEE_ALSO("joint_rotation_range", "JOINT_ROTATION_RANGE");
  // The three range entries differ only in the axis letter handed to the doc macro. The unit is
  // stated both in that text and in Units, so the two have to be kept the same.
  static constexpr auto fields = Fields(
      Field(&T::refFrameRotVec, "refFrameRotVec", "ref_frame_rot_vec",
            "Joint reference frame specified as a rotation vector [rad] with respect to world\nframe.", Units{"rad"}),
      Field(&T::angleRangeX, "angleRangeX", "angle_range_x", KELVO_ANGLE_RANGE_DOC("X"), Units{"rad"}),
      Field(&T::angleRangeY, "angleRangeY", "angle_range_y", KELVO_ANGLE_RANGE_DOC("Y"), Units{"rad"}),
      Field(&T::angleRangeZ, "angleRangeZ", "angle_range_z", KELVO_ANGLE_RANGE_DOC("Z"), Units{"rad"}),
      Field(&T::actorA, "actorA", "actor_a", KELVO_ACTOR_DOC("rigid actor A")),
      Field(&T::actorB, "actorB", "actor_b", KELVO_ACTOR_DOC("rigid actor B")),
      Field(&T::rangeAroundRest, "rangeAroundRest", "range_around_rest",
            "When true, angle limits are relative to the actors' relative rotation at\nconstraint creation time. When "
            "false, limits are absolute in the joint reference\nframe."));
};

// Ends with an open "to ", which the next literal must complete with what the pivot is coupled to.
// The position and rigid-target records use it; the rotation record has its own wording because
// its pivot is a frame and not a point.
#define KELVO_PIVOT_NOTE \
  "Couples a point on a rigid actor (expressed in the actor's local coordinates and\nreferred to as \"pivot\") to "
#define KELVO_LOCAL_POSITION_DOC "Pivot point in rigid actor's local frame [m]."

template <>
struct SReflect::RecordTable<kelvo::RigidPivotPositionConstraintParams> {
  using T = kelvo::RigidPivotPositionConstraintParams;
  using Base = kelvo::ConstraintParams;
  static constexpr const char* name = "kelvo::RigidPivotPositionConstraintParams";
  static constexpr const char* doc =
      "Parameters for creating a position constraint on a rigid actor's pivot point.\n\n" KELVO_PIVOT_NOTE
      "a specific target position in world coordinates."
      KELVO_CONSTRAINT_PARAMS_SEE_ALSO("rigid_pivot_position", "RIGID_PIVOT_POSITION");
  static constexpr auto fields = Fields(
      Field(&T::targetPosition, "targetPosition", "target_position", "Target position in world frame [m].", Units{"m"}),
      Field(&T::localPosition, "localPosition", "local_position", KELVO_LOCAL_POSITION_DOC, Units{"m"}),
      Field(&T::actor, "actor", "actor", KELVO_ACTOR_DOC("the rigid actor")));
};

template <>
struct SReflect::RecordTable<kelvo::RigidPivotToRigidTargetConstraintParams> {
  using T = kelvo::RigidPivotToRigidTargetConstraintParams;
  using Base = kelvo::ConstraintParams;
  static constexpr const char* name = "kelvo::RigidPivotToRigidTargetConstraintParams";
  static constexpr const char* doc =
      "Parameters for creating a constraint on a rigid actor's pivot point. The target\nis expressed as the "
      "center-of-mass transform of the actor.\n\n" KELVO_PIVOT_NOTE
      "the world position of the pivot under a target\ncenter-of-mass transform."
      KELVO_CONSTRAINT_PARAMS_SEE_ALSO("rigid_pivot_to_rigid_target", "RIGID_PIVOT_TO_RIGID_TARGET");
  // targetTransform carries no Units entry, as it mixes a rotation with a translation and no
  // single unit fits both.
  static constexpr auto fields = Fields(
      Field(&T::targetTransform, "targetTransform", "target_transform", "Target center-of-mass transform."),
      Field(&T::localPosition, "localPosition", "local_position", KELVO_LOCAL_POSITION_DOC, Units{"m"}),
      Field(&T::actor, "actor", "actor", KELVO_ACTOR_DOC("the rigid actor")));
};

template <>
struct SReflect::RecordTable<kelvo::RigidPivotRotationConstraintParams> {
  using T = kelvo::RigidPivotRotationConstraintParams;
  using Base = kelvo::ConstraintParams;
  static constexpr const char* name = "kelvo::RigidPivotRotationConstraintParams";
  static constexpr const char* doc =
      "Parameters for creating a rotation constraint on a rigid actor's pivot frame.\n\nCouples a frame on a rigid "
      "actor (expressed in the actor's local coordinates and\nreferred to as \"pivot\") to a specific target "
      "rotation in world coordinates."
      KELVO_CONSTRAINT_PARAMS_SEE_ALSO("rigid_pivot_rotation", "RIGID_PIVOT_ROTATION");
  static constexpr auto fields = Fields(
      Field(&T::targetRotation, "targetRotation", "target_rotation",
            "Target rotation in world coordinates, as a rotation vector [rad].", Units{"rad"}),
      Field(&T::localRotation, "localRotation", "local_rotation",
            "Pivot frame in rigid actor's local coordinates, as a rotation vector [rad].", Units{"rad"}),
      Field(&T::actor, "actor", "actor", KELVO_ACTOR_DOC("the rigid actor")));
};

template <>
struct SReflect::RecordTable<kelvo::DeformableNodePositionConstraintParams> {
  using T = kelvo::DeformableNodePositionConstraintParams;
  using Base = kelvo::ConstraintParams;
  static constexpr const char* name = "kelvo::DeformableNodePositionConstraintParams";
  static constexpr const char* doc = "Parameters for creating a position constraint on a deformable actor node."
      KELVO_CONSTRAINT_PARAMS_SEE_ALSO("deformable_node_position", "DEFORMABLE_NODE_POSITION");
  // Spells out the node index text instead of using the shared macro, whose wording refers to a
  // find_closest attribute that this record does not have.
  static constexpr auto fields = Fields(
      Field(&T::nodeIndex, "nodeIndex", "node_index",
            "Node index in the deformable actor's reference simulation mesh, as returned by\n"
            ":meth:`~ranvilor.physics.Actor.get_mesh`. Must identify a node in that mesh."),
      Field(&T::position, "position", "position", "Target position for the node in world frame [m].", Units{"m"}),
      Field(&T::actor, "actor", "actor", KELVO_ACTOR_DOC("the deformable actor")));
};

template <>
struct SReflect::RecordTable<kelvo::JointRotationTrackingConstraintParams> {
  using T = kelvo::JointRotationTrackingConstraintParams;
  using Base = kelvo::ConstraintParams;
  static constexpr const char* name = "kelvo::JointRotationTrackingConstraintParams";
  static constexpr const char* doc =
      "Parameters for creating a joint rotation tracking constraint between two rigid\nactors.\n\nForces the "
      "relative rotation between two rigid actors to track a target\nrotation. The target rotation is initialized "
      "to the relative rotation observed\nat constraint creation time, and can be updated at runtime via\n"
      ":meth:`~ranvilor.physics.Constraint.set_target_rotation`. The relative rotation\nvector is expressed in a "
      "reference frame specified by :attr:`ref_frame_rot_vec`.\n\nNote:\n    Sometimes used in combination with\n"
      "    :class:`~ranvilor.physics.RigidPrismaticJointConstraintParams` to fully\n    constrain rotation in a "
      "prismatic joint.\n\nSee Also:\n    :meth:`~ranvilor.physics.Scene.create_joint_rotation_tracking_constraint`,"
      "\n    :class:`JOINT_ROTATION_TRACKING <ranvilor.physics.ConstraintType>`,\n    "
      ":class:`~ranvilor.physics.RigidPrismaticJointConstraintParams`,\n    "
      ":meth:`~ranvilor.physics.Constraint.set_target_rotation`";
  // Describes the frame and the two actors only. The target is absent from the table because it
  // belongs to the live constraint and not to its creation parameters.
  static constexpr auto fields = Fields(
      Field(&T::refFrameRotVec, "refFrameRotVec", "ref_frame_rot_vec",
            "Joint reference-frame orientation in world coordinates at constraint creation,\nexpressed as a rotation "
            "vector [rad].\n\nNote:\n    After creation, the frame remains fixed relative to actor A.",
            Units{"rad"}),
      Field(&T::actorA, "actorA", "actor_a", KELVO_ACTOR_DOC("rigid actor A")),
      Field(&T::actorB, "actorB", "actor_b", KELVO_ACTOR_DOC("rigid actor B")));
};

// Ends with a line break and four spaces, so the class reference that follows stays inside the
// indented Note block. Each use must supply that reference and the closing full stop.
#define KELVO_SINGLE_DOF_NOTE                                                                                  \
  "\n\nNote:\n    It applies only to translation DoFs (free or prismatic joints) or single-DoF\n    rotation " \
  "joints (revolute). For 3D rotation joints (spherical or free), use\n    instead\n    "

template <>
struct SReflect::RecordTable<kelvo::ArticulatedSingleDofTargetConstraintParams> {
  using T = kelvo::ArticulatedSingleDofTargetConstraintParams;
  using Base = kelvo::ConstraintParams;
  static constexpr const char* name = "kelvo::ArticulatedSingleDofTargetConstraintParams";
  static constexpr const char* doc =
      "Parameters for creating a target constraint on a single articulated DoF.\n\nForces the specified degree of "
      "freedom in a joint of an articulated actor to\ntrack a given target value. This drives the joint toward a "
      "desired\nconfiguration." KELVO_SINGLE_DOF_NOTE ":class:`~ranvilor.physics.Articulated3dRotationTargetConstraintParams`."
      KELVO_CONSTRAINT_PARAMS_SEE_ALSO("articulated_single_dof_target", "ARTICULATED_SINGLE_DOF_TARGET");
  // The alternative class named in the dofIndex text is the 3D target record, matching the one in
  // the note above. The range record names the 3D range class in both places.
  static constexpr auto fields = Fields(
      Field(&T::actor, "actor", "actor", KELVO_ACTOR_DOC("the articulated actor")),
      Field(&T::jointIndex, "jointIndex", "joint_index", KELVO_JOINT_INDEX_DOC),
      Field(&T::dofIndex, "dofIndex", "dof_index",
            KELVO_DOF_INDEX_DOC("Articulated3dRotationTargetConstraintParams", " target\nthe")),
      Field(&T::targetValue, "targetValue", "target_value",
            "Target value for the joint DoF. Units are [m] for translation DoFs, [rad] for\nrotation DoFs."));
};

template <>
struct SReflect::RecordTable<kelvo::Articulated3dRotationTargetConstraintParams> {
  using T = kelvo::Articulated3dRotationTargetConstraintParams;
  using Base = kelvo::ConstraintParams;
  static constexpr const char* name = "kelvo::Articulated3dRotationTargetConstraintParams";
  static constexpr const char* doc =
      "Parameters for creating a target constraint on 3D rotation DoFs of an\narticulated actor.\n\nForces the "
      "rotation degrees of freedom of a spherical or free joint in an\narticulated actor to track a given target "
      "orientation. This drives the joint\ntoward a desired rotational configuration.\n\nNote:\n    Applies only "
      "to joints with 3D rotation DoFs (spherical joints, or the\n    rotational part of free joints)."
      KELVO_CONSTRAINT_PARAMS_SEE_ALSO("articulated3d_rotation_target", "ARTICULATED3D_ROTATION_TARGET");
  // The quaternion's component order is part of the doc text because Python callers pass it by
  // position. Giving w first would describe a different rotation without any error in form.
  static constexpr auto fields = Fields(
      Field(&T::actor, "actor", "actor", KELVO_ACTOR_DOC("the articulated actor")),
      Field(&T::jointIndex, "jointIndex", "joint_index", KELVO_JOINT_INDEX_DOC),
      Field(&T::target, "target", "target",
            "Target rotation relative to the joint's rest orientation, expressed in the\njoint's local frame as a "
            "quaternion [x, y, z, w]. The identity quaternion\ncorresponds to the rest orientation.\n\nNote:\n    "
            "Must be finite and non-zero. Normalized before use."));
};

template <>
struct SReflect::RecordTable<kelvo::ArticulatedSingleDofRangeConstraintParams> {
  using T = kelvo::ArticulatedSingleDofRangeConstraintParams;
  using Base = kelvo::ConstraintParams;
  static constexpr const char* name = "kelvo::ArticulatedSingleDofRangeConstraintParams";
  static constexpr const char* doc =
      "Parameters for creating a range constraint on a single articulated DoF.\n\nLimits a degree of freedom of a "
      "joint in an articulated actor to remain within\nspecified [min, max] bounds. This prevents the joint from "
      "exceeding its\nmechanical limits." KELVO_SINGLE_DOF_NOTE
      ":class:`~ranvilor.physics.Articulated3dRotationRangeConstraintParams`."
      KELVO_CONSTRAINT_PARAMS_SEE_ALSO("articulated_single_dof_range", "ARTICULATED_SINGLE_DOF_RANGE");
  // Units for the two bounds appear in the text alone, because they depend on whether the chosen
  // DoF is a translation or a rotation.
  static constexpr auto fields = Fields(
      Field(&T::actor, "actor", "actor", KELVO_ACTOR_DOC("the articulated actor")),
      Field(&T::jointIndex, "jointIndex", "joint_index", KELVO_JOINT_INDEX_DOC),
      Field(&T::dofIndex, "dofIndex", "dof_index",
            KELVO_DOF_INDEX_DOC("Articulated3dRotationRangeConstraintParams", "\nconstrain the")),
      Field(&T::minValue, "minValue", "min_value",
            "Minimum value for the DoF. [m] for translation DoFs, [rad] for rotation DoFs."),
      Field(&T::maxValue, "maxValue", "max_value",
            "Maximum value for the DoF. [m] for translation DoFs, [rad] for rotation DoFs."));
};

template <>
struct SReflect::RecordTable<kelvo::Articulated3dRotationRangeConstraintParams> {
  using T = kelvo::Articulated3dRotationRangeConstraintParams;
  using Base = kelvo::ConstraintParams;
  static constexpr const char* name = "kelvo::Articulated3dRotationRangeConstraintParams";
  static constexpr const char* doc =
      "Parameters for creating a range constraint on a 3D-rotation articulated joint.\n\nConstrains each component "
      "of a spherical or free joint's local rotation vector\n(rotation axis multiplied by rotation angle) to its "
      "corresponding [min, max]\nrange. Use this constraint to model the joint's mechanical rotation limits."
      KELVO_CONSTRAINT_PARAMS_SEE_ALSO("articulated3d_rotation_range", "ARTICULATED3D_ROTATION_RANGE");
  // Both bounds can carry a fixed unit here, unlike in the single-DoF range, because this
  // constraint acts on rotation only.
  static constexpr auto fields = Fields(
      Field(&T::actor, "actor", "actor", KELVO_ACTOR_DOC("the articulated actor")),
      Field(&T::jointIndex, "jointIndex", "joint_index", KELVO_JOINT_INDEX_DOC),
      Field(&T::minValues, "minValues", "min_values",
            "Minimum allowed value [rad] for each component of the joint-local rotation\nvector.", Units{"rad"}),
      Field(&T::maxValues, "maxValues", "max_values",
            "Maximum allowed value [rad] for each component of the joint-local rotation\nvector.", Units{"rad"}));
};

template <>
struct SReflect::RecordTable<kelvo::PoseTrackingParams> {
  using T = kelvo::PoseTrackingParams;
  static constexpr const char* name = "kelvo::PoseTrackingParams";
  static constexpr const char* doc =
      "Parameters for pose controller tracking constraints.\n\nDefines spring-damper parameters for individual pose "
      "tracking constraints in an\narticulated actor's pose controller. Each constraint acts on a joint rotation,\n"
      "link translation, or link rotation.\n\nSee Also:\n    "
      ":meth:`~ranvilor.physics.Actor.get_articulated_pose_controller_params`,\n    "
      ":meth:`~ranvilor.physics.Actor.set_articulated_pose_controller_params`,\n    "
      ":class:`~ranvilor.physics.PoseControllerParams`";
  // Repeats the three gain fields in the same order as the base table but with texts of its own,
  // since here the unit depends on the kind of DoF tracked. Edits to the saturation rule in one
  // table have to be carried over to the other.
  static constexpr auto fields = Fields(
      Field(&T::stiffness, "stiffness", "stiffness",
            "Constraint stiffness.\n\nNote:\n    Units depend on the DoF kind: [N/m] for translation DoFs, [N·m/rad] "
            "for\n    rotation DoFs.\n\nNote:\n    Must be non-negative and finite."),
      Field(&T::damping, "damping", "damping",
            "Constraint damping.\n\nNote:\n    Units depend on the DoF kind: [N·s/m] for translation DoFs, "
            "[N·m·s/rad] for\n    rotation DoFs.\n\nNote:\n    Must be non-negative and finite."),
      Field(&T::saturation, "saturation", "saturation",
            "Saturation distance [m] or angle [rad]. A negative value disables saturation.\n\nNote:\n    When "
            "enabled, saturation smoothly limits the magnitude of the elastic\n    (stiffness) contribution to\n    "
            ":attr:`~ranvilor.physics.PoseTrackingParams.stiffness` *\n    "
            ":attr:`~ranvilor.physics.PoseTrackingParams.saturation`. The damping\n    contribution is separate and "
            "is not limited by saturation.\n\nNote:\n    Must be finite and non-zero."));
};

namespace kelvo {
// The constraint parameter records in registration order.
using ConstraintRecords =
    ConstraintRecordList<ConstraintParams, RigidSphericalJointConstraintParams, RigidPrismaticJointConstraintParams,
                         DeformableNodeToDeformableNodeConstraintParams, RodElementRotationToRigidConstraintParams,
                         DeformableNodeToRigidConstraintParams,
                         JointRotationRangeConstraintParams, RigidPivotPositionConstraintParams,
                         RigidPivotToRigidTargetConstraintParams, RigidPivotRotationConstraintParams,
                         DeformableNodePositionConstraintParams, JointRotationTrackingConstraintParams,
                         ArticulatedSingleDofTargetConstraintParams, Articulated3dRotationTargetConstraintParams,
                         ArticulatedSingleDofRangeConstraintParams, Articulated3dRotationRangeConstraintParams,
                         PoseTrackingParams>;
}  // namespace kelvo
