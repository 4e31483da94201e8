// Minimisation of the incremental potential: Newton (or L-BFGS/SR1 on top of the last assembled
// Hessian) with the line searches, tolerances, convergence modes and explosion control of
// NonLinearSolverParams.
#pragma once

#include <string>
#include <vector>

#include "kelvo_core/records/core_enums.h"
#include "kelvo_core/records/solver_params.h"
#include "solver/assembly.h"
#include "solver/linear_solver.h"

namespace kelvo::solver {

class Objective {
 public:
  virtual ~Objective() = default;
  virtual int NumDofs() const = 0;
  // Evaluates at u what `want` asks for (Assembly::Want bits); false when a value is not finite.
  virtual bool Evaluate(const Vector& u, int want, Assembly& out) = 0;
  // Refreshes lagged quantities (normal forces of dissipative terms) at u; called before the
  // gradient of each iteration is taken. Returns whether anything changed.
  virtual bool Lag(const Vector&) { return false; }
  // The largest fraction of the step d from u that keeps the state admissible (no body passing
  // through another); the line search starts there.
  virtual double MaxStepFraction(const Vector&, const Vector&) { return 1.0; }
  // Per-DoF weights of the weighted residual norm (1 / characteristic force or torque).
  virtual const Vector& ResidualWeights() const = 0;
  // Whether a saturation pathway takes its exact Hessian, so that an evaluation with
  // Assembly::kFittedSaturation may give another Hessian (the retry of a failed iteration).
  virtual bool HasExactSaturation() const { return false; }
};

struct NonLinearSolveResult {
  int iterations = 0;            // linear solves done
  int lineSearchIterations = 0;  // most backtracking steps of one iteration
  int totalLineSearchIterations = 0;
  int linearIterations = 0;
  double assemblySeconds = 0.0;     // wall-clock time of the Hessian assemblies (evaluation and matrix)
  double linearSolveSeconds = 0.0;  // ... of the linear solves (setup and solve)
  double initialResidualNorm = 0.0;  // L2 norm of the gradient
  double residualNorm = 0.0;
  ConvergenceStatus status = ConvergenceStatus::NONE;
  double maxConsistencyError = 0.0;  // largest relative mismatch of the consistency check
  int projectedHessians = 0;   // Hessian assemblies projected to positive semi-definite
  int retriedIterations = 0;   // failed iterations done again with projected or fitted Hessians
  bool diverged = false;  // the divergence tolerances were exceeded (u is back at its start when
                          // explosion control is on)
  Vector residual;  // the gradient at the returned u (empty when u is back at its start)
  std::string message;
};

// Minimises from u (the initial guess, overwritten with the result). `layout.actorOffsets` groups
// DoFs into actors for the per-actor convergence mode.
// The Hessian's form follows params.psdProjMode: projected to positive semi-definite (ALWAYS), exact
// (NEVER), or exact until an iteration fails, which is then done again projected (IF_FAIL_RETRY:
// that iteration alone; IF_FAIL_ALWAYS: it and the rest of the solve). An iteration fails when the
// linear solve fails (meets negative curvature or diverges), gives no descent direction, or the line
// search finds no acceptable step or only non-finite values. When the objective has saturation
// pathways with exact Hessians, a failed iteration is also done again with the fitted Hessians of
// all pathways, kept for the rest of the solve. Each iteration is retried once at most; a retry that
// fails too ends as any failed iteration does.
// `consistencyStep` > 0 checks at every iteration that the residual is the objective's gradient: the
// directional derivative along the step against a central difference of that relative size (a
// WARNING names any mismatch beyond 1e-3).
// `workspace`: storage one solve leaves to the next (null: the solve's own).
struct NonLinearWorkspace;
NonLinearSolveResult SolveNonLinear(Objective& objective, Vector& u, const NonLinearSolverParams& params,
                                    const LinearSolverParams& linearParams, LinearSolver& linear,
                                    const LinearSystemLayout& layout, double consistencyStep = 0.0,
                                    NonLinearWorkspace* workspace = nullptr);

// The form (Assembly::Want) of the Hessian a solve assembles: projected to positive semi-definite or
// exact, with every saturation pathway's fitted Hessian or each its own.
int HessianWant(bool project, bool fitted);
// The form of the first Hessian a solve with these settings assembles (at its initial guess, unless
// that already converged).
int FirstHessianWant(const NonLinearSolverParams& params);

// The assemblies of a solve (at the iterate, at a trial point, the Hessian's), the Hessian's
// compressed rows and the solve's kept coordinate vectors (the initial guess and residual, the line
// search's point, the step and the linear solve's right-hand side), kept by a caller that solves again and again so that each solve neither allocates
// them nor faults their pages in anew (freed at the end of every solve, the heap's top was given back
// to the system and taken again).
struct NonLinearWorkspace {
  Assembly current, trial, hessian;
  SparseMatrix matrix;
  Vector start, initialResidual, candidate, direction, minusGradient;
  // Storage for the solve's residual, which the result takes (NonLinearSolveResult::residual): handed back by a
  // caller done with that result (any content).
  Vector residual;
};

}  // namespace kelvo::solver
