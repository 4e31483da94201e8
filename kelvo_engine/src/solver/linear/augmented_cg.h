// AUGMENTED_CG: preconditioned CG augmented with a recycled subspace W (deflated CG of Saad, Yeung, Erhel and
// Guyomarc'h). The first search directions of a solve, which carry the slowest-converging part of the error, are
// kept and span W for the next solves: the initial guess is corrected by the Galerkin projection onto W, and every
// search direction is kept A-orthogonal to W, so CG works only in the complement. W survives value changes of A
// (A W and W^T A W are computed again); a new pattern or size drops it, and so does a W^T A W that is not
// positive definite.
#pragma once

#include <Eigen/Dense>

#include "solver/linear/system.h"

namespace kelvo::solver::linear {

class AugmentedCg {
 public:
  static constexpr int kRecycled = 8;

  // Forget W (new pattern or size).
  void Reset();
  // A has new values: A W and W^T A W are recomputed by the next solve.
  void ValuesChanged() { prepared_ = false; }
  int RecycledCount() const { return static_cast<int>(W_.cols()); }

  LinearSolveResult Solve(const KrylovProblem& p, const IterativeSettings& s, const Vector& b, Vector& x);

 private:
  bool Prepare(const KrylovProblem& p);
  // Column space of `directions` (newest first), then of the old W, orthonormalised, at most kRecycled columns.
  void Recycle(const std::vector<Vector>& directions);

  Eigen::MatrixXd W_;
  Eigen::MatrixXd AW_;
  Eigen::LLT<Eigen::MatrixXd> coarse_;  // W^T A W
  bool prepared_ = false;
};

}  // namespace kelvo::solver::linear
