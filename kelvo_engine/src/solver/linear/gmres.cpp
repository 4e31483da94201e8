// Restarted GMRES with right preconditioning, so the residual it minimises and tests is the true one, in the L2
// norm: Arnoldi with modified Gram-Schmidt, Givens rotations on the Hessenberg matrix. A cycle holds at most
// restartSize basis vectors (and never more than n, the iteration limit, or 2^25 doubles in all, 256 MB); every
// restart starts from the true residual, so the reported residual norm is exact.
#include <optional>

#include "solver/linear/preconditioner.h"

namespace kelvo::solver::linear {

namespace {
constexpr long long kBasisBudget = 1ll << 25;
}

LinearSolveResult SolveGmres(const KrylovProblem& p, const IterativeSettings& s, const Vector& b, Vector& x) {
  const int n = static_cast<int>(b.size());
  const Parallel& par = p.vector;
  LinearSolveResult result;
  const long long budget = std::max(1ll, kBasisBudget / std::max(1, n) - 1);
  const int m = static_cast<int>(std::max(1ll, std::min<long long>({s.restart, n, std::max(1, s.maxIter), budget})));
  std::vector<Vector> V(1, Vector(n));  // grows as the cycles need it
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(m + 1, m);
  Vector g(m + 1), cs(m), sn(m), r(n), z(n), w(n);
  std::optional<StopRule> stop;
  int k = 0;
  double norm = 0.0;
  for (;;) {
    Multiply(p.matvec, p.A, x, r);
    par.ForRows(n, [&](int lo, int hi) { r.segment(lo, hi - lo) = b.segment(lo, hi - lo) - r.segment(lo, hi - lo); });
    norm = Norm(par, r);
    if (!stop) {
      result.initialResidualNorm = norm;
      stop.emplace(norm, s.absTol, s.relTol, s.relDivTol);
      LogIteration(s, 0, norm);
    }
    if (StopsAt(*stop, norm, k, s.maxIter, result)) break;
    const double scale = 1.0 / norm;
    par.ForRows(n, [&](int lo, int hi) { V[0].segment(lo, hi - lo) = scale * r.segment(lo, hi - lo); });
    g.setZero();
    g[0] = norm;
    int j = 0;
    while (j < m && k < s.maxIter) {
      p.M.Apply(V[static_cast<size_t>(j)], z, p.precond);
      Multiply(p.matvec, p.A, z, w);
      for (int i = 0; i <= j; ++i) {
        const double h = Dot(par, w, V[static_cast<size_t>(i)]);
        H(i, j) = h;
        Axpy(par, -h, V[static_cast<size_t>(i)], w);
      }
      const double next = Norm(par, w);
      H(j + 1, j) = next;
      for (int i = 0; i < j; ++i) {  // earlier rotations
        const double a = H(i, j), c = H(i + 1, j);
        H(i, j) = cs[i] * a + sn[i] * c;
        H(i + 1, j) = -sn[i] * a + cs[i] * c;
      }
      const double rho = std::hypot(H(j, j), H(j + 1, j));
      cs[j] = rho == 0.0 ? 1.0 : H(j, j) / rho;
      sn[j] = rho == 0.0 ? 0.0 : H(j + 1, j) / rho;
      H(j, j) = rho;
      H(j + 1, j) = 0.0;
      g[j + 1] = -sn[j] * g[j];
      g[j] = cs[j] * g[j];
      ++j;
      ++k;
      const double estimate = std::abs(g[j]);
      LogIteration(s, k, estimate);
      if (static_cast<int>(V.size()) <= j) V.emplace_back(n);
      if (next > 0.0 && std::isfinite(next)) {
        const double inv = 1.0 / next;
        par.ForRows(n, [&](int lo, int hi) { V[static_cast<size_t>(j)].segment(lo, hi - lo) = inv * w.segment(lo, hi - lo); });
      }
      if (stop->Converged(estimate) || stop->Diverged(estimate) || !(next > 0.0) || rho == 0.0) break;
    }
    // x += M^-1 V y with H y = g (upper triangular); a zero diagonal (singular A) keeps the steps before it.
    int used = j;
    for (int i = 0; i < j; ++i) {
      if (H(i, i) == 0.0) {
        used = i;
        break;
      }
    }
    if (used == 0) {
      result.message = "GMRES broke down (the matrix or the preconditioner is singular)";
      break;
    }
    const Vector yv = H.topLeftCorner(used, used).triangularView<Eigen::Upper>().solve(g.head(used));
    w.setZero();
    for (int i = 0; i < used; ++i) Axpy(par, yv[i], V[static_cast<size_t>(i)], w);
    p.M.Apply(w, z, p.precond);
    Axpy(par, 1.0, z, x);
  }
  result.iterations = k;
  result.residualNorm = norm;
  return result;
}

}  // namespace kelvo::solver::linear
