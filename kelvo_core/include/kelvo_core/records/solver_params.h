/*
 * Collects the settings of the non-linear solve, of the linear solves and of the experimental
 * evaluation options, together with their defaults and reflection tables. The records only hold
 * values; the solvers that read them apply the rules, and no range is checked here. Several
 * settings depend on one another across records: the linear tolerance strategy chosen in
 * NonLinearSolverParams decides how LinearSolverParams::relTol is used, and the normal and
 * friction options decide whether the contact residual is the gradient of an objective. The macros
 * after the namespace build the doc texts of the tables from string literals.
 */
#pragma once

// Settings of the engine's non-linear and linear solves and of its experimental evaluation.

#include <cstdint>

#include "kelvo_core/records/core_enums.h"
#include "kelvo_core/reflect/reflect.h"

namespace kelvo {

// 0x1p-52 is the machine epsilon of a double, written exactly as a hexadecimal literal, so the
// value is ten epsilons, about 2.2e-15. For |x| = 1000 the step test is met below about 2.2e-12,
// where an increment is close to the rounding error of the solution itself.
inline constexpr double DEFAULT_REL_STEP_TOL = 10.0 * 0x1p-52;
// A sentinel outside the range of real limits, which start at 0. Compare with this constant before
// using maxIter as a count.
inline constexpr int32_t AUTO_LINEAR_SOLVER_MAX_ITER = -1;
inline constexpr double DEFAULT_BACK_PROPAGATION_EPS_FINITE_DIFF = 1e-7;

// Per saturation pathway: fitted quadratic Hessian (true) or exact analytical Hessian (false).
struct SaturationHessianParams {
  bool contactFriction = true;
  bool jointFriction = false;
  // The one flag that defaults to the exact Hessian. A default record is therefore mixed:
  // AllTrue() returns false, and the retry with fitted Hessians described in the table still has
  // something to change.
  bool constraintSaturation = true;

  // Fills the flags by position. A flag added to the struct has to be added here and in AllTrue as
  // well; otherwise it would keep its default initializer whatever value is passed, and AllTrue
  // would ignore it.
  static SaturationHessianParams All(bool value) { return SaturationHessianParams{value, value, value}; }
  // True means that no pathway uses its exact Hessian, so switching all flags to fitted would
  // change nothing. All(true) satisfies it; a default record does not, because of jointFriction.
  bool AllTrue() const { return contactFriction && jointFriction && constraintSaturation; }

  friend bool operator==(const SaturationHessianParams&, const SaturationHessianParams&) = default;
};

struct ExperimentalEvalParams {
  // With this default the contact residual is not the exact gradient of the contact merit; that
  // takes true here and false for implicitNormalForceForDissipation. Differentiable scenes need
  // true as well.
  bool explicitNormals = false;
  // The documented factor is (m - a) / (m + 1), with m the maximum alignment and a the dot product
  // of the normals. For m = 0.5, directly opposed normals (a = -1) give 1, perpendicular ones (a =
  // 0) give 1/3, and a = 0.5 gives 0. While explicitNormals is false this scaling adds a term that
  // no objective can produce.
  bool fadeFriction = true;
  // Trades integrability for stability: true gives a dissipative force that cannot be derived from
  // an objective, which can hinder line searches that rely on one.
  bool implicitNormalForceForDissipation = false;
  SaturationHessianParams fittedSaturationHessian;
  CoulombFrictionModel frictionModel = CoulombFrictionModel::DEFAULT;
  // Compares the residual with a finite difference of the objective. Settings that make the
  // residual non-integrable, such as fadeFriction without explicitNormals, can cause a mismatch by
  // themselves, so look at those before suspecting a derivative.
  bool consistencyResNorm = false;
  // Matters only with consistencyResNorm. A larger step raises the truncation error of the
  // difference, a smaller one raises the rounding error.
  double consistencyResNormStep = 1e-4;

  friend bool operator==(const ExperimentalEvalParams&, const ExperimentalEvalParams&) = default;
};

// Limits on iterations, time, residual and step size all act on the same solve, so it can end
// without meeting a residual tolerance. The line search and explosion control settings govern what
// happens within and between iterations.
struct NonLinearSolverParams {
  NonLinearSolverType solverType = NonLinearSolverType::DEFAULT;
  // A period of 1 assembles the matrix in each iteration, which suits Newton's method.
  // Quasi-Newton types need more than 1, so selecting one of them in solverType means changing
  // this too. With maxIter at 4, a period of 4 or more leaves at most one assembly per solve.
  int32_t dResidualAssemblyPeriod = 1;
  // A small budget: a hard step can use it up with the residual still above absTol and relTol, so
  // tightening those tolerances may have no effect unless this is raised too.
  int32_t maxIter = 4;
  double maxElapsedTimeSeconds = 0.0;  // [s], 0: no limit
  NonLinearSolverConvergenceMode convergenceMode = NonLinearSolverConvergenceMode::DEFAULT;
  double absTol = 1e-3;
  // Scaled by the initial residual. The two default thresholds coincide at an initial residual of
  // 1000, since 1e-6 * 1000 = 1e-3. Starting from 5000 the relative threshold is the looser one,
  // 5e-3; starting from 50 it is the stricter one, 5e-5.
  double relTol = 1e-6;
  // Tested on the increment before line search scaling, so a step shortened by the line search
  // does not end the solve by itself. Ending this way reports STOPPED rather than convergence. The
  // test asks for a ratio below the threshold, which no norm can meet at 0, so 0 turns it off.
  double relStepTol = DEFAULT_REL_STEP_TOL;
  bool stopIfNoImprovement = false;
  PsdProjectionMode psdProjMode = PsdProjectionMode::DEFAULT;
  bool gradientDescentFallback = false;
  bool explosionControl = true;
  // Read together with relDivTol, and only while explosionControl is on; exceeding either one
  // triggers it. From an initial residual of 50 the relative limit is 1e4 * 50 = 5e5, far below
  // 1e9. The absolute limit becomes the lower one when the initial residual is above 1e5.
  double absDivTol = 1e9;
  double relDivTol = 1e4;
  int32_t lineSearchMaxIter = 4;
  // Multiplies the step length at each reduction, so values near 1 shrink it slowly and values
  // near 0 sharply. With 0.5, three reductions leave 1/8 of the starting length, and
  // lineSearchMaxIter bounds how far this goes.
  double lineSearchAlpha = 0.5;
  // Scales the decrease demanded by the Armijo test. For a directional slope of -10 and a full
  // step, the objective must fall by at least 1e-4 * 1 * 10 = 1e-3.
  double lineSearchWolfe1 = 1e-4;
  // Must stay above lineSearchWolfe1, otherwise a step meeting both conditions need not exist. For
  // a starting slope of -10, the weak curvature condition accepts a step whose end slope is at
  // least -9, which rules out steps that are too short.
  double lineSearchWolfe2 = 0.9;
  // Read only by the SIMPLE line search. At 0 it tolerates no increase of the objective.
  double lineSearchMaxRelIncrease = 0.0;
  LineSearchType lineSearchType = LineSearchType::DEFAULT;
  // Decides what becomes of LinearSolverParams::relTol: EISENSTAT_WALKER1 and EISENSTAT_WALKER2
  // ignore it, and EISENSTAT_WALKER3 uses it as a lower bound for the tolerance it adapts.
  LinearToleranceStrategy linearToleranceStrategy = LinearToleranceStrategy::DEFAULT;
  VerbosityLevel verbosity = VerbosityLevel::WARNING;

  friend bool operator==(const NonLinearSolverParams&, const NonLinearSolverParams&) = default;
};

// Several names recur from NonLinearSolverParams with other meanings and defaults: absTol, relTol
// and maxIter here refer to the iterations inside one linear solve. The tolerances, the iteration
// limit and the preconditioner have no effect on a direct solver.
struct LinearSolverParams {
  LinearSolverType solverType = LinearSolverType::DEFAULT;
  PreconditionerType preconditionerType = PreconditionerType::DEFAULT;
  LinearSolverConvergenceNorm normType = LinearSolverConvergenceNorm::DEFAULT;
  double absTol = 1e-9;
  // Relative to the initial residual of the linear system: starting from 2, the threshold is 2e-5.
  // It equals the default absTol at an initial residual of 1e-4, since 1e-5 * 1e-4 = 1e-9.
  double relTol = 1e-5;
  // A growth factor rather than a reduction: starting from a residual of 2, the solve counts as
  // diverged above 2e10.
  double relDivTol = 1e10;
  int32_t maxIter = AUTO_LINEAR_SOLVER_MAX_ITER;
  // GMRES keeps one basis vector per iteration until it restarts, so this bounds memory as well as
  // convergence. With 30000 unknowns in double precision, 1000 vectors take about 240 MB. A
  // smaller value saves memory but discards the built-up subspace more often, which can slow
  // convergence.
  int32_t restartSize = 1000;
  // The conjugate gradient method assumes a symmetric positive definite matrix. The non-linear
  // solver's psdProjMode affects whether the dresidual matrix has that property, so consider the
  // two together.
  bool abortIfNotSpd = false;
  VerbosityLevel verbosity = VerbosityLevel::WARNING;

  friend bool operator==(const LinearSolverParams&, const LinearSolverParams&) = default;
};

}  // namespace kelvo

// Starts with a blank line, so it can follow a sentence or another note directly. The text must be
// a string literal, and each line break inside it needs four spaces after it to stay within the
// note block.
#define KELVO_NOTE(text) "\n\nNote:\n    " text
#define KELVO_EXPERIMENTAL_NOTE \
  "\n\nWarning:\n    This is an experimental feature. It may be changed or removed in the future.\n    Use at your own risk."
// The argument is the text shown and the link goes to the enum that contains it: KELVO_LST("NONE")
// yields a reference displayed as NONE that points to LineSearchType.
#define KELVO_LST(name) ":class:`" name " <ranvilor.physics.LineSearchType>`"
#define KELVO_LS_TYPE(name) ":class:`" name " <ranvilor.physics.LinearSolverType>`"
#define KELVO_LTS(name) ":class:`" name " <ranvilor.physics.LinearToleranceStrategy>`"
// Takes the snake_case name, not the C++ member name. The tilde makes Sphinx display only the last
// part, so "explicit_normals" appears without its module and class.
#define KELVO_EXP_ATTR(name) ":attr:`~ranvilor.physics.ExperimentalEvalParams." name "`"
#define KELVO_NLS_PARAM(name) ":attr:`~ranvilor.physics.NonLinearSolverParams." name "`"
// Already a complete note with its leading blank line. Placing KELVO_NOTE after it, as relTol and
// maxIter do, produces a second separate block.
#define KELVO_ONLY_ITERATIVE KELVO_NOTE("Applies only to iterative solvers.")

template <>
struct SReflect::RecordTable<kelvo::SaturationHessianParams> {
  using T = kelvo::SaturationHessianParams;
  static constexpr const char* name = "kelvo::SaturationHessianParams";
  static constexpr const char* doc =
      "[Experimental] Controls whether force-saturation terms use a fitted quadratic\nHessian independently for each "
      "saturation pathway.\n\nFor each flag, `true` selects the fitted Hessian, which is more stable. `false`\n"
      "selects the exact analytical Hessian, which may converge faster but is less\nstable.\n\nNote:\n    When a "
      "flag is `false`, the solver will try first with the true Hessian for\n    that pathway. If the Newton "
      "iteration fails to improve, all flags are set to\n    `true` and the iteration is retried with fitted "
      "Hessians for all pathways." KELVO_EXPERIMENTAL_NOTE;
  // One field per flag, so the pathways can be set independently through reflection. All and
  // AllTrue are not described here, because the table lists data members only.
  static constexpr auto fields = Fields(
      Field(&T::contactFriction, "contactFriction", "contact_friction",
            "Use fitted Hessian for contact-friction saturation."),
      Field(&T::jointFriction, "jointFriction", "joint_friction", "Use fitted Hessian for joint-friction saturation."),
      Field(&T::constraintSaturation, "constraintSaturation", "constraint_saturation",
            "Use fitted Hessian for constraint saturation."));
};

template <>
struct SReflect::RecordTable<kelvo::ExperimentalEvalParams> {
  using T = kelvo::ExperimentalEvalParams;
  static constexpr const char* name = "kelvo::ExperimentalEvalParams";
  static constexpr const char* doc =
      "[Experimental] Evaluation settings common to the full scene.\n\nThey tune the evaluation of internal models "
      "(contact, constraints, etc)." KELVO_EXPERIMENTAL_NOTE;
  // Some KELVO_NOTE arguments contain KELVO_EXP_ATTR calls. This works because KELVO_NOTE uses
  // neither # nor ##, so its argument is fully expanded before being inserted, and the pieces then
  // join into one literal. Commas in the text are harmless inside quotes; outside them they would
  // split the macro argument.
  static constexpr auto fields = Fields(
      Field(&T::explicitNormals, "explicitNormals", "explicit_normals",
            "Use explicit normals (from stage-start kinematics) for the evaluation of\nfriction.\n\nWhether to treat "
            "the colliding and collider normals explicitly (using\nstage-start kinematics) or implicitly (using "
            "current kinematics) for the\nevaluation of alignment and the friction plane." KELVO_NOTE(
                "The SDF gradient for the normal collision force is always implicit.") KELVO_NOTE(
                "explicitNormals = true and implicitNormalForceForDissipation = false\n    produces contact residuals "
                "that are the exact gradients of the contact\n    merit. This improves convergence guarantees of the "
                "Newton solve, but may be\n    less stable due to the explicit treatment.")
                KELVO_NOTE("A differentiable scene requires explicitNormals = true.")),
      Field(&T::fadeFriction, "fadeFriction", "fade_friction",
            "Fade friction coefficient based on normal alignment.\n\nWhen enabled, friction is scaled by "
            "(maxAlignmentNormals - alignment) /\n(maxAlignmentNormals + 1), where \"alignment\" is defined as the dot "
            "product\nbetween colliding and collider normals." KELVO_NOTE(
                "For co-dimensional colliding actors with ambiguous normals, friction fading\n    is disabled "
                "regardless of fadeFriction (normal alignment cannot be\n    computed).")
                KELVO_NOTE("fadeFriction = true adds a non-integrable term to the residual unless\n    " KELVO_EXP_ATTR(
                    "explicit_normals") " = true.") "\n\nSee Also:\n    "
                                        ":attr:`~ranvilor.physics.ContactParams.max_alignment_normals`"),
      Field(&T::implicitNormalForceForDissipation, "implicitNormalForceForDissipation",
            "implicit_normal_force_for_dissipation",
            "Treat the normal contact force implicitly (if true) or explicitly (if false) for\ndissipative contact "
            "terms." KELVO_NOTE(
                "Implicit treatment improves stability (especially with high-order time\n    integrators) but the "
                "resulting dissipative force is not integrable, hence it\n    cannot be derived from an objective "
                "function. This (a) may hurt convergence\n    with an objective-based line search, and (b) makes the "
                "force dresidual\n    non-symmetric (a symmetric approximation is used). With\n    "
                "implicitNormalForceForDissipation = false, the distance used for the\n    explicit normal force is "
                "approximate when\n    " KELVO_EXP_ATTR("explicit_normals") " is false,\n    but accurate when it is "
                                                                            "true.")
                KELVO_NOTE("Dissipative contact terms include Coulomb friction, viscous friction, and\n    normal "
                           "viscous damping. Using an implicit normal force for normal damping\n    can improve the "
                           "accuracy of the effective coefficient of restitution at a\n    given time step size.")),
      Field(&T::fittedSaturationHessian, "fittedSaturationHessian", "fitted_saturation_hessian",
            "Controls whether force-saturation terms use a fitted quadratic Hessian (more\nstable) or the exact "
            "analytical Hessian (faster convergence but less stable),\nindependently for each saturation "
            "pathway." KELVO_NOTE("For any flag set to false, the solver will try first with the true Hessian.\n    "
                                  "If it fails, it will retry with the fitted Hessian.")),
      Field(&T::frictionModel, "frictionModel", "friction_model",
            "Selects which Coulomb friction smoothing model to use.\n\nC1Regularized (default) preserves existing "
            "behavior exactly. CinfRegularized is\nan additional model that can be selected at runtime without "
            "affecting\nC1Regularized users."),
      Field(&T::consistencyResNorm, "consistencyResNorm", "consistency_res_norm",
            "Validate that the residual is the gradient of the objective by a directional\nfinite-difference "
            "consistency check." KELVO_NOTE("This operation is expensive and should only be used for debugging.")),
      Field(&T::consistencyResNormStep, "consistencyResNormStep", "consistency_res_norm_step",
            "Step size for finite-difference consistency check."));
};

template <>
struct SReflect::RecordTable<kelvo::NonLinearSolverParams> {
  using T = kelvo::NonLinearSolverParams;
  static constexpr const char* name = "kelvo::NonLinearSolverParams";
  static constexpr const char* doc = "Parameters for non-linear implicit solves.";
  // The defaulted operator== picks up a new member of the struct by itself, but this table does
  // not: a setting left out here still takes part in comparisons while staying invisible to code
  // that walks the fields.
  static constexpr auto fields = Fields(
      Field(&T::solverType, "solverType", "solver_type", "Non-linear solver type."),
      Field(&T::dResidualAssemblyPeriod, "dResidualAssemblyPeriod", "d_residual_assembly_period",
            "Every how many non-linear iterations to assemble the dresidual matrix." KELVO_NOTE(
                "For Newton's method, set to >1 to reuse the dresidual across iterations.")
                KELVO_NOTE("For quasi-Newton methods (e.g., BFGS, SR1), it must be >1 and indicates\n    every how "
                           "many iterations to restart the algorithm with the actual\n    dresidual.")),
      Field(&T::maxIter, "maxIter", "max_iter", "Maximum number of non-linear iterations."),
      Field(&T::maxElapsedTimeSeconds, "maxElapsedTimeSeconds", "max_elapsed_time_seconds",
            "Maximum elapsed time [s]." KELVO_NOTE("The solve terminates if the elapsed time exceeds this threshold.")
                KELVO_NOTE("0 means no time limit."),
            Units{"s"}),
      Field(&T::convergenceMode, "convergenceMode", "convergence_mode",
            "Convergence monitoring mode." KELVO_NOTE("Applies to " KELVO_NLS_PARAM("abs_tol") " and\n    " KELVO_NLS_PARAM(
                "rel_tol") ".")),
      Field(&T::absTol, "absTol", "abs_tol", "Absolute residual norm tolerance for convergence."),
      Field(&T::relTol, "relTol", "rel_tol",
            "Relative residual norm tolerance for convergence, relative to the initial\nresidual."),
      Field(&T::relStepTol, "relStepTol", "rel_step_tol",
            "Relative tolerance on the L2 norm of the raw linear-solve increment before line\nsearch "
            "scaling." KELVO_NOTE("The solve terminates with :class:`STOPPED\n    "
                                  "<ranvilor.physics.ConvergenceStatus>` status if ``|dx|/|x|`` is below this\n    "
                                  "threshold (i.e., the step norm is below this fraction of the current\n    solution "
                                  "norm).") KELVO_NOTE("0 disables this criterion.")
                KELVO_NOTE("Default is :const:`~ranvilor.physics.DEFAULT_REL_STEP_TOL`.")),
      Field(&T::stopIfNoImprovement, "stopIfNoImprovement", "stop_if_no_improvement",
            "Stop the solve if the line search figure of merit does not improve from the\nprevious iteration."),
      Field(&T::psdProjMode, "psdProjMode", "psd_proj_mode",
            "Positive Semi-Definite (PSD) projection mode for the dresidual matrix."),
      Field(&T::gradientDescentFallback, "gradientDescentFallback", "gradient_descent_fallback",
            "Fall back to gradient descent direction if the solver search direction fails."),
      Field(&T::explosionControl, "explosionControl", "explosion_control", "Enable heuristic explosion prevention."),
      Field(&T::absDivTol, "absDivTol", "abs_div_tol",
            "Absolute divergence tolerance." KELVO_NOTE("Triggers explosion control if residual norm exceeds this "
                                                        "value.") KELVO_NOTE("Used only if\n    " KELVO_NLS_PARAM(
                "explosion_control") " is true.")),
      Field(&T::relDivTol, "relDivTol", "rel_div_tol",
            "Relative divergence tolerance, relative to the initial residual." KELVO_NOTE(
                "Triggers explosion control if relative residual norm exceeds this value.")
                KELVO_NOTE("Used only if\n    " KELVO_NLS_PARAM("explosion_control") " is true.")),
      Field(&T::lineSearchMaxIter, "lineSearchMaxIter", "line_search_max_iter",
            "Maximum number of line search iterations." KELVO_NOTE(
                "Must be >= 1 unless\n    " KELVO_NLS_PARAM("line_search_type") " is\n    " KELVO_LST("NONE") ".")),
      Field(&T::lineSearchAlpha, "lineSearchAlpha", "line_search_alpha",
            "Step length reduction factor for line search." KELVO_NOTE("Must be in (0, 1).")),
      Field(&T::lineSearchWolfe1, "lineSearchWolfe1", "line_search_wolfe1",
            "Wolfe condition parameter c1 (sufficient decrease)." KELVO_NOTE("Must be in (0, 1).")
            KELVO_NOTE("Used only by " KELVO_LST("ARMIJO") ",\n    " KELVO_LST("WOLFE_WEAK")
                       ", :class:`WOLFE_STRONG\n    <ranvilor.physics.LineSearchType>`, and "
                       ":class:`ARMIJO_OR_RESIDUAL_NORM\n    <ranvilor.physics.LineSearchType>` line search types.")),
      Field(&T::lineSearchWolfe2, "lineSearchWolfe2", "line_search_wolfe2",
            "Wolfe condition parameter c2 (curvature)." KELVO_NOTE(
                "Must be in\n    (" KELVO_NLS_PARAM("line_search_wolfe1") ", 1).")
                KELVO_NOTE("Used only by " KELVO_LST("WOLFE_WEAK") " and\n    " KELVO_LST(
                    "WOLFE_STRONG") " line search types.")),
      Field(&T::lineSearchMaxRelIncrease, "lineSearchMaxRelIncrease", "line_search_max_rel_increase",
            "Maximum relative increase in the objective to accept the step." KELVO_NOTE(
                "Only applies to " KELVO_LST("SIMPLE") ".")),
      Field(&T::lineSearchType, "lineSearchType", "line_search_type", "Line search type."),
      Field(&T::linearToleranceStrategy, "linearToleranceStrategy", "linear_tolerance_strategy",
            "Strategy for adaptive linear solver tolerance (forcing term)."),
      Field(&T::verbosity, "verbosity", "verbosity", "Verbosity level for logging output."));
};

template <>
struct SReflect::RecordTable<kelvo::LinearSolverParams> {
  using T = kelvo::LinearSolverParams;
  static constexpr const char* name = "kelvo::LinearSolverParams";
  static constexpr const char* doc = "Parameters for linear solves.";
  // Field names such as absTol also appear in the table of NonLinearSolverParams. They do not
  // clash, because each table is a separate specialization and its T names a different record.
  static constexpr auto fields = Fields(
      Field(&T::solverType, "solverType", "solver_type", "Linear solver type."),
      Field(&T::preconditionerType, "preconditionerType", "preconditioner_type",
            "Preconditioner type." KELVO_ONLY_ITERATIVE),
      Field(&T::normType, "normType", "norm_type",
            "Norm used for the stopping criteria." KELVO_NOTE(
                "Applies only to the solvers documented in\n    "
                ":class:`~ranvilor.physics.LinearSolverConvergenceNorm`.")),
      Field(&T::absTol, "absTol", "abs_tol", "Absolute residual norm tolerance for convergence." KELVO_ONLY_ITERATIVE),
      Field(&T::relTol, "relTol", "rel_tol",
            "Relative residual norm tolerance for convergence, relative to the initial\nresidual." KELVO_ONLY_ITERATIVE
                KELVO_NOTE("Ignored when using :class:`EISENSTAT_WALKER1\n    "
                           "<ranvilor.physics.LinearToleranceStrategy>` or :class:`EISENSTAT_WALKER2\n    "
                           "<ranvilor.physics.LinearToleranceStrategy>` in the non-linear solver.")
                    KELVO_NOTE("For " KELVO_LTS("EISENSTAT_WALKER3") ",\n    this is used as a lower bound on the "
                                                                     "adaptive tolerance in every non-linear\n    "
                                                                     "iteration.")),
      Field(&T::relDivTol, "relDivTol", "rel_div_tol",
            "Relative residual norm tolerance for divergence, relative to the initial\nresidual." KELVO_ONLY_ITERATIVE),
      Field(&T::maxIter, "maxIter", "max_iter",
            "Maximum number of linear solver iterations." KELVO_ONLY_ITERATIVE KELVO_NOTE(
                "Must be non-negative or\n    :const:`~ranvilor.physics.AUTO_LINEAR_SOLVER_MAX_ITER`.")
                KELVO_NOTE(":const:`~ranvilor.physics.AUTO_LINEAR_SOLVER_MAX_ITER` lets Kelvo select the\n    maximum "
                           "number of iterations based on the problem.")),
      Field(&T::restartSize, "restartSize", "restart_size",
            "Krylov subspace dimension before restarting." KELVO_NOTE(
                "Applies only to GMRES solvers (e.g., :class:`GMRES\n    <ranvilor.physics.LinearSolverType>`, "
                ":class:`CUDA_GMRES\n    <ranvilor.physics.LinearSolverType>`).")),
      Field(&T::abortIfNotSpd, "abortIfNotSpd", "abort_if_not_spd",
            "Abort solve if matrix is not SPD." KELVO_NOTE(
                "Applies only to iterative SPD solvers (e.g., :class:`CG\n    <ranvilor.physics.LinearSolverType>`, "
                ":class:`CUDA_CG\n    <ranvilor.physics.LinearSolverType>`, :class:`AUGMENTED_CG\n    "
                "<ranvilor.physics.LinearSolverType>`).")),
      Field(&T::verbosity, "verbosity", "verbosity", "Verbosity level for logging output."));
};
