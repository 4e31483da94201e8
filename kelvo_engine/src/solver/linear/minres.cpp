// Preconditioned MINRES (Paige and Saunders) for symmetric, possibly indefinite systems; the preconditioner must be
// positive definite. The stopping test uses the L2 norm of the residual b - A x: it is carried by its own
// recurrence (the products A v of the Lanczos steps give A w for every search direction w at no extra product),
// and confirmed on the true residual at the end; a drifted recurrence restarts from the true residual.
#include "solver/linear/preconditioner.h"

namespace kelvo::solver::linear {

LinearSolveResult SolveMinres(const KrylovProblem& p, const IterativeSettings& s, const Vector& b, Vector& x) {
  const int n = static_cast<int>(b.size());
  const Parallel& par = p.vector;
  LinearSolveResult result;
  Vector res(n), r1(n), r2(n), y(n), v(n), av(n);
  Vector w(n), w1(n), w2(n), aw(n), aw1(n), aw2(n);
  auto trueResidual = [&]() {
    Multiply(p.matvec, p.A, x, res);
    par.ForRows(n, [&](int lo, int hi) { res.segment(lo, hi - lo) = b.segment(lo, hi - lo) - res.segment(lo, hi - lo); });
    return Norm(par, res);
  };
  double norm = trueResidual();
  result.initialResidualNorm = norm;
  const StopRule stop(norm, s.absTol, s.relTol, s.relDivTol);
  LogIteration(s, 0, norm);
  int k = 0;
  while (!stop.Converged(norm) && k < s.maxIter && result.message.empty()) {
    // One MINRES run from the current x; res holds b - A x.
    r1 = res;
    p.M.Apply(r1, y, p.precond);
    double beta = Dot(par, r1, y);
    if (!(beta > 0.0)) {
      result.notSpd = true;
      result.message = "the preconditioner is not positive definite";
      break;
    }
    beta = std::sqrt(beta);
    r2 = r1;
    w.setZero();
    w2.setZero();
    aw.setZero();
    aw2.setZero();
    double oldb = 0.0, dbar = 0.0, epsln = 0.0, phibar = beta, cs = -1.0, sn = 0.0;
    for (int step = 1; k < s.maxIter; ++step) {
      ++k;
      const double scale = 1.0 / beta;
      par.ForRows(n, [&](int lo, int hi) { v.segment(lo, hi - lo) = scale * y.segment(lo, hi - lo); });
      Multiply(p.matvec, p.A, v, av);
      y = av;
      if (step >= 2) Axpy(par, -beta / oldb, r1, y);
      const double alfa = Dot(par, v, y);
      Axpy(par, -alfa / beta, r2, y);
      std::swap(r1, r2);
      r2 = y;
      p.M.Apply(r2, y, p.precond);
      oldb = beta;
      beta = Dot(par, r2, y);
      if (beta < 0.0) {
        result.notSpd = true;
        result.message = "the preconditioner is not positive definite";
        break;
      }
      beta = std::sqrt(beta);
      const double oldeps = epsln;
      const double delta = cs * dbar + sn * alfa;
      const double gbar = sn * dbar - cs * alfa;
      epsln = sn * beta;
      dbar = -cs * beta;
      double gamma = std::hypot(gbar, beta);
      if (gamma == 0.0) gamma = std::numeric_limits<double>::epsilon();
      cs = gbar / gamma;
      sn = beta / gamma;
      const double phi = cs * phibar;
      phibar = sn * phibar;
      std::swap(w1, w2);
      std::swap(w2, w);
      std::swap(aw1, aw2);
      std::swap(aw2, aw);
      par.ForRows(n, [&](int lo, int hi) {
        const int len = hi - lo;
        w.segment(lo, len) = (v.segment(lo, len) - oldeps * w1.segment(lo, len) - delta * w2.segment(lo, len)) / gamma;
        aw.segment(lo, len) = (av.segment(lo, len) - oldeps * aw1.segment(lo, len) - delta * aw2.segment(lo, len)) / gamma;
        x.segment(lo, len) += phi * w.segment(lo, len);
        res.segment(lo, len) -= phi * aw.segment(lo, len);
      });
      norm = Norm(par, res);
      LogIteration(s, k, norm);
      if (stop.Diverged(norm)) break;
      if (stop.Converged(norm) || beta == 0.0) break;
    }
    const double recurred = norm;
    norm = trueResidual();
    if (stop.Diverged(norm)) {
      result.diverged = true;
      result.message = "the residual diverged";
      break;
    }
    if (!stop.Converged(norm) && !stop.Converged(recurred) && beta != 0.0) break;  // out of iterations
  }
  result.converged = stop.Converged(norm) && result.message.empty();
  if (!result.converged && result.message.empty()) result.message = "reached the iteration limit";
  result.iterations = k;
  result.residualNorm = norm;
  return result;
}

}  // namespace kelvo::solver::linear
