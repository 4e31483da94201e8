/*
 * Each solve measures the residual of the caller's guess, corrects that guess with W, runs CG
 * through a hook that projects and records directions, then rebuilds W from them. The prepared_
 * flag ties AW_ and coarse_ to the current W_ and matrix values, so whatever changes either must
 * clear it.
 */
#include "solver/linear/augmented_cg.h"

namespace kelvo::solver::linear {

void AugmentedCg::Reset() {
  W_.resize(0, 0);
  AW_.resize(0, 0);
  prepared_ = false;
}

bool AugmentedCg::Prepare(const KrylovProblem& p) {
  if (prepared_ || W_.cols() == 0) return W_.cols() > 0;
  if (W_.rows() != p.A.rows()) {
    Reset();
    return false;
  }
  AW_.resize(W_.rows(), W_.cols());
  Vector in, out;
  for (Eigen::Index c = 0; c < W_.cols(); ++c) {
    in = W_.col(c);
    Multiply(p.matvec, p.A, in, out);
    AW_.col(c) = out;
  }
  Eigen::MatrixXd G = W_.transpose() * AW_;
  // Rounding leaves G slightly asymmetric, and the Cholesky factorisation reads one triangle only.
  G = (0.5 * (G + G.transpose())).eval();
  coarse_.compute(G);
  if (coarse_.info() != Eigen::Success) {
    Reset();
    return false;
  }
  prepared_ = true;
  return true;
}

void AugmentedCg::Recycle(const std::vector<Vector>& directions) {
  // A solve that stopped before its first step leaves W and its factor usable.
  if (directions.empty()) return;
  const Eigen::Index n = directions.front().size();
  std::vector<Vector> basis;
  auto add = [&](Vector v) {
    if (static_cast<int>(basis.size()) >= kRecycled) return;
    const double original = v.norm();
    if (!(original > 0.0) || !std::isfinite(original)) return;
    // The second pass removes what rounding leaves of the basis when v almost lies in its span.
    for (int pass = 0; pass < 2; ++pass) {
      for (const Vector& e : basis) v -= e.dot(v) * e;
    }
    const double norm = v.norm();
    // Relative test: a direction of norm 1000 is dropped as dependent when 1e-5 or less remains.
    if (norm > 1e-8 * original) basis.push_back(v / norm);
  };
  for (const Vector& d : directions) add(d);
  // Old columns only fill free places; eight independent new directions replace W entirely.
  if (W_.rows() == n) {
    for (Eigen::Index c = 0; c < W_.cols(); ++c) add(W_.col(c));
  }
  W_.resize(n, static_cast<Eigen::Index>(basis.size()));
  for (size_t c = 0; c < basis.size(); ++c) W_.col(static_cast<Eigen::Index>(c)) = basis[c];
  prepared_ = false;
}

LinearSolveResult AugmentedCg::Solve(const KrylovProblem& p, const IterativeSettings& s, const Vector& b, Vector& x) {
  struct Augmentation final : CgAugmentation {
    const AugmentedCg* self = nullptr;
    bool deflate = false;
    std::vector<Vector> directions;
    // d - W (W^T A W)^-1 (A W)^T d: the part of d A-orthogonal to W.
    void Project(Vector& d) const override {
      if (deflate) d -= self->W_ * self->coarse_.solve(self->AW_.transpose() * d);
    }
    void Record(const Vector& d) override {
      if (static_cast<int>(directions.size()) < kRecycled) directions.push_back(d);
    }
  } augmentation;
  augmentation.self = this;
  Vector ax;
  Multiply(p.matvec, p.A, x, ax);
  const Vector r = b - ax;
  // Taken before the correction, so the relative tolerances refer to the caller's guess.
  const double initialNorm = Norm(p.vector, r);
  augmentation.deflate = Prepare(p);
  if (augmentation.deflate) x += W_ * coarse_.solve(W_.transpose() * r);  // Galerkin correction: W^T r = 0 after it
  LinearSolveResult result = SolveCg(p, s, b, x, &augmentation, initialNorm);
  if (!result.notSpd) Recycle(augmentation.directions);
  return result;
}

}  // namespace kelvo::solver::linear
