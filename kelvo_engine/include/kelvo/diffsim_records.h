/*
 * Carries plain values across the engine's interface: a caller sets one record before
 * back-propagating and reads the other once a backward step is done. Neither holds a pointer or
 * handle, so a copy stands on its own. Each struct has a reflection table further down that ties
 * its members to their exported names and texts. A member that is added, moved or retyped
 * therefore has to be changed in the struct, in the layout checks and in the table together.
 */
#pragma once

// The records of differentiable simulation: the settings of the adjoint solve that
// back-propagation runs, and the metrics of the last backward step. Both cross the engine's
// interface by value, so their layouts are fixed (checked below).

#include <cstddef>
#include <cstdint>

#include "kelvo_core/records/core_enums.h"
#include "kelvo_core/records/solver_params.h"
#include "kelvo_core/reflect/reflect.h"

namespace kelvo::diffsim {

// The outer adjoint solve stops by its own two tolerances or the iteration cap, while the linear
// solve inside it has a separate absolute tolerance. The order of the members is part of the
// layout: verbosity and the flag share the first eight bytes, which puts the cap at offset 8.
struct BackPropagationSolverParams {
  VerbosityLevel verbosity = VerbosityLevel::WARNING;
  bool useNewtonOuterSolver = false;
  int32_t outerSolverMaxIter = 10;
  double outerSolverAbsTol = 0.001;
  double outerSolverRelTol = 1e-10;
  NonLinearSolverConvergenceMode outerSolverConvergenceMode = NonLinearSolverConvergenceMode::GLOBAL;
  double innerSolverAbsTol = 1e-10;
  double epsFiniteDiff = DEFAULT_BACK_PROPAGATION_EPS_FINITE_DIFF;
  bool validateFiniteDiff = false;

  // Compares member by member and skips padding bytes. Doubles are compared exactly, so a NaN
  // tolerance makes a record unequal even to itself.
  friend bool operator==(const BackPropagationSolverParams&, const BackPropagationSolverParams&) = default;
};

struct BackPropagationSceneStats {
  double totalDurationSec = 0.0;  // [s]
  double solveDurationSec = 0.0;  // [s]
  int32_t maxOuterIters = 0;
  double residualNorm = 0.0;
  // True is both the starting value and the result of a passed check, so it says something only if
  // validateFiniteDiff was set for the step.
  bool finiteDiffValid = true;

  friend bool operator==(const BackPropagationSceneStats&, const BackPropagationSceneStats&) = default;
};

// The last flag sits at byte 56 and the struct is rounded up to its alignment of 8, which gives 64
// and not 57.
static_assert(sizeof(BackPropagationSolverParams) == 64 && alignof(BackPropagationSolverParams) == 8);
static_assert(offsetof(BackPropagationSolverParams, outerSolverMaxIter) == 8 &&
              offsetof(BackPropagationSolverParams, outerSolverConvergenceMode) == 32 &&
              offsetof(BackPropagationSolverParams, validateFiniteDiff) == 56);
// The iteration count fills bytes 16 to 19, and four bytes of padding follow so that residualNorm
// starts at 24.
static_assert(sizeof(BackPropagationSceneStats) == 40 && offsetof(BackPropagationSceneStats, residualNorm) == 24 &&
              offsetof(BackPropagationSceneStats, finiteDiffValid) == 32);

// An empty type that only carries its arguments, so generic code can unpack the records at compile
// time without creating any.
template <typename... T>
struct DiffsimRecordList {};
using DiffsimRecords = DiffsimRecordList<BackPropagationSolverParams, BackPropagationSceneStats>;

}  // namespace kelvo::diffsim

template <>
struct SReflect::RecordTable<kelvo::diffsim::BackPropagationSolverParams> {
  using T = kelvo::diffsim::BackPropagationSolverParams;
  static constexpr const char* name = "kelvo::diffsim::BackPropagationSolverParams";
  static constexpr const char* doc = "Parameters of the solve in differentiability back-propagation.";
  static constexpr auto fields = Fields(
      Field(&T::verbosity, "verbosity", "verbosity", "Verbosity level of the back-propagation solver's logging."),
      Field(&T::useNewtonOuterSolver, "useNewtonOuterSolver", "use_newton_outer_solver",
            "Use a Newton solver for the outer adjoint solve instead of the default Krylov\nsolver."),
      Field(&T::outerSolverMaxIter, "outerSolverMaxIter", "outer_solver_max_iter",
            "Maximum number of outer-solver iterations for the adjoint solve."),
      Field(&T::outerSolverAbsTol, "outerSolverAbsTol", "outer_solver_abs_tol",
            "Absolute convergence tolerance for the outer solver."),
      Field(&T::outerSolverRelTol, "outerSolverRelTol", "outer_solver_rel_tol",
            "Relative convergence tolerance for the outer solver."),
      Field(&T::outerSolverConvergenceMode, "outerSolverConvergenceMode", "outer_solver_convergence_mode",
            "Convergence-checking mode for the outer solver."),
      Field(&T::innerSolverAbsTol, "innerSolverAbsTol", "inner_solver_abs_tol",
            "Absolute convergence tolerance for the inner (linear) solver."),
      Field(&T::epsFiniteDiff, "epsFiniteDiff", "eps_finite_diff",
            "Finite-difference step size used for Hessian-vector products in the adjoint\nsolve."),
      Field(&T::validateFiniteDiff, "validateFiniteDiff", "validate_finite_diff",
            "Validate analytic Hessian-vector products against finite differences\n(diagnostic; slower)."));
};

template <>
struct SReflect::RecordTable<kelvo::diffsim::BackPropagationSceneStats> {
  using T = kelvo::diffsim::BackPropagationSceneStats;
  static constexpr const char* name = "kelvo::diffsim::BackPropagationSceneStats";
  static constexpr const char* doc = "Performance metrics for the last back-propagation step.";
  // Units is given for the two durations only; the remaining fields pass no unit.
  static constexpr auto fields = Fields(
      Field(&T::totalDurationSec, "totalDurationSec", "total_duration_sec",
            "Total wall-clock time spent in the last back-propagation step.", Units{"s"}),
      Field(&T::solveDurationSec, "solveDurationSec", "solve_duration_sec",
            "Wall-clock time spent in the adjoint solve of the last back-propagation step.", Units{"s"}),
      Field(&T::maxOuterIters, "maxOuterIters", "max_outer_iters",
            "Maximum number of outer-solver iterations across all islands in the last\nback-propagation step."),
      Field(&T::residualNorm, "residualNorm", "residual_norm",
            "Final residual norm of the adjoint solve in the last back-propagation step."),
      Field(&T::finiteDiffValid, "finiteDiffValid", "finite_diff_valid",
            "True if every finite-difference Hvp validation check across every island and\nevery Hvp evaluation in "
            "this back-prop step passed its tolerance.\n\nNote:\n    Only meaningful when\n    "
            ":attr:`~ranvilor.physics.diffsim.BackPropagationSolverParams.validate_finite_diff`\n    is set; "
            "otherwise stays at its default of true."));
};
