#include "solver/linear/augmented_cg.h"

#include "solver/linear/preconditioner.h"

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
  if (directions.empty()) return;
  const Eigen::Index n = directions.front().size();
  std::vector<Vector> basis;
  auto add = [&](Vector v) {
    if (static_cast<int>(basis.size()) >= kRecycled) return;
    const double original = v.norm();
    if (!(original > 0.0) || !std::isfinite(original)) return;
    for (int pass = 0; pass < 2; ++pass) {
      for (const Vector& e : basis) v -= e.dot(v) * e;
    }
    const double norm = v.norm();
    if (norm > 1e-8 * original) basis.push_back(v / norm);
  };
  for (const Vector& d : directions) add(d);
  if (W_.rows() == n) {
    for (Eigen::Index c = 0; c < W_.cols(); ++c) add(W_.col(c));
  }
  W_.resize(n, static_cast<Eigen::Index>(basis.size()));
  for (size_t c = 0; c < basis.size(); ++c) W_.col(static_cast<Eigen::Index>(c)) = basis[c];
  prepared_ = false;
}

LinearSolveResult AugmentedCg::Solve(const KrylovProblem& p, const IterativeSettings& s, const Vector& b, Vector& x) {
  const int n = static_cast<int>(b.size());
  const Parallel& par = p.vector;
  LinearSolveResult result;
  Vector r(n), z(n), q(n), d(n);
  auto residual = [&]() {
    Multiply(p.matvec, p.A, x, q);
    r = b - q;
  };
  residual();
  result.initialResidualNorm = Norm(par, r);
  const bool deflate = Prepare(p);
  if (deflate) {  // Galerkin correction on W: afterwards W^T r = 0
    x += W_ * coarse_.solve(W_.transpose() * r);
    residual();
  }
  // z - W (W^T A W)^-1 (A W)^T z: the part of z A-orthogonal to W.
  auto project = [&](Vector& v) {
    if (deflate) v -= W_ * coarse_.solve(AW_.transpose() * v);
  };
  double norm = Norm(par, r);
  const StopRule stop(result.initialResidualNorm, s.absTol, s.relTol, s.relDivTol);
  LogIteration(s, 0, norm);
  p.M.Apply(r, z, p.precond);
  double rz = Dot(par, r, z);
  d = z;
  project(d);
  std::vector<Vector> directions;
  int k = 0;
  for (;;) {
    if (stop.Converged(norm)) {
      result.converged = true;
      break;
    }
    if (stop.Diverged(norm)) {
      result.diverged = true;
      result.message = "the residual diverged";
      break;
    }
    if (k >= s.maxIter) {
      result.message = "reached the iteration limit";
      break;
    }
    if (!(rz > 0.0)) {
      result.notSpd = true;
      result.message = "the preconditioner is not positive definite";
      break;
    }
    Multiply(p.matvec, p.A, d, q);
    const double curvature = Dot(par, d, q);
    if (!(curvature > 0.0)) {
      result.notSpd = true;
      if (s.abortIfNotSpd || curvature == 0.0 || !std::isfinite(curvature)) {
        result.message = "the matrix is not positive definite (non-positive curvature)";
        break;
      }
    }
    if (static_cast<int>(directions.size()) < kRecycled) directions.push_back(d);
    const double alpha = rz / curvature;
    Axpy(par, alpha, d, x);
    Axpy(par, -alpha, q, r);
    norm = Norm(par, r);
    ++k;
    LogIteration(s, k, norm);
    p.M.Apply(r, z, p.precond);
    const double rzOld = rz;
    rz = Dot(par, r, z);
    Xpby(par, z, rz / rzOld, d);
    project(d);
  }
  if (!result.notSpd) Recycle(directions);
  result.iterations = k;
  result.residualNorm = norm;
  return result;
}

}  // namespace kelvo::solver::linear
