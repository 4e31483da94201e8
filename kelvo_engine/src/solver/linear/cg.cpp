// Preconditioned conjugate gradients (and the iteration of AUGMENTED_CG, which adds a projection). CG runs the products
// with A on the scheduler (each with its dot product with the direction, taken chunk by chunk where the product's rows
// were made) and the rest on the calling thread; PARALLEL_CG runs everything (products, dot products, vector updates,
// preconditioner solves) on it. Both use the same fixed-chunk reductions, so they give the same bits, and so does any
// number of workers.
#include <algorithm>

#include "solver/linear/preconditioner.h"
#include "solver/vector_sums.h"

namespace kelvo::solver::linear {

LinearSolveResult SolveCg(const KrylovProblem& p, const IterativeSettings& s, const Vector& b, Vector& x,
                          CgAugmentation* augmentation, double initialNorm) {
  const int n = static_cast<int>(b.size());
  LinearSolveResult result;
  // The iteration's vectors keep their storage from one solve on this thread to the next (a step solves
  // several systems of one size; fresh vectors of that size cost their pages anew each time). Each is
  // written in full before it is read. (The loops reach them through these references: a thread-local
  // named inside a chunk that a worker runs would be the worker's own.)
  thread_local std::array<Vector, 4> kept;
  Vector &r = kept[0], &z = kept[1], &q = kept[2], &d = kept[3];
  r.resize(n);
  z.resize(n);
  // From x = 0 (a Newton step's first solve) r is b itself: every row sum of A x starts from +0 and adds only
  // zeros (A is finite), so it is +0, and b - +0 is b to the bit, -0 included. The product is left out.
  const bool zeroStart = p.vector.Reduce<1>(n, [&](int lo, int hi) {
    return std::array<double, 1>{std::all_of(x.data() + lo, x.data() + hi, [](double v) { return v == 0.0; }) ? 0.0 : 1.0};
  })[0] == 0.0;
  if (zeroStart) {
    p.vector.ForRows(n, [&](int lo, int hi) { r.segment(lo, hi - lo) = b.segment(lo, hi - lo); });
  } else {
    Multiply(p.matvec, p.A, x, q, p.rowTriples);
    p.vector.ForRows(n, [&](int lo, int hi) { r.segment(lo, hi - lo) = b.segment(lo, hi - lo) - q.segment(lo, hi - lo); });
  }
  // (each chunk's three sums in one pass over its r and z, each with the bits of its Eigen reduction)
  auto norms = [&]() {
    return p.vector.Reduce<3>(n, [&](int lo, int hi) {
      const auto rs = r.segment(lo, hi - lo);
      const auto zs = z.segment(lo, hi - lo);
      return TermSumsInEigenOrder<3>(
          hi - lo, [](auto ri, auto zi) { return std::array{ri * ri, zi * zi, ri * zi}; },
          [&] { return std::array<double, 3>{rs.squaredNorm(), zs.squaredNorm(), rs.dot(zs)}; }, rs.data(),
          zs.data());
    });
  };
  p.M.Apply(r, z, p.precond);
  std::array<double, 3> sums = norms();
  double rz = sums[2];
  double norm = PickNorm(s.norm, sums[0], sums[1], rz);
  result.initialResidualNorm = initialNorm >= 0.0 ? initialNorm : norm;
  const StopRule stop(result.initialResidualNorm, s.absTol, s.relTol, s.relDivTol);
  LogIteration(s, 0, norm);
  d.resize(n);
  p.vector.ForRows(n, [&](int lo, int hi) { d.segment(lo, hi - lo) = z.segment(lo, hi - lo); });
  if (augmentation) augmentation->Project(d);
  const double rrTarget = s.residualTarget * s.residualTarget;
  int k = 0;
  for (;;) {
    const bool residualMet = s.residualTarget < 0.0 || sums[0] <= rrTarget;
    if (StopsAt(stop, norm, k, s.maxIter, result, residualMet) || PreconditionerBreaksDown(rz, result)) break;
    const double curvature = MultiplyDot(p.matvec, p.A, d, q, p.rowTriples);
    if (CurvatureStops(curvature, s.abortIfNotSpd, result)) break;
    if (augmentation) augmentation->Record(d);
    const double alpha = rz / curvature;
    Axpy(p.vector, alpha, d, x, -alpha, q, r);
    p.M.Apply(r, z, p.precond);
    const double rzOld = rz;
    sums = norms();
    rz = sums[2];
    norm = PickNorm(s.norm, sums[0], sums[1], rz);
    ++k;
    LogIteration(s, k, norm);
    Xpby(p.vector, z, rz / rzOld, d);
    if (augmentation) augmentation->Project(d);
  }
  result.iterations = k;
  result.residualNorm = norm;
  return result;
}

}  // namespace kelvo::solver::linear
