// Preconditioned conjugate gradients. CG runs the products with A on the scheduler and the rest on the calling
// thread; PARALLEL_CG runs everything (products, dot products, vector updates, preconditioner solves) on it. Both
// use the same fixed-chunk reductions, so they give the same bits, and so does any number of workers.
#include "solver/linear/preconditioner.h"

namespace kelvo::solver::linear {

LinearSolveResult SolveCg(const KrylovProblem& p, const IterativeSettings& s, const Vector& b, Vector& x) {
  const int n = static_cast<int>(b.size());
  LinearSolveResult result;
  Vector r(n), z(n), q(n), d(n);
  Multiply(p.matvec, p.A, x, q);
  p.vector.ForRows(n, [&](int lo, int hi) { r.segment(lo, hi - lo) = b.segment(lo, hi - lo) - q.segment(lo, hi - lo); });
  auto norms = [&]() {
    return p.vector.Reduce<3>(n, [&](int lo, int hi) {
      const auto rs = r.segment(lo, hi - lo);
      const auto zs = z.segment(lo, hi - lo);
      return std::array<double, 3>{rs.squaredNorm(), zs.squaredNorm(), rs.dot(zs)};
    });
  };
  p.M.Apply(r, z, p.precond);
  std::array<double, 3> sums = norms();
  double rz = sums[2];
  double norm = PickNorm(s.norm, sums[0], sums[1], rz);
  result.initialResidualNorm = norm;
  const StopRule stop(norm, s.absTol, s.relTol, s.relDivTol);
  LogIteration(s, 0, norm);
  d = z;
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
    const double curvature = Dot(p.vector, d, q);
    if (!(curvature > 0.0)) {
      result.notSpd = true;
      if (s.abortIfNotSpd || curvature == 0.0 || !std::isfinite(curvature)) {
        result.message = "the matrix is not positive definite (non-positive curvature)";
        break;
      }
    }
    const double alpha = rz / curvature;
    Axpy(p.vector, alpha, d, x);
    Axpy(p.vector, -alpha, q, r);
    p.M.Apply(r, z, p.precond);
    const double rzOld = rz;
    sums = norms();
    rz = sums[2];
    norm = PickNorm(s.norm, sums[0], sums[1], rz);
    ++k;
    LogIteration(s, k, norm);
    Xpby(p.vector, z, rz / rzOld, d);
  }
  result.iterations = k;
  result.residualNorm = norm;
  return result;
}

}  // namespace kelvo::solver::linear
