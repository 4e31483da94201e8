// The linear solve of the Newton step: picks the solver kind, keeps the copy of A, the pattern, the preconditioner
// and the factorisations between calls, and reports what happened.
//
// AUTO chooses, when the pattern changes or the values do:
// 1. Actors that do not touch each other (no entry of A couples two actors of layout.actorOffsets, and there are
//    at least two): PARALLEL_CG with PER_ACTOR, exact for actors up to linear::kExactRows rows (so it converges in
//    one iteration); its factorisations and its solve run actor by actor in parallel.
// 2. Otherwise, up to linear::kExactRows rows: LDLT (CHOLMOD), with the symbolic analysis kept while the pattern is.
// 3. Larger systems: PARALLEL_CG with the requested preconditioner (PER_ACTOR by default: exact for actors up to
//    kExactRows rows, an incomplete Cholesky factorisation for larger ones); should it break down (a matrix or a
//    preconditioner that is not positive definite) or the preconditioner not build, the solve is done by LDLT.
// PARALLEL_CG, rather than CG, because everything it does is deterministic here. In 1 and 3 CG gets
// kAutoTrialIterations iterations; a solve that needs more is given as many as the factorisation is worth
// (CHOLMOD's predicted flops for the pattern over kFlopsPerIterationEntry times the entries of A) and, should that
// not do, is done by LDLT, which then serves the pattern until it changes: an ill-conditioned system (a stiff body
// without mass terms) is factorised, a well-conditioned one (a soft body with its inertia) keeps the cheaper CG.
// The choice depends on iteration counts only, so it is the same for any number of workers.
//
// CUDA kinds: there is no GPU support in this build. CUDA_CG runs CG, CUDA_GMRES runs GMRES,
// EXPERIMENTAL_CUDA_SPARSE_CHOLESKY and EXPERIMENTAL_CUDA_SPARSE_LDLT run LDLT, EXPERIMENTAL_CUDA_SPARSE_LU runs LU;
// each solver object logs one WARNING per substituted kind, the first time it is set up with it.
#include "solver/linear_solver.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/avx_target.h"
#include "base/engine_log.h"
#include "kelvo_core/records/core_enums.h"
#include "solver/linear/augmented_cg.h"
#include "solver/linear/direct.h"
#include "solver/linear/preconditioner.h"

namespace kelvo::solver {

namespace {

constexpr int kAutoTrialIterations = 100;
// The cost of a CG iteration (a product with A and an incomplete-factor solve, memory bound) in flops of the
// factorisation (dense BLAS updates), per entry of A.
constexpr double kFlopsPerIterationEntry = 16.0;

template <typename E>
const char* NameOf(E value) {
  const char* name = "?";
  SReflect::Apply([&](const auto&... entry) { ((name = (name[0] == '?' && entry.value == value) ? entry.pyName : name), ...); },
             SReflect::EnumTable<E>::values);
  return name;
}

bool IsDirect(LinearSolverType t) { return t == LinearSolverType::LDLT || t == LinearSolverType::LU; }

// The CPU kind a CUDA kind runs as, or the kind itself.
LinearSolverType CpuCounterpart(LinearSolverType t) {
  switch (t) {
    case LinearSolverType::CUDA_CG:
      return LinearSolverType::CG;
    case LinearSolverType::CUDA_GMRES:
      return LinearSolverType::GMRES;
    case LinearSolverType::EXPERIMENTAL_CUDA_SPARSE_CHOLESKY:
    case LinearSolverType::EXPERIMENTAL_CUDA_SPARSE_LDLT:
      return LinearSolverType::LDLT;
    case LinearSolverType::EXPERIMENTAL_CUDA_SPARSE_LU:
      return LinearSolverType::LU;
    default:
      return t;
  }
}

// A message for parameters that no solve can use, or empty.
std::string CheckParams(const LinearSolverParams& p) {
  auto inRange = [](auto e, auto count) { return static_cast<int32_t>(e) >= 0 && e < count; };
  auto tolerance = [](double v) { return v >= 0.0 && std::isfinite(v); };
  if (!inRange(p.solverType, LinearSolverType::COUNT)) return "invalid linear solver type";
  if (!inRange(p.preconditionerType, PreconditionerType::COUNT)) return "invalid preconditioner type";
  if (!inRange(p.normType, LinearSolverConvergenceNorm::COUNT)) return "invalid convergence norm";
  if (!tolerance(p.absTol) || !tolerance(p.relTol) || !tolerance(p.relDivTol)) {
    return "the linear solver tolerances must be finite and non-negative";
  }
  if (p.maxIter < 0 && p.maxIter != AUTO_LINEAR_SOLVER_MAX_ITER) return "invalid maximum number of linear iterations";
  if (p.restartSize < 1) return "the GMRES restart size must be positive";
  return {};
}

// Whether no entry of A couples two different actors.
bool ActorsIndependent(const SparseMatrix& A, const linear::Partition& actors) {
  for (int a = 0; a < actors.Count(); ++a) {
    const int lo = actors.Begin(a), hi = lo + actors.Size(a);
    for (int r = lo; r < hi; ++r) {
      for (int k = A.outerIndexPtr()[r]; k < A.outerIndexPtr()[r + 1]; ++k) {
        const int c = A.innerIndexPtr()[k];
        if (c < lo || c >= hi) return false;
      }
    }
  }
  return true;
}

// ActorsIndependent of the matrix `dense` holds, by its held places: none couples a column with a row of
// another actor.
bool ActorsIndependent(const DenseMatrixView& dense, const linear::Partition& actors) {
  const size_t n = static_cast<size_t>(dense.size);
  for (int a = 0; a < actors.Count(); ++a) {
    const size_t lo = static_cast<size_t>(actors.Begin(a)), hi = lo + static_cast<size_t>(actors.Size(a));
    for (size_t c = lo; c < hi; ++c) {
      const uint8_t* held = dense.held + c * n;
      if (std::find(held, held + lo, 1) != held + lo || std::find(held + hi, held + n, 1) != held + n) return false;
    }
  }
  return true;
}

#if KELVO_HAS_AVX_TARGET
// CopyFiniteOf's passes in AVX (where the processor runs it): eight values a pass in two vectors of four lanes. Returns
// the values done and adds their v * 0 to `sum`.
template <bool kCopy>
KELVO_AVX_TARGET size_t CopyFiniteAvx(const double* from, double* to, size_t count, double& sum) {
  const __m256d zero = _mm256_setzero_pd();
  __m256d sum0 = zero, sum1 = zero;
  size_t k = 0;
  for (; k + 8 <= count; k += 8) {
    const __m256d a = _mm256_loadu_pd(from + k);
    const __m256d b = _mm256_loadu_pd(from + k + 4);
    if constexpr (kCopy) {
      _mm256_storeu_pd(to + k, a);
      _mm256_storeu_pd(to + k + 4, b);
    }
    sum0 = _mm256_add_pd(sum0, _mm256_mul_pd(a, zero));
    sum1 = _mm256_add_pd(sum1, _mm256_mul_pd(b, zero));
  }
  const __m256d both = _mm256_add_pd(sum0, sum1);
  const __m128d half = _mm_add_pd(_mm256_castpd256_pd128(both), _mm256_extractf128_pd(both, 1));
  sum += _mm_cvtsd_f64(_mm_add_sd(half, _mm_unpackhi_pd(half, half)));
  return k;
}
#endif

// Copies `count` values to `to` (when given) and returns whether all are finite, in one pass over them: v * 0 is
// zero for a finite v and NaN for any other, and a sum with a NaN is NaN (sums in any order instead of a test per
// value; four values a pass in two pairs of lanes, eight in AVX).
template <bool kCopy>
bool CopyFiniteOf(const double* from, double* to, size_t count) {
  size_t k = 0;
  double sum = 0.0;
#if KELVO_HAS_AVX_TARGET
  if (avx_detail::copiesTaken) k = CopyFiniteAvx<kCopy>(from, to, count, sum);
#endif
#if defined(__SSE2__)
  const __m128d zero = _mm_setzero_pd();
  __m128d sum0 = zero, sum1 = zero;
  for (; k + 4 <= count; k += 4) {
    const __m128d a = _mm_loadu_pd(from + k);
    const __m128d b = _mm_loadu_pd(from + k + 2);
    if constexpr (kCopy) {
      _mm_storeu_pd(to + k, a);
      _mm_storeu_pd(to + k + 2, b);
    }
    sum0 = _mm_add_pd(sum0, _mm_mul_pd(a, zero));
    sum1 = _mm_add_pd(sum1, _mm_mul_pd(b, zero));
  }
  sum0 = _mm_add_pd(sum0, sum1);
  sum += _mm_cvtsd_f64(_mm_add_sd(sum0, _mm_unpackhi_pd(sum0, sum0)));
#endif
  for (; k < count; ++k) {
    if constexpr (kCopy) to[k] = from[k];
    sum += from[k] * 0.0;
  }
  return !std::isnan(sum);
}

bool CopyFinite(const double* from, double* to, size_t count) {
  return to != nullptr ? CopyFiniteOf<true>(from, to, count) : CopyFiniteOf<false>(from, to, count);
}

// What a solve checks of its right-hand side b and initial guess x, in one pass over the row chunks: whether every
// entry of b is finite, and whether x has b's size with every entry finite, and every one +0 (its bits all zero).
struct StartChecks {
  bool bFinite, xFinite, xZero;
};
StartChecks CheckStart(const linear::Parallel& par, const Vector& b, const Vector& x) {
  const bool sized = x.size() == b.size();
  const auto failed = par.Reduce<3>(static_cast<int>(b.size()), [&](int lo, int hi) {
    const bool bFinite = b.segment(lo, hi - lo).allFinite();
    if (!sized) return std::array<double, 3>{bFinite ? 0.0 : 1.0, 1.0, 1.0};
    uint64_t bits = 0;
    for (int i = lo; i < hi; ++i) {
      uint64_t v;
      std::memcpy(&v, x.data() + i, sizeof v);
      bits |= v;
    }
    return std::array<double, 3>{bFinite ? 0.0 : 1.0, x.segment(lo, hi - lo).allFinite() ? 0.0 : 1.0,
                                 bits == 0 ? 0.0 : 1.0};
  });
  return {failed[0] == 0.0, sized && failed[1] == 0.0, sized && failed[2] == 0.0};
}

}  // namespace

struct LinearSolver::Impl {
  LinearSolverParams params;
  SparseMatrix A;
  linear::SystemInfo info;
  // The partitions a setup makes before it takes them as `info` (the two change places): storage kept, so that a
  // setup allocates none.
  linear::SystemInfo nextInfo;
  // `nextInfo` made anew from the layout; false with the message when its partitions do not add up to n.
  bool MakeNextInfo(int n, const LinearSystemLayout& layout, std::string& error) {
    nextInfo.parallel = linear::Parallel();
    nextInfo.patternChanged = true;
    return linear::MakePartitions(n, layout, nextInfo, error);
  }
  std::string setupError;
  LinearSolverType kind = LinearSolverType::AUTO;  // after AUTO and CUDA
  PreconditionerType precondKind = PreconditionerType::NONE;
  bool autoKind = false;
  bool independentActors = false;
  bool autoDirect = false;   // AUTO factorises this pattern (CG needed more iterations than that is worth)
  double autoBudget = -1.0;  // iterations a factorisation of the pattern is worth (-1: not analysed yet)
  int patternAnalyses = 0;
  uint32_t warnedCuda = 0;

  std::unique_ptr<linear::Preconditioner> precond;
  PreconditionerType precondBuilt = PreconditionerType::COUNT;
  bool precondReady = false;
  bool precondPatternChanged = true;  // the preconditioner has not seen the current pattern yet

  linear::DirectFactor direct;
  bool directReady = false;
  bool directPatternChanged = true;
  std::string directError;

  linear::AugmentedCg augmented;
  std::vector<char> rowTriples;  // of A's pattern (linear::FindRowTriples), found when the pattern changes
  // AUTO's initial guess, for its fallback (kept: a solve neither allocates nor faults it in); not copied when the
  // guess is all zeros.
  Vector autoStart;
  // SetupDense's matrix (A then empty): its values, column by column (empty after Setup); and the product with it
  // of the last direct solve's answer, `denseX` (empty: none), which the Newton solver's residual asks for next.
  std::vector<double> denseA;
  int denseRows = 0;
  mutable Vector denseX, denseAx;

  int Rows() const { return denseA.empty() ? static_cast<int>(A.rows()) : denseRows; }
  // y = A x with each row summed in column order from +0, as a row of the compressed copy is in ResidualNorm:
  // the places the copy does not store hold +0 and add nothing (a sum from +0 is never -0, and x is finite).
  // Four columns a pass (each row's sums still in column order).
  // (in its AVX copy where the processor runs it: the rows' loops four rows a vector, each row's sums as they are)
  void MultiplyDense(const Vector& x, Vector& y) const {
    const size_t n = static_cast<size_t>(denseRows);
    y.setZero(denseRows);
    auto multiply = [](size_t n, const double* a, const double* x, double* out) {
      size_t j = 0;
      for (; j + 4 <= n; j += 4) {
        const double* c0 = a + j * n;
        const double *c1 = c0 + n, *c2 = c1 + n, *c3 = c2 + n;
        const double x0 = x[j], x1 = x[j + 1], x2 = x[j + 2], x3 = x[j + 3];
        for (size_t r = 0; r < n; ++r) out[r] = (((out[r] + c0[r] * x0) + c1[r] * x1) + c2[r] * x2) + c3[r] * x3;
      }
      for (; j < n; ++j) {
        const double* c = a + j * n;
        const double xj = x[j];
        for (size_t r = 0; r < n; ++r) out[r] += c[r] * xj;
      }
    };
    CallAvxCopy(multiply, n, denseA.data(), x.data(), y.data());
  }
  // A x by MultiplyDense, taken from the last product when x is the same bits.
  const Vector& DenseProduct(const Vector& x) const {
    if (denseX.size() != x.size() ||
        std::memcmp(denseX.data(), x.data(), sizeof(double) * static_cast<size_t>(x.size())) != 0) {
      MultiplyDense(x, denseAx);
      denseX = x;
    }
    return denseAx;
  }

  // Rows compared in fixed chunks, in parallel.
  bool SamePattern(const SparseMatrix& B, const linear::Parallel& par) const {
    if (A.rows() != B.rows() || A.cols() != B.cols() || A.nonZeros() != B.nonZeros() || A.rows() == 0) return false;
    const int* outerA = A.outerIndexPtr();
    const int* outerB = B.outerIndexPtr();
    const auto differing = par.Reduce<1>(static_cast<int>(A.rows()), [&](int lo, int hi) {
      const bool same =
          std::memcmp(outerA + lo, outerB + lo, sizeof(int) * static_cast<size_t>(hi - lo + 1)) == 0 &&
          std::memcmp(A.innerIndexPtr() + outerA[lo], B.innerIndexPtr() + outerA[lo],
                      sizeof(int) * static_cast<size_t>(outerA[hi] - outerA[lo])) == 0;
      return std::array<double, 1>{same ? 0.0 : 1.0};
    });
    return differing[0] == 0.0;
  }

  bool Verbose() const { return params.verbosity >= VerbosityLevel::VERBOSE; }
  bool Warn() const { return params.verbosity >= VerbosityLevel::WARNING; }
  bool Errors() const { return params.verbosity >= VerbosityLevel::ERROR; }

  // With `dense`: A's values as dense columns (DenseMatrixView), valid for this call.
  void FactorDirect(LinearSolverType t, const DenseMatrixView* dense = nullptr) {
    directError.clear();
    directReady = direct.Factorize(A, t == LinearSolverType::LU ? linear::DirectKind::LU : linear::DirectKind::LDLT,
                                   directPatternChanged, directError, dense);
    directPatternChanged = false;
  }

  void BuildPreconditioner(PreconditionerType t) {
    if (!precond || precondBuilt != t) {
      precond = linear::MakePreconditioner(t);
      precondBuilt = t;
      precondPatternChanged = true;
    }
    linear::SystemInfo local = info;
    local.patternChanged = precondPatternChanged;
    precondReady = precond->Compute(A, local);
    precondPatternChanged = false;
  }

  // A x for a direct solve's residuals: by the compressed rows, or by the dense columns after SetupDense (its rows
  // summed in column order: the residual norms it reports may differ from the compressed rows' in their last bits).
  void MultiplyForDirect(const linear::Parallel& par, const Vector& x, Vector& ax) const {
    if (denseA.empty()) {
      linear::Multiply(par, A, x, ax);
    } else {
      ax = DenseProduct(x);
    }
  }

  LinearSolveResult RunDirect(const Vector& b, Vector& x) {
    LinearSolveResult r;
    linear::Parallel par(info.parallel);
    Vector ax;
    if (x.isZero(0.0)) {
      // (A is finite: each row's sums of products with zeros are +0, and b - 0 is b, bit for bit)
      r.initialResidualNorm = linear::Norm(linear::Parallel(), b);
    } else {
      MultiplyForDirect(par, x, ax);
      r.initialResidualNorm = linear::Norm(linear::Parallel(), b - ax);
    }
    r.notSpd = direct.NotSpd();
    if (!directReady) {
      r.message = directError;
      r.residualNorm = r.initialResidualNorm;
      return r;
    }
    Vector solution;
    direct.Solve(b, solution);
    r.iterations = 1;
    if (!solution.allFinite()) {
      r.message = "the direct solve gave values that are not finite";
      r.residualNorm = r.initialResidualNorm;
      return r;
    }
    x = std::move(solution);
    // (its residual norm is set by Solve, with ResidualNorm's sums)
    r.residualExact = true;
    r.converged = true;
    return r;
  }

  // maxIter, when not negative, replaces the parameter's limit; initialNorm (CG kinds) is the initial residual
  // norm of a solve this one continues.
  LinearSolveResult RunIterative(LinearSolverType t, const Vector& b, Vector& x, double relTol, double absTol,
                                 double residualTarget, int maxIter = -1, double initialNorm = -1.0) {
    if (!precondReady) {
      LinearSolveResult r;
      r.notSpd = precond->NotSpd();
      r.message = "the " + std::string(NameOf(precondBuilt)) + " preconditioner cannot be built: " + precond->Message();
      return r;
    }
    linear::IterativeSettings s;
    s.norm = params.normType;
    s.absTol = absTol >= 0.0 ? absTol : params.absTol;
    s.relTol = relTol >= 0.0 ? relTol : params.relTol;
    s.relDivTol = params.relDivTol;
    s.maxIter = maxIter >= 0 ? maxIter : IterationLimit();
    s.residualTarget = residualTarget;
    s.restart = params.restartSize;
    s.abortIfNotSpd = params.abortIfNotSpd;
    s.verbosity = params.verbosity;
    s.name = NameOf(t);
    const bool cgKind = t == LinearSolverType::CG || t == LinearSolverType::PARALLEL_CG ||
                        t == LinearSolverType::ASYNC_CG || t == LinearSolverType::AUGMENTED_CG;
    if (cgKind && params.abortIfNotSpd && precond->NotSpd()) {
      // The preconditioner's factorisation already showed it; no iteration is needed to find out.
      LinearSolveResult r;
      r.notSpd = true;
      Vector ax;
      linear::Multiply(info.parallel, A, x, ax);
      r.initialResidualNorm = r.residualNorm = linear::Norm(linear::Parallel(), b - ax);
      r.message = "the matrix is not positive definite (found by the " + std::string(NameOf(precondBuilt)) +
                  " preconditioner)";
      return r;
    }
    const linear::Parallel serial;
    const bool allParallel = t == LinearSolverType::PARALLEL_CG || t == LinearSolverType::ASYNC_CG;
    const linear::KrylovProblem p{A, *precond, info.parallel, allParallel ? info.parallel : serial,
                                  allParallel ? info.parallel : serial, &rowTriples};
    LinearSolveResult r;
    switch (t) {
      case LinearSolverType::CG:
      case LinearSolverType::PARALLEL_CG:
        r = linear::SolveCg(p, s, b, x, nullptr, initialNorm);
        break;
      case LinearSolverType::ASYNC_CG:
        r = linear::SolvePipelinedCg(p, s, b, x);
        break;
      case LinearSolverType::AUGMENTED_CG:
        s.norm = LinearSolverConvergenceNorm::RESIDUAL_L2;
        r = augmented.Solve(p, s, b, x);
        break;
      case LinearSolverType::MINRES:
        s.norm = LinearSolverConvergenceNorm::RESIDUAL_L2;
        r = linear::SolveMinres(p, s, b, x);
        break;
      default:
        s.norm = LinearSolverConvergenceNorm::RESIDUAL_L2;
        r = linear::SolveGmres(p, s, b, x);
        break;
    }
    r.notSpd = r.notSpd || precond->NotSpd();
    return r;
  }

  int IterationLimit() const {
    return params.maxIter == AUTO_LINEAR_SOLVER_MAX_ITER ? linear::AutoMaxIter(info.n) : params.maxIter;
  }

  // AUTO's CG: the trial iterations, then as many as the factorisation is worth. Sets autoDirect when that does
  // not do (the caller then solves by LDLT).
  LinearSolveResult RunAutoIterative(const Vector& b, Vector& x, double relTol, double absTol, double residualTarget) {
    const int limit = IterationLimit();
    LinearSolveResult r = RunIterative(kind, b, x, relTol, absTol, residualTarget, std::min(limit, kAutoTrialIterations));
    if (r.converged || r.notSpd || r.diverged || !precondReady || r.iterations < kAutoTrialIterations ||
        limit <= kAutoTrialIterations) {
      return r;
    }
    if (autoBudget < 0.0) {
      const double flops = direct.AnalyzeLdlt(A);  // kept for the factorisation
      directPatternChanged = false;
      autoBudget = std::max(flops, 0.0) / (kFlopsPerIterationEntry * double(std::max<Eigen::Index>(A.nonZeros(), 1)));
    }
    const int budget = static_cast<int>(std::min<double>(limit, autoBudget));
    if (budget > r.iterations) {
      const LinearSolveResult first = r;
      r = RunIterative(kind, b, x, relTol, absTol, residualTarget, budget - first.iterations, first.initialResidualNorm);
      r.iterations += first.iterations;
    }
    if (!r.converged && !r.notSpd && !r.diverged) autoDirect = true;
    return r;
  }
};

LinearSolver::LinearSolver() : impl_(std::make_unique<Impl>()) {}
LinearSolver::~LinearSolver() = default;

LinearSolverType LinearSolver::EffectiveSolverType() const { return impl_->kind; }
int LinearSolver::PatternAnalyses() const { return impl_->patternAnalyses; }

void LinearSolver::Setup(const SparseMatrix& A, const LinearSystemLayout& layout, const LinearSolverParams& params,
                         const DenseMatrixView* dense) {
  Impl& m = *impl_;
  m.denseA.clear();
  m.params = params;
  m.setupError = CheckParams(params);
  if (m.setupError.empty() && A.rows() != A.cols()) m.setupError = "the matrix is not square";
  if (!m.setupError.empty()) return;

  SparseMatrix compressed;  // the pattern comparison and the value copy need compressed storage
  if (!A.isCompressed()) {
    compressed = A;
    compressed.makeCompressed();
  }
  const SparseMatrix& source = A.isCompressed() ? A : compressed;
  const linear::Parallel par(layout.scheduler);
  const bool changed = !m.SamePattern(source, par);
  if (changed) {
    m.A = source;
    m.rowTriples = linear::FindRowTriples(m.A);
    ++m.patternAnalyses;
    m.precondPatternChanged = m.directPatternChanged = true;
    m.autoDirect = false;
    m.autoBudget = -1.0;
    m.augmented.Reset();
  }
  // The values copied (when the pattern is kept) and checked for finiteness in one pass (CopyFinite).
  const int* sourceOuter = source.outerIndexPtr();
  const auto notFinite = par.Reduce<1>(static_cast<int>(source.rows()), [&](int lo, int hi) {
    const int begin = sourceOuter[lo];
    const bool finite = CopyFinite(source.valuePtr() + begin, changed ? nullptr : m.A.valuePtr() + begin,
                                   static_cast<size_t>(sourceOuter[hi] - begin));
    return std::array<double, 1>{finite ? 0.0 : 1.0};
  });
  if (!changed) m.augmented.ValuesChanged();
  const int n = static_cast<int>(m.A.rows());
  if (!m.MakeNextInfo(n, layout, m.setupError)) return;
  linear::SystemInfo& info = m.nextInfo;
  info.parallel = linear::Parallel(layout.scheduler);
  if (changed || !(info.actors == m.info.actors)) {
    m.independentActors = info.actors.Count() >= 2 && ActorsIndependent(m.A, info.actors);
  }
  std::swap(m.info, m.nextInfo);
  if (notFinite[0] != 0.0) {
    m.setupError = "the matrix has entries that are not finite";
    return;
  }

  const LinearSolverType requested = params.solverType;
  m.kind = CpuCounterpart(requested);
  if (m.kind != requested) {
    const uint32_t bit = 1u << static_cast<unsigned>(requested);
    if (!(m.warnedCuda & bit) && m.Warn()) {
      KELVO_ENGINE_LOG_WARNING("%s is not available (this build has no CUDA support); running %s on the CPU instead.",
                               NameOf(requested), NameOf(m.kind));
    }
    m.warnedCuda |= bit;
  }
  m.precondKind = params.preconditionerType;
  m.autoKind = m.kind == LinearSolverType::AUTO;
  if (m.autoKind) {
    if (m.autoDirect) {
      m.kind = LinearSolverType::LDLT;
    } else if (m.independentActors) {
      m.kind = LinearSolverType::PARALLEL_CG;
      m.precondKind = PreconditionerType::PER_ACTOR;
    } else if (n <= linear::kExactRows) {
      m.kind = LinearSolverType::LDLT;
    } else {
      m.kind = LinearSolverType::PARALLEL_CG;
    }
  }
  m.directReady = false;
  m.precondReady = false;
  if (IsDirect(m.kind)) {
    m.FactorDirect(m.kind, dense != nullptr && dense->size == n ? dense : nullptr);
  } else {
    m.BuildPreconditioner(m.precondKind);
  }
}

bool LinearSolver::SetupDense(const DenseMatrixView& dense, const LinearSystemLayout& layout,
                              const LinearSolverParams& params) {
  Impl& m = *impl_;
  const int n = dense.size;
  if (dense.values == nullptr || dense.held == nullptr || n <= 0 || !CheckParams(params).empty()) return false;
  const bool automatic = params.solverType == LinearSolverType::AUTO;
  if (!(params.solverType == LinearSolverType::LDLT || (automatic && n <= linear::kExactRows))) return false;
  const size_t count = static_cast<size_t>(n) * static_cast<size_t>(n);
  if (n > 64) {  // (the stored entries decide whether the factorisation is dense)
    // (eight flags of 0 or 1 at a time: their sum, at most 8, lands in the top byte of the product; counted a run
    // of 512 flags at a time until there are enough, the decision growing with the count)
    uint64_t stored = 0;
    size_t k = 0;
    while (k + 8 <= count && !linear::DirectFactor::TakesDense(n, static_cast<double>(stored))) {
      for (const size_t end = std::min(count & ~size_t(7), k + 512); k < end; k += 8) {
        uint64_t flags;
        std::memcpy(&flags, dense.held + k, sizeof flags);
        stored += (flags * 0x0101010101010101ull) >> 56;
      }
    }
    if (!linear::DirectFactor::TakesDense(n, static_cast<double>(stored))) {
      for (; k < count; ++k) stored += dense.held[k];
      if (!linear::DirectFactor::TakesDense(n, static_cast<double>(stored))) return false;
    }
  }
  std::string error;
  // (AUTO takes several actors apart when nothing couples them)
  if (!m.MakeNextInfo(n, layout, error) ||
      (automatic && m.nextInfo.actors.Count() >= 2 && ActorsIndependent(dense, m.nextInfo.actors))) {
    return false;
  }
  linear::SystemInfo& info = m.nextInfo;
  // The values, and whether all are finite (the places A does not store hold zeros).
  m.denseA.resize(count);
  if (!CopyFinite(dense.values, m.denseA.data(), count)) {
    m.denseA.clear();
    return false;
  }
  m.denseX.resize(0);
  m.params = params;
  m.setupError.clear();
  m.denseRows = n;
  // (no compressed rows: the next Setup meets a new pattern)
  m.A.resize(0, 0);
  m.rowTriples.clear();
  m.precondPatternChanged = m.directPatternChanged = true;
  m.autoDirect = false;
  m.autoBudget = -1.0;
  m.augmented.Reset();
  m.independentActors = false;
  info.parallel = linear::Parallel(layout.scheduler);
  std::swap(m.info, m.nextInfo);
  m.kind = LinearSolverType::LDLT;
  m.precondKind = params.preconditionerType;
  m.autoKind = automatic;
  m.precondReady = false;
  m.directError.clear();
  m.directReady = m.direct.FactorizeDenseLdlt(dense, m.directError);
  return true;
}

double LinearSolver::ResidualNorm(const Vector& x, const Vector& b) const {
  const Impl& m = *impl_;
  const int n = m.Rows();
  if (x.size() != n || b.size() != n) return -1.0;
  if (!m.denseA.empty()) {
    // (the rows' sums as below, then the squares over the same chunks)
    const Vector& ax = m.DenseProduct(x);
    const auto sum = m.info.parallel.Reduce<1>(n, [&](int lo, int hi) {
      double squares = 0.0;
      for (int r = lo; r < hi; ++r) squares += (ax[r] - b[r]) * (ax[r] - b[r]);
      return std::array<double, 1>{squares};
    });
    return std::sqrt(sum[0]);
  }
  // Each row's sum in column order; the three rows of a row triple (linear::FindRowTriples) side by side, their
  // columns and x read once: three independent chains of additions instead of one at a time, the same sums.
  const auto sum = m.info.parallel.Reduce<1>(n, [&](int lo, int hi) {
    const int* outer = m.A.outerIndexPtr();
    const int* inner = m.A.innerIndexPtr();
    const double* values = m.A.valuePtr();
    double squares = 0.0;
    for (int r = lo; r < hi;) {
      if (r % 3 == 0 && r + 3 <= hi && static_cast<size_t>(r / 3) < m.rowTriples.size() &&
          m.rowTriples[static_cast<size_t>(r / 3)]) {
        const int* columns = inner + outer[r];
        const double* v0 = values + outer[r];
        const double* v1 = values + outer[r + 1];
        const double* v2 = values + outer[r + 2];
        const int length = outer[r + 1] - outer[r];
        double ax0 = 0.0, ax1 = 0.0, ax2 = 0.0;
        for (int k = 0; k < length; ++k) {
          const double xk = x[columns[k]];
          ax0 += v0[k] * xk;
          ax1 += v1[k] * xk;
          ax2 += v2[k] * xk;
        }
        squares += (ax0 - b[r]) * (ax0 - b[r]);
        squares += (ax1 - b[r + 1]) * (ax1 - b[r + 1]);
        squares += (ax2 - b[r + 2]) * (ax2 - b[r + 2]);
        r += 3;
        continue;
      }
      double ax = 0.0;
      for (int k = outer[r]; k < outer[r + 1]; ++k) ax += values[k] * x[inner[k]];
      squares += (ax - b[r]) * (ax - b[r]);
      ++r;
    }
    return std::array<double, 1>{squares};
  });
  return std::sqrt(sum[0]);
}

LinearSolveResult LinearSolver::Solve(const Vector& b, Vector& x, double relTol, double absTol, double residualTarget) {
  Impl& m = *impl_;
  LinearSolveResult r;
  const int n = m.Rows();
  if (m.setupError.empty() && n == 0 && m.patternAnalyses == 0) m.setupError = "Setup was not called";
  if (!m.setupError.empty()) {
    r.message = m.setupError;
  } else if (b.size() != n) {
    r.message = "the right-hand side has " + std::to_string(b.size()) + " entries, the system " + std::to_string(n);
  }
  const StartChecks checks = r.message.empty() ? CheckStart(m.info.parallel, b, x) : StartChecks{};
  if (r.message.empty() && !checks.bFinite) r.message = "the right-hand side has entries that are not finite";
  if (!r.message.empty()) {
    if (m.Errors()) KELVO_ENGINE_LOG_ERROR("Linear solve failed: %s.", r.message.c_str());
    return r;
  }
  if (!checks.xFinite) x = Vector::Zero(n);
  // (an initial guess of zeros, as a Newton step's first solve gives, is not copied for AUTO's fallback)
  const bool zeroStart = !checks.xFinite || checks.xZero;

  if (IsDirect(m.kind)) {
    r = m.RunDirect(b, x);
  } else {
    if (m.autoKind && !zeroStart) m.autoStart = x;
    r = m.autoKind ? m.RunAutoIterative(b, x, relTol, absTol, residualTarget)
                   : m.RunIterative(m.kind, b, x, relTol, absTol, residualTarget);
    if (m.autoKind && !r.converged && (r.notSpd || !m.precondReady || m.autoDirect)) {
      // AUTO's fallback: the factorisation handles what CG cannot.
      if (m.Verbose()) KELVO_ENGINE_LOG_INFO("AUTO linear solve: %s failed (%s); solving by LDLT.", NameOf(m.kind), r.message.c_str());
      if (zeroStart) {
        x.setZero(n);
      } else {
        x = m.autoStart;
      }
      m.FactorDirect(LinearSolverType::LDLT);
      const int iterations = r.iterations;
      const bool notSpd = r.notSpd;
      r = m.RunDirect(b, x);
      r.iterations += iterations;
      r.notSpd = r.notSpd || notSpd;
    }
  }
  // A direct solve's residual, measured once: its caller reads it here rather than from ResidualNorm again.
  if (r.residualExact) r.residualNorm = ResidualNorm(x, b);
  const char* name = NameOf(m.kind);
  if (r.converged) {
    if (m.Verbose()) {
      KELVO_ENGINE_LOG_INFO("Linear solve (%s, %s): converged in %d iterations, residual norm %.3e (initial %.3e).", name,
                            IsDirect(m.kind) ? "direct" : NameOf(m.precondBuilt), r.iterations, r.residualNorm,
                            r.initialResidualNorm);
    }
  } else if (m.Warn()) {
    KELVO_ENGINE_LOG_WARNING("Linear solve (%s) did not converge after %d iterations: %s (residual norm %.3e, initial %.3e).",
                             name, r.iterations, r.message.c_str(), r.residualNorm, r.initialResidualNorm);
  }
  return r;
}

}  // namespace kelvo::solver
