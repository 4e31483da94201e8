#include "solver/nonlinear_solver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>

#include "base/engine_log.h"

namespace kelvo::solver {

namespace {

using Clock = std::chrono::steady_clock;

// How many times a linear solve that met its own stopping rule but not the forcing condition is continued.
constexpr int kForcingPasses = 4;

// Weighted per-actor norms (or the plain L2 norm) against absTol and relTol; the actors in parallel over
// fixed chunks.
bool Converged(const Vector& g, const Vector& g0, const Vector& weights, const std::vector<int>& actorOffsets,
               const NonLinearSolverParams& p) {
  if (p.convergenceMode == NonLinearSolverConvergenceMode::GLOBAL) {
    const double n = g.norm();
    return n <= p.absTol || n <= p.relTol * g0.norm();
  }
  const int size = int(g.size());
  const size_t numActors = actorOffsets.size() >= 2 ? actorOffsets.size() - 1 : 1;
  constexpr size_t kActorChunk = 256;
  std::vector<uint8_t> chunkConverged((numActors + kActorChunk - 1) / kActorChunk, 1);
  ForChunks(numActors, kActorChunk, [&](size_t first, size_t last) {
    for (size_t a = first; a < last; ++a) {
      const int begin = actorOffsets.size() >= 2 ? actorOffsets[a] : 0;
      const int end = actorOffsets.size() >= 2 ? actorOffsets[a + 1] : size;
      double n = 0.0, n0 = 0.0;
      for (int i = begin; i < end; ++i) {
        const double w = weights.size() == g.size() ? weights[i] : 1.0;
        n += (w * g[i]) * (w * g[i]);
        n0 += (w * g0[i]) * (w * g0[i]);
      }
      n = std::sqrt(n);
      n0 = std::sqrt(n0);
      if (!(n <= p.absTol || n <= p.relTol * n0)) {
        chunkConverged[first / kActorChunk] = 0;
        return;
      }
    }
  });
  return std::find(chunkConverged.begin(), chunkConverged.end(), uint8_t(0)) == chunkConverged.end();
}

double WeightedNorm(const Vector& g, const Vector& weights) {
  return weights.size() == g.size() ? g.cwiseProduct(weights).norm() : g.norm();
}

// The sufficient-decrease (Armijo) condition for a step of length alpha along d.
bool Armijo(const NonLinearSolverParams& p, double alpha, double slope, double e0, double e) {
  return e <= e0 + p.lineSearchWolfe1 * alpha * slope + p.lineSearchMaxRelIncrease * std::fabs(e0);
}

// Whether a trial step of length alpha along d is acceptable.
bool Accept(const NonLinearSolverParams& p, double alpha, double slope, double e0, double r0, double e, double r,
            double trialSlope) {
  const double energyGrowth = p.lineSearchMaxRelIncrease * std::fabs(e0);
  const double residualGrowth = p.lineSearchMaxRelIncrease * r0;
  const bool armijo = Armijo(p, alpha, slope, e0, e);
  const bool residual = r <= r0 + residualGrowth;
  switch (p.lineSearchType) {
    case LineSearchType::NONE: return true;
    case LineSearchType::SIMPLE: return e <= e0 + energyGrowth;
    case LineSearchType::ARMIJO: return armijo;
    case LineSearchType::WOLFE_WEAK: return armijo && trialSlope >= p.lineSearchWolfe2 * slope;
    case LineSearchType::WOLFE_STRONG: return armijo && std::fabs(trialSlope) <= p.lineSearchWolfe2 * std::fabs(slope);
    case LineSearchType::RESIDUAL_NORM: return residual;
    case LineSearchType::ARMIJO_OR_RESIDUAL_NORM: return armijo || residual;
    default: return armijo;
  }
}

// Relative tolerance of the linear solve (the forcing term) at Newton iteration k.
double ForcingTerm(LinearToleranceStrategy strategy, double base, double norm, double previousNorm,
                   double previousLinearResidual, double previousEta, int k) {
  if (strategy == LinearToleranceStrategy::CONSTANT || !(previousNorm > 0.0)) return base;
  double eta = base;
  switch (strategy) {
    case LinearToleranceStrategy::EISENSTAT_WALKER1: {
      eta = std::fabs(norm - previousLinearResidual) / previousNorm;
      // Safeguard of choice 1: no sudden tightening while the previous term was loose.
      const double golden = 0.5 * (1.0 + std::sqrt(5.0));
      const double floor = std::pow(previousEta, golden);
      if (floor > 0.1) eta = std::max(eta, floor);
      break;
    }
    case LinearToleranceStrategy::EISENSTAT_WALKER2:
      eta = 0.9 * (norm / previousNorm) * (norm / previousNorm);
      if (0.9 * previousEta * previousEta > 0.1) eta = std::max(eta, 0.9 * previousEta * previousEta);
      break;
    case LinearToleranceStrategy::EISENSTAT_WALKER3:
      // eta = max(min(1 / (2 + k), sqrt(|r|)), eta_0): the bound max below applies it.
      eta = std::min(1.0 / (2.0 + k), std::sqrt(norm));
      break;
    default: break;
  }
  // Never tighter than the base tolerance, never looser than 0.5.
  return std::clamp(eta, std::min(base, 0.5), 0.5);
}

// Quasi-Newton memory on top of the last assembled Hessian (its solve is H0^-1).
class QuasiNewton {
 public:
  explicit QuasiNewton(NonLinearSolverType type) : _type(type) {}
  void Clear() {
    _s.clear();
    _y.clear();
    _z.clear();
  }
  bool Empty() const { return _s.empty(); }

  // Applies the current inverse approximation to v.
  template <typename Solve0>
  Vector Apply(const Vector& v, Solve0&& solve0) const {
    if (_type == NonLinearSolverType::SR1) {
      Vector r = solve0(v);
      for (size_t i = 0; i < _z.size(); ++i) r += _z[i] * (_z[i].dot(v) / _zy[i]);
      return r;
    }
    // L-BFGS two-loop recursion.
    Vector q = v;
    std::vector<double> alpha(_s.size());
    for (size_t k = _s.size(); k-- > 0;) {
      alpha[k] = _s[k].dot(q) / _y[k].dot(_s[k]);
      q -= alpha[k] * _y[k];
    }
    Vector r = solve0(q);
    for (size_t k = 0; k < _s.size(); ++k) {
      const double beta = _y[k].dot(r) / _y[k].dot(_s[k]);
      r += _s[k] * (alpha[k] - beta);
    }
    return r;
  }

  template <typename Solve0>
  void Update(const Vector& s, const Vector& y, Solve0&& solve0) {
    constexpr size_t kMemory = 8;
    if (_type == NonLinearSolverType::SR1) {
      const Vector z = s - Apply(y, solve0);
      const double zy = z.dot(y);
      if (!(std::fabs(zy) > 1e-8 * z.norm() * y.norm())) return;  // the usual SR1 skip rule
      _z.push_back(z);
      _zy.push_back(zy);
      _s.push_back(s);
      if (_z.size() > kMemory) {
        _z.pop_front();
        _zy.pop_front();
        _s.pop_front();
      }
      return;
    }
    if (!(s.dot(y) > 1e-12 * s.norm() * y.norm())) return;  // keeps the update positive definite
    _s.push_back(s);
    _y.push_back(y);
    if (_s.size() > kMemory) {
      _s.pop_front();
      _y.pop_front();
    }
  }

 private:
  NonLinearSolverType _type;
  std::deque<Vector> _s, _y, _z;
  std::deque<double> _zy;
};

}  // namespace

NonLinearSolveResult SolveNonLinear(Objective& objective, Vector& u, const NonLinearSolverParams& params,
                                    const LinearSolverParams& linearParams, LinearSolver& linear,
                                    const LinearSystemLayout& layout, double consistencyStep) {
  NonLinearSolveResult result;
  const int n = objective.NumDofs();
  const Clock::time_point start = Clock::now();
  const bool verbose = params.verbosity >= VerbosityLevel::VERBOSE;
  const bool warn = params.verbosity >= VerbosityLevel::WARNING;
  if (n == 0) {
    result.status = ConvergenceStatus::CONVERGED;
    return result;
  }
  const Vector u0 = u;
  Assembly current, trial, h;  // (kept across iterations: their storage is reused)
  objective.Lag(u);
  if (!objective.Evaluate(u, Assembly::kEnergy | Assembly::kGradient, current)) {
    result.status = ConvergenceStatus::DIVERGED;
    result.diverged = true;
    result.message = "The initial guess gives non-finite values.";
    return result;
  }
  Vector g = current.gradient;
  double energy = current.energy;
  const Vector g0 = g;
  result.initialResidualNorm = g.norm();
  const Vector& weights = objective.ResidualWeights();
  const double initialWeighted = WeightedNorm(g, weights);

  const bool quasi = params.solverType != NonLinearSolverType::NEWTON;
  const int period = std::max(1, params.dResidualAssemblyPeriod);
  QuasiNewton memory(params.solverType);
  SparseMatrix hessian(n, n);
  bool haveHessian = false;
  double previousNorm = 0.0, previousLinearResidual = 0.0, eta = linearParams.relTol;
  bool fullStep = false;  // the last iteration took the whole step d

  // The Hessian's form (Assembly::Want), and what a failed iteration may change in it.
  const PsdProjectionMode psdMode = params.psdProjMode;
  bool project = psdMode == PsdProjectionMode::ALWAYS;
  const bool projectOnFailure =
      psdMode == PsdProjectionMode::IF_FAIL_RETRY || psdMode == PsdProjectionMode::IF_FAIL_ALWAYS;
  bool fitted = false;
  const bool fitOnFailure = objective.HasExactSaturation();
  bool retrying = false;      // the next pass does the current iteration again
  bool restoreExact = false;  // the next iteration goes back to exact Hessians (IF_FAIL_RETRY)
  bool linearFailed = false;  // a linear solve of this iteration met negative curvature or diverged

  // Solves H x = b to the inexact-Newton condition |H x - b| <= eta |b| in the L2 norm, which is what makes
  // the iteration converge. The linear solver stops in its own norm (the preconditioned residual by default,
  // which for a stiff block preconditioner is smaller than the true residual by the stiffness, so its absTol
  // can stop it with the true residual still above |b|); while it reports convergence but the true residual
  // misses the target, the solve goes on from x with both tolerances tightened by the miss. Returns the
  // true residual norm.
  auto solveForcing = [&](const Vector& b, Vector& x) {
    const double target = eta * b.norm();
    double relTol = eta, absTol = linearParams.absTol;
    double actual = 0.0;
    for (int pass = 0;; ++pass) {
      const Clock::time_point solveStart = Clock::now();
      const LinearSolveResult lr = linear.Solve(b, x, relTol, absTol);
      result.linearSolveSeconds += std::chrono::duration<double>(Clock::now() - solveStart).count();
      result.linearIterations += lr.iterations;
      linearFailed = linearFailed || lr.notSpd || lr.diverged;
      actual = linear.ResidualNorm(x, b);  // (in parallel)
      if (actual < 0.0) actual = (hessian * x - b).norm();
      if (!(actual > target) || !lr.converged || pass == kForcingPasses) break;
      const double tighten = 0.5 * target / actual;
      relTol = tighten;
      absTol = absTol * tighten;
    }
    return actual;
  };
  auto solveWithHessian = [&](const Vector& b) {
    Vector x = Vector::Zero(n);
    solveForcing(b, x);
    return x;
  };

  // A failed iteration may be done again with another Hessian form (once): true when it will be.
  auto retry = [&](bool retried) {
    const bool canProject = projectOnFailure && !project, canFit = fitOnFailure && !fitted;
    if (retried || !(canProject || canFit)) return false;
    project = project || canProject;
    fitted = fitted || canFit;
    haveHessian = false;
    ++result.retriedIterations;
    if (verbose) {
      KELVO_ENGINE_LOG(LogChannel::VERBOSE, "Newton iteration retried (PSD projection %d, fitted saturation %d)",
                       int(project), int(fitted));
    }
    return true;
  };

  for (int iteration = 0;; iteration += retrying ? 0 : 1) {
    const bool retried = retrying;  // this pass does a failed iteration again
    retrying = false;
    if (restoreExact) {
      project = false;
      haveHessian = false;
      restoreExact = false;
    }
    restoreExact = retried && psdMode == PsdProjectionMode::IF_FAIL_RETRY;
    if (Converged(g, g0, weights, layout.actorOffsets, params)) {
      result.status = ConvergenceStatus::CONVERGED;
      break;
    }
    if (iteration >= params.maxIter) {
      result.status = ConvergenceStatus::STOPPED;
      result.message = "The iteration limit was reached.";
      break;
    }
    if (params.maxElapsedTimeSeconds > 0.0 &&
        std::chrono::duration<double>(Clock::now() - start).count() > params.maxElapsedTimeSeconds) {
      result.status = ConvergenceStatus::STOPPED;
      result.message = "The time limit was reached.";
      break;
    }

    // The Hessian: assembled every `period` iterations (always for Newton with period 1); in
    // between, Newton reuses it and the quasi-Newton kinds update their memory.
    if (!haveHessian || iteration % period == 0) {
      const Clock::time_point assemblyStart = Clock::now();
      objective.Evaluate(u,
                         Assembly::kHessian | (project ? 0 : Assembly::kExactHessian) |
                             (fitted ? Assembly::kFittedSaturation : 0),
                         h);
      if (project) ++result.projectedHessians;
      h.ToMatrix(n, hessian);
      const Clock::time_point setupStart = Clock::now();
      result.assemblySeconds += std::chrono::duration<double>(setupStart - assemblyStart).count();
      linear.Setup(hessian, layout, linearParams);
      result.linearSolveSeconds += std::chrono::duration<double>(Clock::now() - setupStart).count();
      haveHessian = true;
      memory.Clear();
    }
    const double norm = g.norm();
    // The Eisenstat-Walker terms judge how well the last linear model predicted the residual; that needs
    // the last step to have been the model's full step. After a damped one (backtracked, or cut short so
    // that no body passes through another) the solve is still in its global phase, where a loose linear
    // solve would steer the iterates away from the exact-Newton path, so the base tolerance holds.
    // (a retried iteration keeps the tolerance of its first pass)
    if (!retried) {
      eta = fullStep ? ForcingTerm(params.linearToleranceStrategy, linearParams.relTol, norm, previousNorm,
                                   previousLinearResidual, eta, iteration)
                     : linearParams.relTol;
    }

    Vector d(n);
    linearFailed = false;
    if (quasi && !memory.Empty()) {
      d = -memory.Apply(g, solveWithHessian);
    } else {
      d.setZero();
      previousLinearResidual = solveForcing(-g, d);
    }
    result.iterations = iteration + 1;
    previousNorm = norm;
    if (quasi && !memory.Empty()) previousLinearResidual = (hessian * d + g).norm();

    double slope = g.dot(d);
    if (quasi && !memory.Empty() && (!d.allFinite() || !(slope < 0.0))) {
      // The quasi-Newton memory lost positive curvature along g (SR1 updates may): it restarts from
      // the assembled Hessian.
      memory.Clear();
      d.setZero();
      previousLinearResidual = solveForcing(-g, d);
      slope = g.dot(d);
    }
    if ((linearFailed || !d.allFinite() || !(slope < 0.0)) && retry(retried)) {
      retrying = true;
      continue;
    }
    if (!d.allFinite() || !(slope < 0.0)) {
      if (!params.gradientDescentFallback) {
        result.status = ConvergenceStatus::STOPPED;
        result.message = "The linear solve gave no descent direction.";
        break;
      }
      // Steepest descent with the Cauchy step length of the assembled Hessian.
      const double curvature = g.dot(hessian * g);
      d = -g * (curvature > 0.0 ? g.squaredNorm() / curvature : 1.0 / std::max(1.0, norm));
      slope = g.dot(d);
      if (verbose) KELVO_ENGINE_LOG(LogChannel::VERBOSE, "Newton iteration %d: gradient-descent fallback", iteration);
    }
    if (params.relStepTol > 0.0 && d.norm() <= params.relStepTol * u.norm()) {
      result.status = ConvergenceStatus::STOPPED;
      result.message = "The step is below the relative step tolerance.";
      break;
    }

    if (consistencyStep > 0.0 && d.norm() > 0.0) {
      auto centralDifference = [&](double eps) {
        Assembly plus, minus;
        objective.Evaluate(u + eps * d, Assembly::kEnergy, plus);
        objective.Evaluate(u - eps * d, Assembly::kEnergy, minus);
        return (plus.energy - minus.energy) / (2.0 * eps);
      };
      const double eps = consistencyStep * (1.0 + u.norm()) / d.norm();
      double difference = centralDifference(eps);
      auto mismatch = [&] { return std::fabs(difference - slope); };
      auto tolerance = [&] { return 1e-3 * std::max(std::fabs(slope), std::fabs(difference)); };
      // A residual that is the gradient matches central differences once their step is short enough
      // for the objective's curvature (which is sharp near the edge of a friction regularisation, while
      // the slopes are tiny near convergence); one that is not never does. While the mismatch is above the
      // tolerance the step is halved, up to 8 times, keeping the closest difference.
      double step = eps, closest = difference;
      for (int halving = 0; halving < 8 && mismatch() > tolerance(); ++halving) {
        step *= 0.5;
        difference = centralDifference(step);
        if (mismatch() < std::fabs(closest - slope)) closest = difference;
      }
      difference = closest;
      const double scale = std::max(std::fabs(slope), std::fabs(difference));
      if (scale > 0.0) result.maxConsistencyError = std::max(result.maxConsistencyError, mismatch() / scale);
      if (mismatch() > tolerance()) {
        KELVO_ENGINE_LOG_WARNING(
            "Newton iteration %d: the residual is not the gradient of the objective (directional derivative %g, "
            "central difference %g).",
            iteration, slope, difference);
      }
    }

    // Backtracking line search, from the largest admissible fraction of the step.
    const double merit0Residual = norm;
    double alpha = std::min(1.0, objective.MaxStepFraction(u, d));
    if (!(alpha > 0.0)) {
      result.status = ConvergenceStatus::STOPPED;
      result.message = "No admissible step: a body would pass through another.";
      break;
    }
    bool accepted = false, finite = false;
    int backtracks = 0;
    Vector candidate(n);
    // The Wolfe searches bracket: a step that meets the Armijo condition but is still descending too
    // steeply (too short) is a lower end, any other rejected step an upper end; the next trial is
    // their midpoint, or the step grown (shrunk) by the reduction factor while one end is missing.
    // At the largest step the search may take (the whole step, or where a body would pass through
    // another) the curvature condition is waived.
    const bool wolfe =
        params.lineSearchType == LineSearchType::WOLFE_WEAK || params.lineSearchType == LineSearchType::WOLFE_STRONG;
    const double alphaMax = alpha;
    double lower = 0.0, upper = 0.0;
    for (;;) {
      candidate = u + alpha * d;
      finite = objective.Evaluate(candidate, Assembly::kEnergy | Assembly::kGradient, trial);
      bool tooShort = false;
      if (finite) {
        const double trialSlope = trial.gradient.dot(d);
        accepted = Accept(params, alpha, slope, energy, merit0Residual, trial.energy, trial.gradient.norm(),
                          trialSlope);
        tooShort = wolfe && !accepted && trialSlope < params.lineSearchWolfe2 * slope &&
                   Armijo(params, alpha, slope, energy, trial.energy);
        if (tooShort && alpha >= alphaMax) accepted = true;
      }
      if (accepted || params.lineSearchType == LineSearchType::NONE || backtracks >= params.lineSearchMaxIter) break;
      if (tooShort) {
        lower = alpha;
        alpha = upper > 0.0 ? 0.5 * (lower + upper) : std::min(alphaMax, alpha / params.lineSearchAlpha);
      } else {
        upper = alpha;
        alpha = lower > 0.0 ? 0.5 * (lower + upper) : alpha * params.lineSearchAlpha;
      }
      ++backtracks;
    }
    if (!accepted && lower > 0.0) {  // the best bracketed step meets the Armijo condition
      alpha = lower;
      candidate = u + alpha * d;
      finite = objective.Evaluate(candidate, Assembly::kEnergy | Assembly::kGradient, trial);
      accepted = finite;
    }
    fullStep = accepted && alpha == 1.0;
    result.lineSearchIterations = std::max(result.lineSearchIterations, backtracks);
    result.totalLineSearchIterations += backtracks;
    if ((!finite || !accepted) && retry(retried)) {
      retrying = true;
      continue;
    }
    if (!finite) {
      result.status = ConvergenceStatus::DIVERGED;
      result.diverged = true;
      result.message = "The step gave non-finite values.";
      break;
    }
    if (!accepted && params.stopIfNoImprovement) {
      result.status = ConvergenceStatus::STOPPED;
      result.message = "The line search found no improvement.";
      break;
    }
    if (quasi) memory.Update(candidate - u, trial.gradient - g, solveWithHessian);
    u = candidate;
    energy = trial.energy;
    g = trial.gradient;
    if (verbose) {
      KELVO_ENGINE_LOG(LogChannel::VERBOSE, "Newton iteration %d: residual %g, energy %g, step %g, backtracks %d",
                       iteration, g.norm(), energy, alpha, backtracks);
    }

    // Divergence: the L2 norm of the residual in characteristic units (accelerations), so that the
    // tolerances mean the same for a pebble and a ship.
    const double gn = WeightedNorm(g, weights);
    if (gn > params.absDivTol || (initialWeighted > 0.0 && gn > params.relDivTol * initialWeighted)) {
      result.status = ConvergenceStatus::DIVERGED;
      result.diverged = true;
      result.message = "The residual grew past the divergence tolerances.";
      break;
    }
    if (objective.Lag(u)) {
      objective.Evaluate(u, Assembly::kEnergy | Assembly::kGradient, current);
      energy = current.energy;
      g = current.gradient;
    }
  }
  result.residualNorm = g.norm();
  if (result.diverged && params.explosionControl) {
    u = u0;
  } else {
    result.residual = std::move(g);
  }
  if (result.diverged && warn) {
    KELVO_ENGINE_LOG_WARNING("The non-linear solve diverged: %s%s", result.message.c_str(),
                             params.explosionControl ? " The step is undone." : "");
  }
  return result;
}

}  // namespace kelvo::solver
