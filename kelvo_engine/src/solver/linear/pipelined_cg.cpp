// ASYNC_CG: pipelined preconditioned CG (Ghysels and Vanroose). The recurrences carry s = A p, q = M^-1 s and
// z = A q beside the usual vectors, so that the dot products of an iteration do not wait for its product with A:
// one pass over the rows computes n = A m together with all the dot products, and one more pass updates every
// vector. Equivalent to CG in exact arithmetic; in floating point the recurred residual drifts, so convergence is
// confirmed on the true residual b - A x, and the recurrences restart from it when it is not met yet.
#include <optional>

#include "solver/linear/preconditioner.h"

namespace kelvo::solver::linear {

LinearSolveResult SolvePipelinedCg(const KrylovProblem& p, const IterativeSettings& s, const Vector& b, Vector& x) {
  const int n = static_cast<int>(b.size());
  const Parallel& par = p.vector;
  LinearSolveResult result;
  Vector r(n), u(n), w(n), m(n), nv(n);
  Vector z = Vector::Zero(n), q = Vector::Zero(n), sv = Vector::Zero(n), d = Vector::Zero(n);
  // r = b - A x, u = M^-1 r, w = A u; the search recurrences start empty.
  auto restart = [&]() {
    Multiply(p.matvec, p.A, x, r);
    par.ForRows(n, [&](int lo, int hi) { r.segment(lo, hi - lo) = b.segment(lo, hi - lo) - r.segment(lo, hi - lo); });
    p.M.Apply(r, u, p.precond);
    Multiply(p.matvec, p.A, u, w);
  };
  restart();
  double norm = 0.0, gammaOld = 0.0, alphaOld = 0.0;
  bool first = true;
  int k = 0;
  std::optional<StopRule> stop;
  for (;;) {
    p.M.Apply(w, m, p.precond);
    // n = A m, fused with the dot products <r,u>, <w,u>, <r,r>, <u,u>.
    const std::array<double, 4> dots = par.Reduce<4>(n, [&](int lo, int hi) {
      MultiplyRows(p.A, m, nv, lo, hi);
      const auto rs = r.segment(lo, hi - lo), us = u.segment(lo, hi - lo), ws = w.segment(lo, hi - lo);
      return std::array<double, 4>{rs.dot(us), ws.dot(us), rs.squaredNorm(), us.squaredNorm()};
    });
    const double gamma = dots[0], delta = dots[1];
    norm = PickNorm(s.norm, dots[2], dots[3], gamma);
    if (!stop) {
      result.initialResidualNorm = norm;
      stop.emplace(norm, s.absTol, s.relTol, s.relDivTol);
    }
    LogIteration(s, k, norm);
    const bool residualMet = s.residualTarget < 0.0 || dots[2] <= s.residualTarget * s.residualTarget;
    if (stop->Converged(norm) && residualMet) {
      if (first) {
        result.converged = true;
        break;
      }
      restart();  // confirm on the true residual
      first = true;
      continue;
    }
    if (StopsAt(*stop, norm, k, s.maxIter, result, residualMet) || PreconditionerBreaksDown(gamma, result)) break;
    const double beta = first ? 0.0 : gamma / gammaOld;
    const double curvature = first ? delta : delta - beta * gamma / alphaOld;  // p^T A p
    if (CurvatureStops(curvature, s.abortIfNotSpd, result)) break;
    const double alpha = gamma / curvature;
    par.ForRows(n, [&](int lo, int hi) {
      const int len = hi - lo;
      z.segment(lo, len) = nv.segment(lo, len) + beta * z.segment(lo, len);
      q.segment(lo, len) = m.segment(lo, len) + beta * q.segment(lo, len);
      sv.segment(lo, len) = w.segment(lo, len) + beta * sv.segment(lo, len);
      d.segment(lo, len) = u.segment(lo, len) + beta * d.segment(lo, len);
      x.segment(lo, len) += alpha * d.segment(lo, len);
      r.segment(lo, len) -= alpha * sv.segment(lo, len);
      u.segment(lo, len) -= alpha * q.segment(lo, len);
      w.segment(lo, len) -= alpha * z.segment(lo, len);
    });
    gammaOld = gamma;
    alphaOld = alpha;
    first = false;
    ++k;
  }
  result.iterations = k;
  result.residualNorm = norm;
  return result;
}

}  // namespace kelvo::solver::linear
