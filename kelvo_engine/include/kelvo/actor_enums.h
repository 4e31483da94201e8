/*
 * Defines the integer codes for actors, constraints and queries, and beside them the compile-time
 * tables that give each code its names and documentation. The enumerations come first, then string
 * macros for docstring blocks that recur, then one SReflect::EnumTable specialisation per
 * enumeration. Each table has the same shape: a qualified type name, a class docstring and a list
 * of entries. The ActorEnums list at the end gathers the enumerations, so that registration can go
 * through them by type and find the matching table. A new enumerator therefore has to be added
 * both to its enumeration and to its table, and a new enumeration also to the list.
 */
#pragma once

// The enumerations that describe actors, constraints and queries: each a scoped enumeration
// plus one value table (reflected name, Python name, Python docstring). A value whose reflected
// name is null exists only in Python.

#include <cstdint>

#include "kelvo_core/records/core_enums.h"
#include "kelvo_core/reflect/reflect.h"

namespace kelvo {

// Values run from zero without gaps, so COUNT, kept last, equals the number of enumerators before
// it, here 6 including NONE. NONE is zero, which makes a value-initialised ActorType read as the
// invalid type. Inserting a type in the middle renumbers all later ones and changes the meaning of
// integers already stored; adding it just before COUNT does not.
enum class ActorType : int32_t { NONE, RIGID, SOFT, ARTICULATED, SHELL, ROD, COUNT };
// Neither enumerator means "unset": zero is already UNIFORM_PROBABILITY. The link and skin records
// express the absence of subsampling with an empty std::optional around the whole parameter struct
// instead.
enum class BoundarySubsamplingStrategy : int32_t { UNIFORM_PROBABILITY, AREA_PROPORTIONAL, COUNT };
// The six element types take 0 to 5 and COUNT is 6. An array indexed by this type needs COUNT
// slots, and DEFAULT needs none of its own because it is an alias.
enum class ActorBoundaryElementType : int32_t {
  P1Q1,
  P1Q3,
  P1Q6,
  EXPERIMENTAL_P1Q7,
  EXPERIMENTAL_P1Q12,
  EXPERIMENTAL_P1Q16,
  COUNT,
  // Must stay after COUNT. An enumerator without a value continues from the one before it, so with
  // DEFAULT (1) placed just ahead of COUNT, COUNT would become 2 instead of 6. For the same reason
  // a new element type belongs before COUNT: written after DEFAULT it would get 2 and coincide
  // with P1Q6.
  DEFAULT = P1Q3
};
// P1Q3 is 2 here but 1 in ActorBoundaryElementType, so integers of the two enumerations cannot be
// exchanged even where the names agree. COUNT is 3, and DEFAULT repeats the value 2 without
// disturbing it, because it comes after COUNT.
enum class ActorSegmentElementType : int32_t { P1Q1, P1Q2, P1Q3, COUNT, DEFAULT = P1Q3 };
// NONE is zero and stands for an invalid constraint; the fifteen real types take 1 to 15, so COUNT
// is 16. A loop over real constraints starts at 1, not 0.
enum class ConstraintType : int32_t {
  NONE,
  ARTICULATED_SINGLE_DOF_RANGE,
  ARTICULATED3D_ROTATION_RANGE,
  ARTICULATED_SINGLE_DOF_TARGET,
  ARTICULATED3D_ROTATION_TARGET,
  JOINT_ROTATION_RANGE,
  JOINT_ROTATION_TRACKING,
  RIGID_PIVOT_POSITION,
  RIGID_PIVOT_TO_RIGID_TARGET,
  RIGID_PIVOT_ROTATION,
  RIGID_PRISMATIC_JOINT,
  RIGID_SPHERICAL_JOINT,
  DEFORMABLE_NODE_POSITION,
  DEFORMABLE_NODE_TO_RIGID,
  DEFORMABLE_NODE_TO_DEFORMABLE_NODE,
  ROD_ELEMENT_ROTATION_TO_RIGID,
  COUNT
};
// INVALID has a fixed value far outside the contiguous range, so it stays the same when types are
// added, and a test against COUNT (3) rejects it along with other out-of-range values. It must
// follow COUNT, which would otherwise become 256. Unlike ActorType, zero is a real type here,
// JOINT, so a zeroed variable is not an invalid one.
enum class PoseConstraintType : int32_t { JOINT, LINK_TRANSLATION, LINK_ROTATION, COUNT, INVALID = 255 };
// Thirteen queries take 0 to 12 and COUNT is 13. There is no invalid entry: a value-initialised
// QueryType asks for NODE_POSITIONS. Actor and constraint queries share this one numbering, so
// whether a given object supports a query has to be asked at run time.
enum class QueryType : int32_t {
  NODE_POSITIONS,
  ELEMENTS_DEFORMATION_GRADIENT,
  SURFACE_NODE_POSITIONS,
  SURFACE_NODE_NORMALS,
  VISUAL_NODE_POSITIONS,
  VISUAL_NODE_NORMALS,
  CONTACT_POINTS,
  ELASTIC_ENERGY,
  NODE_CONTACT_FORCES,
  CONSTRAINT_FORCE,
  ARTICULATED_CONTROLLER_FORCE,
  SDF_DISTANCES,
  TOTAL_CONTACT_FORCE,
  COUNT
};
// A two-way choice held as an enumeration, so that a call site spells out NO or YES and a plain
// bool does not convert to it implicitly. NO is zero and thus the value-initialised choice.
enum class IncludeNestedActors : int32_t { NO, YES, COUNT };

}  // namespace kelvo

// Appended to a value's docstring by literal concatenation, so it must remain a plain string
// literal and follow another literal with no comma between. It opens with a line break and a line
// of four spaces, which separates the warning from the text before it while keeping the
// indentation of a value's docstring: four spaces for the heading, eight for its body.
#define KELVO_ACTOR_EXPERIMENTAL                                                                              \
  "\n    \n    Warning:\n        This is an experimental feature. It may be changed or removed in the future.\n" \
  "        Use at your own risk."
// Both arguments must be string literals, since they are pasted between other literals. The macro
// supplies the Scene prefix, so callers pass the bare method name:
// "create_rigid_spherical_joint_constraint" ends up as a link to
// ranvilor.physics.Scene.create_rigid_spherical_joint_constraint. A misspelt name still compiles
// and shows only as a broken reference in the generated documentation.
#define KELVO_CONSTRAINT_SEE_ALSO(method, record)                                                       \
  "\n    \n    See Also:\n        :meth:`~ranvilor.physics.Scene." method "`,\n        :class:`~ranvilor." \
  "physics." record "`"
// Starts with a space because it continues the sentence before it on the same line. Unlike
// KELVO_CONSTRAINT_SEE_ALSO it adds no class, so the caller includes it: "Constraint.get_force"
// for constraints, "Actor.get_elastic_energy" for actors.
#define KELVO_QUERY_VIA(method) " Available via\n    :meth:`~ranvilor.physics." method "`."
// Adds one self-contained note and ends without a line break. Because each note brings its own
// leading break, several can be chained in either order. A text that wraps must indent its later
// lines by eight spaces itself.
#define KELVO_QUERY_NOTE(text) "\n    \n    Note:\n        " text
// The commas in this text are inside string literals, so the preprocessor still sees one argument
// for KELVO_QUERY_NOTE. The macro is attached to the six queries whose data is only available
// after a step for which they were registered.
#define KELVO_QUERY_NO_IMMEDIATE                                                                          \
  KELVO_QUERY_NOTE("Immediate computation, i.e.\n        "                                               \
                   ":meth:`~ranvilor.physics.Actor.register_query_and_compute`, is not\n        supported.")
// Takes exactly two notes, separated by the one comma that stands outside the quotes. Adjacent
// literals without a comma form a single argument, which is how the table below passes a note that
// spans two source lines.
#define KELVO_SUBSAMPLING_NOTES(a, b) "\n    \n    Note:\n        " a "\n    \n    Note:\n        " b

// An explicit specialisation has to be declared in a scope that encloses its primary template,
// which is why namespace kelvo is closed before the tables and opened again after them. It must
// also be visible before anything uses the table for this type, so code that reflects ActorType
// has to include this header.
template <>
struct SReflect::EnumTable<kelvo::ActorType> {
  using E = kelvo::ActorType;
  // The name is written out by hand, with its namespace, and is not derived from the type.
  // Renaming the enumeration means changing this string too, as the compiler does not compare
  // them.
  static constexpr const char* name = "kelvo::ActorType";
  static constexpr const char* doc =
      "Type of actor.\n\nSee Also:\n    :class:`~ranvilor.physics.Actor`, :meth:`~ranvilor.physics.Actor.get_type`";
  // Every enumerator is listed, in declaration order. The Python name repeats the C++ spelling,
  // while the reflected name is its CamelCase form. COUNT carries a null reflected name, so code
  // that reads reflected names must check for null before treating them as strings.
  static constexpr auto values = Fields(
      Value(E::NONE, "None", "NONE", "Invalid actor type."), Value(E::RIGID, "Rigid", "RIGID", "Rigid body actor."),
      Value(E::SOFT, "Soft", "SOFT", "Volumetric deformable actor."),
      Value(E::ARTICULATED, "Articulated", "ARTICULATED",
            "Articulated actor composed of rigid links connected by joints."),
      Value(E::SHELL, "Shell", "SHELL",
            "[Experimental] Thin-shell actor for modeling cloth, membranes, and other\n    thin-walled "
            "objects." KELVO_ACTOR_EXPERIMENTAL),
      Value(E::ROD, "Rod", "ROD", "[Experimental] Rod actor for thin elastic rods." KELVO_ACTOR_EXPERIMENTAL),
      Value(E::COUNT, nullptr, "COUNT", "Number of actor type enum values."));
};

// The texts tell the strategies apart by what sample density follows: the mesh resolution for the
// uniform one, the surface area for the proportional one. On a patch split into 100 small faces
// beside an equal patch of 10 large ones, uniform selection puts about ten times as many samples
// on the first, area-proportional selection about the same number on both.
template <>
struct SReflect::EnumTable<kelvo::BoundarySubsamplingStrategy> {
  using E = kelvo::BoundarySubsamplingStrategy;
  static constexpr const char* name = "kelvo::BoundarySubsamplingStrategy";
  static constexpr const char* doc =
      "Strategy for selecting the active boundary faces when subsampling boundary\nintegrals.";
  static constexpr auto values = Fields(
      Value(E::UNIFORM_PROBABILITY, "UniformProbability", "UNIFORM_PROBABILITY",
            "Select boundary faces with uniform probability." KELVO_SUBSAMPLING_NOTES(
                "Results in sample density following mesh resolution. Areas with more\n        triangles have more "
                "samples.",
                "Active boundary faces are selected deterministically using uniformly-spaced\n        indices.")),
      Value(E::AREA_PROPORTIONAL, "AreaProportional", "AREA_PROPORTIONAL",
            "Select boundary faces with probability proportional to their area." KELVO_SUBSAMPLING_NOTES(
                "Larger faces have higher selection probability.",
                "Results in more uniform spatial distribution of sample points, independent\n        of mesh "
                "resolution.")),
      Value(E::COUNT, nullptr, "COUNT", "Number of boundary subsampling strategy enum values."));
};

// Both P1Q3 and DEFAULT have the value 1 and both have a reflected name, so two names lead to the
// same number. In the other direction the number alone cannot tell which one was meant; a search
// from the front of the list meets P1Q3 first, which is a reason to keep DEFAULT at the end.
template <>
struct SReflect::EnumTable<kelvo::ActorBoundaryElementType> {
  using E = kelvo::ActorBoundaryElementType;
  static constexpr const char* name = "kelvo::ActorBoundaryElementType";
  static constexpr const char* doc =
      "Two-dimensional discretization element types for actor boundary integrals.\n\nNote:\n    PxQy indicates x-th "
      "order elements with y quadrature points.";
  static constexpr auto values = Fields(
      Value(E::P1Q1, "P1Q1", "P1Q1", "Linear elements (P1), Dunavant quadrature with 1 point (Q1)."),
      Value(E::P1Q3, "P1Q3", "P1Q3", "Linear elements (P1), Dunavant quadrature with 3 points (Q3)."),
      Value(E::P1Q6, "P1Q6", "P1Q6", "Linear elements (P1), Dunavant quadrature with 6 points (Q6)."),
      Value(E::EXPERIMENTAL_P1Q7, "ExperimentalP1Q7", "EXPERIMENTAL_P1Q7",
            "[Experimental] Linear elements (P1), Lyness-Jespersen quadrature with 7 points\n    "
            "(Q7)." KELVO_ACTOR_EXPERIMENTAL),
      Value(E::EXPERIMENTAL_P1Q12, "ExperimentalP1Q12", "EXPERIMENTAL_P1Q12",
            "[Experimental] Linear elements (P1), Dunavant quadrature with 12 points (Q12)." KELVO_ACTOR_EXPERIMENTAL),
      Value(E::EXPERIMENTAL_P1Q16, "ExperimentalP1Q16", "EXPERIMENTAL_P1Q16",
            "[Experimental] Linear elements (P1), Lyness-Jespersen quadrature with 16 points\n    "
            "(Q16)." KELVO_ACTOR_EXPERIMENTAL),
      Value(E::COUNT, nullptr, "COUNT", "Number of actor boundary element type enum values."),
      Value(E::DEFAULT, "Default", "DEFAULT", "Default actor boundary element type."));
};

// DEFAULT is a second Python name for the value 2 but has no reflected name, so in reflected form
// that value has the single name "P1Q3". Changing the default element means changing the
// enumeration only, since this entry refers to the enumerator and its text names no element.
template <>
struct SReflect::EnumTable<kelvo::ActorSegmentElementType> {
  using E = kelvo::ActorSegmentElementType;
  static constexpr const char* name = "kelvo::ActorSegmentElementType";
  static constexpr const char* doc =
      "One-dimensional discretization element types for actor segment integrals.\n\nNote:\n    PxQy indicates x-th "
      "order elements with y quadrature points.";
  static constexpr auto values = Fields(
      Value(E::P1Q1, "P1Q1", "P1Q1", "Linear elements (P1), Gauss-Legendre quadrature with 1 point (Q1)."),
      Value(E::P1Q2, "P1Q2", "P1Q2", "Linear elements (P1), Gauss-Legendre quadrature with 2 points (Q2)."),
      Value(E::P1Q3, "P1Q3", "P1Q3", "Linear elements (P1), Gauss-Legendre quadrature with 3 points (Q3)."),
      Value(E::COUNT, nullptr, "COUNT", "Number of actor segment element type enum values."),
      Value(E::DEFAULT, nullptr, "DEFAULT", "Default actor segment element type."));
};

// Each constraint's docstring is tied to two other Python names, its Scene creation method and its
// parameter class. Renaming either requires an edit here as well, because they are plain strings.
template <>
struct SReflect::EnumTable<kelvo::ConstraintType> {
  using E = kelvo::ConstraintType;
  static constexpr const char* name = "kelvo::ConstraintType";
  static constexpr const char* doc =
      "Type of constraint acting on actors' degrees of freedom.\n\nEach constraint type enforces specific "
      "relationships between actor degrees of\nfreedom, such as fixing positions, limiting joint ranges, or "
      "maintaining rigid\nconnections. The\ntype determines which constraint methods are applicable and what "
      "parameters are\nrequired.\n\nSee Also:\n    :class:`~ranvilor.physics.Constraint`, "
      ":meth:`~ranvilor.physics.Constraint.get_type`";
  // In the reflected names the digit group is written "3d", as in "Articulated3dRotationRange",
  // although the enumerator has 3D; code that builds one spelling from the other has to allow for
  // this. RANGE types keep a value within bounds, while TARGET and TRACKING types pull it towards
  // a goal. RIGID_PRISMATIC_JOINT leaves rotation free, so it needs a JOINT_ROTATION_TRACKING
  // constraint beside it to act as a full prismatic joint.
  static constexpr auto values = Fields(
      Value(E::NONE, "None", "NONE", "Invalid constraint type."),
      Value(E::ARTICULATED_SINGLE_DOF_RANGE, "ArticulatedSingleDofRange", "ARTICULATED_SINGLE_DOF_RANGE",
            "Range constraint on a single articulated DoF. Limits the DoF value to [min,\n    max]." KELVO_CONSTRAINT_SEE_ALSO(
                "create_articulated_single_dof_range_constraint", "ArticulatedSingleDofRangeConstraintParams")),
      Value(E::ARTICULATED3D_ROTATION_RANGE, "Articulated3dRotationRange", "ARTICULATED3D_ROTATION_RANGE",
            "Range constraint on the DoFs of an articulated 3D rotation. Limits DoF values to\n    [min, "
            "max]." KELVO_CONSTRAINT_SEE_ALSO("create_articulated3d_rotation_range_constraint",
                                              "Articulated3dRotationRangeConstraintParams")),
      Value(E::ARTICULATED_SINGLE_DOF_TARGET, "ArticulatedSingleDofTarget", "ARTICULATED_SINGLE_DOF_TARGET",
            "Target constraint on a single articulated DoF. Drives the DoF toward a target\n    "
            "value." KELVO_CONSTRAINT_SEE_ALSO("create_articulated_single_dof_target_constraint",
                                               "ArticulatedSingleDofTargetConstraintParams")),
      Value(E::ARTICULATED3D_ROTATION_TARGET, "Articulated3dRotationTarget", "ARTICULATED3D_ROTATION_TARGET",
            "Target constraint on the DoFs of an articulated 3D rotation. Drives rotation\n    DoFs toward target "
            "values." KELVO_CONSTRAINT_SEE_ALSO("create_articulated3d_rotation_target_constraint",
                                                "Articulated3dRotationTargetConstraintParams")),
      Value(E::JOINT_ROTATION_RANGE, "JointRotationRange", "JOINT_ROTATION_RANGE",
            "Range constraint on joint rotation. Limits joint angles to specified bounds." KELVO_CONSTRAINT_SEE_ALSO(
                "create_joint_rotation_range_constraint", "JointRotationRangeConstraintParams")),
      Value(E::JOINT_ROTATION_TRACKING, "JointRotationTracking", "JOINT_ROTATION_TRACKING",
            "Tracking constraint on joint rotation. Drives joint toward target orientation." KELVO_CONSTRAINT_SEE_ALSO(
                "create_joint_rotation_tracking_constraint", "JointRotationTrackingConstraintParams")),
      Value(E::RIGID_PIVOT_POSITION, "RigidPivotPosition", "RIGID_PIVOT_POSITION",
            "Position constraint on a rigid actor's pivot point. Fixes or tracks a\n    world-space "
            "position." KELVO_CONSTRAINT_SEE_ALSO("create_rigid_pivot_position_constraint",
                                                  "RigidPivotPositionConstraintParams")),
      Value(E::RIGID_PIVOT_TO_RIGID_TARGET, "RigidPivotToRigidTarget", "RIGID_PIVOT_TO_RIGID_TARGET",
            "Position constraint that drives a rigid actor's pivot point toward where that\n    same local point would "
            "be if the actor's center-of-mass frame matched a target\n    "
            "transform." KELVO_CONSTRAINT_SEE_ALSO("create_rigid_pivot_to_rigid_target_constraint",
                                                   "RigidPivotToRigidTargetConstraintParams")),
      Value(E::RIGID_PIVOT_ROTATION, "RigidPivotRotation", "RIGID_PIVOT_ROTATION",
            "Rotation constraint on a rigid actor's pivot frame. Fixes or tracks a\n    world-space "
            "orientation." KELVO_CONSTRAINT_SEE_ALSO("create_rigid_pivot_rotation_constraint",
                                                     "RigidPivotRotationConstraintParams")),
      Value(E::RIGID_PRISMATIC_JOINT, "RigidPrismaticJoint", "RIGID_PRISMATIC_JOINT",
            "Translational prismatic joint constraint between two rigid actors. Constrains\n    translation to a "
            "single axis. Does not constrain rotation. Pair with\n    :class:`JOINT_ROTATION_TRACKING "
            "<ranvilor.physics.ConstraintType>` for a full\n    prismatic joint." KELVO_CONSTRAINT_SEE_ALSO(
                "create_rigid_prismatic_joint_constraint", "RigidPrismaticJointConstraintParams")),
      Value(E::RIGID_SPHERICAL_JOINT, "RigidSphericalJoint", "RIGID_SPHERICAL_JOINT",
            "Spherical joint constraint between two rigid actors. Allows rotation but no\n    "
            "translation." KELVO_CONSTRAINT_SEE_ALSO("create_rigid_spherical_joint_constraint",
                                                     "RigidSphericalJointConstraintParams")),
      Value(E::DEFORMABLE_NODE_POSITION, "DeformableNodePosition", "DEFORMABLE_NODE_POSITION",
            "Position constraint on a deformable actor node. Fixes or tracks node position in\n    world "
            "space." KELVO_CONSTRAINT_SEE_ALSO("create_deformable_node_position_constraint",
                                               "DeformableNodePositionConstraintParams")),
      Value(E::DEFORMABLE_NODE_TO_RIGID, "DeformableNodeToRigid", "DEFORMABLE_NODE_TO_RIGID",
            "Constraint connecting a deformable node to a rigid actor. Attaches deformable\n    body to rigid "
            "body." KELVO_CONSTRAINT_SEE_ALSO("create_deformable_node_to_rigid_constraint",
                                              "DeformableNodeToRigidConstraintParams")),
      Value(E::DEFORMABLE_NODE_TO_DEFORMABLE_NODE, "DeformableNodeToDeformableNode",
            "DEFORMABLE_NODE_TO_DEFORMABLE_NODE",
            "Constraint connecting two deformable actor nodes." KELVO_CONSTRAINT_SEE_ALSO(
                "create_deformable_node_to_deformable_node_constraint",
                "DeformableNodeToDeformableNodeConstraintParams")),
      Value(E::ROD_ELEMENT_ROTATION_TO_RIGID, "RodElementRotationToRigid", "ROD_ELEMENT_ROTATION_TO_RIGID",
            "Rotation constraint between a rigid actor and a rod element. Tracks relative\n    "
            "rotation." KELVO_CONSTRAINT_SEE_ALSO("create_rod_element_rotation_to_rigid_constraint",
                                                  "RodElementRotationToRigidConstraintParams")),
      Value(E::COUNT, nullptr, "COUNT", "Number of constraint type enum values."));
};

// INVALID is a real entry with a reflected name, whereas COUNT has none. The listed values are
// therefore not contiguous (0, 1, 2, 3, 255), and the position of an entry must not be used as its
// value: INVALID is at position 4.
template <>
struct SReflect::EnumTable<kelvo::PoseConstraintType> {
  using E = kelvo::PoseConstraintType;
  static constexpr const char* name = "kelvo::PoseConstraintType";
  static constexpr const char* doc =
      "Type of constraint in an articulated pose controller.\n\nThe type defines the functional purpose of a pose "
      "constraint, not its internal\nimplementation. Pose controllers use these constraints to track target\n"
      "configurations for articulated actors.\n\nSee Also:\n    :class:`~ranvilor.physics.PoseConstraintInfo`,\n    "
      ":class:`~ranvilor.physics.PoseTrackingParams`,\n    :class:`~ranvilor.physics.PoseControllerParams`";
  static constexpr auto values =
      Fields(Value(E::JOINT, "Joint", "JOINT", "Joint constraint."),
             Value(E::LINK_TRANSLATION, "LinkTranslation", "LINK_TRANSLATION",
                   "Link translation constraint. Controls the position of a link."),
             Value(E::LINK_ROTATION, "LinkRotation", "LINK_ROTATION",
                   "Link rotation constraint. Controls the orientation of a link."),
             Value(E::COUNT, nullptr, "COUNT", "Number of pose constraint type enum values."),
             Value(E::INVALID, "Invalid", "INVALID", "Invalid constraint type."));
};

// The docstrings record which getter reads each result and which actors support it, so they have
// to be kept in step when support for a query changes.
template <>
struct SReflect::EnumTable<kelvo::QueryType> {
  using E = kelvo::QueryType;
  static constexpr const char* name = "kelvo::QueryType";
  static constexpr const char* doc =
      "Type of query data to compute for an actor or constraint.\n\nQueries compute simulation data on demand. Some "
      "queries allow immediate\nretrieval, while others must be registered beforehand so that their data is\n"
      "computed and available after the next step. Queries are\nreference counted, so multiple registrations are "
      "acceptable.\n\nNote:\n    Not every query type is supported by every actor or constraint type. Use\n    "
      ":meth:`~ranvilor.physics.Actor.is_query_supported` or\n    "
      ":meth:`~ranvilor.physics.Constraint.is_query_supported` to check at run time.\n\nSee Also:\n    "
      ":meth:`~ranvilor.physics.Actor.register_query`,\n    "
      ":meth:`~ranvilor.physics.Actor.register_query_and_compute`,\n    "
      ":meth:`~ranvilor.physics.Constraint.register_query`";
  // Entries without KELVO_QUERY_NO_IMMEDIATE can be computed on request; the contact, force and
  // SDF distance entries carry it and must be registered before a step. TOTAL_CONTACT_FORCE writes
  // out its references by hand, because KELVO_QUERY_VIA names one method and this query feeds two,
  // one for the force and one for the torque.
  static constexpr auto values = Fields(
      Value(E::NODE_POSITIONS, "NodePositions", "NODE_POSITIONS",
            "Positions of all mesh nodes." KELVO_QUERY_VIA("Actor.get_node_positions_local")
                KELVO_QUERY_NOTE("Only supported for soft, soft-skinned and shell actors.")),
      Value(E::ELEMENTS_DEFORMATION_GRADIENT, "ElementsDeformationGradient", "ELEMENTS_DEFORMATION_GRADIENT",
            "Deformation gradients for elements in deformable actors." KELVO_QUERY_VIA(
                "Actor.get_elements_deformation_gradient")
                KELVO_QUERY_NOTE("Only supported for soft and soft-skinned actors (except ROMs).")),
      Value(E::SURFACE_NODE_POSITIONS, "SurfaceNodePositions", "SURFACE_NODE_POSITIONS",
            "Positions of surface mesh nodes." KELVO_QUERY_VIA("Actor.get_surface_mesh_node_positions_local")
                KELVO_QUERY_NOTE("Not supported for actors without a surface mesh, such as rod actors or\n        "
                                 "rigid actors with an implicit shape.")),
      Value(E::SURFACE_NODE_NORMALS, "SurfaceNodeNormals", "SURFACE_NODE_NORMALS",
            "Normals of surface mesh nodes." KELVO_QUERY_VIA("Actor.get_surface_mesh_node_normals_local")
                KELVO_QUERY_NOTE("Not supported for actors without a surface mesh, such as rod actors or\n        "
                                 "rigid actors with an implicit shape.")),
      Value(E::VISUAL_NODE_POSITIONS, "VisualNodePositions", "VISUAL_NODE_POSITIONS",
            "Positions of visual mesh nodes." KELVO_QUERY_VIA("Actor.get_visual_mesh_node_positions_local")
                KELVO_QUERY_NOTE("Only supported for actors with a visual mesh. Deformable actors also need a\n"
                                 "        visual mesh embedding.")),
      Value(E::VISUAL_NODE_NORMALS, "VisualNodeNormals", "VISUAL_NODE_NORMALS",
            "Normals of visual mesh nodes." KELVO_QUERY_VIA("Actor.get_visual_mesh_node_normals_local")
                KELVO_QUERY_NOTE("Only supported for actors with a visual mesh. Deformable actors also need a\n"
                                 "        visual mesh embedding.")),
      Value(E::CONTACT_POINTS, "ContactPoints", "CONTACT_POINTS",
            "Contact points between actors." KELVO_QUERY_VIA("Actor.get_contact_points_world")
                KELVO_QUERY_NO_IMMEDIATE KELVO_QUERY_NOTE(
                    "Not supported for actors without contact sample points or with far SDF\n        evaluation "
                    "enabled.")),
      Value(E::ELASTIC_ENERGY, "ElasticEnergy", "ELASTIC_ENERGY",
            "Elastic energy of a deformable actor." KELVO_QUERY_VIA("Actor.get_elastic_energy")
                KELVO_QUERY_NOTE("Only supported for soft and soft-skinned actors.")),
      Value(E::NODE_CONTACT_FORCES, "NodeContactForces", "NODE_CONTACT_FORCES",
            "Contact forces per node." KELVO_QUERY_VIA("Actor.get_node_contact_forces_world")
                KELVO_QUERY_NO_IMMEDIATE KELVO_QUERY_NOTE(
                    "Not supported for rod actors, actors without contact sample points or\n        actors with far "
                    "SDF evaluation enabled.")),
      Value(E::CONSTRAINT_FORCE, "ConstraintForce", "CONSTRAINT_FORCE",
            "Force/torque applied by a constraint." KELVO_QUERY_VIA("Constraint.get_force")
                KELVO_QUERY_NOTE("Only applicable to :class:`~ranvilor.physics.Constraint` objects.")
                    KELVO_QUERY_NO_IMMEDIATE),
      Value(E::ARTICULATED_CONTROLLER_FORCE, "ArticulatedControllerForce", "ARTICULATED_CONTROLLER_FORCE",
            "Generalized forces applied by an articulated pose controller." KELVO_QUERY_VIA(
                "Actor.get_articulated_controller_force")
                KELVO_QUERY_NOTE("Only applicable to articulated actors with a pose controller.")
                    KELVO_QUERY_NO_IMMEDIATE),
      Value(E::SDF_DISTANCES, "SdfDistances", "SDF_DISTANCES",
            "Signed distance field values for contact samples." KELVO_QUERY_VIA("Actor.get_sdf_distances")
                KELVO_QUERY_NO_IMMEDIATE),
      Value(E::TOTAL_CONTACT_FORCE, "TotalContactForce", "TOTAL_CONTACT_FORCE",
            "Total contact force and torque acting on an actor. Available via\n    "
            ":meth:`~ranvilor.physics.Actor.get_contact_force_world` and\n    "
            ":meth:`~ranvilor.physics.Actor.get_contact_torque_world`." KELVO_QUERY_NO_IMMEDIATE KELVO_QUERY_NOTE(
                "Not supported for actors without contact sample points or with far SDF\n        evaluation "
                "enabled.")),
      Value(E::COUNT, nullptr, "COUNT", "Number of query type enum values."));
};

// The setting matters for actors that contain others, such as an articulated actor with its links.
// With NO, passing the parent's handle leaves the nested actors' filtering untouched; with YES
// they are covered as well. For an actor without nested ones both choices have the same effect.
template <>
struct SReflect::EnumTable<kelvo::IncludeNestedActors> {
  using E = kelvo::IncludeNestedActors;
  static constexpr const char* name = "kelvo::IncludeNestedActors";
  static constexpr const char* doc =
      "Specifies whether actor-contact filtering also applies to nested actors.\n\nSee Also:\n    "
      ":meth:`~ranvilor.physics.Scene.enable_actor_contact_asymmetric`,\n    "
      ":meth:`~ranvilor.physics.Scene.enable_actor_contact_symmetric`";
  static constexpr auto values = Fields(
      Value(E::NO, "No", "NO", "Affect only the exact actor handles passed to the API."),
      Value(E::YES, "Yes", "YES",
            "Affect the exact actor and, for parent actors, its nested actors.\n    \n    Note:\n        Actors "
            "without nested actors are affected as exact actors."),
      Value(E::COUNT, nullptr, "COUNT", "Number of :class:`~ranvilor.physics.IncludeNestedActors` values."));
};

namespace kelvo {
// In registration order.
using ActorEnums = EnumList<ActorType, BoundarySubsamplingStrategy, ActorBoundaryElementType, ActorSegmentElementType,
                            ConstraintType, PoseConstraintType, QueryType, IncludeNestedActors>;
}  // namespace kelvo
