/*
 * Gives the engine its numbered choices and ties the numbers to reflected names, Python names and
 * docs through tables fixed at compile time. COUNT rows have a null reflected name, whereas the
 * DEFAULT and INVALID rows have a real one although they repeat a number already in use. The
 * coordinate conventions take another path: one numeric rule generates their 48 names, docs and
 * values, and a last row is added for the default. The type list at the end fixes the order in
 * which the enumerations are registered.
 */
#pragma once

// The core enumerations shared by the engine interface, the core library and the module:
// each is a scoped enumeration plus one value table (reflected name, Python name, Python
// docstring). A value whose reflected name is null exists only in Python (COUNT and the
// DEFAULT aliases of the solver settings).

#include <array>
#include <cstddef>
#include <cstdint>

#include "kelvo_core/records/grid_sdf_params.h"
#include "kelvo_core/reflect/reflect.h"
#include "kelvo_core/utils/log.h"

namespace kelvo {

// The joint types run from 0 to 5, so COUNT is 6 and INVALID shares that number. An array with
// COUNT entries has no slot for INVALID, which must be ruled out before indexing. A new joint type
// belongs before COUNT; both then move up by themselves.
enum class ArticulatedJointType : int32_t { FREE, PRISMATIC, REVOLUTE, SPHERICAL, HARD, CYCLE, COUNT, INVALID = COUNT };
// Has no COUNT, so a loop or range check has to use LINEAR_JOINT as the last value and must be
// updated when another element type is added.
enum class RoutingElementType : int32_t { WAYPOINT, LINEAR_JOINT };
// Ordered from quiet to talkative, 0 to 3, so levels can be compared: level >= WARNING holds for
// WARNING and VERBOSE. ERROR is also a macro in the Windows header wingdi.h, and that macro must
// not be active where this header is read.
enum class VerbosityLevel : int32_t { SILENT, ERROR, WARNING, VERBOSE, COUNT };
// The order is part of the meaning. Taking the maximum over several solves keeps the worst one:
// max(CONVERGED = 1, STOPPED = 2) is STOPPED. A new status has to be inserted at its place by
// severity. Since NONE is 0, a zero-initialized status reads as not yet set.
enum class ConvergenceStatus : int32_t { NONE, CONVERGED, STOPPED, DIVERGED, COUNT };
// The six models have the numbers 0 to 5 by position alone. Adding a model directly before COUNT
// keeps those numbers; inserting it higher up shifts the ones after it and changes the meaning of
// any number stored earlier.
enum class SoftMaterialType : int32_t {
  NEO_HOOKEAN,
  ST_VENANT_KIRCHHOFF,
  LINEAR_ELASTIC,
  ACTIVE_NEO_HOOKEAN,
  ACTIVE_SHAPE_TARGETING_ARAP,
  ARAP,
  COUNT
};
// Zero is MATERIAL_DEFAULT and not NONE, so a zero-initialized strategy leaves the choice to the
// material instead of switching enforcement off.
enum class MaterialPsdStrategy : int32_t {
  MATERIAL_DEFAULT,
  NONE,
  PROJECTION,
  FAST,
  ABS_EIGEN_PROJECTION,
  PER_TERM_PROJECTION,
  COUNT
};
// H5 is declared without a build condition, so it has the number 1 even in a build without HDF5.
// That the enumerator exists does not show that the format can be used.
enum class FileFormat : int32_t { JSON, H5, COUNT };
// Zero is LEGACY, so a zero-initialized hint means the choice between HDF5 and JSON. The four real
// mesh formats have to be named.
enum class MeshFileType : int32_t { LEGACY, PLY, OFF, STL, OBJ, COUNT };
// Zero is NONE and not AUTO: a zero-initialized collider type means that other actors cannot hit
// this one, so automatic selection has to be asked for by name. AUTO is a request rather than a
// geometry, yet it counts towards COUNT, which is 8.
enum class ColliderType : int32_t { NONE, AUTO, SPHERE, BOX, MESH, PLANE, SDF, POINT_CLOUD, COUNT };
// DEFAULT has to come after COUNT. An enumerator without a value gets the previous value plus one,
// so COUNT is 2 here; with DEFAULT = 0 placed in front of it, COUNT would become 1. The same holds
// for the other enumerations below that have both.
enum class CoulombFrictionModel : int32_t { C1_REGULARIZED, CINF_REGULARIZED, COUNT, DEFAULT = C1_REGULARIZED };
// DEFAULT is a second name for NEWTON, not a fourth algorithm. A switch cannot have a case for
// both, because the two labels would have the same value.
enum class NonLinearSolverType : int32_t { NEWTON, BFGS, SR1, COUNT, DEFAULT = NEWTON };
// DEFAULT is 1, while a zero-initialized value is GLOBAL. Settings that want the default have to
// assign it by name.
enum class NonLinearSolverConvergenceMode : int32_t { GLOBAL, PER_ACTOR_WEIGHTED, COUNT, DEFAULT = PER_ACTOR_WEIGHTED };
// Zero is NEVER while DEFAULT is ALWAYS = 1, so clearing a settings object to zero would turn the
// projection off rather than restore the default.
enum class PsdProjectionMode : int32_t { NEVER, ALWAYS, IF_FAIL_RETRY, IF_FAIL_ALWAYS, COUNT, DEFAULT = ALWAYS };
// RESIDUAL_NORM is 5 and COUNT is 7. If DEFAULT stood before COUNT, counting would resume from 5
// and COUNT would be 6, one too few for an array indexed by strategy.
enum class LineSearchType : int32_t {
  NONE,
  SIMPLE,
  ARMIJO,
  WOLFE_WEAK,
  WOLFE_STRONG,
  RESIDUAL_NORM,
  ARMIJO_OR_RESIDUAL_NORM,
  COUNT,
  DEFAULT = RESIDUAL_NORM
};
// CONSTANT takes 0, so the number of each Eisenstat-Walker value equals the digit in its name, and
// DEFAULT is 2. Inserting a value before them would break that match.
enum class LinearToleranceStrategy : int32_t {
  CONSTANT,
  EISENSTAT_WALKER1,
  EISENSTAT_WALKER2,
  EISENSTAT_WALKER3,
  COUNT,
  DEFAULT = EISENSTAT_WALKER2
};
// DEFAULT stands for AUTO = 13, whereas zero is CG, a concrete solver with demands on the matrix.
// LDLT and LU also occur in PreconditionerType with other numbers: LDLT is 5 here, but 5 there is
// LU, so never convert one enumeration to the other by a cast.
enum class LinearSolverType : int32_t {
  CG,
  GMRES,
  CUDA_CG,
  CUDA_GMRES,
  AUGMENTED_CG,
  LDLT,
  LU,
  ASYNC_CG,
  PARALLEL_CG,
  MINRES,
  EXPERIMENTAL_CUDA_SPARSE_CHOLESKY,
  EXPERIMENTAL_CUDA_SPARSE_LDLT,
  EXPERIMENTAL_CUDA_SPARSE_LU,
  AUTO,
  COUNT,
  DEFAULT = AUTO
};
// Zero is NONE and DEFAULT is PER_ACTOR = 11, so zeroed settings run without a preconditioner
// instead of with the default one. COUNT is 13.
enum class PreconditionerType : int32_t {
  NONE,
  JACOBI,
  BLOCK_JACOBI,
  SSOR,
  BLOCK_SSOR,
  LU,
  AMG,
  SYM_INVERSE,
  LDLT,
  ILU0,
  IC0,
  PER_ACTOR,
  COLORED_SSOR,
  COUNT,
  DEFAULT = PER_ACTOR
};
// DEFAULT is 1, the norm of the preconditioned residual, and zero is the plain residual norm. The
// same tolerance means something different under each norm, so a change of norm calls for a new
// look at the tolerance.
enum class LinearSolverConvergenceNorm : int32_t {
  RESIDUAL_L2,
  PRECONDITIONED_RESIDUAL_L2,
  RESIDUAL_PRECONDITIONER_INDUCED,
  COUNT,
  DEFAULT = PRECONDITIONED_RESIDUAL_L2
};
// Zero and DEFAULT agree here: both are BACKWARD_EULER. The number is only a position and says
// nothing about the order of the method: BDF2 is 1 and BDF3 is 2.
enum class IntegrationMethod : int32_t {
  BACKWARD_EULER,
  BDF2,
  BDF3,
  DIRK22,
  DIRK23,
  DIRK33,
  SYMPLECTIC_DIRK12,
  SYMPLECTIC_DIRK22,
  COUNT,
  DEFAULT = BACKWARD_EULER
};

// Semantic directions of the positive X, Y and Z axes: direction codes R 0, L 1, U 2, D 3, F 4,
// B 5 (the pair of a direction is its code / 2); the value is code(X) + 8 code(Y) + 64 code(Z).
// The 48 named values (every assignment of three different pairs) come from that rule below.
enum class CoordinateSpaceAxes : uint16_t {
  // Gives 0 + 16 + 256 = 272. Only the conventions that code refers to by name are spelled out
  // here; the others are made by a cast from their number, which is valid because the enumeration
  // has a fixed underlying type.
  RUF = 0 + 8 * 2 + 64 * 4,
  // Differs from RUF only in Z, backward instead of forward, which adds 64 and gives 336.
  RUB = 0 + 8 * 2 + 64 * 5,
  // Gives 4 + 0 + 128 = 132.
  FRU = 4 + 8 * 0 + 64 * 2,
  // Gives 4 + 8 + 128 = 140. It differs from FRU only in Y, so the two are mirror images with
  // opposite handedness.
  FLU = 4 + 8 * 1 + 64 * 2,
  DEFAULT = FLU,
};

// Direction codes of an axes value; codes 6 and 7 name no direction.
enum AxisDirection : uint16_t { kRight = 0, kLeft = 1, kUp = 2, kDown = 3, kForward = 4, kBackward = 5 };
// Each axis owns three bits, so a shift by 3 * axis and a mask of 7 undo the packing. For FLU =
// 140: 140 & 7 = 4 is forward, (140 >> 3) & 7 = 1 is left, and (140 >> 6) & 7 = 2 is up. The axis
// must be 0, 1 or 2; for a named convention, axis 3 would read zero bits and look like kRight. A
// value cast from an arbitrary number can give 6 or 7, so a caller that indexes with the result
// has to check it first.
constexpr uint16_t AxisCode(CoordinateSpaceAxes axes, int axis) {
  return static_cast<uint16_t>((static_cast<uint16_t>(axes) >> (3 * axis)) & 7u);
}

namespace axes_table {

// The 48 conventions in registration order: six blocks, one per assignment of direction pairs
// to (X, Y, Z); within a block X varies slowest, the first direction of a pair first.
struct Names {
  // Six ways to assign the three direction pairs to the axes, times two directions on each of the
  // three axes: 6 * 2 * 2 * 2 = 48. MakeNames relies on this number, as it writes one entry for
  // each step of its loops without a bounds test.
  static constexpr int kCount = 48;
  // Three letters and a terminator. MakeNames writes only the letters; the fourth byte stays zero
  // from this initializer and ends the string.
  char name[kCount][4] = {};
  // The longest text is the one for RUB: 25 characters of directions, 19 for its suffix and the
  // full stop make 45, which leaves room for the terminator. A longer suffix has to stay within 63
  // characters in total.
  char doc[kCount][64] = {};
  uint16_t value[kCount] = {};
};

// Indexed by direction code, so the letters must keep the order of AxisDirection and of kWords
// below. Swapping two letters here would give a convention a name that contradicts its value and
// its doc.
constexpr const char* kLetters = "RLUDFB";
// The words for the same six codes. The first letter of each, in capitals, is the letter at the
// same index of kLetters.
constexpr const char* kWords[6] = {"right", "left", "up", "down", "forward", "backward"};

// Copies the text without its terminator and moves n to the next free position, so calls can
// follow one another on the same buffer. The result is a valid string only because the buffer
// starts out filled with zeros. There is no size check at run time, but the table is built during
// compilation, where a write past the end of the array is an error. Empty text leaves buffer and
// position as they are.
constexpr void Append(char* out, int& n, const char* text) {
  while (*text) out[n++] = *text++;
}

// Builds the table by going through the assignments in a fixed order and deriving name, doc and
// value of an entry from the same three codes, so the three cannot disagree. Being constexpr, it
// runs in the compiler and leaves only the finished arrays in the program.
constexpr Names MakeNames() {
  // The six orders of the pairs 0 right/left, 1 up/down and 2 forward/backward; a row gives the
  // pair for X, then Y, then Z. Row {2, 0, 1} puts forward/backward on X, right/left on Y and
  // up/down on Z, and so produces FRU and FLU. The row order determines the registration order.
  constexpr int kPairOrders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  // The member initializers set the arrays to zero, and the strings depend on that for their
  // terminators.
  Names names;
  // Runs on through all the loops and is not reset for a new row: the index is 8 * row + 4 * x + 2
  // * y + z. For FLU that is 8 * 4 + 0 + 2 + 0 = 34.
  int i = 0;
  for (const auto& pairs : kPairOrders) {
    for (int x = 0; x < 2; ++x) {
      for (int y = 0; y < 2; ++y) {
        for (int z = 0; z < 2; ++z, ++i) {
          // Twice the pair number gives the first direction of the pair, and adding 1 gives the
          // second: pair 2 with z = 1 gives 5, backward. The pairs of a row are all different, so
          // no two axes can lie along the same line.
          const int codes[3] = {2 * pairs[0] + x, 2 * pairs[1] + y, 2 * pairs[2] + z};
          // The same packing that the named constants use and AxisCode takes apart. The largest
          // result is 64 * 5 + 8 * 3 + 1 = 345, which fits in 16 bits, so the cast loses nothing.
          names.value[i] = static_cast<uint16_t>(codes[0] + 8 * codes[1] + 64 * codes[2]);
          // Write position in the doc of this entry; it starts again at 0 for each convention.
          int n = 0;
          for (int axis = 0; axis < 3; ++axis) {
            names.name[i][axis] = kLetters[codes[axis]];
            // The axis label goes in before its word, and the separator belongs to the label. For
            // FLU the three rounds give "X-forward", then "X-forward, Y-left", then "X-forward,
            // Y-left, Z-up".
            Append(names.doc[i], n, axis == 0 ? "X-" : axis == 1 ? ", Y-" : ", Z-");
            Append(names.doc[i], n, kWords[codes[axis]]);
          }
          // The suffix is chosen by value and not by index, so a change in the order of the rows
          // cannot attach it to the wrong convention. The four values tested, 272, 336, 132 and
          // 140, are different, so an entry gets at most one suffix.
          const uint16_t v = names.value[i];
          if (v == static_cast<uint16_t>(CoordinateSpaceAxes::RUF)) Append(names.doc[i], n, " (Unity)");
          if (v == static_cast<uint16_t>(CoordinateSpaceAxes::RUB)) Append(names.doc[i], n, " (OpenGL, Filament)");
          if (v == static_cast<uint16_t>(CoordinateSpaceAxes::FRU)) Append(names.doc[i], n, " (Unreal)");
          if (v == static_cast<uint16_t>(CoordinateSpaceAxes::FLU)) Append(names.doc[i], n, " (Default)");
          // Comes last so that the full stop also closes a suffix: "X-forward, Y-left, Z-up
          // (Default)."
          Append(names.doc[i], n, ".");
        }
      }
    }
  }
  return names;
}

// Has to be an object with static lifetime, since MakeValues stores pointers into its character
// arrays and those pointers must be valid both as constants and for the whole run. Being inline,
// it is one object shared by all source files that include this header.
inline constexpr Names kNames = MakeNames();

using Entry = SReflect::EnumValueEntry<CoordinateSpaceAxes>;

// Turns the generated arrays into rows of the same kind as a hand-written table would hold. The
// extra element is for DEFAULT, which is not a separate convention and therefore has no place in
// the 48.
constexpr std::array<Entry, Names::kCount + 1> MakeValues() {
  std::array<Entry, Names::kCount + 1> values{};
  for (int i = 0; i < Names::kCount; ++i) {
    // The same three letters serve as the reflected and as the Python name, unlike in the other
    // tables, where the two spellings differ in case. The row keeps pointers into kNames and
    // copies no text.
    values[i] = Entry{static_cast<CoordinateSpaceAxes>(kNames.value[i]), kNames.name[i], kNames.name[i],
                      kNames.doc[i], {}};
  }
  // Has the value 140, as does the FLU row at index 34. Because this row comes last, a search by
  // value from the front meets "FLU" first, while a search by name can find either.
  values[Names::kCount] = Entry{CoordinateSpaceAxes::DEFAULT, "Default", "DEFAULT",
                                "Default convention for Ranvilor Physics.", {}};
  return values;
}

}  // namespace axes_table

}  // namespace kelvo

// Pieces shared by enumerator docstrings (written as nested under the enumerator).
#define KELVO_ENUM_EXPERIMENTAL                                                              \
  "\n    \n    Warning:\n        This is an experimental feature. It may be changed or removed in " \
  "the future.\n        Use at your own risk."
// For docs of single enumerators: the four spaces match the nesting under the enumerator, and the
// empty line keeps the section apart from the text before it. The target must be a quoted literal,
// the name of a class in the Python module.
#define KELVO_ENUM_SEE_ALSO(target) "\n    \n    See Also:\n        :class:`~ranvilor.physics." target "`"

// The tables from here on have one form: a row gives the value, the reflected name, the Python
// name and the doc. The compiler checks only the value, so a misspelt string goes unnoticed. A new
// enumerator does not appear in the table until a row is added by hand.
template <>
struct SReflect::EnumTable<kelvo::ArticulatedJointType> {
  using E = kelvo::ArticulatedJointType;
  static constexpr const char* name = "kelvo::ArticulatedJointType";
  static constexpr const char* doc = "Types of joints in an articulated body.";
  // COUNT and INVALID are both 6, but only INVALID has a reflected name, so on that side the
  // number has a single name. Both docs are null, so code that reads docs has to allow for null.
  static constexpr auto values = Fields(
      Value(E::FREE, "Free", "FREE", "6-DoF joint with unconstrained relative motion between links."),
      Value(E::PRISMATIC, "Prismatic", "PRISMATIC", "1-DoF translational joint along a single axis."),
      Value(E::REVOLUTE, "Revolute", "REVOLUTE", "1-DoF rotational joint around a single axis."),
      Value(E::SPHERICAL, "Spherical", "SPHERICAL", "3-DoF rotational ball-and-socket joint."),
      Value(E::HARD, "Hard", "HARD", "0-DoF rigid weld joint with no relative motion between links."),
      Value(E::CYCLE, "Cycle", "CYCLE", "Cycle-closing joint in a closed-loop articulated topology."),
      Value(E::COUNT, nullptr, "COUNT", nullptr),
      Value(E::INVALID, "Invalid", "INVALID", nullptr));
};

template <>
struct SReflect::EnumTable<kelvo::RoutingElementType> {
  using E = kelvo::RoutingElementType;
  static constexpr const char* name = "kelvo::RoutingElementType";
  static constexpr const char* doc =
      "Selects how a :class:`~ranvilor.physics.RoutingElement` is interpreted by a\nspatial tendon.";
  // The two kinds can be mixed in one path. Waypoints A and B, then a linear joint, then waypoints
  // C and D give the length |AB| + coefficient * jointCoordinate + |CD|; nothing is added for the
  // gap between B and C.
  static constexpr auto values = Fields(
      Value(E::WAYPOINT, "Waypoint", "WAYPOINT",
            "A point fixed in a link's local frame. Adjacent waypoints are joined by a\n    straight segment whose "
            "length contributes to the tendon length."),
      Value(E::LINEAR_JOINT, "LinearJoint", "LINEAR_JOINT",
            "A constant moment arm contributing `coefficient * jointCoordinate`. Carries no\n    geometry and "
            "breaks the polyline between waypoints."));
};

template <>
struct SReflect::EnumTable<kelvo::VerbosityLevel> {
  using E = kelvo::VerbosityLevel;
  static constexpr const char* name = "kelvo::VerbosityLevel";
  static constexpr const char* doc = "Verbosity levels for solvers and optimizers.";
  // COUNT has a doc here although its reflected name is null, so name and doc have to be tested
  // for null one by one.
  static constexpr auto values =
      Fields(Value(E::SILENT, "Silent", "SILENT", "No output."), Value(E::ERROR, "Error", "ERROR", "Only errors."),
             Value(E::WARNING, "Warning", "WARNING", "Errors and warnings."),
             Value(E::VERBOSE, "Verbose", "VERBOSE", "Detailed output including iteration info."),
             Value(E::COUNT, nullptr, "COUNT", "Number of verbosity level enum values."));
};

template <>
struct SReflect::EnumTable<kelvo::ConvergenceStatus> {
  using E = kelvo::ConvergenceStatus;
  static constexpr const char* name = "kelvo::ConvergenceStatus";
  // The order stated in this text is the numeric order of the enumerators. Whoever moves or adds a
  // status has to change both.
  static constexpr const char* doc =
      "Convergence status of the non-linear solver.\n\nNote:\n    The values are ordered by severity: None < "
      "Converged < Stopped < Diverged.";
  static constexpr auto values = Fields(
      Value(E::NONE, "None", "NONE", "Convergence status has not been set."),
      Value(E::CONVERGED, "Converged", "CONVERGED", "Solver converged to the requested tolerance."),
      Value(E::STOPPED, "Stopped", "STOPPED",
            "Solver met at least one stopping criterion without converging to the requested\n    tolerance."),
      Value(E::DIVERGED, "Diverged", "DIVERGED", "Solver diverged. Some form of solution reset may have been used."),
      Value(E::COUNT, nullptr, "COUNT", "Number of convergence status enum values."));
};

template <>
struct SReflect::EnumTable<kelvo::SoftMaterialType> {
  using E = kelvo::SoftMaterialType;
  static constexpr const char* name = "kelvo::SoftMaterialType";
  static constexpr const char* doc =
      "Material constitutive models for soft bodies.\n\nThe material type defines the constitutive response of a "
      "deformable material: its\nstrain energy and stress-strain relationship. Each model differs in mechanical\n"
      "properties, computational cost and stability.\n\nSee Also:\n    :class:`~ranvilor.physics.SoftMaterialParams`,\n"
      "    :class:`~ranvilor.physics.MaterialPsdStrategy`";
  // NeoHookean and ActiveNeoHookean also carry an earlier name. That entry is the only link in
  // this table from the old spelling to the value, so it must not be dropped as a leftover when
  // the rows are edited.
  static constexpr auto values = Fields(
      Value(E::NEO_HOOKEAN, "NeoHookean", "NEO_HOOKEAN",
            "Neo-Hookean hyperelastic material.\n    \n    Non-linear hyperelastic model with log-barrier "
            "stabilization that handles\n    extreme deformations and element inversions robustly. Recommended for "
            "most\n    soft bodies that need large deformations.\n    \n    Reference: Smith, de Goes and Kim, "
            "\"Stable Neo-Hookean Flesh Simulation\", ACM\n    Transactions on Graphics, 2018." KELVO_ENUM_SEE_ALSO(
                "NeoHookeanMaterialParams"),
            PreviouslyKnownAs{"StableNeoHookean"}),
      Value(E::ST_VENANT_KIRCHHOFF, "StVenantKirchhoff", "ST_VENANT_KIRCHHOFF",
            "Saint Venant-Kirchhoff (StVK) hyperelastic material.\n    \n    Classical non-linear hyperelastic "
            "model, simpler than Neo-Hookean. It may become\n    unstable under large deformations, particularly "
            "large compression." KELVO_ENUM_SEE_ALSO("StVenantKirchhoffMaterialParams")),
      Value(E::LINEAR_ELASTIC, "LinearElastic", "LINEAR_ELASTIC",
            "Linear elastic material (Hookean).\n    \n    Linear stress-strain relationship: fast, but accurate "
            "only for small\n    deformations and not suitable for large ones. Needs no PSD enforcement: its\n"
            "    Hessian is positive definite whatever the PSD strategy." KELVO_ENUM_SEE_ALSO(
                "LinearElasticMaterialParams")),
      Value(E::ACTIVE_NEO_HOOKEAN, "ActiveNeoHookean", "ACTIVE_NEO_HOOKEAN",
            "Composite material: passive isotropic elasticity + active anisotropic fiber\n    actuation.\n    \n"
            "    A passive isotropic Neo-Hookean component plus an active anisotropic fiber\n    contraction "
            "component (anisotropic ARAP), for directional actuation such as\n    muscle tissue.\n    \n    "
            "References: Smith, de Goes and Kim, \"Stable Neo-Hookean Flesh Simulation\",\n    2018; Kim, de Goes "
            "and Iben, \"Anisotropic Elasticity for Inversion-Safety and\n    Element Rehabilitation\", 2019." KELVO_ENUM_SEE_ALSO(
                "ActiveNeoHookeanMaterialParams"),
            PreviouslyKnownAs{"ActiveStableNeoHookean"}),
      Value(E::ACTIVE_SHAPE_TARGETING_ARAP, "ActiveShapeTargetingArap", "ACTIVE_SHAPE_TARGETING_ARAP",
            "Active As-Rigid-As-Possible (ARAP) material with Shape Targeting.\n    \n    The actuation is the "
            "shape target tensor S_t, the desired local shape. The\n    model resists deformation away from that "
            "shape while allowing rigid rotation,\n    and is active only through an externally set S_t (no "
            "self-actuation). Suited to\n    muscle contraction.\n    \n    Reference: Klar et al., \"Shape "
            "Targeting: A Versatile Active Elasticity\n    Constitutive Model\", 2020." KELVO_ENUM_SEE_ALSO(
                "ActiveShapeTargetingArapMaterialParams")),
      Value(E::ARAP, "Arap", "ARAP",
            "As-Rigid-As-Possible (ARAP) material.\n    \n    Deforms each local region by a transformation as "
            "close as possible to a rigid\n    rotation, preserving local shape detail.\n    \n    Reference: Kim "
            "and Eberle, \"Dynamic Deformables: Implementation and Production\n    Practicalities\", 2022." KELVO_ENUM_SEE_ALSO(
                "ArapMaterialParams")),
      Value(E::COUNT, nullptr, "COUNT", "Number of unique material type enum values."));
};

template <>
struct SReflect::EnumTable<kelvo::MaterialPsdStrategy> {
  using E = kelvo::MaterialPsdStrategy;
  static constexpr const char* name = "kelvo::MaterialPsdStrategy";
  // Contains symbols outside ASCII, as do several docs below, so the file has to be saved and
  // compiled as UTF-8 or the Python docs will show broken characters.
  static constexpr const char* doc =
      "Strategy for ensuring positive semi-definite (PSD) Hessian matrices in material\nmodels.\n\nThe material "
      "Hessian ∂P/∂F (P the first Piola-Kirchhoff stress, F the deformation\ngradient) should be PSD for a stable "
      "simulation. The strategies trade\ncomputational cost against stability and convergence, and materials "
      "support\ndifferent strategies.\n\nSee Also:\n    :class:`~ranvilor.physics.SoftMaterialType`";
  // The two eigenvalue methods differ only for negative values. With eigenvalues -2 and 3 and a
  // small constant of 0.001, PROJECTION gives 0.001 and 3, whereas ABS_EIGEN_PROJECTION gives 2
  // and 3 and so keeps the stiffness of the negative direction. The limits on material models are
  // stated here as text only; the table does not enforce them.
  static constexpr auto values = Fields(
      Value(E::MATERIAL_DEFAULT, "MaterialDefault", "MATERIAL_DEFAULT",
            "Use the material's default PSD strategy.\n    \n    Supported for all material models; each model "
            "defines its own recommended\n    default strategy."),
      Value(E::NONE, "None", "NONE",
            "No PSD enforcement. Negative eigenvalues may arise.\n    \n    Fastest, but may substantially degrade "
            "the stability of most material models.\n    Supported for all material models."),
      Value(E::PROJECTION, "Projection", "PROJECTION",
            "Eigenvalue clamping: U * Max(Λ, ε) * U^T.\n    \n    Eigendecomposes ∂P/∂F = U * Λ * U^T and clamps "
            "negative eigenvalues to a small\n    positive constant ε. Slower than most other methods but typically "
            "gives the best\n    convergence. Supported for all material models."),
      Value(E::FAST, "Fast", "FAST",
            "Fast PSD enforcement by dropping problematic terms.\n    \n    Faster than :class:`PROJECTION "
            "<ranvilor.physics.MaterialPsdStrategy>` but may\n    degrade non-linear solver convergence. Supported "
            "only for ST_VENANT_KIRCHHOFF and\n    NEO_HOOKEAN.\n    \n    Warning:\n        For "
            "ST_VENANT_KIRCHHOFF it does not guarantee a PSD Hessian when the\n        Poisson ratio is negative "
            "(auxetic materials); use PROJECTION or\n        ABS_EIGEN_PROJECTION there."),
      Value(E::ABS_EIGEN_PROJECTION, "AbsEigenProjection", "ABS_EIGEN_PROJECTION",
            "Absolute eigenvalue projection: U * Max(|Λ|, ε) * U^T.\n    \n    Takes the absolute value of the "
            "eigenvalues instead of clamping them, at a cost\n    similar to PROJECTION. May improve stability for "
            "highly deformed\n    configurations. Supported for all material models.\n    \n    Reference: Chen et "
            "al., \"Stabler Neo-Hookean Simulation: Absolute Eigenvalue\n    Filtering for Projected Newton\", 2024."),
      Value(E::PER_TERM_PROJECTION, "PerTermProjection", "PER_TERM_PROJECTION",
            "Per-term projection for composite Hessians.\n    \n    Projects each summand of the Hessian separately "
            "(for H = H1 + H2, both H1 and\n    H2). Supported only for ACTIVE_SHAPE_TARGETING_ARAP."),
      Value(E::COUNT, nullptr, "COUNT", "Number of unique enum values."));
};

template <>
struct SReflect::EnumTable<kelvo::FileFormat> {
  using E = kelvo::FileFormat;
  static constexpr const char* name = "kelvo::FileFormat";
  static constexpr const char* doc = "File format options used when saving model data.";
  // The reflected name and the Python name of H5 are the same, because the name has no lower-case
  // form to tell them apart.
  static constexpr auto values = Fields(Value(E::JSON, "Json", "JSON", "JSON format (text)."),
                                        Value(E::H5, "H5", "H5", "HDF5 format (binary). Requires KELVO_USE_HDF5."),
                                        Value(E::COUNT, nullptr, "COUNT", nullptr));
};

template <>
struct SReflect::EnumTable<kelvo::MeshFileType> {
  using E = kelvo::MeshFileType;
  static constexpr const char* name = "kelvo::MeshFileType";
  static constexpr const char* doc = "Mesh file format hint for shape and model loading.";
  static constexpr auto values =
      Fields(Value(E::LEGACY, "Legacy", "LEGACY", "Auto-detect between HDF5 and JSON (default behavior)."),
             Value(E::PLY, "Ply", "PLY", "PLY format (Stanford Polygon)."),
             Value(E::OFF, "Off", "OFF", "OFF format (Object File Format)."),
             Value(E::STL, "Stl", "STL", "STL format (Stereolithography)."),
             Value(E::OBJ, "Obj", "OBJ", "OBJ format (Wavefront)."), Value(E::COUNT, nullptr, "COUNT", nullptr));
};

template <>
struct SReflect::EnumTable<kelvo::ColliderType> {
  using E = kelvo::ColliderType;
  static constexpr const char* name = "kelvo::ColliderType";
  static constexpr const char* doc =
      "Collision detection geometry for an :class:`~ranvilor.physics.Actor`.\n\nNote:\n    This setting controls how "
      "OTHER actors detect contact with this actor. It\n    does not affect how this actor detects contact with "
      "other actors.";
  // An inscribed sphere can leave much of a box uncovered. For half extents of 1, 2 and 3 its
  // radius is 1, while the corners lie sqrt(14), about 3.74, from the centre, so contact near them
  // is missed. BOX or SDF suits such shapes better.
  static constexpr auto values = Fields(
      Value(E::NONE, "None", "NONE",
            "No collision representation. Other actors cannot detect contact with this actor.\n    \n    Note:\n"
            "        This does not prevent this actor from detecting contact with other actors."),
      Value(E::AUTO, "Auto", "AUTO",
            "Automatic collider type selection based on the actor's shape.\n    \n    The engine chooses: implicit "
            "sphere shapes get SPHERE, implicit plane shapes\n    PLANE, mesh shapes on volumetric actors (rigid, "
            "soft) SDF, shell and rod actors\n    POINT_CLOUD. With AUTO a valid collider is assigned even when the "
            "shape's\n    default collider type is NONE (NONE must be set explicitly to get none).\n    \n    Note:\n"
            "        After initialization, :meth:`~ranvilor.physics.Actor.get_collider_type`\n        returns the "
            "selected type, not AUTO."),
      Value(E::SPHERE, "Sphere", "SPHERE",
            "Represent the actor by an approximating sphere derived from its bounding volume.\n    \n    A sphere "
            "bounding volume is used directly, an OBB or AABB bounding volume gives\n    its inscribed sphere, "
            "otherwise a true bounding sphere is computed. Fast but\n    accurate only for spherical geometry.\n    \n"
            "    Note:\n        Only supported for rigid actors and articulated links."),
      Value(E::BOX, "Box", "BOX",
            "Represent the actor by its axis-aligned bounding box (AABB), in the actor's\n    local frame.\n    \n"
            "    Fast but accurate only for boxes.\n    \n    Note:\n        Only supported for rigid actors and "
            "articulated links."),
      Value(E::MESH, "Mesh", "MESH",
            "[Experimental] Represent the actor by its surface mesh.\n    \n    Slow.\n    \n    Note:\n        Only "
            "supported for rigid actors and articulated links." KELVO_ENUM_EXPERIMENTAL),
      Value(E::PLANE, "Plane", "PLANE",
            "Represent the actor as an infinite plane.\n    \n    Note:\n        Only supported for static rigid "
            "actors whose shape is an implicit plane."),
      Value(E::SDF, "Sdf", "SDF",
            "Grid-based Signed Distance Field (SDF) collision representation.\n    \n    A 3D grid of distances to "
            "the closest point of the actor's surface. Accurate\n    for closed, non-intersecting geometry at "
            "sufficient grid resolution. A grid not\n    baked into the actor's shape is computed at initialization "
            "(expensive). Also\n    supported for soft actors through SDF mapping." KELVO_ENUM_SEE_ALSO(
                "GridSdfParams")),
      Value(E::POINT_CLOUD, "PointCloud", "POINT_CLOUD",
            "Point-cloud collision representation.\n    \n    Contacts come from proximity queries between "
            "collider-side and colliding-side\n    sample points. Only other point-cloud colliders can collide with "
            "this type."),
      Value(E::COUNT, nullptr, "COUNT", "Number of collider type enum values."));
};

// The enumeration itself comes from an included header; only its table stands here. A channel
// added there needs a row here as well.
template <>
struct SReflect::EnumTable<kelvo::LogChannel> {
  using E = kelvo::LogChannel;
  static constexpr const char* name = "kelvo::LogChannel";
  static constexpr const char* doc = "Log message channel.";
  // Rows go from VERBOSE to ERROR, the reverse of VerbosityLevel, and include INFO, which that
  // enumeration lacks. Convert between the two by name and not by position.
  static constexpr auto values =
      Fields(Value(E::VERBOSE, "Verbose", "VERBOSE", nullptr), Value(E::INFO, "Info", "INFO", nullptr),
             Value(E::WARNING, "Warning", "WARNING", nullptr), Value(E::ERROR, "Error", "ERROR", nullptr),
             Value(E::COUNT, nullptr, "COUNT", nullptr));
};

template <>
struct SReflect::EnumTable<kelvo::CoulombFrictionModel> {
  using E = kelvo::CoulombFrictionModel;
  static constexpr const char* name = "kelvo::CoulombFrictionModel";
  static constexpr const char* doc = "Coulomb friction regularization model.";
  // DEFAULT repeats the value of C1_REGULARIZED, so turning a value back into a name has two
  // candidates, and the model itself is listed first. The later tables with a DEFAULT row use the
  // same order.
  static constexpr auto values = Fields(
      Value(E::C1_REGULARIZED, "C1Regularized", "C1_REGULARIZED",
            "C1-smoothed Coulomb friction with compact support: friction transitions linearly\n    from 0 to full "
            "strength over [0,\n    :attr:`~ranvilor.physics.ContactParams.friction_falloff_vel`]."),
      Value(E::CINF_REGULARIZED, "CinfRegularized", "CINF_REGULARIZED",
            "C-infinity regularized Coulomb friction with no compact support: friction\n    asymptotically "
            "approaches full strength.\n    :attr:`~ranvilor.physics.ContactParams.friction_falloff_vel` controls "
            "the\n    regularization scale."),
      Value(E::COUNT, nullptr, "COUNT", "Number of friction model enum values."),
      Value(E::DEFAULT, "Default", "DEFAULT", "Default Coulomb friction model."));
};

// Shared by the two quasi-Newton rows so that their restart rules stay alike. It ends with its own
// See Also section, so further notes belong before it.
#define KELVO_QUASI_NEWTON_NOTES                                                                                   \
  "\n    \n    Note:\n        The initial approximation of the dresidual is the actual dresidual, so the\n        "    \
  "first iteration equals Newton's method.\n    \n    Note:\n        The method restarts from the actual "           \
  "dresidual every\n        :attr:`~ranvilor.physics.NonLinearSolverParams.d_residual_assembly_period`\n        "    \
  "iterations, or at once when the line search fails to improve the figure of\n        merit it monitors or the " \
  "linear solver fails to converge.\n    \n    See Also:\n        "                                                  \
  ":attr:`~ranvilor.physics.NonLinearSolverParams.d_residual_assembly_period`"

template <>
struct SReflect::EnumTable<kelvo::NonLinearSolverType> {
  using E = kelvo::NonLinearSolverType;
  static constexpr const char* name = "kelvo::NonLinearSolverType";
  static constexpr const char* doc = "Non-linear solver algorithm.";
  static constexpr auto values =
      Fields(Value(E::NEWTON, "Newton", "NEWTON", "Newton's method."),
             Value(E::BFGS, "Bfgs", "BFGS", "Broyden-Fletcher-Goldfarb-Shanno (BFGS) method." KELVO_QUASI_NEWTON_NOTES),
             Value(E::SR1, "Sr1", "SR1", "Symmetric Rank-One (SR1) method." KELVO_QUASI_NEWTON_NOTES),
             Value(E::COUNT, nullptr, "COUNT", "Number of non-linear solver type enum values."),
             Value(E::DEFAULT, "Default", "DEFAULT", "Default non-linear solver type."));
};

template <>
struct SReflect::EnumTable<kelvo::NonLinearSolverConvergenceMode> {
  using E = kelvo::NonLinearSolverConvergenceMode;
  static constexpr const char* name = "kelvo::NonLinearSolverConvergenceMode";
  // Explains which settings the mode leaves alone: it affects the tests on abs_tol and rel_tol
  // only, so changing the mode does not call for new divergence or stagnation limits.
  static constexpr const char* doc =
      "Convergence monitoring mode for the non-linear solver residual.\n\nNote:\n    Convergence is evaluated per "
      "simulation island, not scene-wide: each island\n    is solved independently and this mode decides how "
      "convergence is judged inside\n    it.\n\nNote:\n    The norm that monitors divergence through\n    "
      ":attr:`~ranvilor.physics.NonLinearSolverParams.abs_div_tol` and\n    "
      ":attr:`~ranvilor.physics.NonLinearSolverParams.rel_div_tol` is always the L2\n    norm, and so is the norm "
      "that monitors stagnation through\n    :attr:`~ranvilor.physics.NonLinearSolverParams.rel_step_tol`, whatever "
      "this\n    setting.\n\nSee Also:\n    :attr:`~ranvilor.physics.NonLinearSolverParams.abs_tol`,\n    "
      ":attr:`~ranvilor.physics.NonLinearSolverParams.rel_tol`";
  // With absTol = 1e-6, relTol = 1e-3 and an initial norm of 10, GLOBAL accepts an island at 0.01.
  // Under PER_ACTOR_WEIGHTED each actor is held to its own initial norm, so one light actor that
  // has not settled keeps the island iterating even when its share of the global norm is tiny.
  static constexpr auto values = Fields(
      Value(E::GLOBAL, "Global", "GLOBAL",
            "Use global, unweighted residual norm for convergence checks within each\n    simulation island.\n    \n"
            "    Converged when the island's residual norm ‖r‖ <= absTol, or\n    ‖r‖ <= relTol * ‖r0‖ with ‖r0‖ "
            "the initial residual norm."),
      Value(E::PER_ACTOR_WEIGHTED, "PerActorWeighted", "PER_ACTOR_WEIGHTED",
            "Use per-actor weighted residual norms for convergence checks.\n    \n    Each actor uses a weighted L2 "
            "norm ‖r_a‖_W = sqrt(Σᵢ wᵢ·rᵢ²) whose weights\n    normalize force and torque residuals by a "
            "characteristic force and torque. Every\n    actor must satisfy ‖r_a‖_W <= absTol or ‖r_a‖_W <= relTol * "
            "‖r0_a‖_W.\n    \n    Note:\n        The weights derive from inertia properties; actors with zero "
            "inertia get\n        uniform weights (no physical normalization). GLOBAL is recommended for\n        "
            "quasi-static problems."),
      Value(E::COUNT, nullptr, "COUNT", "Number of convergence monitoring mode enum values."),
      Value(E::DEFAULT, "Default", "DEFAULT", "Default convergence monitoring mode."));
};

template <>
struct SReflect::EnumTable<kelvo::PsdProjectionMode> {
  using E = kelvo::PsdProjectionMode;
  static constexpr const char* name = "kelvo::PsdProjectionMode";
  static constexpr const char* doc = "Positive Semi-Definite (PSD) projection modes for the dresidual matrix.";
  // Example with a failure in iteration 3 of 8: IF_FAIL_RETRY repeats iteration 3 with projection
  // and starts iteration 4 without it, whereas IF_FAIL_ALWAYS projects from the repeated iteration
  // 3 through to iteration 8. The second avoids further failed attempts at the price of projecting
  // where it may not be needed.
  static constexpr auto values = Fields(
      Value(E::NEVER, "Never", "NEVER", "Never project to PSD."),
      Value(E::ALWAYS, "Always", "ALWAYS", "Always project to PSD."),
      Value(E::IF_FAIL_RETRY, "IfFailRetry", "IF_FAIL_RETRY",
            "If one non-linear iteration fails, retry the iteration projecting to PSD."),
      Value(E::IF_FAIL_ALWAYS, "IfFailAlways", "IF_FAIL_ALWAYS",
            "If one non-linear iteration fails, retry the iteration projecting to PSD and\n    continue projecting in "
            "all the remaining iterations of the solve."),
      Value(E::COUNT, nullptr, "COUNT", "Number of PSD projection mode enum values."),
      Value(E::DEFAULT, "Default", "DEFAULT", "Default PSD projection mode."));
};

// Takes finished links and not bare names, so one call can hold several. The caller joins them
// with a comma, a line break and eight spaces to keep the indentation of the section.
#define KELVO_LINE_SEARCH_SEE_ALSO(attrs) "\n    \n    See Also:\n        " attrs
// Expects the Python name of the parameter as a quoted literal. It stays apart from the macro
// above so that a link can also be used inside other text.
#define KELVO_NLS_ATTR(name) ":attr:`~ranvilor.physics.NonLinearSolverParams." name "`"

template <>
struct SReflect::EnumTable<kelvo::LineSearchType> {
  using E = kelvo::LineSearchType;
  static constexpr const char* name = "kelvo::LineSearchType";
  static constexpr const char* doc = "Line-search strategy used by the non-linear solver.";
  // The links show what each condition needs. ARMIJO tests for sufficient decrease and points to
  // line_search_wolfe1 alone; the two Wolfe strategies add a condition on the slope and therefore
  // also point to line_search_wolfe2. The residual strategies compare norms, which can fall while
  // the objective rises, so they may accept steps the others refuse.
  static constexpr auto values = Fields(
      Value(E::NONE, "None", "NONE", "No line search. May substantially degrade stability."),
      Value(E::SIMPLE, "Simple", "SIMPLE",
            "Simple line search. Accepts a step if the objective function does not increase\n    by more than a "
            "specified relative tolerance." KELVO_LINE_SEARCH_SEE_ALSO(
                KELVO_NLS_ATTR("line_search_max_rel_increase"))),
      Value(E::ARMIJO, "Armijo", "ARMIJO",
            "Line search with Armijo condition." KELVO_LINE_SEARCH_SEE_ALSO(KELVO_NLS_ATTR("line_search_wolfe1"))),
      Value(E::WOLFE_WEAK, "WolfeWeak", "WOLFE_WEAK",
            "Line search with weak Wolfe conditions." KELVO_LINE_SEARCH_SEE_ALSO(
                KELVO_NLS_ATTR("line_search_wolfe1") ",\n        " KELVO_NLS_ATTR("line_search_wolfe2"))),
      Value(E::WOLFE_STRONG, "WolfeStrong", "WOLFE_STRONG",
            "Line search with strong Wolfe conditions." KELVO_LINE_SEARCH_SEE_ALSO(
                KELVO_NLS_ATTR("line_search_wolfe1") ",\n        " KELVO_NLS_ATTR("line_search_wolfe2"))),
      Value(E::RESIDUAL_NORM, "ResidualNorm", "RESIDUAL_NORM",
            "Line search with residual norm condition. Accepts a step if the residual norm\n    decreases.\n    \n"
            "    More robust than the objective-based line searches (SIMPLE, ARMIJO,\n    WOLFE_WEAK, WOLFE_STRONG) "
            "but may degrade convergence in non-convex problems:\n    where the residual norm cannot be reduced, "
            "objects may move slower than they\n    should because no valid step can be taken. An objective-based "
            "line search is\n    advised then."),
      Value(E::ARMIJO_OR_RESIDUAL_NORM, "ArmijoOrResidualNorm", "ARMIJO_OR_RESIDUAL_NORM",
            "Line search that accepts either the Armijo or the residual norm condition.\n    \n    Combines the "
            "robustness of objective-based criteria far from the solution with\n    residual-based criteria near it "
            "(useful with single precision), at a slightly\n    higher cost per line-search iteration."),
      Value(E::COUNT, nullptr, "COUNT", "Number of line search type enum values."),
      Value(E::DEFAULT, "Default", "DEFAULT", "Default line search type."));
};

// Has to come before KELVO_EW_REFERENCE when both are used, so that the reference closes the doc.
#define KELVO_EW_NOT_WITH_QUASI_NEWTON \
  "\n    \n    Note:\n        Not recommended with the quasi-Newton methods BFGS and SR1."
// The choice is pasted into the text and must be a quoted literal such as "2", not a number.
#define KELVO_EW_REFERENCE(choice)                                                                        \
  "\n    \n    Reference: Eisenstat and Walker, \"Choosing the Forcing Terms in an Inexact\n    Newton " \
  "Method\", 1994, choice " choice "."

template <>
struct SReflect::EnumTable<kelvo::LinearToleranceStrategy> {
  using E = kelvo::LinearToleranceStrategy;
  static constexpr const char* name = "kelvo::LinearToleranceStrategy";
  static constexpr const char* doc = "Strategy for adapting linear solver tolerance inside non-linear iterations.";
  // Example for the third strategy with eta_0 = 0.001. At k = 0 and a residual norm of 4, min(1/2,
  // 2) = 0.5, a loose solve far from the solution. At k = 3 and a norm of 0.01, min(1/5, 0.1) =
  // 0.1. At k = 8 and a norm of 1e-8, min(1/10, 1e-4) = 1e-4 falls below the floor, so the result
  // is 0.001.
  static constexpr auto values = Fields(
      Value(E::CONSTANT, "Constant", "CONSTANT", "Constant relative tolerance."),
      Value(E::EISENSTAT_WALKER1, "EisenstatWalker1", "EISENSTAT_WALKER1",
            "Eisenstat-Walker strategy no. 1.\n    \n    Note:\n        Should be used with RESIDUAL_L2 of\n        "
            ":class:`~ranvilor.physics.LinearSolverConvergenceNorm`; other norms may give\n        suboptimal "
            "forcing terms." KELVO_EW_NOT_WITH_QUASI_NEWTON KELVO_EW_REFERENCE("1")),
      Value(E::EISENSTAT_WALKER2, "EisenstatWalker2", "EISENSTAT_WALKER2",
            "Eisenstat-Walker strategy no. 2." KELVO_EW_NOT_WITH_QUASI_NEWTON KELVO_EW_REFERENCE("2")),
      Value(E::EISENSTAT_WALKER3, "EisenstatWalker3", "EISENSTAT_WALKER3",
            "Custom Eisenstat-Walker strategy: eta = max(min(1/(2+k), sqrt(‖r‖)), eta_0).\n    \n    k is the "
            "non-linear iteration number, ‖r‖ the L2 norm of the non-linear\n    residual and eta_0 the value of\n"
            "    :attr:`~ranvilor.physics.LinearSolverParams.rel_tol`.\n    \n    Note:\n        Should be used with "
            "RESIDUAL_L2 of\n        :class:`~ranvilor.physics.LinearSolverConvergenceNorm`." KELVO_EW_NOT_WITH_QUASI_NEWTON),
      Value(E::COUNT, nullptr, "COUNT", "Number of linear tolerance strategy enum values."),
      Value(E::DEFAULT, "Default", "DEFAULT", "Default linear tolerance strategy."));
};

// Conjugate gradients divide by the product of the search direction with the matrix times that
// direction. Without a positive-definite matrix this can be zero or negative, and the step loses
// its meaning, hence the note on the CG rows.
#define KELVO_SPD_ONLY "\n    \n    Note:\n        Only valid for symmetric positive-definite systems."
// Ends with a See Also section, so it goes after KELVO_SPD_ONLY where a row uses both.
#define KELVO_NEEDS_CUDA_PRECONDITIONER                                                           \
  "\n    \n    Note:\n        Requires building with CUDA and a preconditioner with CUDA support.\n" \
  "    \n    See Also:\n        :class:`~ranvilor.physics.PreconditionerType`"

template <>
struct SReflect::EnumTable<kelvo::LinearSolverType> {
  using E = kelvo::LinearSolverType;
  static constexpr const char* name = "kelvo::LinearSolverType";
  static constexpr const char* doc = "Linear solver algorithm.";
  // The matrix conditions interact with other settings. PsdProjectionMode::NEVER can leave an
  // indefinite matrix, which rules out the CG variants and makes LDLT without pivoting doubtful,
  // while MINRES asks only for symmetry. The rows for CUDA and Eigen solvers exist in every build,
  // so a listed solver is not necessarily available.
  static constexpr auto values = Fields(
      Value(E::CG, "Cg", "CG",
            "Conjugate Gradient (CG) solver." KELVO_SPD_ONLY "\n    \n    Note:\n        Unlike PARALLEL_CG, only "
            "matrix-vector products are parallelized, not\n        the orthogonalization and preconditioner solves."),
      Value(E::GMRES, "Gmres", "GMRES", "Generalized Minimal Residual (GMRES) solver."),
      Value(E::CUDA_CG, "CudaCg", "CUDA_CG", "CUDA CG solver." KELVO_SPD_ONLY KELVO_NEEDS_CUDA_PRECONDITIONER),
      Value(E::CUDA_GMRES, "CudaGmres", "CUDA_GMRES", "CUDA GMRES solver." KELVO_NEEDS_CUDA_PRECONDITIONER),
      Value(E::AUGMENTED_CG, "AugmentedCg", "AUGMENTED_CG",
            "[Experimental] Augmented CG solver with Krylov subspace recycling." KELVO_SPD_ONLY
            "\n    \n    Note:\n        Requires building with Eigen." KELVO_ENUM_EXPERIMENTAL),
      Value(E::LDLT, "Ldlt", "LDLT",
            "Direct solver based on the LDLt factorization without pivoting.\n    \n    Uses a dense or a sparse "
            "factorization depending on the size and sparsity of\n    the system.\n    \n    Note:\n        Only "
            "valid for symmetric systems. May be unstable for indefinite or\n        ill-conditioned systems."),
      Value(E::LU, "Lu", "LU",
            "Direct solver based on the dense LU factorization without pivoting.\n    \n    Note:\n        May be "
            "unstable for ill-conditioned systems. The factorization costs\n        O(n^3) and is slow for large "
            "systems; LDLT is advised for symmetric ones."),
      Value(E::ASYNC_CG, "AsyncCg", "ASYNC_CG",
            "[Experimental] Asynchronous CG solver.\n    \n    A reformulation of CG that computes the matrix-vector "
            "products in parallel with\n    the orthogonalization and the convergence check. Equivalent to CG in "
            "exact\n    arithmetic but less stable in finite precision." KELVO_SPD_ONLY KELVO_ENUM_EXPERIMENTAL),
      Value(E::PARALLEL_CG, "ParallelCg", "PARALLEL_CG",
            "[Experimental] Parallel CG solver.\n    \n    All operations (matrix-vector products, preconditioner "
            "solves,\n    orthogonalization) are parallelized. Requires a preconditioner with a parallel\n    solve." KELVO_SPD_ONLY
            "\n    \n    Warning:\n        Not deterministic." KELVO_ENUM_EXPERIMENTAL),
      Value(E::MINRES, "Minres", "MINRES",
            "Minimal Residual (MINRES) solver.\n    \n    Note:\n        Only valid for symmetric systems."),
      Value(E::EXPERIMENTAL_CUDA_SPARSE_CHOLESKY, "ExperimentalCudaSparseCholesky", "EXPERIMENTAL_CUDA_SPARSE_CHOLESKY",
            "[Experimental] CUDA sparse Cholesky factorization.\n    \n    Note:\n        Only valid for sparse or "
            "block-sparse symmetric positive-definite\n        systems. Requires building with CUDA." KELVO_ENUM_EXPERIMENTAL),
      Value(E::EXPERIMENTAL_CUDA_SPARSE_LDLT, "ExperimentalCudaSparseLdlt", "EXPERIMENTAL_CUDA_SPARSE_LDLT",
            "[Experimental] CUDA sparse LDLt factorization.\n    \n    Note:\n        Only valid for sparse or "
            "block-sparse symmetric systems. Requires\n        building with CUDA and cuDSS." KELVO_ENUM_EXPERIMENTAL),
      Value(E::EXPERIMENTAL_CUDA_SPARSE_LU, "ExperimentalCudaSparseLu", "EXPERIMENTAL_CUDA_SPARSE_LU",
            "[Experimental] CUDA sparse LU factorization.\n    \n    Note:\n        Only valid for sparse or "
            "block-sparse systems. Requires building with\n        CUDA." KELVO_ENUM_EXPERIMENTAL),
      Value(E::AUTO, "Auto", "AUTO", "Let Kelvo select the solver type based on the problem."),
      Value(E::COUNT, nullptr, "COUNT", "Number of solver type enum values."),
      Value(E::DEFAULT, "Default", "DEFAULT", "Default solver type."));
};

// Starts with a single line break and eight spaces, without an empty line, so that it continues
// the Note just before it. A row that uses it has to end with such a Note; after any other text
// the sentence would land in the wrong section.
#define KELVO_CONVERGES_IN_ONE "\n        The iterative solver should converge in 1 iteration."

template <>
struct SReflect::EnumTable<kelvo::PreconditionerType> {
  using E = kelvo::PreconditionerType;
  static constexpr const char* name = "kelvo::PreconditionerType";
  static constexpr const char* doc =
      "Preconditioner types for the linear solver.\n\nNote:\n    Preconditioners are used only by iterative "
      "solvers.\n\nNote:\n    The CUDA iterative solvers support only NONE, JACOBI and BLOCK_JACOBI.";
  // The block variants fix the block size at 3: a matrix of size 9 splits into three blocks, while
  // one of size 10 cannot be split and is not valid input. LU, SYM_INVERSE and LDLT factor the
  // whole matrix, so they cost as much as a direct solve and leave the iterative solver almost
  // nothing to do.
  static constexpr auto values = Fields(
      Value(E::NONE, "None", "NONE", "No preconditioner."),
      Value(E::JACOBI, "Jacobi", "JACOBI",
            "Jacobi preconditioner.\n    \n    Note:\n        Only valid for matrices with non-zero diagonal "
            "entries."),
      Value(E::BLOCK_JACOBI, "BlockJacobi", "BLOCK_JACOBI",
            "Block Jacobi preconditioner with block size of 3.\n    \n    Note:\n        Only valid for matrices "
            "whose size is a multiple of 3 and whose 3x3\n        diagonal blocks are non-singular."),
      Value(E::SSOR, "Ssor", "SSOR",
            "Symmetric successive over-relaxation (SSOR) preconditioner.\n    \n    Note:\n        Only valid for "
            "symmetric positive-definite matrices."),
      Value(E::BLOCK_SSOR, "BlockSsor", "BLOCK_SSOR",
            "Block symmetric successive over-relaxation (SSOR) preconditioner with block size\n    of 3.\n    \n    "
            "Note:\n        Only valid for symmetric positive-definite matrices whose size is a\n        multiple of "
            "3 and whose 3x3 diagonal blocks are non-singular."),
      Value(E::LU, "Lu", "LU",
            "Dense LU factorization without pivoting.\n    \n    Note:\n        May be unstable for ill-conditioned "
            "matrices." KELVO_CONVERGES_IN_ONE),
      Value(E::AMG, "Amg", "AMG",
            "Algebraic multigrid (AMG).\n    \n    Note:\n        Only valid for 3x3 block sparse symmetric "
            "positive-definite matrices with\n        non-singular 3x3 diagonal blocks."),
      Value(E::SYM_INVERSE, "SymInverse", "SYM_INVERSE",
            "Symmetric inverse preconditioner based on the dense LDLt factorization without\n    pivoting.\n    \n    "
            "Note:\n        Only valid for symmetric matrices. May be unstable for indefinite or\n        "
            "ill-conditioned matrices." KELVO_CONVERGES_IN_ONE),
      Value(E::LDLT, "Ldlt", "LDLT",
            "Dense LDLt factorization without pivoting.\n    \n    Note:\n        Only valid for symmetric matrices. "
            "May be unstable for indefinite or\n        ill-conditioned matrices." KELVO_CONVERGES_IN_ONE),
      Value(E::ILU0, "Ilu0", "ILU0", "Incomplete LU factorization with zero fill-in."),
      Value(E::IC0, "Ic0", "IC0",
            "Incomplete Cholesky factorization with zero fill-in.\n    \n    Note:\n        Only valid for symmetric "
            "positive-definite matrices."),
      Value(E::PER_ACTOR, "PerActor", "PER_ACTOR",
            "Domain decomposition preconditioner, where each actor is a subdomain.\n    \n    Note:\n        The most "
            "appropriate preconditioner type is used for each actor."),
      Value(E::COLORED_SSOR, "ColoredSsor", "COLORED_SSOR",
            "[Experimental] Colored symmetric successive over-relaxation (SSOR)\n    preconditioner.\n    \n    "
            "Note:\n        Only valid for symmetric positive-definite matrices." KELVO_ENUM_EXPERIMENTAL),
      Value(E::COUNT, nullptr, "COUNT", "Number of preconditioner type enum values."),
      Value(E::DEFAULT, "Default", "DEFAULT", "Default preconditioner type."));
};

template <>
struct SReflect::EnumTable<kelvo::LinearSolverConvergenceNorm> {
  using E = kelvo::LinearSolverConvergenceNorm;
  static constexpr const char* name = "kelvo::LinearSolverConvergenceNorm";
  static constexpr const char* doc =
      "Norm types for the stopping criteria of the linear solver.\n\nNote:\n    Applies only to CG, CUDA_CG, "
      "PARALLEL_CG and ASYNC_CG. GMRES, CUDA_GMRES,\n    MINRES and AUGMENTED_CG always use the L2 norm of the "
      "residual, and direct\n    solvers have no stopping criteria.";
  // Example with r = (3, 4) and M equal to 4 times the identity, so z = (0.75, 1). The three norms
  // are 5 for the residual, 1.25 for the preconditioned one and sqrt(2.25 + 4) = 2.5 for the
  // induced one. With an absolute tolerance of 2, only the second would count as converged. The
  // induced norm needs a positive-definite M, or the value under the root can be negative.
  static constexpr auto values = Fields(
      Value(E::RESIDUAL_L2, "ResidualL2", "RESIDUAL_L2", "L2-norm of the residual: ``‖r‖₂``."),
      Value(E::PRECONDITIONED_RESIDUAL_L2, "PreconditionedResidualL2", "PRECONDITIONED_RESIDUAL_L2",
            "L2-norm of the preconditioned residual: ``‖z‖₂`` where ``z = M⁻¹r``."),
      Value(E::RESIDUAL_PRECONDITIONER_INDUCED, "ResidualPreconditionerInduced", "RESIDUAL_PRECONDITIONER_INDUCED",
            "Preconditioner-induced norm of the residual: ``√⟨r, z⟩`` where ``z = M⁻¹r``."),
      Value(E::COUNT, nullptr, "COUNT", "Number of linear solver convergence norm enum values."),
      Value(E::DEFAULT, "Default", "DEFAULT", "Default linear solver convergence norm."));
};

template <>
struct SReflect::EnumTable<kelvo::IntegrationMethod> {
  using E = kelvo::IntegrationMethod;
  static constexpr const char* name = "kelvo::IntegrationMethod";
  static constexpr const char* doc = "Time-integration method.";
  // In the DIRK names the first digit is the number of stages and the second the order: DIRK23 has
  // 2 stages and order 3. In the BDF names the one digit gives both steps and order. A method with
  // several steps needs that many earlier states, so BDF2 and BDF3 cannot start from the initial
  // state alone. More stages mean more solves in each time step.
  static constexpr auto values = Fields(
      Value(E::BACKWARD_EULER, "BackwardEuler", "BACKWARD_EULER",
            "Backward Euler: 1 step, 1 stage, 1st order, L-stable. Also known as BDF1 and\n    DIRK11."),
      Value(E::BDF2, "Bdf2", "BDF2", "BDF2: 2 steps, 1 stage, 2nd order, A-stable."),
      Value(E::BDF3, "Bdf3", "BDF3", "BDF3: 3 steps, 1 stage, 3rd order."),
      Value(E::DIRK22, "Dirk22", "DIRK22", "DIRK(2,2): 1 step, 2 stages, 2nd order, L-stable."),
      Value(E::DIRK23, "Dirk23", "DIRK23", "DIRK(2,3): 1 step, 2 stages, 3rd order."),
      Value(E::DIRK33, "Dirk33", "DIRK33", "DIRK(3,3): 1 step, 3 stages, 3rd order, L-stable."),
      Value(E::SYMPLECTIC_DIRK12, "SymplecticDirk12", "SYMPLECTIC_DIRK12",
            "Symplectic DIRK(1,2): 1 step, 1 stage, 2nd order, A-stable. Also known as Gauss\n    and implicit "
            "midpoint."),
      Value(E::SYMPLECTIC_DIRK22, "SymplecticDirk22", "SYMPLECTIC_DIRK22",
            "Symplectic DIRK(2,2): 1 step, 2 stages, 2nd order, A-stable."),
      Value(E::COUNT, nullptr, "COUNT", "Number of time integration method enum values."),
      Value(E::DEFAULT, "Default", "DEFAULT", "Default time integration method."));
};

// Stands after the generator and its data because its rows are complete constants computed from
// them. It needs no short name for the enumeration, as no row is written out here.
template <>
struct SReflect::EnumTable<kelvo::CoordinateSpaceAxes> {
  static constexpr const char* name = "kelvo::CoordinateSpaceAxes";
  // The letters name where each positive axis points, so the order of the letters matters: FLU and
  // LFU are different conventions.
  static constexpr const char* doc =
      "Combination of axis directions for a coordinate space convention.\n\nEach three-letter name gives the "
      "semantic direction of positive X, positive Y\nand positive Z, in that order. For example, FLU means "
      "X-forward, Y-left, Z-up.";
  // An array of 49 equal rows instead of a Fields list, which is why the member is declared with
  // auto. Code that goes through the tables has to handle both forms. A convention cannot be
  // changed here; names, docs and order come from MakeNames.
  static constexpr auto values = kelvo::axes_table::MakeValues();
};

namespace kelvo {

// The 22 core enumerations in registration order.
template <typename... E>
struct EnumList {};
using CoreEnums =
    EnumList<ArticulatedJointType, RoutingElementType, VerbosityLevel, ConvergenceStatus, SoftMaterialType,
             MaterialPsdStrategy, GridSdfResolutionMode, FileFormat, MeshFileType, ColliderType, LogChannel,
             CoulombFrictionModel, NonLinearSolverType, NonLinearSolverConvergenceMode, PsdProjectionMode,
             LineSearchType, LinearToleranceStrategy, LinearSolverType, PreconditionerType,
             LinearSolverConvergenceNorm, IntegrationMethod, CoordinateSpaceAxes>;

}  // namespace kelvo
