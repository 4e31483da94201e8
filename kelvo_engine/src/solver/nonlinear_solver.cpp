#include "solver/nonlinear_solver.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

#include "base/engine_log.h"
#include "solver/vector_sums.h"

namespace kelvo::solver {

namespace {

// A solve projects its Hessians to positive semi-definite from its first iteration.
bool ProjectsFirst(PsdProjectionMode mode) { return mode == PsdProjectionMode::ALWAYS; }

}  // namespace

int HessianWant(bool project, bool fitted) {
  return Assembly::kHessian | (project ? 0 : Assembly::kExactHessian) | (fitted ? Assembly::kFittedSaturation : 0);
}

int FirstHessianWant(const NonLinearSolverParams& params) { return HessianWant(ProjectsFirst(params.psdProjMode), false); }

namespace {

using Clock = std::chrono::steady_clock;

// How many times a linear solve that met its own stopping rule but not the forcing condition is continued.
constexpr int kForcingPasses = 4;

// Weighted per-actor norms (or the plain L2 norm) against absTol and relTol; the actors in parallel over
// fixed chunks. `g0` may be `g` itself (the residual still the initial one): its norms are then those of g,
// taken once.
bool Converged(const Vector& g, const Vector& g0, const Vector& weights, const std::vector<int>& actorOffsets,
               const NonLinearSolverParams& p) {
  const bool initial = &g0 == &g;
  if (p.convergenceMode == NonLinearSolverConvergenceMode::GLOBAL) {
    const double n = g.norm();
    return n <= p.absTol || n <= p.relTol * (initial ? n : g0.norm());
  }
  const int size = int(g.size());
  const size_t numActors = actorOffsets.size() >= 2 ? actorOffsets.size() - 1 : 1;
  constexpr size_t kActorChunk = 256;
  ChunkValues<uint8_t> chunkConverged((numActors + kActorChunk - 1) / kActorChunk, 1);
  ForChunks(numActors, kActorChunk, [&](size_t first, size_t last) {
    for (size_t a = first; a < last; ++a) {
      const int begin = actorOffsets.size() >= 2 ? actorOffsets[a] : 0;
      const int end = actorOffsets.size() >= 2 ? actorOffsets[a + 1] : size;
      double n = 0.0, n0 = 0.0;
      for (int i = begin; i < end; ++i) {
        const double w = weights.size() == g.size() ? weights[i] : 1.0;
        n += (w * g[i]) * (w * g[i]);
        if (!initial) n0 += (w * g0[i]) * (w * g0[i]);
      }
      if (initial) n0 = n;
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

// A residual's L2 norm and its weighted one (WeightedNorm), and with `d` its dot product with d: one pass over
// the vectors, the bits of g.norm(), WeightedNorm(g, weights) and g.dot(*d) (with no weights, the weighted norm is
// the norm).
struct ResidualMeasures {
  double norm, weighted, dot;
};
ResidualMeasures Measure(const Vector& g, const Vector& weights, const Vector* d) {
  const Eigen::Index n = g.size();
  const bool weighted = weights.size() == n;
  if (d != nullptr && d->size() != n) {
    const double norm = g.norm();
    return {norm, weighted ? g.cwiseProduct(weights).norm() : norm, g.dot(*d)};
  }
  if (weighted && d != nullptr) {
    const std::array<double, 3> sums = TermSumsInEigenOrder<3>(
        n,
        [](auto x, auto w, auto y) {
          const auto v = x * w;
          return std::array{x * x, v * v, x * y};
        },
        [&] { return std::array<double, 3>{g.squaredNorm(), g.cwiseProduct(weights).squaredNorm(), g.dot(*d)}; },
        g.data(), weights.data(), d->data());
    return {std::sqrt(sums[0]), std::sqrt(sums[1]), sums[2]};
  }
  if (weighted) {
    const std::array<double, 2> sums = TermSumsInEigenOrder<2>(
        n,
        [](auto x, auto w) {
          const auto v = x * w;
          return std::array{x * x, v * v};
        },
        [&] { return std::array<double, 2>{g.squaredNorm(), g.cwiseProduct(weights).squaredNorm()}; }, g.data(),
        weights.data());
    return {std::sqrt(sums[0]), std::sqrt(sums[1]), 0.0};
  }
  if (d != nullptr) {
    const std::array<double, 2> sums = TermSumsInEigenOrder<2>(
        n, [](auto x, auto y) { return std::array{x * x, x * y}; },
        [&] { return std::array<double, 2>{g.squaredNorm(), g.dot(*d)}; }, g.data(), d->data());
    return {std::sqrt(sums[0]), std::sqrt(sums[0]), sums[1]};
  }
  const double norm = g.norm();
  return {norm, norm, 0.0};
}

// The slope g.d of the energy along a step d (the bits of g.dot(d)) and whether every coordinate of d is finite, in
// one pass over g and d: y - y is +0 for a finite y and NaN for any other, and a sum with a NaN is NaN. With `u`
// (the iterate), the norms of d and u too (the relative step test's; the bits of d.norm() and u.norm()) in the
// same pass.
struct Slope {
  double slope;
  bool finite;
  std::optional<std::array<double, 2>> stepNorms;  // |d| and |u|, when taken
};
Slope SlopeAlong(const Vector& g, const Vector& d, const Vector* u) {
  if (u == nullptr || u->size() != d.size()) {
    const std::array<double, 2> sums = TermSumsInEigenOrder<2>(
        g.size(), [](auto x, auto y) { return std::array{x * y, y - y}; },
        [&] { return std::array<double, 2>{g.dot(d), d.allFinite() ? 0.0 : std::nan("")}; }, g.data(), d.data());
    return {sums[0], !std::isnan(sums[1]), std::nullopt};
  }
  const std::array<double, 4> sums = TermSumsInEigenOrder<4>(
      g.size(), [](auto x, auto y, auto v) { return std::array{x * y, y - y, y * y, v * v}; },
      [&] {
        return std::array<double, 4>{g.dot(d), d.allFinite() ? 0.0 : std::nan(""), d.squaredNorm(), u->squaredNorm()};
      },
      g.data(), d.data(), u->data());
  return {sums[0], !std::isnan(sums[1]), std::array<double, 2>{std::sqrt(sums[2]), std::sqrt(sums[3])}};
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
        _z.erase(_z.begin());
        _zy.erase(_zy.begin());
        _s.erase(_s.begin());
      }
      return;
    }
    if (!(s.dot(y) > 1e-12 * s.norm() * y.norm())) return;  // keeps the update positive definite
    _s.push_back(s);
    _y.push_back(y);
    if (_s.size() > kMemory) {
      _s.erase(_s.begin());
      _y.erase(_y.begin());
    }
  }

 private:
  NonLinearSolverType _type;
  // (vectors rather than deques: a Newton solve, which never uses the memory, allocates nothing for it)
  std::vector<Vector> _s, _y, _z;
  std::vector<double> _zy;
};

// One run of SolveNonLinear: the iterate, its energy and residual, the Hessian and the form it is
// assembled in, the forcing term and the statistics; one method per step of an iteration.
class NonLinearRun {
 public:
  NonLinearRun(Objective& objective, Vector& u, const NonLinearSolverParams& params,
               const LinearSolverParams& linearParams, LinearSolver& linear, const LinearSystemLayout& layout,
               double consistencyStep, NonLinearWorkspace& workspace)
      : _current(workspace.current),
        _trial(workspace.trial),
        _h(workspace.hessian),
        _hessian(workspace.matrix),
        _start0(workspace.start),
        _g0(workspace.initialResidual),
        _spare(workspace.candidate),
        _direction(workspace.direction),
        _minusG(workspace.minusGradient),
        _objective(objective),
        _u(u),
        _params(params),
        _linearParams(linearParams),
        _linear(linear),
        _layout(layout),
        _consistencyStep(consistencyStep),
        _n(objective.NumDofs()),
        _start(Clock::now()),
        _verbose(params.verbosity >= VerbosityLevel::VERBOSE),
        _warn(params.verbosity >= VerbosityLevel::WARNING),
        _quasi(params.solverType != NonLinearSolverType::NEWTON),
        _period(std::max(1, params.dResidualAssemblyPeriod)),
        _g(std::move(workspace.residual)),
        _memory(params.solverType),
        _eta(linearParams.relTol),
        _psdMode(params.psdProjMode),
        _project(ProjectsFirst(_psdMode)),
        _projectOnFailure(_psdMode == PsdProjectionMode::IF_FAIL_RETRY ||
                          _psdMode == PsdProjectionMode::IF_FAIL_ALWAYS) {}

  NonLinearSolveResult Run() {
    if (_n == 0) {
      _result.status = ConvergenceStatus::CONVERGED;
      return std::move(_result);
    }
    if (!Start()) return std::move(_result);
    int iteration = 0;
    while (Iterate(iteration)) {
      if (!_retrying) ++iteration;
    }
    Finish();
    return std::move(_result);
  }

 private:
  // A trial of the line search: the point, its step length and how it was reached.
  struct LineSearchTrial {
    Vector candidate;
    double alpha = 0.0;
    int backtracks = 0;
    bool accepted = false, finite = false;
  };

  // Ends the solve with a status and its message; returns false (the loop's "stop").
  bool Stop(ConvergenceStatus status, const char* message) {
    _result.status = status;
    if (status == ConvergenceStatus::DIVERGED) _result.diverged = true;
    _result.message = message;
    return false;
  }

  // The residual and energy of the initial guess; false when they are not finite.
  bool Start() {
    _objective.Lag(_u);
    if (!_objective.Evaluate(_u, Assembly::kEnergy | Assembly::kGradient, _current)) {
      return Stop(ConvergenceStatus::DIVERGED, "The initial guess gives non-finite values.");
    }
    _g.swap(_current.gradient);
    _energy = _current.energy;
    _weights = &_objective.ResidualWeights();
    const ResidualMeasures initial = Measure(_g, *_weights, nullptr);
    _gNorm = initial.norm;
    _result.initialResidualNorm = *_gNorm;
    _initialWeighted = initial.weighted;
    _initialEnergy = _energy;
    // (_hessian is read only after an assembly of this solve has set it: Hessian())
    _fitOnFailure = _objective.HasExactSaturation();
    return true;
  }

  // One pass of the loop (an iteration, or a failed one done again): false when the solve ends.
  bool Iterate(int iteration) {
    const bool retried = _retrying;  // this pass does a failed iteration again
    _retrying = false;
    if (_restoreExact) {
      _project = false;
      _haveHessian = false;
      _restoreExact = false;
    }
    _restoreExact = retried && _psdMode == PsdProjectionMode::IF_FAIL_RETRY;
    if (Finished(iteration)) return false;
    AssembleHessianWhenDue(iteration);
    const double norm = ResidualNorm();
    // The Eisenstat-Walker terms judge how well the last linear model predicted the residual; that needs
    // the last step to have been the model's full step. After a damped one (backtracked, or cut short so
    // that no body passes through another) the solve is still in its global phase, where a loose linear
    // solve would steer the iterates away from the exact-Newton path, so the base tolerance holds.
    // (a retried iteration keeps the tolerance of its first pass)
    if (!retried) {
      _eta = _fullStep ? ForcingTerm(_params.linearToleranceStrategy, _linearParams.relTol, norm, _previousNorm,
                                     _previousLinearResidual, _eta, iteration)
                       : _linearParams.relTol;
    }

    Vector& d = _direction;
    Slope along = SearchDirection(d, norm);
    double slope = along.slope;
    _result.iterations = iteration + 1;
    _previousNorm = norm;
    const bool descends = along.finite && slope < 0.0;
    if ((_linearFailed || !descends) && Retry(retried)) {
      _retrying = true;
      return true;
    }
    if (!descends) {
      if (!_params.gradientDescentFallback) {
        return Stop(ConvergenceStatus::STOPPED, "The linear solve gave no descent direction.");
      }
      slope = SteepestDescent(d, norm, iteration);
      along.stepNorms.reset();  // (they were of the step replaced)
    }
    if (_params.relStepTol > 0.0) {
      const std::array<double, 2> norms = along.stepNorms ? *along.stepNorms : std::array<double, 2>{d.norm(), _u.norm()};
      if (norms[0] <= _params.relStepTol * norms[1]) {
        return Stop(ConvergenceStatus::STOPPED, "The step is below the relative step tolerance.");
      }
    }
    if (_consistencyStep > 0.0 && d.norm() > 0.0) CheckConsistency(d, slope, iteration);

    // Backtracking line search, from the largest admissible fraction of the step.
    const double alpha = std::min(1.0, _objective.MaxStepFraction(_u, d));
    if (!(alpha > 0.0)) {
      return Stop(ConvergenceStatus::STOPPED, "No admissible step: a body would pass through another.");
    }
    LineSearchTrial step = LineSearch(d, slope, norm, alpha);
    _fullStep = step.accepted && step.alpha == 1.0;
    _result.lineSearchIterations = std::max(_result.lineSearchIterations, step.backtracks);
    _result.totalLineSearchIterations += step.backtracks;
    if ((!step.finite || !step.accepted) && Retry(retried)) {
      _retrying = true;
      return true;
    }
    if (!step.finite) return Stop(ConvergenceStatus::DIVERGED, "The step gave non-finite values.");
    // A point the line search did not accept is still taken (unless asked not to), but not one that raised
    // both the energy and the residual, the latter past the divergence tolerances: the solve stops at the
    // current iterate rather than have the whole step undone.
    const bool runaway = _trial.energy > _energy && TrialNorms().norm > norm &&
                         PastDivergenceTolerances(TrialNorms().weighted);
    if (!step.accepted && (_params.stopIfNoImprovement || runaway)) {
      return Stop(ConvergenceStatus::STOPPED, "The line search found no improvement.");
    }
    return TakeStep(step, iteration);
  }

  // The stopping rules checked before an iteration: convergence, the iteration and time limits.
  bool Finished(int iteration) {
    if (Converged(_g, _moved ? _g0 : _g, *_weights, _layout.actorOffsets, _params)) {
      _result.status = ConvergenceStatus::CONVERGED;
      return true;
    }
    if (iteration >= _params.maxIter) {
      Stop(ConvergenceStatus::STOPPED, "The iteration limit was reached.");
      return true;
    }
    if (_params.maxElapsedTimeSeconds > 0.0 &&
        std::chrono::duration<double>(Clock::now() - _start).count() > _params.maxElapsedTimeSeconds) {
      Stop(ConvergenceStatus::STOPPED, "The time limit was reached.");
      return true;
    }
    return false;
  }

  // The Hessian: assembled every `period` iterations (always for Newton with period 1); in
  // between, Newton reuses it and the quasi-Newton kinds update their memory.
  void AssembleHessianWhenDue(int iteration) {
    if (_haveHessian && iteration % _period != 0) return;
    const Clock::time_point assemblyStart = Clock::now();
    _objective.Evaluate(_u, HessianWant(_project, _fitted), _h);
    if (_project) ++_result.projectedHessians;
    // A Hessian that is one dense block goes to a dense factorisation as it is (the compressed rows made only
    // when something else asks for them: Hessian()).
    const DenseMatrixView dense = _h.WholeDense(_n);
    Clock::time_point setupStart = Clock::now();
    _hessianMade = dense.values == nullptr || !_linear.SetupDense(dense, _layout, _linearParams);
    if (_hessianMade) {
      _h.ToMatrix(_n, _hessian);
      setupStart = Clock::now();
      // (a dense factorisation reads `dense` rather than the copy)
      _linear.Setup(_hessian, _layout, _linearParams, dense.values != nullptr ? &dense : nullptr);
    }
    _result.assemblySeconds += std::chrono::duration<double>(setupStart - assemblyStart).count();
    _result.linearSolveSeconds += std::chrono::duration<double>(Clock::now() - setupStart).count();
    _haveHessian = true;
    _memory.Clear();
  }

  // The last assembled Hessian's compressed rows.
  const SparseMatrix& Hessian() {
    if (!_hessianMade) _h.ToMatrix(_n, _hessian);
    _hessianMade = true;
    return _hessian;
  }

  // Solves H x = b to the inexact-Newton condition |H x - b| <= eta |b| in the L2 norm, which is what makes
  // the iteration converge. The linear solver stops in its own norm (the preconditioned residual by default,
  // which for a stiff block preconditioner is smaller than the true residual by the stiffness, so its absTol
  // can stop it with the true residual still above |b|): the CG kinds are given the target as a bound on their
  // own residual as well, and iterate on until they meet both. Their residual is the one the iteration updates,
  // which drifts from H x - b by round-off; and the other kinds stop in their norm alone. While a solve reports
  // convergence but the true residual misses the target, it goes on from x with both tolerances tightened by the
  // miss. Returns the true residual norm. `bNorm`: b's norm when known (negative: not known).
  double SolveForcing(const Vector& b, Vector& x, double bNorm = -1.0) {
    const double target = _eta * (bNorm >= 0.0 ? bNorm : b.norm());
    double relTol = _eta, absTol = _linearParams.absTol;
    double actual = 0.0;
    for (int pass = 0;; ++pass) {
      const Clock::time_point solveStart = Clock::now();
      const LinearSolveResult lr = _linear.Solve(b, x, relTol, absTol, target);
      _result.linearSolveSeconds += std::chrono::duration<double>(Clock::now() - solveStart).count();
      _result.linearIterations += lr.iterations;
      _linearFailed = _linearFailed || lr.notSpd || lr.diverged;
      actual = lr.residualExact ? lr.residualNorm : _linear.ResidualNorm(x, b);  // (in parallel)
      if (actual < 0.0) actual = (Hessian() * x - b).norm();
      if (!(actual > target) || !lr.converged || pass == kForcingPasses) break;
      const double tighten = 0.5 * target / actual;
      relTol = tighten;
      absTol = absTol * tighten;
    }
    return actual;
  }

  Vector SolveWithHessian(const Vector& b) {
    Vector x = Vector::Zero(_n);
    SolveForcing(b, x);
    return x;
  }

  // The step d of this iteration (from the quasi-Newton memory or the linear solve); returns the slope
  // g.d of the energy along it and whether d is finite (with the norms of d and u for the relative step
  // test). `norm`: the residual's norm, that of -g too (the same squares), the linear solve's right-hand side.
  Slope SearchDirection(Vector& d, double norm) {
    auto solveWithHessian = [this](const Vector& b) { return SolveWithHessian(b); };
    _linearFailed = false;
    const bool fromMemory = _quasi && !_memory.Empty();
    if (fromMemory) {
      d = -_memory.Apply(_g, solveWithHessian);
      _previousLinearResidual = (Hessian() * d + _g).norm();
    } else {
      ZeroCoordinates(d, size_t(_n));
      SetCoordinates(_minusG, size_t(_n), [&](size_t b, size_t l) { _minusG.segment(b, l) = -_g.segment(b, l); });
      _previousLinearResidual = SolveForcing(_minusG, d, norm);
    }
    const Vector* u = _params.relStepTol > 0.0 ? &_u : nullptr;
    Slope along = SlopeAlong(_g, d, u);
    if (fromMemory && (!along.finite || !(along.slope < 0.0))) {
      // The quasi-Newton memory lost positive curvature along g (SR1 updates may): it restarts from
      // the assembled Hessian.
      _memory.Clear();
      d.setZero();
      _previousLinearResidual = SolveForcing(-_g, d, norm);
      along = SlopeAlong(_g, d, u);
    }
    return along;
  }

  // A failed iteration may be done again with another Hessian form (once): true when it will be.
  bool Retry(bool retried) {
    const bool canProject = _projectOnFailure && !_project, canFit = _fitOnFailure && !_fitted;
    if (retried || !(canProject || canFit)) return false;
    _project = _project || canProject;
    _fitted = _fitted || canFit;
    _haveHessian = false;
    ++_result.retriedIterations;
    if (_verbose) {
      KELVO_ENGINE_LOG(LogChannel::VERBOSE, "Newton iteration retried (PSD projection %d, fitted saturation %d)",
                       int(_project), int(_fitted));
    }
    return true;
  }

  // Steepest descent with the Cauchy step length of the assembled Hessian, in d; returns its slope.
  double SteepestDescent(Vector& d, double norm, int iteration) {
    const double curvature = _g.dot(Hessian() * _g);
    d = -_g * (curvature > 0.0 ? _g.squaredNorm() / curvature : 1.0 / std::max(1.0, norm));
    const double slope = _g.dot(d);
    if (_verbose) KELVO_ENGINE_LOG(LogChannel::VERBOSE, "Newton iteration %d: gradient-descent fallback", iteration);
    return slope;
  }

  // Compares the slope along d with central differences of the objective, and warns when the residual
  // is not its gradient.
  void CheckConsistency(const Vector& d, double slope, int iteration) {
    auto centralDifference = [&](double eps) {
      Assembly plus, minus;
      _objective.Evaluate(_u + eps * d, Assembly::kEnergy, plus);
      _objective.Evaluate(_u - eps * d, Assembly::kEnergy, minus);
      return (plus.energy - minus.energy) / (2.0 * eps);
    };
    const double eps = _consistencyStep * (1.0 + _u.norm()) / d.norm();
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
    if (scale > 0.0) _result.maxConsistencyError = std::max(_result.maxConsistencyError, mismatch() / scale);
    if (mismatch() > tolerance()) {
      KELVO_ENGINE_LOG_WARNING(
          "Newton iteration %d: the residual is not the gradient of the objective (directional derivative %g, "
          "central difference %g).",
          iteration, slope, difference);
    }
  }

  // The line search along d from the step length alphaMax, its trials evaluated into _trial.
  LineSearchTrial LineSearch(const Vector& d, double slope, double merit0Residual, double alphaMax) {
    LineSearchTrial t;
    t.alpha = alphaMax;
    t.candidate.swap(_spare);
    t.candidate.resize(_n);
    // The Wolfe searches bracket: a step that meets the Armijo condition but is still descending too
    // steeply (too short) is a lower end, any other rejected step an upper end; the next trial is
    // their midpoint, or the step grown (shrunk) by the reduction factor while one end is missing.
    // At the largest step the search may take (the whole step, or where a body would pass through
    // another) the curvature condition is waived.
    const bool wolfe =
        _params.lineSearchType == LineSearchType::WOLFE_WEAK || _params.lineSearchType == LineSearchType::WOLFE_STRONG;
    double lower = 0.0, upper = 0.0;
    for (;;) {
      SetStepCoordinates(_u, t.alpha, d, t.candidate);
      t.finite = _objective.Evaluate(t.candidate, Assembly::kEnergy | Assembly::kGradient, _trial);
      _trialNorms.reset();
      bool tooShort = false;
      if (t.finite) {
        // (the trial's slope and norms in one pass over its residual)
        const ResidualMeasures measured = Measure(_trial.gradient, *_weights, &d);
        _trialNorms = measured;
        const double trialSlope = measured.dot;
        t.accepted = Accept(_params, t.alpha, slope, _energy, merit0Residual, _trial.energy, measured.norm, trialSlope);
        tooShort = wolfe && !t.accepted && trialSlope < _params.lineSearchWolfe2 * slope &&
                   Armijo(_params, t.alpha, slope, _energy, _trial.energy);
        if (tooShort && t.alpha >= alphaMax) t.accepted = true;
      }
      if (t.accepted || _params.lineSearchType == LineSearchType::NONE || t.backtracks >= _params.lineSearchMaxIter) {
        break;
      }
      if (tooShort) {
        lower = t.alpha;
        t.alpha = upper > 0.0 ? 0.5 * (lower + upper) : std::min(alphaMax, t.alpha / _params.lineSearchAlpha);
      } else {
        upper = t.alpha;
        t.alpha = lower > 0.0 ? 0.5 * (lower + upper) : t.alpha * _params.lineSearchAlpha;
      }
      ++t.backtracks;
    }
    if (!t.accepted && lower > 0.0) {  // the best bracketed step meets the Armijo condition
      t.alpha = lower;
      SetStepCoordinates(_u, t.alpha, d, t.candidate);
      t.finite = _objective.Evaluate(t.candidate, Assembly::kEnergy | Assembly::kGradient, _trial);
      _trialNorms.reset();
      t.accepted = t.finite;
    }
    return t;
  }

  // Whether a weighted residual norm is past the absolute or the relative divergence tolerance.
  bool PastDivergenceTolerances(double weightedNorm) const {
    return weightedNorm > _params.absDivTol ||
           (_initialWeighted > 0.0 && weightedNorm > _params.relDivTol * _initialWeighted);
  }

  // Moves the iterate to the line search's point; false when the residual there diverged.
  bool TakeStep(LineSearchTrial& step, int iteration) {
    auto solveWithHessian = [this](const Vector& b) { return SolveWithHessian(b); };
    if (_quasi) _memory.Update(step.candidate - _u, _trial.gradient - _g, solveWithHessian);
    // (swapped, not copied: the trial's point and residual are not read again before they are set anew; the
    // first step keeps the initial guess and residual so, in _start0 and _g0, whose storage goes on to hold the
    // next ones)
    _u.swap(step.candidate);
    if (!_moved) {
      _start0.swap(step.candidate);
      _g0.swap(_g);
      _moved = true;
    }
    _spare.swap(step.candidate);
    _energy = _trial.energy;
    _g.swap(_trial.gradient);
    const std::optional<ResidualMeasures> kept = _trialNorms;
    _trialNorms.reset();
    if (kept) {
      _gNorm = kept->norm;
    } else {
      _gNorm.reset();
    }
    if (_verbose) {
      KELVO_ENGINE_LOG(LogChannel::VERBOSE, "Newton iteration %d: residual %g, energy %g, step %g, backtracks %d",
                       iteration, ResidualNorm(), _energy, step.alpha, step.backtracks);
    }

    // Divergence: the L2 norm of the residual in characteristic units (accelerations), so that the
    // tolerances mean the same for a pebble and a ship, past the tolerances. A residual that grew while
    // the energy fell below the initial guess's is no divergence: it is the way out of a start whose large
    // forces balance (a body wedged deep between bodies held in place, a saddle of the energy), where the
    // initial residual is small beside the forces and every step away raises it; iterates below the
    // initial energy stay bounded (the inertia grows quadratically with the motion).
    const double gn = kept ? kept->weighted : WeightedNorm(_g, *_weights);
    const bool descending = gn > _initialWeighted && _energy < _initialEnergy;
    if (!descending && PastDivergenceTolerances(gn)) {
      return Stop(ConvergenceStatus::DIVERGED, "The residual grew past the divergence tolerances.");
    }
    if (_objective.Lag(_u)) {
      _objective.Evaluate(_u, Assembly::kEnergy | Assembly::kGradient, _current);
      _energy = _current.energy;
      _g.swap(_current.gradient);
      _gNorm.reset();
    }
    return true;
  }

  // The final residual, and the step undone when it diverged under explosion control (the iterate is the
  // initial guess until a step is taken).
  void Finish() {
    _result.residualNorm = ResidualNorm();
    if (_verbose) {
      KELVO_ENGINE_LOG(LogChannel::VERBOSE, "Newton solve: %d iterations, %d Hessians projected to PSD, %d redone",
                       _result.iterations, _result.projectedHessians, _result.retriedIterations);
    }
    if (_result.diverged && _params.explosionControl) {
      if (_moved) _u = _start0;
    } else {
      _result.residual = std::move(_g);
    }
    if (_result.diverged && _warn) {
      KELVO_ENGINE_LOG_WARNING("The non-linear solve diverged: %s%s", _result.message.c_str(),
                               _params.explosionControl ? " The step is undone." : "");
    }
  }

  Assembly &_current, &_trial, &_h;  // (kept across iterations and solves: their storage is reused)
  SparseMatrix& _hessian;             // (the same)
  bool _hessianMade = true;           // whether _hessian holds the last assembled Hessian (Hessian())
  // The initial guess (restored when the solve diverged) and residual, moved there by the first step taken:
  // until then they are _u and _g.
  Vector& _start0;
  Vector& _g0;
  bool _moved = false;
  Vector& _spare;                     // storage for the line search's point
  Vector& _direction;                 // the iteration's step
  Vector& _minusG;                    // the linear solve's right-hand side, -g
  Objective& _objective;
  Vector& _u;
  const NonLinearSolverParams& _params;
  const LinearSolverParams& _linearParams;
  LinearSolver& _linear;
  const LinearSystemLayout& _layout;
  const double _consistencyStep;
  const int _n;
  const Clock::time_point _start;
  const bool _verbose, _warn;
  const bool _quasi;
  const int _period;
  NonLinearSolveResult _result;

  Vector _g;  // the residual (its storage the workspace's, until the result takes it)
  // The norms of _g and of the trial's gradient (_trial.gradient) while they hold the vectors they were taken of:
  // the residual's norm is read at the iteration's start, by the line search's test of the point it becomes
  // and at the solve's end; each is a serial pass over every coordinate. The trial's weighted norm (the
  // divergence tests') and its slope along the step are taken in the pass of its norm.
  std::optional<double> _gNorm;
  std::optional<ResidualMeasures> _trialNorms;
  double ResidualNorm() {
    if (!_gNorm) _gNorm = _g.norm();
    return *_gNorm;
  }
  const ResidualMeasures& TrialNorms() {
    if (!_trialNorms) _trialNorms = Measure(_trial.gradient, *_weights, nullptr);
    return *_trialNorms;
  }
  double _energy = 0.0;
  const Vector* _weights = nullptr;
  double _initialWeighted = 0.0;
  double _initialEnergy = 0.0;  // at the initial guess

  QuasiNewton _memory;
  bool _haveHessian = false;
  double _previousNorm = 0.0, _previousLinearResidual = 0.0, _eta;
  bool _fullStep = false;  // the last iteration took the whole step d

  // The Hessian's form (Assembly::Want), and what a failed iteration may change in it.
  const PsdProjectionMode _psdMode;
  bool _project;
  const bool _projectOnFailure;
  bool _fitted = false;
  bool _fitOnFailure = false;
  bool _retrying = false;      // the next pass does the current iteration again
  bool _restoreExact = false;  // the next iteration goes back to exact Hessians (IF_FAIL_RETRY)
  bool _linearFailed = false;  // a linear solve of this iteration met negative curvature or diverged
};

}  // namespace

NonLinearSolveResult SolveNonLinear(Objective& objective, Vector& u, const NonLinearSolverParams& params,
                                    const LinearSolverParams& linearParams, LinearSolver& linear,
                                    const LinearSystemLayout& layout, double consistencyStep,
                                    NonLinearWorkspace* workspace) {
  std::optional<NonLinearWorkspace> own;  // (made only when the caller keeps none: three assemblies and a matrix)
  if (workspace == nullptr) workspace = &own.emplace();
  return NonLinearRun(objective, u, params, linearParams, linear, layout, consistencyStep, *workspace).Run();
}

}  // namespace kelvo::solver
