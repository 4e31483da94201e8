/*
 * Holds the settings that callers fill in for rods, shells, soft actors, transmissions, actuators
 * and inverse kinematics, plus the debug figures the scene hands back. The records nest by value:
 * an actor record contains its material, contact and collider records, while its shape is referred
 * to by a handle. The structs check nothing themselves; the functions that take them refuse bad
 * values. The reflection tables come after the namespace is closed, because a specialization of an
 * SReflect template has to be declared in a scope that encloses SReflect, and before any use that
 * would instantiate the general template.
 */
#pragma once

// The value records of the experimental features: control channels of articulated actors,
// transmissions and their actuators, the inverse-kinematics settings, rods, shells and the
// solver's debug statistics. Each is a plain struct plus one field table (SReflect::RecordTable)
// from which both its reflection description and its Python class are built.

#include <cstdint>
#include <optional>

#include "kelvo/actor_enums.h"
#include "kelvo/handles.h"
#include "kelvo/scene_records.h"
#include "kelvo_core/math/value_types.h"
#include "kelvo_core/math/value_types_reflect.h"
#include "kelvo_core/records/articulated_records.h"
#include "kelvo_core/records/contact_params.h"
#include "kelvo_core/records/core_enums.h"
#include "kelvo_core/records/grid_sdf_params.h"
#include "kelvo_core/reflect/reflect.h"
#include "kelvo_core/utils/allocator.h"
#include "kelvo_core/utils/dynamic_array.h"

namespace kelvo::experimental {

// How one control channel of an articulated actor's targets is read.
enum class ControlType : int32_t { SINGLE_DOF, LINK_POS, LINK_ROT, FORCE, COUNT };

// ---- Transmissions and actuators ----------------------------------------------------------------

struct LinearTransmissionParams {
  // Entry k pairs with entry k of jointCoefficients, so both arrays must have the same length.
  // With indices {2, 5}, coefficients {1.0, -0.5} and joint values 0.4 and 0.2, the displacement
  // is 0.4 - 0.1 = 0.3. A default record has no terms and is refused.
  DynamicArray<int> jointIndices;
  DynamicArray<double> jointCoefficients;

  friend bool operator==(const LinearTransmissionParams&, const LinearTransmissionParams&) = default;
};

struct SpatialTendonParams {
  // The order is the path itself: swapping two waypoints changes the length. A joint element
  // between two waypoints breaks the path, so no segment is counted between them.
  DynamicArray<RoutingElement> routingElements;

  friend bool operator==(const SpatialTendonParams&, const SpatialTendonParams&) = default;
};

// Acts as a spring and damper on the displacement of the transmission, not on a single joint.
struct DisplacementControlActuatorParams {
  // Zero is a real target and not a marker for unset. For a tendon the displacement is a path
  // length, so leaving this at 0 pulls against the whole length.
  double targetDisplacement = 0.0;
  // The default is close to a rigid link: with no damping, a displacement 1 mm above the target
  // gives 1e9 * 0.001 = 1e6 N of tension.
  double stiffness = 1e9;
  double damping = 0.0;
  // With stiffness 1000, target 0.5 and displacement 0.4, the spring term is -100; it is cut to 0
  // while this is false and pushes when it is true.
  bool allowCompressiveForce = false;

  friend bool operator==(const DisplacementControlActuatorParams&, const DisplacementControlActuatorParams&) = default;
};

struct ForceControlActuatorParams {
  // Positive values shorten the transmission. A negative value has an effect only when
  // allowCompressiveForce is set, since it is otherwise cut to zero.
  double force = 0.0;
  bool allowCompressiveForce = false;

  friend bool operator==(const ForceControlActuatorParams&, const ForceControlActuatorParams&) = default;
};

// The defaults are placeholders to be filled in, because threadLength and numberOfWraps must be
// positive. With pressure 1e5, thread length 0.3, one wrap and displacement 0.2, the muscle is
// above its limit of 0.3/√3 = 0.173 and pulls with 1e5 * (0.12 - 0.09) / (4π), about 239 N.
// Halving the number of wraps would make that four times as large.
struct McKibbenActuatorParams {
  // Only the initial value: the pressure is this actuator's state variable and can be changed
  // later through SetTransmissionActuatorStateVariables.
  double pressure = 0.0;
  double minimumPressure = 0.0;
  double threadLength = 0.0;
  double numberOfWraps = 0.0;  // a real number of turns, not a count
  // This spring is added to the pressure term, so it still acts when the displacement is too short
  // for the pressure to pull. At the default of 0 it adds nothing, whatever
  // deflatedEquilibriumLength is.
  double deflatedStiffness = 0.0;
  double deflatedEquilibriumLength = 0.0;

  friend bool operator==(const McKibbenActuatorParams&, const McKibbenActuatorParams&) = default;
};

// ---- Inverse kinematics -------------------------------------------------------------------------

struct IKSolverParams {
  // Reaching this cap does not by itself decide the result of SolveIK, which depends on the target
  // errors at the final pose.
  int32_t maxIter = 20;
  VerbosityLevel verbosity = VerbosityLevel::WARNING;
  // Ends the iteration by the residual norm, which is a different test from the two error
  // thresholds below.
  double absTol = 0.01;
  double relTol = 1e-8;
  // Together with rotationErrorThres this judges the final pose; it does not steer the iteration.
  // A solve can converge on a target that is out of reach and still make SolveIK return false. A
  // position target that ends 8 mm away is within the default, one that ends 12 mm away is not.
  double positionErrorThres = 0.01;  // [m]
  double rotationErrorThres = 0.01;  // [rad]
  int32_t lineSearchMaxIter = 10;
  // The limit is wall-clock time, so with a positive value the resulting pose can differ between
  // machines and runs.
  double maxElapsedTimeSeconds = 0.0;  // [s], 0: no limit

  friend bool operator==(const IKSolverParams&, const IKSolverParams&) = default;
};

// ---- Rods -----------------------------------------------------------------------------------------

struct RodMaterialParams {
  // Mass per unit length: at the default, an element 0.2 long weighs 0.02.
  double linearDensity = 0.1;
  double linearRotationalInertia = 1e-6;
  // The three stiffnesses weight separate energies: axial for stretching, torsional for twisting
  // and flexural for bending.
  double axialStiffness = 100.0;
  double torsionalStiffness = 5e-4;
  // Equal components bend alike in both directions. Once they differ, the direction of each
  // element's frame axis matters, and turning that axis by 90 degrees has the effect of swapping
  // the two values.
  Real2 flexuralStiffness{{5e-4, 5e-4}};  // about the element frame axis and about (segment x axis)
  // Rayleigh damping: this coefficient scales with the mass and the next one with the stiffness.
  // With both at zero the material itself damps nothing.
  double massDampingCoefficient = 0.0;
  double stiffnessDampingCoefficient = 0.0;

  friend bool operator==(const RodMaterialParams&, const RodMaterialParams&) = default;
};

// Shared by the rod and shell records. It describes the collider only; whether it takes part in
// contact is chosen by the actor's colliderType.
struct PointCloudColliderParams {
  // Nodes collide as spheres of this radius, so the contact surface lies this far outside the
  // centerline or the shell's mesh.
  double radius = 0.01;
  double selfContactExclusionRatio = 1.5;
  double spatialHashLoadFactor = 0.0625;
  bool selfContact = false;
  // Both element types are optional, so an unset value stays distinct from every enumerator; in
  // comparisons, unset equals only unset.
  std::optional<ActorBoundaryElementType> colliderTriangleElementType;
  std::optional<ActorSegmentElementType> colliderSegmentElementType;

  friend bool operator==(const PointCloudColliderParams&, const PointCloudColliderParams&) = default;
};

// The members are declared so that destruction releases the shape first, then the layer, then
// the name.
struct RodActorParams {
  DynamicString name;
  DynamicString layer;
  TransformRT worldFromLocal;
  ShapeHandle shape;
  ContactParams contact;
  // Sets the samples on the centerline segments, whereas visualMeshContactElementType sets them on
  // the triangles of the visual mesh. The useVisualMeshContact flag decides which of the two
  // places is sampled.
  ActorSegmentElementType contactElementType = ActorSegmentElementType::P1Q3;
  RodMaterialParams material;
  // Off by default, unlike in ShellActorParams, so a rod needs POINT_CLOUD set here before it
  // takes part in point-cloud contact.
  ColliderType colliderType = ColliderType::NONE;
  PointCloudColliderParams pointCloudCollider;
  bool hasGravity = true;
  // Needs a shape whose visual mesh has skinning data, since contact forces reach the nodes and
  // twists through it. GenerateTubularRodModelData produces such a mesh.
  bool useVisualMeshContact = false;
  ActorBoundaryElementType visualMeshContactElementType = ActorBoundaryElementType::P1Q3;

  // Shapes compare by handle value only.
  friend bool operator==(const RodActorParams&, const RodActorParams&) = default;
};

// ---- Shells ---------------------------------------------------------------------------------------

// Coefficients of a thin shell per unit rest area (see ShellMaterialParamsFrom3dIsotropic for
// the energy they enter).
struct ShellMaterialParams {
  // The four stiffness coefficients already contain the thickness h: the membrane pair grows with
  // h and the bending pair with h³/12, so a new thickness means changing all four. For E = 1e6, ν
  // = 0.25 and h = 0.001 they are about 266.7, 400, 2.2e-5 and 3.3e-5.
  double membraneLambda = 300.0;
  double membraneMu = 400.0;
  double bendingAlpha = 2e-5;
  double bendingBeta = 7e-5;
  // Mass per unit area, not per volume: a material of 1000 kg/m³ that is 1 mm thick gives 1.0.
  double density = 1.0;
  double massDampingCoefficient = 0.0;
  double stiffnessDampingCoefficient = 0.0;

  friend bool operator==(const ShellMaterialParams&, const ShellMaterialParams&) = default;
};

struct ShellActorParams {
  DynamicString name;
  DynamicString layer;
  TransformRT worldFromLocal;
  ShapeHandle shape;
  ShellMaterialParams material;
  // Contact is on by default here. With NONE, the contact, pointCloudCollider and
  // contactElementType members have nothing to act on.
  ColliderType colliderType = ColliderType::POINT_CLOUD;
  ContactParams contact;
  PointCloudColliderParams pointCloudCollider;
  bool hasGravity = true;
  ActorBoundaryElementType contactElementType = ActorBoundaryElementType::P1Q3;

  // Compares the shape by its handle, so two shells built from equal but separately created shapes
  // are unequal.
  friend bool operator==(const ShellActorParams&, const ShellActorParams&) = default;
};

// ---- Experimental soft actors ---------------------------------------------------------------------

// The extra settings of a soft actor made by experimental::CreateSoftActor (see there for what
// each one does here).
struct ExperimentalSoftActorParams {
  // With the default, other actors do not collide with this one, yet its own surface samples still
  // collide with them. The sdf member is read only when this is SDF.
  ColliderType colliderType = ColliderType::NONE;
  GridSdfParams sdf;
  // Has to stay at the invalid handle, because CreateSoftActor refuses a flow shape.
  ShapeHandle flow;
  bool useRecentering = true;

  // Shapes compare by handle value only.
  friend bool operator==(const ExperimentalSoftActorParams&, const ExperimentalSoftActorParams&) = default;
};

// The settings of each soft part of a soft-skinned actor (no function takes this record yet).
struct ExperimentalSoftSkinnedActorParams {
  // Compared element by element in order, so the same parts listed in another order make an
  // unequal record.
  DynamicArray<ExperimentalSoftActorParams> softParams;

  friend bool operator==(const ExperimentalSoftSkinnedActorParams&, const ExperimentalSoftSkinnedActorParams&) =
      default;
};

// ---- Diagnostics ----------------------------------------------------------------------------------

struct DebugStats {
  // Zero can mean a perfect match or that the check was not switched on, so read it together with
  // the scene's evaluation settings.
  double maxResidualNormRelativeError = 0.0;

  friend bool operator==(const DebugStats&, const DebugStats&) = default;
};

// An empty compile-time list. An entry needs a RecordTable specialization below, but a table does
// not add its record here: the two soft-actor records have tables and are not entries, so code
// that walks the list does not meet them.
template <typename... T>
struct ExperimentalRecordList {};

// The records with their own field tables, in the submodule's declaration order.
using ExperimentalRecords =
    ExperimentalRecordList<LinearTransmissionParams, SpatialTendonParams, DisplacementControlActuatorParams,
                           ForceControlActuatorParams, McKibbenActuatorParams, IKSolverParams, RodMaterialParams,
                           PointCloudColliderParams, RodActorParams, ShellMaterialParams, ShellActorParams,
                           DebugStats>;

}  // namespace kelvo::experimental

// ---- Tables ---------------------------------------------------------------------------------------

template <>
struct SReflect::EnumTable<kelvo::experimental::ControlType> {
  using E = kelvo::experimental::ControlType;
  static constexpr const char* name = "kelvo::experimental::ControlType";
  static constexpr const char* doc =
      "Control type of the individual control channels of an articulated actor's\ntargets.\n\nEach channel passed to "
      ":func:`~ranvilor.physics.experimental.set_articulated_force_and_target_pose`\nis read as a single "
      "degree of freedom or a 3D link quantity (position or\nrotation), and as a PD target or a direct force or "
      "torque.\n\nSee Also:\n    "
      ":func:`~ranvilor.physics.experimental.set_articulated_force_and_target_pose`";
  // Channels take their values from one flat array in channel order. For {SINGLE_DOF, LINK_POS,
  // FORCE} the array holds five values: index 0 for the joint, 1 to 3 for the position and 4 for
  // the force. COUNT has no first name because it is the number of enumerators and not a mode; a
  // new mode must go before it.
  static constexpr auto values = Fields(
      Value(E::SINGLE_DOF, "SingleDof", "SINGLE_DOF",
            "PD target on a single-DoF joint. Consumes 1 value. dofOrLinkIndices = DoF index."),
      Value(E::LINK_POS, "LinkPos", "LINK_POS",
            "PD target on a 3D link position in world frame [m]. Consumes 3 values (x, y, z).\n    "
            "dofOrLinkIndices = link index."),
      Value(E::LINK_ROT, "LinkRot", "LINK_ROT",
            "PD target on a 3D link rotation in world frame as a rotation vector [rad].\n    Consumes 3 values. "
            "dofOrLinkIndices = link index."),
      Value(E::FORCE, "Force", "FORCE",
            "Force/torque on a single-DoF joint. Consumes 1 value. dofOrLinkIndices = DoF\n    index."),
      Value(E::COUNT, nullptr, "COUNT", "Number of control type enum values."));
};

template <>
struct SReflect::RecordTable<kelvo::experimental::LinearTransmissionParams> {
  using T = kelvo::experimental::LinearTransmissionParams;
  static constexpr const char* name = "kelvo::experimental::LinearTransmissionParams";
  // Each entry gives the member pointer, the C++ name, the snake_case name and the text, with
  // nullptr where a field has no text. The names are plain strings, so renaming a member does not
  // update them.
  static constexpr auto fields =
      Fields(Field(&T::jointIndices, "jointIndices", "joint_indices", nullptr),
             Field(&T::jointCoefficients, "jointCoefficients", "joint_coefficients", nullptr));
};

template <>
struct SReflect::RecordTable<kelvo::experimental::SpatialTendonParams> {
  using T = kelvo::experimental::SpatialTendonParams;
  static constexpr const char* name = "kelvo::experimental::SpatialTendonParams";
  static constexpr auto fields = Fields(Field(&T::routingElements, "routingElements", "routing_elements", nullptr));
};

template <>
struct SReflect::RecordTable<kelvo::experimental::DisplacementControlActuatorParams> {
  using T = kelvo::experimental::DisplacementControlActuatorParams;
  static constexpr const char* name = "kelvo::experimental::DisplacementControlActuatorParams";
  static constexpr auto fields =
      Fields(Field(&T::targetDisplacement, "targetDisplacement", "target_displacement", nullptr),
             Field(&T::stiffness, "stiffness", "stiffness", nullptr), Field(&T::damping, "damping", "damping", nullptr),
             Field(&T::allowCompressiveForce, "allowCompressiveForce", "allow_compressive_force", nullptr));
};

template <>
struct SReflect::RecordTable<kelvo::experimental::ForceControlActuatorParams> {
  using T = kelvo::experimental::ForceControlActuatorParams;
  static constexpr const char* name = "kelvo::experimental::ForceControlActuatorParams";
  static constexpr auto fields =
      Fields(Field(&T::force, "force", "force", nullptr),
             Field(&T::allowCompressiveForce, "allowCompressiveForce", "allow_compressive_force", nullptr));
};

template <>
struct SReflect::RecordTable<kelvo::experimental::McKibbenActuatorParams> {
  using T = kelvo::experimental::McKibbenActuatorParams;
  static constexpr const char* name = "kelvo::experimental::McKibbenActuatorParams";
  static constexpr auto fields =
      Fields(Field(&T::pressure, "pressure", "pressure", nullptr),
             Field(&T::minimumPressure, "minimumPressure", "minimum_pressure", nullptr),
             Field(&T::threadLength, "threadLength", "thread_length", nullptr),
             Field(&T::numberOfWraps, "numberOfWraps", "number_of_wraps", nullptr),
             Field(&T::deflatedStiffness, "deflatedStiffness", "deflated_stiffness", nullptr),
             Field(&T::deflatedEquilibriumLength, "deflatedEquilibriumLength", "deflated_equilibrium_length", nullptr));
};

// The argument must be a string literal, because the text is built by joining adjacent literals:
// "max_iter" yields a reference ending in NonLinearSolverParams.max_iter. Both helpers are
// undefined after the table to keep them out of including files.
#define KELVO_IK_SEE_ALSO(field) "\n\nSee Also:\n    :attr:`~ranvilor.physics.NonLinearSolverParams." field "`"
// Used by absTol and relTol alike, placed before the See Also part so that the sections come out
// in the same order.
#define KELVO_IK_ABS_TOL_NOTE                                                                                \
  "\n\nNote:\n    IK convergence should be primarily driven by absolute tolerance (not\n    relative tolerance)."

template <>
struct SReflect::RecordTable<kelvo::experimental::IKSolverParams> {
  using T = kelvo::experimental::IKSolverParams;
  static constexpr const char* name = "kelvo::experimental::IKSolverParams";
  static constexpr const char* doc =
      "Parameters controlling IK solver behavior.\n\nThese parameters configure the Newton solver used for inverse "
      "kinematics\noptimization. The solver finds quasistatic (time-invariant) configurations that\nsatisfy position "
      "and rotation target constraints for articulated bodies.";
  // The unit is stated in the text for readers and again as Units for code that inspects the
  // field; keep the two in step.
  static constexpr auto fields = Fields(
      Field(&T::maxIter, "maxIter", "max_iter",
            "Maximum Newton solver iterations. Higher values allow convergence over larger\ndistances." KELVO_IK_SEE_ALSO(
                "max_iter")),
      Field(&T::verbosity, "verbosity", "verbosity",
            "Verbosity level passed to the Newton solver." KELVO_IK_SEE_ALSO("verbosity")),
      Field(&T::absTol, "absTol", "abs_tol",
            "Absolute residual-norm tolerance for Newton solver convergence." KELVO_IK_ABS_TOL_NOTE KELVO_IK_SEE_ALSO(
                "abs_tol")),
      Field(&T::relTol, "relTol", "rel_tol",
            "Relative error tolerance for Newton solver convergence." KELVO_IK_ABS_TOL_NOTE KELVO_IK_SEE_ALSO(
                "rel_tol")),
      Field(&T::positionErrorThres, "positionErrorThres", "position_error_thres",
            "Position error threshold [m] for determining if IK targets are reachable.", Units{"m"}),
      Field(&T::rotationErrorThres, "rotationErrorThres", "rotation_error_thres",
            "Rotation error threshold [radians] for determining if IK targets are reachable.", Units{"rad"}),
      Field(&T::lineSearchMaxIter, "lineSearchMaxIter", "line_search_max_iter",
            "Maximum line search iterations per Newton step." KELVO_IK_SEE_ALSO("line_search_max_iter")),
      Field(&T::maxElapsedTimeSeconds, "maxElapsedTimeSeconds", "max_elapsed_time_seconds",
            "Maximum elapsed wall-clock time [s] before the solver stops.\n\nWhen set to a positive value, the solver "
            "will stop after this many seconds have\nelapsed, regardless of convergence. Useful for real-time "
            "applications where a\ntime budget must be enforced.\n\nNote:\n    A value of 0 (default) means no time "
            "limit." KELVO_IK_SEE_ALSO("max_elapsed_time_seconds"),
            Units{"s"}));
};

#undef KELVO_IK_SEE_ALSO
#undef KELVO_IK_ABS_TOL_NOTE

template <>
struct SReflect::RecordTable<kelvo::experimental::RodMaterialParams> {
  using T = kelvo::experimental::RodMaterialParams;
  static constexpr const char* name = "kelvo::experimental::RodMaterialParams";
  // Fields are listed in the order in which the struct declares them, which keeps a missing member
  // easy to spot.
  static constexpr auto fields = Fields(
      Field(&T::linearDensity, "linearDensity", "linear_density", nullptr),
      Field(&T::linearRotationalInertia, "linearRotationalInertia", "linear_rotational_inertia", nullptr),
      Field(&T::axialStiffness, "axialStiffness", "axial_stiffness", nullptr),
      Field(&T::torsionalStiffness, "torsionalStiffness", "torsional_stiffness", nullptr),
      Field(&T::flexuralStiffness, "flexuralStiffness", "flexural_stiffness", nullptr),
      Field(&T::massDampingCoefficient, "massDampingCoefficient", "mass_damping_coefficient", nullptr),
      Field(&T::stiffnessDampingCoefficient, "stiffnessDampingCoefficient", "stiffness_damping_coefficient", nullptr));
};

template <>
struct SReflect::RecordTable<kelvo::experimental::PointCloudColliderParams> {
  using T = kelvo::experimental::PointCloudColliderParams;
  static constexpr const char* name = "kelvo::experimental::PointCloudColliderParams";
  static constexpr auto fields = Fields(
      Field(&T::radius, "radius", "radius", nullptr),
      Field(&T::selfContactExclusionRatio, "selfContactExclusionRatio", "self_contact_exclusion_ratio", nullptr),
      Field(&T::spatialHashLoadFactor, "spatialHashLoadFactor", "spatial_hash_load_factor", nullptr),
      Field(&T::selfContact, "selfContact", "self_contact", nullptr),
      Field(&T::colliderTriangleElementType, "colliderTriangleElementType", "collider_triangle_element_type", nullptr),
      Field(&T::colliderSegmentElementType, "colliderSegmentElementType", "collider_segment_element_type", nullptr));
};

// Expands to three Field entries without a trailing comma and relies on the alias T of the table
// it is used in. The record therefore needs members called name, layer and worldFromLocal, and a
// change here affects both the rod and the shell table.
#define KELVO_ACTOR_NAME_FIELDS                                                                         \
  Field(&T::name, "name", "name", "Actor name."), Field(&T::layer, "layer", "layer", "Contact layer name."), \
      Field(&T::worldFromLocal, "worldFromLocal", "world_from_local", "World-from-local transform applied to the shape.")
#define KELVO_POINT_CLOUD_FIELD                                                      \
  Field(&T::pointCloudCollider, "pointCloudCollider", "point_cloud_collider", \
        "Geometric and logical properties of the point-cloud collider.")

template <>
struct SReflect::RecordTable<kelvo::experimental::RodActorParams> {
  using T = kelvo::experimental::RodActorParams;
  static constexpr const char* name = "kelvo::experimental::RodActorParams";
  static constexpr const char* doc = "Parameters for creating an experimental rod actor.";
  // The two macros supply the first three entries and the collider entry, so this list covers more
  // members than it spells out.
  static constexpr auto fields = Fields(
      KELVO_ACTOR_NAME_FIELDS,
      Field(&T::shape, "shape", "shape",
            "Shape handle defining the rod geometry. Must be a polyline shape.\n\nNote:\n    Each element's frame axis "
            "is interpreted as one cross-sectional principal\n    axis (the other is the cross product of the segment "
            "direction and that\n    axis); the flexural stiffness components are defined with respect to these\n    "
            "axes."),
      Field(&T::contact, "contact", "contact", "Contact properties for interactions with volume actors."),
      Field(&T::contactElementType, "contactElementType", "contact_element_type",
            "Element type controlling the number of contact samples per segment."),
      Field(&T::material, "material", "material", "Rod material properties."),
      Field(&T::colliderType, "colliderType", "collider_type",
            "Collider type. Set to PointCloud to enable point-cloud contact."),
      KELVO_POINT_CLOUD_FIELD, Field(&T::hasGravity, "hasGravity", "has_gravity", "Enables gravity."),
      Field(&T::useVisualMeshContact, "useVisualMeshContact", "use_visual_mesh_contact",
            "Places contact samples on the rod's visual (triangular) mesh instead of the\ncenterline.\n\nNote:\n    "
            "Forces are transmitted to rod degrees of freedom through the skinning\n    Jacobian. Requires the rod "
            "shape to have a visual mesh with embedding data."),
      Field(&T::visualMeshContactElementType, "visualMeshContactElementType", "visual_mesh_contact_element_type",
            "Element type controlling the number of visual-mesh contact samples per triangle.\nOnly used when "
            "visual-mesh contact is enabled."));
};

template <>
struct SReflect::RecordTable<kelvo::experimental::ShellMaterialParams> {
  using T = kelvo::experimental::ShellMaterialParams;
  static constexpr const char* name = "kelvo::experimental::ShellMaterialParams";
  static constexpr auto fields = Fields(
      Field(&T::membraneLambda, "membraneLambda", "membrane_lambda", nullptr),
      Field(&T::membraneMu, "membraneMu", "membrane_mu", nullptr),
      Field(&T::bendingAlpha, "bendingAlpha", "bending_alpha", nullptr),
      Field(&T::bendingBeta, "bendingBeta", "bending_beta", nullptr), Field(&T::density, "density", "density", nullptr),
      Field(&T::massDampingCoefficient, "massDampingCoefficient", "mass_damping_coefficient", nullptr),
      Field(&T::stiffnessDampingCoefficient, "stiffnessDampingCoefficient", "stiffness_damping_coefficient", nullptr));
};

template <>
struct SReflect::RecordTable<kelvo::experimental::ShellActorParams> {
  using T = kelvo::experimental::ShellActorParams;
  static constexpr const char* name = "kelvo::experimental::ShellActorParams";
  static constexpr const char* doc = "Parameters for creating an experimental shell actor.";
  static constexpr auto fields = Fields(
      KELVO_ACTOR_NAME_FIELDS, Field(&T::shape, "shape", "shape", "Shape handle defining the shell geometry."),
      Field(&T::material, "material", "material", "Shell material properties."),
      Field(&T::colliderType, "colliderType", "collider_type",
            "Collider type used to represent the shell for contact.\n\nNote:\n    Currently only PointCloud and None "
            "are supported: PointCloud takes part in\n    point-cloud contact, None disables contact."),
      Field(&T::contact, "contact", "contact", "Contact mechanics properties."), KELVO_POINT_CLOUD_FIELD,
      Field(&T::hasGravity, "hasGravity", "has_gravity", "Enables gravity."),
      Field(&T::contactElementType, "contactElementType", "contact_element_type",
            "Element type controlling the number of contact samples per triangle."));
};

template <>
struct SReflect::RecordTable<kelvo::experimental::ExperimentalSoftActorParams> {
  using T = kelvo::experimental::ExperimentalSoftActorParams;
  static constexpr const char* name = "kelvo::experimental::ExperimentalSoftActorParams";
  // The flow field is exposed although only its invalid default is accepted at present.
  static constexpr auto fields = Fields(Field(&T::colliderType, "colliderType", "collider_type", nullptr),
                                        Field(&T::sdf, "sdf", "sdf", nullptr), Field(&T::flow, "flow", "flow", nullptr),
                                        Field(&T::useRecentering, "useRecentering", "use_recentering", nullptr));
};

template <>
struct SReflect::RecordTable<kelvo::experimental::ExperimentalSoftSkinnedActorParams> {
  using T = kelvo::experimental::ExperimentalSoftSkinnedActorParams;
  static constexpr const char* name = "kelvo::experimental::ExperimentalSoftSkinnedActorParams";
  // The element type is itself a reflected record, so its table is declared first, just above.
  static constexpr auto fields = Fields(Field(&T::softParams, "softParams", "soft_params", nullptr));
};

#undef KELVO_ACTOR_NAME_FIELDS
#undef KELVO_POINT_CLOUD_FIELD

template <>
struct SReflect::RecordTable<kelvo::experimental::DebugStats> {
  using T = kelvo::experimental::DebugStats;
  static constexpr const char* name = "kelvo::experimental::DebugStats";
  static constexpr auto fields = Fields(Field(
      &T::maxResidualNormRelativeError, "maxResidualNormRelativeError", "max_residual_norm_relative_error",
      "Maximum relative error of the residual norm across all integration stages,\nsimulation islands and Newton "
      "iterations of the last call to\n:meth:`~ranvilor.physics.Scene.step`, computed by a finite-difference "
      "consistency\ncheck.\n\nNote:\n    The check is off by default because of its cost; enable it with\n    "
      ":attr:`~ranvilor.physics.ExperimentalEvalParams.consistency_res_norm`."));
};
