/*
 * Defines the plain value records that pass between a scene and its callers, and describes them
 * for reflection. Callers fill the parameter records before creating or configuring something,
 * while the step and statistics records carry context and results back. Defaults sit in the
 * structs; names, help texts and units sit in the RecordTable specialisations, which reach the
 * members through member pointers. SceneRecords at the end lists the scene's records for
 * registration, so a new one takes a struct, a table and an entry there. The doc macros must stand
 * before the tables that splice them in.
 */
#pragma once

// The records a scene and its rigid actors exchange with their callers: solver settings, actor
// creation parameters, step information, statistics and recording options. Each is a plain
// struct plus one field table (SReflect::RecordTable) from which the module builds its class.

#include <cstdint>
#include <optional>

#include "kelvo/actor_enums.h"
#include "kelvo/handles.h"
#include "kelvo_core/math/value_types.h"
#include "kelvo_core/records/contact_params.h"
#include "kelvo_core/records/core_enums.h"
#include "kelvo_core/records/grid_sdf_params.h"
#include "kelvo_core/records/solver_params.h"
#include "kelvo_core/reflect/reflect.h"
#include "kelvo_core/utils/allocator.h"

namespace kelvo {

// Declared but not defined, since StepInfo holds a pointer and its table takes a member pointer.
// Neither needs the complete class, which keeps the scene's own header out of this one.
class Scene;

// The second component is the vertical one with up positive, so an actor falling freely from rest
// for 2 s reaches -19.6 m/s along y.
inline constexpr Real3 DEFAULT_GRAVITY{{0.0, -9.8, 0.0}};  // [m/s^2]
inline constexpr int DEFAULT_CALLBACK_PRIORITY = 100;

// Reduces the sample points used by boundary integrals. RigidActorParams holds it as an optional,
// so an actor without this record compares unequal to one that carries it with default values.
struct BoundarySubsamplingParams {
  // The caller keeps this within [0, 1]; the struct stores the double as given. The default 1.0
  // keeps the full set of sample points, so creating the record without lowering the density saves
  // no work.
  double subsamplingDensity = 1.0;
  BoundarySubsamplingStrategy strategy = BoundarySubsamplingStrategy::UNIFORM_PROBABILITY;

  // Defaulted comparison goes member by member, and C++20 derives != from it. Doubles compare
  // exactly, without a tolerance: 0.1 + 0.2 differs from 0.3, and a NaN makes a record unequal to
  // itself. A new member joins the comparison by itself, provided its type can be compared.
  friend bool operator==(const BoundarySubsamplingParams&, const BoundarySubsamplingParams&) = default;
};

// Groups the solver settings of a scene. The nested records bring their own defaults, so a
// default-constructed SolverParams is a complete set, and changing one nested value leaves the
// rest as they were.
struct SolverParams {
  NonLinearSolverParams nonLinearSolver;
  LinearSolverParams linearSolver;
  IntegrationMethod integrationMethod = IntegrationMethod::DEFAULT;
  ExperimentalEvalParams experimentalEval;

  // Recurses into the nested records through their own comparison. Should one of them lose it,
  // this operator becomes deleted and code that compares SolverParams stops compiling.
  friend bool operator==(const SolverParams&, const SolverParams&) = default;
};

// Like StepInfo and RecordingParams, this record defines no operator==, so two instances have to
// be compared field by field.
struct RecenteringParams {
  bool useRecentering = true;
  // The two thresholds work as an either-or. With limits of 1.0 deg and 0.5 m, a change of 0.2 deg
  // and 0.6 m recenters because 0.6 exceeds 0.5, although the rotation is below its limit. The
  // test is for more than the threshold, so at the default 0.0 a small nonzero change is already
  // enough.
  double rotationEpsilonDeg = 0.0;  // [deg]
  double translationEpsilon = 0.0;  // [m]
};

// What a step callback is told: the scene being stepped and the step's time step.
struct StepInfo {
  // A borrowed pointer: the record does not own the scene, and copying the record copies just the
  // address. It is null in a default-constructed record.
  Scene* scene = nullptr;
  double timeStepSec = 0.0;  // [s]
};

// Describes a rigid actor, or a link of an articulated body, before it is created. Members where
// absence has its own meaning are std::optional, and an empty optional is not the same as a zero:
// an unset linearVelocity and one of {0, 0, 0} both mean a start at rest, yet the two records
// compare unequal.
struct RigidActorParams {
  DynamicString name;
  DynamicString layer;
  ShapeHandle shape;
  TransformRT worldFromLocal;
  ColliderType colliderType = ColliderType::AUTO;
  // Decides which other members apply: with true, linearVelocity and angularVelocity have to stay
  // empty.
  bool isStatic = false;
  ContactParams contact;
  GridSdfParams sdf;
  bool hasGravity = true;
  // Density and mass are two ways to fix one quantity, linked by the volume. For a shape of 0.002
  // m^3, a density of 1000 gives 2 kg. A mass of 3 kg set beside it wins, and the density that
  // follows from it is 1500.
  std::optional<double> density;             // [kg/m^3]
  std::optional<double> mass;                // [kg]
  // Measured from the local origin, so it does not change with worldFromLocal. An inertia given by
  // hand refers to this point, which is why the two are best set together: otherwise the inertia
  // may belong to a different center than the one computed from the geometry.
  std::optional<Real3> centerOfMass;         // [m], local frame
  // The six entries are ixx, ixy, ixz, iyy, iyz, izz. Two point masses of 1 kg at (1, 1, 0) and
  // (-1, -1, 0) have their center at the origin and give {2, -2, 0, 2, 0, 4}: the sum of x*y*m is
  // 2 and goes in with its sign reversed. Entering +2 instead would describe the mirrored body,
  // with masses at (1, -1, 0) and (-1, 1, 0).
  std::optional<Real6> momentOfInertia;      // [kg m^2], at the center of mass, local axes, negative products
  ActorBoundaryElementType boundaryElementType = ActorBoundaryElementType::DEFAULT;
  std::optional<BoundarySubsamplingParams> boundarySubsampling;
  // This is the velocity of the center of mass, not of the local origin. With the center at local
  // (1, 0, 0), axes aligned with the world and an angularVelocity of (0, 0, 2), a zero
  // linearVelocity still moves the local origin at (0, -2, 0) m/s, the cross product of the spin
  // with the offset (-1, 0, 0).
  std::optional<Real3> linearVelocity;   // [m/s], world frame
  std::optional<Real3> angularVelocity;  // [rad/s], world frame

  // Shapes compare by handle value only.
  friend bool operator==(const RigidActorParams&, const RigidActorParams&) = default;
};

struct PerformanceStats {
  double totalStepDurationSec = 0.0;
  double solveStepDurationSec = 0.0;
  double preStepCallbacksDurationSec = 0.0;
  double postStepCallbacksDurationSec = 0.0;
  double recordingStepDurationSec = 0.0;

  friend bool operator==(const PerformanceStats&, const PerformanceStats&) = default;
};

// Condenses a step, which may run several integration stages over several islands, into one value
// per metric. The iteration counts are maxima, not sums: stages that took 4 and 7 iterations
// report 7, so the counts show how hard the worst case was, not how much work was done in total.
struct SolverStats {
  int32_t maxNonLinearIters = 0;
  // Combined in two levels. If one stage leaves island residuals of 3 and 4, its L2 norm is 5; if
  // a second stage leaves 0 and 1, its norm is 1. The root mean square over both stages is
  // sqrt((25 + 1) / 2), about 3.61.
  double residualNorm = 0.0;
  int32_t maxLineSearchIters = 0;
  // NONE is the starting value and also the result of a step with zero time step, so it must not
  // be read as success.
  ConvergenceStatus convergenceStatus = ConvergenceStatus::NONE;

  friend bool operator==(const SolverStats&, const SolverStats&) = default;
};

// The first three flags add data when the creation of an actor is recorded; the other six add data
// with each step, so their cost grows with the length of the run. With 10 dynamic actors and 600
// steps, recordDynamicActorState covers 6000 actor states.
struct RecordingParams {
  bool recordActorMeshes = true;
  bool recordActorLocalToGlobalMap = false;
  bool recordActorMassMatrix = false;
  bool recordTargetState = true;
  bool recordDynamicActorState = true;
  bool recordStaticActorState = false;
  bool recordContactPoints = false;
  // Concerns soft actors: the rigid EngineActor refuses the matching query type.
  bool recordNodeContactForces = false;
  bool recordSdfDistances = false;

  // Sets the nine flags by position, so the arguments must keep up with the members: a flag added
  // to the struct but not here would keep its own default whatever the value of enabled.
  // All(false) differs from a default record, as it also clears recordActorMeshes,
  // recordTargetState and recordDynamicActorState.
  static RecordingParams All(bool enabled) {
    return RecordingParams{enabled, enabled, enabled, enabled, enabled, enabled, enabled, enabled, enabled};
  }
};

// An empty type whose template arguments are its content. Code can match the pack and handle the
// records one by one at compile time, in the order given, without an object that holds data.
template <typename... T>
struct SceneRecordList {};

}  // namespace kelvo

// A macro rather than a constant, because the tables join it to the text around it by
// concatenating adjacent string literals, which a variable could not take part in.
#define KELVO_STEP_REF ":meth:`~ranvilor.physics.Scene.step`"
// Field descriptions the actor parameter records share.
#define KELVO_ACTOR_LAYER_DOC                                                              \
  "Contact layer name for filtering contacts between actors.\n\nSee Also:\n    "            \
  ":meth:`~ranvilor.physics.Scene.enable_layer_contact_asymmetric`,\n    "                  \
  ":meth:`~ranvilor.physics.Scene.enable_layer_contact_symmetric`,\n    "                   \
  ":meth:`~ranvilor.physics.Scene.enable_actor_contact_asymmetric`,\n    "                  \
  ":meth:`~ranvilor.physics.Scene.enable_actor_contact_symmetric`"
// Shared by the rigid table below and the soft actor table, which gets it, like
// KELVO_ACTOR_LAYER_DOC, by including this header. An #undef at the end of this header would break
// that table.
#define KELVO_BOUNDARY_ELEMENT_DOC                                                                           \
  "Finite element type for boundary discretization.\n\nAffects accuracy and cost of contact and boundary " \
  "integrals.\n\nSee Also:\n    :class:`~ranvilor.physics.ActorBoundaryElementType`"

// The specialisations stand at global scope because namespace kelvo does not enclose SReflect, and
// C++ wants an explicit specialisation in an enclosing scope. It must also be declared before the
// first use that would instantiate the general template for the same type.
template <>
struct SReflect::RecordTable<kelvo::Handle> {
  using T = kelvo::Handle;
  // The qualified C++ name is written out by hand, so renaming the type has to change this string
  // too.
  static constexpr const char* name = "kelvo::Handle";
  // A Field ties a member pointer to the C++ name, the snake_case name, the help text and, where
  // given, the units. After a rename of the member a stale member pointer stops the build, but the
  // strings are plain text and have to be updated by hand.
  static constexpr auto fields = Fields(Field(&T::value, "value", "value", "Handle value."));
};

// Adds no field of its own: Base leads to the Handle table, which already describes value, and
// listing it here would describe the same member twice.
template <>
struct SReflect::RecordTable<kelvo::ShapeHandle> {
  static constexpr const char* name = "kelvo::ShapeHandle";
  using Base = kelvo::Handle;
  static constexpr auto fields = SReflect::Fields();
};

template <>
struct SReflect::RecordTable<kelvo::BoundarySubsamplingParams> {
  using T = kelvo::BoundarySubsamplingParams;
  static constexpr const char* name = "kelvo::BoundarySubsamplingParams";
  static constexpr const char* doc =
      "Parameters for subsampling boundary integrals such as contact.\n\nSubsampling uses fewer boundary sample "
      "points for contact and other boundary\nintegrals, which can improve performance at the cost of accuracy.";
  // Adjacent literals join without a separator, so the help texts carry their own spaces, newline
  // escapes and the four-space indent under headings such as Note. One forgotten at a seam runs
  // two words or lines together.
  static constexpr auto fields = Fields(
      Field(&T::subsamplingDensity, "subsamplingDensity", "subsampling_density",
            "Subsampling density in the range [0, 1].\n\nNote:\n    0 means no sample points are used, 1 means all "
            "sample points are used."),
      Field(&T::strategy, "strategy", "strategy", "Strategy for determining which sample points to use."));
};

template <>
struct SReflect::RecordTable<kelvo::SolverParams> {
  using T = kelvo::SolverParams;
  static constexpr const char* name = "kelvo::SolverParams";
  static constexpr const char* doc = "Simulation solver configuration parameters.";
  // Describes one level: three of the four members are records themselves, and their inner fields
  // are not listed here.
  static constexpr auto fields = Fields(
      Field(&T::nonLinearSolver, "nonLinearSolver", "non_linear_solver", "Nonlinear solver settings."),
      Field(&T::linearSolver, "linearSolver", "linear_solver", "Linear solver settings."),
      Field(&T::integrationMethod, "integrationMethod", "integration_method", "Time integration method."),
      Field(&T::experimentalEval, "experimentalEval", "experimental_eval",
            "[Experimental] Evaluation settings common to the full scene.\n\nWarning:\n    This is an experimental "
            "feature. It may be changed or removed in the future.\n    Use at your own risk."));
};

template <>
struct SReflect::RecordTable<kelvo::RecenteringParams> {
  using T = kelvo::RecenteringParams;
  static constexpr const char* name = "kelvo::RecenteringParams";
  static constexpr const char* doc =
      "Parameters controlling recentering behavior for soft actors (not soft-skinned).\n\nRecentering moves the root "
      "transform along with the actor's rigid pivot\n(typically near the center of mass) and adjusts local-space "
      "coordinates to\nmatch. Without recentering, local-space displacements can grow very large when\nthe actor "
      "travels far, which hurts finite-precision arithmetic. With\nrecentering, the root transform rotates and "
      "translates with the actor and\nlocal-space displacements show only deformation.\n\nSee Also:\n    "
      ":meth:`~ranvilor.physics.Actor.get_recentering_params`,\n    "
      ":meth:`~ranvilor.physics.Actor.set_recentering_params`";
  static constexpr auto fields = Fields(
      Field(&T::useRecentering, "useRecentering", "use_recentering", "Whether recentering is enabled."),
      Field(&T::rotationEpsilonDeg, "rotationEpsilonDeg", "rotation_epsilon_deg",
            "Minimum rotation threshold [degrees] to apply recentering.\n\nNote:\n    Recentering is applied if "
            "either rotation or translation change more than\n    their respective thresholds."),
      Field(&T::translationEpsilon, "translationEpsilon", "translation_epsilon",
            "Minimum translation threshold [m] to apply recentering.\n\nNote:\n    Recentering is applied if either "
            "rotation or translation change more than\n    their respective thresholds."));
};

template <>
struct SReflect::RecordTable<kelvo::StepInfo> {
  using T = kelvo::StepInfo;
  static constexpr const char* name = "kelvo::StepInfo";
  static constexpr const char* doc =
      "Information passed to per-step callbacks.\n\nSee Also:\n    "
      ":meth:`~ranvilor.physics.Scene.register_pre_step_callback`,\n    "
      ":meth:`~ranvilor.physics.Scene.register_post_step_callback`";
  static constexpr auto fields =
      Fields(Field(&T::scene, "scene", "scene", "Pointer to the :class:`~ranvilor.physics.Scene` being stepped."),
             Field(&T::timeStepSec, "timeStepSec", "time_step_sec", "Time step size [s] for this simulation step."));
};

template <>
struct SReflect::RecordTable<kelvo::RigidActorParams> {
  using T = kelvo::RigidActorParams;
  static constexpr const char* name = "kelvo::RigidActorParams";
  static constexpr const char* doc =
      "Parameters to create a rigid body actor.\n\nRigid actors behave as rigid bodies with 6 degrees of freedom (3 "
      "translational,\n3 rotational). They are either static (fixed in space) or dynamic (affected by\nforces and "
      "collisions).\n\nNote:\n    This record is also used to create links in articulated bodies.\n\nSee Also:\n    "
      ":meth:`~ranvilor.physics.Scene.create_rigid_actor`,\n    :class:`~ranvilor.physics.ArticulatedActorParams`";
  // Units is an optional last argument, passed here for the six optional physical quantities. The
  // help text spells the unit separately, for instance kg/m³ beside kg/m^3 in Units, so a change
  // of unit has to touch both.
  static constexpr auto fields = Fields(
      Field(&T::name, "name", "name", "Optional actor name. Uniqueness of names is not enforced."),
      Field(&T::layer, "layer", "layer", KELVO_ACTOR_LAYER_DOC),
      Field(&T::shape, "shape", "shape",
            "Shape handle defining the actor's geometry and other metadata.\n\nNote:\n    One shape can serve "
            "several actors, even in different scenes.\n\nNote:\n    Dynamic rigid actors need a shape with a surface "
            "mesh.\n\nSee Also:\n    :class:`~ranvilor.physics.ShapeHandle`,\n    "
            ":func:`~ranvilor.physics.load_shape_from_file`"),
      Field(&T::worldFromLocal, "worldFromLocal", "world_from_local",
            "Initial rotation and translation of the actor's local frame with respect to\nworld frame.\n\nNote:\n    "
            "The center of mass need not lie at the origin of the local frame.\n\nSee Also:\n    "
            ":attr:`~ranvilor.physics.RigidActorParams.center_of_mass`"),
      Field(&T::colliderType, "colliderType", "collider_type",
            "Collision detection geometry.\n\nNote:\n    Decides how OTHER actors detect contact with this actor, not "
            "how this\n    actor detects contact with others.\n\nSee Also:\n    "
            ":class:`~ranvilor.physics.ColliderType`"),
      Field(&T::isStatic, "isStatic", "is_static",
            "If true, actor will be static (fixed in space). If false, actor will be dynamic."),
      Field(&T::contact, "contact", "contact",
            "Contact mechanics parameters.\n\nSee Also:\n    :class:`~ranvilor.physics.ContactParams`"),
      Field(&T::sdf, "sdf", "sdf",
            "Parameters used to construct a grid-based Signed Distance Field (SDF) if the\nshape doesn't already have "
            "one.\n\nNote:\n    Ignored unless collider_type is SDF, and ignored when the shape already has\n    a "
            "grid SDF."),
      Field(&T::hasGravity, "hasGravity", "has_gravity",
            "If true, actor is affected by gravity.\n\nSee Also:\n    :meth:`~ranvilor.physics.Scene.set_gravity`"),
      Field(&T::density, "density", "density",
            "Uniform density [kg/m³] of the actor.\n\nNote:\n    Must be positive if given. Setting both density and "
            "mass is not\n    recommended; when both are set, mass wins and density is ignored. With\n    density "
            "alone the mass is computed from the volume; with neither,\n    "
            ":attr:`~ranvilor.physics.DEFAULT_DENSITY` applies.",
            Units{"kg/m^3"}),
      Field(&T::mass, "mass", "mass",
            "Total mass [kg] of the actor.\n\nNote:\n    Must be positive if given. When both mass and density are "
            "set, mass\n    wins. With mass alone the density is computed from the volume.",
            Units{"kg"}),
      Field(&T::centerOfMass, "centerOfMass", "center_of_mass",
            "Position [m] of the center of mass in the actor's local frame.\n\nNote:\n    When empty it is computed "
            "from the geometry. Usually given together with\n    an explicit momentOfInertia.",
            Units{"m"}),
      Field(&T::momentOfInertia, "momentOfInertia", "moment_of_inertia",
            "Moment of inertia tensor [kg·m²] at the center of mass in the actor's local\nframe.\n\nStored as [ixx, "
            "ixy, ixz, iyy, iyz, izz] in negative tensor notation\n(ixx = ∫(y²+z²)dm, ixy = -∫xy dm, ...), the "
            "convention of robotics URDF\nfiles. Many CAD tools use positive notation, whose off-diagonal terms must "
            "be\nnegated.\n\nNote:\n    Must be finite. A finite but physically invalid tensor is accepted with a\n  "
            "  warning. When empty it is computed from geometry and density; usually\n    given together with an "
            "explicit centerOfMass.",
            Units{"kg*m^2"}),
      Field(&T::boundaryElementType, "boundaryElementType", "boundary_element_type", KELVO_BOUNDARY_ELEMENT_DOC),
      Field(&T::boundarySubsampling, "boundarySubsampling", "boundary_subsampling",
            "Optional subsampling for boundary integrals such as contact.\n\nUses fewer sample points to save work; "
            "best combined with\nboundary_element_type = P1Q1.\n\nSee Also:\n    "
            ":class:`~ranvilor.physics.BoundarySubsamplingParams`"),
      Field(&T::linearVelocity, "linearVelocity", "linear_velocity",
            "Optional initial linear velocity of the center of mass in world frame [m/s],\nzero otherwise.\n\nNote:\n"
            "    Not valid for static rigid actors or articulated links.\n\nSee Also:\n    "
            ":meth:`~ranvilor.physics.Actor.get_linear_velocity`,\n    :meth:`~ranvilor.physics.Actor.set_velocity`",
            Units{"m/s"}),
      Field(&T::angularVelocity, "angularVelocity", "angular_velocity",
            "Optional initial angular velocity in world frame [rad/s], zero otherwise.\n\nNote:\n    Not valid for "
            "static rigid actors or articulated links.\n\nSee Also:\n    "
            ":meth:`~ranvilor.physics.Actor.get_angular_velocity`,\n    "
            ":meth:`~ranvilor.physics.Actor.set_velocity`",
            Units{"rad/s"}));
};

template <>
struct SReflect::RecordTable<kelvo::PerformanceStats> {
  using T = kelvo::PerformanceStats;
  static constexpr const char* name = "kelvo::PerformanceStats";
  static constexpr const char* doc =
      "Timing and profiling metrics from the last simulation step.\n\nSee Also:\n    "
      ":meth:`~ranvilor.physics.Scene.get_performance_stats`";
  // The five members share the type double, so exchanging two member pointers would still compile
  // and would report one duration under the name of another.
  static constexpr auto fields = Fields(
      Field(&T::totalStepDurationSec, "totalStepDurationSec", "total_step_duration_sec",
            "Total wall-clock time [s] spent in the last call to\n" KELVO_STEP_REF
            ".\n\nNote:\n    Includes time spent in user-defined pre-step and post-step callbacks."),
      Field(&T::solveStepDurationSec, "solveStepDurationSec", "solve_step_duration_sec",
            "Wall-clock time [s] spent solving physics in the last call to\n" KELVO_STEP_REF
            ".\n\nNote:\n    Does not include time spent in user-defined pre-step and post-step\n    callbacks."),
      Field(&T::preStepCallbacksDurationSec, "preStepCallbacksDurationSec", "pre_step_callbacks_duration_sec",
            "Wall-clock time [s] spent executing user-defined pre-step callbacks in the last\ncall to " KELVO_STEP_REF
            "."),
      Field(&T::postStepCallbacksDurationSec, "postStepCallbacksDurationSec", "post_step_callbacks_duration_sec",
            "Wall-clock time [s] spent executing user-defined post-step callbacks in the last\ncall to " KELVO_STEP_REF
            "."),
      Field(&T::recordingStepDurationSec, "recordingStepDurationSec", "recording_step_duration_sec",
            "Wall-clock time [s] spent on recording in the last call to\n" KELVO_STEP_REF "."));
};

template <>
struct SReflect::RecordTable<kelvo::SolverStats> {
  using T = kelvo::SolverStats;
  static constexpr const char* name = "kelvo::SolverStats";
  static constexpr const char* doc =
      "Solver convergence metrics from the last simulation step.\n\nSee Also:\n    "
      ":meth:`~ranvilor.physics.Scene.get_solver_stats`";
  // The status is a worst case, not a majority: one diverged actor beside nineteen converged ones
  // yields DIVERGED.
  static constexpr auto fields = Fields(
      Field(&T::maxNonLinearIters, "maxNonLinearIters", "max_non_linear_iters",
            "Maximum number of non-linear solver iterations across all islands and\nintegration stages in the last "
            "call to " KELVO_STEP_REF "."),
      Field(&T::residualNorm, "residualNorm", "residual_norm",
            "Aggregate residual norm across all islands and integration stages in the last\ncall to " KELVO_STEP_REF
            ". Computed as the root mean square\nacross integration stages of the L2 norm of per-island residual "
            "norms."),
      Field(&T::maxLineSearchIters, "maxLineSearchIters", "max_line_search_iters",
            "Maximum number of line-search iterations per Newton solve across all islands and\nintegration stages in "
            "the last call to " KELVO_STEP_REF "."),
      Field(&T::convergenceStatus, "convergenceStatus", "convergence_status",
            "Aggregate convergence status of the scene in the last call to\n" KELVO_STEP_REF
            ".\n\nReturns the worst convergence status across all dynamic actors: :class:`DIVERGED\n"
            "<ranvilor.physics.ConvergenceStatus>` if any actor diverged, :class:`STOPPED\n"
            "<ranvilor.physics.ConvergenceStatus>` if any actor's solver was stopped,\n:class:`CONVERGED "
            "<ranvilor.physics.ConvergenceStatus>` if all dynamic actors\nconverged, :class:`NONE "
            "<ranvilor.physics.ConvergenceStatus>` if no dynamic\nactors exist, " KELVO_STEP_REF
            " has not been called yet or\nthe last call to " KELVO_STEP_REF
            " was with zero time step.\n\nSee Also:\n    :class:`~ranvilor.physics.ConvergenceStatus`,\n    "
            ":meth:`~ranvilor.physics.Actor.get_convergence_status`"));
};

// The argument must be a string literal, since it is joined to its neighbours. "SDF_DISTANCES"
// becomes a reference that shows SDF_DISTANCES as its text and leads to the QueryType class.
#define KELVO_QUERY_CLASS(name) ":class:`" name " <ranvilor.physics.QueryType>`"

template <>
struct SReflect::RecordTable<kelvo::RecordingParams> {
  using T = kelvo::RecordingParams;
  static constexpr const char* name = "kelvo::RecordingParams";
  static constexpr const char* doc =
      "Parameters controlling what data gets included in a scene recording.\n\nWarning:\n    The recording system "
      "may undergo a substantial refactor to expand its\n    capabilities. Its API and recorded file format may "
      "change in future\n    releases.\n\nSee Also:\n    :meth:`~ranvilor.physics.Scene.start_recording`,\n    "
      ":meth:`~ranvilor.physics.Scene.stop_recording`";
  // The entries keep the order of the struct, which is also the order of the arguments in
  // RecordingParams::All, so a flag left out of one of the three places is easy to spot.
  static constexpr auto fields = Fields(
      Field(&T::recordActorMeshes, "recordActorMeshes", "record_actor_meshes",
            "Include the meshes (if any) when recording actor creation events."),
      Field(&T::recordActorLocalToGlobalMap, "recordActorLocalToGlobalMap", "record_actor_local_to_global_map",
            "Include the local-to-global map (if any) when recording actor creation events."),
      Field(&T::recordActorMassMatrix, "recordActorMassMatrix", "record_actor_mass_matrix",
            "Include the mass matrix (if any) when recording actor creation events."),
      Field(&T::recordTargetState, "recordTargetState", "record_target_state",
            "Record articulated pose controller targets and tracking parameters every step."),
      Field(&T::recordDynamicActorState, "recordDynamicActorState", "record_dynamic_actor_state",
            "Record the state of dynamic actors every step.\n\nThis includes position, rotation, and velocity. For "
            "soft actors, it includes the\nnode displacements and velocities."),
      Field(&T::recordStaticActorState, "recordStaticActorState", "record_static_actor_state",
            "Record the state of static actors every step. This includes position and\nrotation."),
      Field(&T::recordContactPoints, "recordContactPoints", "record_contact_points",
            "Record results from " KELVO_QUERY_CLASS("CONTACT_POINTS") " for\neach dynamic actor every step."),
      Field(&T::recordNodeContactForces, "recordNodeContactForces", "record_node_contact_forces",
            "Record results for " KELVO_QUERY_CLASS("NODE_CONTACT_FORCES") " for\neach soft actor every step."),
      Field(&T::recordSdfDistances, "recordSdfDistances", "record_sdf_distances",
            "Record SDF distances for " KELVO_QUERY_CLASS("SDF_DISTANCES") " for\neach dynamic actor every step."));
};

namespace kelvo {
// The records of the scene road in registration order, and those that compare by value.
using SceneRecords = SceneRecordList<BoundarySubsamplingParams, SolverParams, RecenteringParams, StepInfo,
                                     RigidActorParams, PerformanceStats, SolverStats, RecordingParams>;
}  // namespace kelvo
