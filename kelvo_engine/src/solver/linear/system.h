// What every solver and preconditioner of the linear solve shares: the partitions of the system, the stopping
// rule and the log lines.
#pragma once

#include <string>
#include <vector>

#include "solver/linear/parallel.h"

namespace kelvo::solver::linear {

// Systems (AUTO) and actors (PER_ACTOR) of at most this many rows are factorised exactly; beyond it the factors of
// 3D meshes fill in too much, and CG with an incomplete factorisation is faster.
constexpr int kExactRows = 5000;

// Consecutive ranges [offsets[i], offsets[i + 1]) covering [0, n).
struct Partition {
  std::vector<int> offsets{0};

  int Count() const { return static_cast<int>(offsets.size()) - 1; }
  int Begin(int i) const { return offsets[static_cast<size_t>(i)]; }
  int Size(int i) const { return offsets[static_cast<size_t>(i) + 1] - offsets[static_cast<size_t>(i)]; }
  // The range of every row (size n).
  std::vector<int> RangeOfRows() const;
  bool operator==(const Partition&) const = default;
};

// The system a preconditioner is built for.
struct SystemInfo {
  int n = 0;
  Partition blocks;  // the layout's diagonal blocks (blocks of one when it gives none)
  Partition actors;  // the layout's actors (one actor when it gives none)
  Parallel parallel;  // for building and for the parallel solves
  bool patternChanged = true;  // the sparsity pattern differs from the previous Setup's
};

// Fills info's partitions from the layout; false with a message when they do not add up to n.
bool MakePartitions(int n, const LinearSystemLayout& layout, SystemInfo& info, std::string& error);

// The stopping and divergence tests of an iterative solve, in one norm.
struct StopRule {
  double tolerance = 0.0;  // converged at or below this
  double divergence = 0.0;  // diverged above this
  StopRule(double initialNorm, double absTol, double relTol, double relDivTol)
      : tolerance(std::max(absTol, relTol * initialNorm)), divergence(relDivTol * initialNorm) {}
  bool Converged(double norm) const { return norm <= tolerance; }
  bool Diverged(double norm) const { return !std::isfinite(norm) || norm > divergence; }
};

// The checks at the top of an iteration, in order: converged, diverged, out of iterations. True when the solve
// stops here; the result says why. Without residualMet (a further condition the caller's solve must meet, such as
// a bound on the L2 residual) it does not count as converged.
bool StopsAt(const StopRule& stop, double norm, int iteration, int maxIter, LinearSolveResult& result,
             bool residualMet = true);
// The checks of a CG step. ⟨r, M^-1 r⟩ must be positive (else the preconditioner is not positive definite); the
// curvature d^T A d must be too: a non-positive one is reported, and stops the solve with abortIfNotSpd or when no
// step can be taken. True when the solve stops.
bool PreconditionerBreaksDown(double rz, LinearSolveResult& result);
bool CurvatureStops(double curvature, bool abortIfNotSpd, LinearSolveResult& result);

// Settings of an iterative solve after AUTO values are resolved.
struct IterativeSettings {
  LinearSolverConvergenceNorm norm = LinearSolverConvergenceNorm::RESIDUAL_L2;
  double absTol = 0.0;
  double relTol = 0.0;
  double relDivTol = 0.0;
  int maxIter = 0;
  // The CG kinds: converged only once the L2 norm of their residual (as the iteration updates it) is at or below
  // this as well; negative: no such bound.
  double residualTarget = -1.0;
  int restart = 0;
  bool abortIfNotSpd = false;
  VerbosityLevel verbosity = VerbosityLevel::WARNING;
  const char* name = "";
};

// The iteration limit AUTO_LINEAR_SOLVER_MAX_ITER stands for: twice the size (CG's exact-arithmetic bound with a
// margin for round-off), at least 100 and at most 10000.
int AutoMaxIter(int n);

// The norm the settings ask for, from ‖r‖², ‖z‖² and ⟨r, z⟩ (z = M^-1 r).
inline double PickNorm(LinearSolverConvergenceNorm norm, double rr, double zz, double rz) {
  switch (norm) {
    case LinearSolverConvergenceNorm::RESIDUAL_L2:
      return std::sqrt(rr);
    case LinearSolverConvergenceNorm::RESIDUAL_PRECONDITIONER_INDUCED:
      return std::sqrt(std::abs(rz));
    default:
      return std::sqrt(zz);
  }
}

// One line per iteration on the VERBOSE channel when the verbosity is VERBOSE.
void LogIteration(const IterativeSettings& s, int iteration, double norm);

class Preconditioner;

// The operator, preconditioner and schedulers of one iterative solve.
struct KrylovProblem {
  const SparseMatrix& A;
  const Preconditioner& M;
  Parallel matvec;  // for the products with A
  Parallel vector;  // for dot products and vector updates
  Parallel precond;  // for the preconditioner solves
  // Per row triple of A whether its three rows hold the same columns (FindRowTriples), for the products with A;
  // null: each row alone (the same bits either way).
  const std::vector<char>* rowTriples = nullptr;
};

// What AUGMENTED_CG adds to CG: search directions kept A-orthogonal to a recycled space, and a record of them.
class CgAugmentation {
 public:
  virtual ~CgAugmentation() = default;
  virtual void Project(Vector& d) const = 0;
  virtual void Record(const Vector& d) = 0;
};

// initialNorm, when not negative, is the initial residual norm to report and to measure relTol against (the
// residual before a correction of the initial guess).
LinearSolveResult SolveCg(const KrylovProblem& p, const IterativeSettings& s, const Vector& b, Vector& x,
                          CgAugmentation* augmentation = nullptr, double initialNorm = -1.0);
LinearSolveResult SolvePipelinedCg(const KrylovProblem& p, const IterativeSettings& s, const Vector& b, Vector& x);
LinearSolveResult SolveMinres(const KrylovProblem& p, const IterativeSettings& s, const Vector& b, Vector& x);
LinearSolveResult SolveGmres(const KrylovProblem& p, const IterativeSettings& s, const Vector& b, Vector& x);

}  // namespace kelvo::solver::linear
