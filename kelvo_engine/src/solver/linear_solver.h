// Sparse symmetric linear solves for the Newton step: the solver kinds and preconditioners of
// LinearSolverParams behind one call.
#pragma once

#include <Eigen/Sparse>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kelvo_core/records/solver_params.h"

namespace kelvo {
class TaskScheduler;
}

namespace kelvo::solver {

// Both triangles stored (the matrix is symmetric, or nearly so for the quasi-Newton updates).
using SparseMatrix = Eigen::SparseMatrix<double, Eigen::RowMajor, int>;
using Vector = Eigen::VectorXd;

// What the caller knows about the system beyond its entries.
struct LinearSystemLayout {
  // Sizes of the diagonal blocks in order (6 per rigid body, 3 per node, ...); they add up to the row count.
  // Used by the block preconditioners. Empty means blocks of one.
  std::vector<int> blockSizes;
  // First DoF of each actor, plus the total at the end (numActors + 1 entries). Used by PER_ACTOR.
  // Empty means one actor spanning everything.
  std::vector<int> actorOffsets;
  // Scheduler for the parallel kinds and products; null runs everything on the calling thread.
  TaskScheduler* scheduler = nullptr;
};

// The whole matrix of a Setup as dense storage its caller already has: size x size values, column by column,
// A's entries where A stores them and +0 elsewhere. A dense factorisation reads it instead of A. `held`, when
// given, flags the places A stores (1, elsewhere 0), in the same order.
struct DenseMatrixView {
  const double* values = nullptr;
  int size = 0;
  const uint8_t* held = nullptr;
};

struct LinearSolveResult {
  int iterations = 0;
  double initialResidualNorm = 0.0;  // in the norm LinearSolverParams::normType selects
  double residualNorm = 0.0;
  // residualNorm is |A x - b| of the returned x as ResidualNorm gives it, bit for bit (a direct solve's), not an
  // iteration's estimate in another norm
  bool residualExact = false;
  bool converged = false;
  bool notSpd = false;    // negative curvature met, or a Cholesky-type factorisation failed
  bool diverged = false;  // residual grew past relDivTol times the initial one
  std::string message;    // empty when converged
};

// Keeps symbolic analyses and preconditioner storage between calls; Setup is cheap when only values change.
class LinearSolver {
 public:
  LinearSolver();
  ~LinearSolver();
  LinearSolver(const LinearSolver&) = delete;
  LinearSolver& operator=(const LinearSolver&) = delete;

  // Prepares for A (the pattern is analysed again only when it differs from the last call's). `dense`, when
  // given, holds A's values (DenseMatrixView) until Setup returns.
  void Setup(const SparseMatrix& A, const LinearSystemLayout& layout, const LinearSolverParams& params,
             const DenseMatrixView* dense = nullptr);
  // Prepares for the matrix `dense` holds whole (its `held` places given), with no compressed rows, when the
  // solve is a dense LDLT of it (LDLT asked for, or AUTO choosing it: for a single actor, or for actors the matrix
  // couples) and its values are finite: the same factorisation and the same residuals (ResidualNorm) as Setup with
  // its compressed rows.
  // Returns false otherwise: Setup is then to be called with the compressed rows. `dense` is read until it returns.
  bool SetupDense(const DenseMatrixView& dense, const LinearSystemLayout& layout, const LinearSolverParams& params);
  // Solves A x = b. x holds the initial guess on entry. relTol and absTol override params.relTol and
  // params.absTol (the Newton solver's forcing term, and its continuation of a solve whose true residual is
  // still too large); a negative value keeps the parameter. residualTarget, when not negative, is a bound on
  // |A x - b| that the CG kinds also wait for before they stop (the Newton step's forcing condition, whatever
  // norm params.normType picks); the other kinds ignore it.
  LinearSolveResult Solve(const Vector& b, Vector& x, double relTol = -1.0, double absTol = -1.0,
                          double residualTarget = -1.0);
  // |A x - b| for the matrix of the last Setup (rows in fixed chunks on the layout's scheduler: the same
  // bits for any number of workers); -1 when the sizes do not match.
  double ResidualNorm(const Vector& x, const Vector& b) const;

  // The solver that runs: AUTO resolved, CUDA kinds replaced by their CPU counterparts (valid after Setup).
  LinearSolverType EffectiveSolverType() const;
  // How many Setup calls met a sparsity pattern different from the previous one (and analysed it).
  int PatternAnalyses() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::solver
