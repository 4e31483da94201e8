// The residual norms the Newton solve reports: the initial one that of the gradient at the initial guess (after
// its lag), the final one that of the residual it returns, bit for bit, whichever way the last residual was
// reached (an accepted trial, a trial evaluated again after a lag changed, the best bracketed point of a Wolfe
// search evaluated again, no iteration at all). The initial guess and residual the solve keeps: the relative
// convergence test against the initial residual and the initial guess restored after a divergence, with a
// workspace whose vectors hold other content, before any step is taken and after one. The sums a pass takes
// together (SumsInEigenOrder) against Eigen's own, bit for bit; and formed from the coordinates of segments that
// start anywhere (TermSumsInEigenOrder, as the conjugate gradients' chunks take them), with the sum that tells
// whether a vector is finite.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "solver/nonlinear_solver.h"
#include "solver/vector_sums.h"

namespace test_nonlinear_residual_norms {

namespace {

using kelvo::ConvergenceStatus;
using kelvo::LineSearchType;
using kelvo::solver::Assembly;
using kelvo::solver::Vector;

// E(x) = sum of ¼ a x⁴ + ½ k x² - f x + c x per coordinate (a pseudo-Huber sqrt(1 + x²) in place of the
// quartic and quadratic terms with `huber`), c lagged: kLag times the point of the last Lag (0 without `lags`).
class Objective final : public kelvo::solver::Objective {
 public:
  Objective(int n, bool huber, bool lags, double f) : _n(n), _huber(huber), _lags(lags), _f(f), _c(Vector::Zero(n)) {}
  int NumDofs() const override { return _n; }
  const Vector& ResidualWeights() const override { return _weights; }
  bool Lag(const Vector& u) override {
    if (!_lags) return false;
    const Vector c = kLag * u;
    const bool changed = c != _c;
    _c = c;
    return changed;
  }
  bool Evaluate(const Vector& x, int want, Assembly& out) override {
    out.Reset(_n, want);
    if (out.WantsGradient()) ++gradients;
    if (finiteGradients >= 0 && gradients > finiteGradients) return false;
    for (int i = 0; i < _n; ++i) {
      const double v = x[i], k = 1.0 + i;
      double e, g, h;
      if (_huber) {
        const double s = std::sqrt(1.0 + v * v);
        e = s, g = v / s, h = 1.0 / (s * s * s);
      } else {
        e = 0.25 * v * v * v * v + 0.5 * k * v * v, g = v * v * v + k * v, h = 3.0 * v * v + k;
      }
      out.energy += e - _f * v + _c[i] * v;
      if (out.WantsGradient()) out.gradient[i] = g - _f + _c[i];
      if (out.WantsHessian()) out.AddEntry(i, i, h);
    }
    return true;
  }
  int gradients = 0;         // evaluations that asked for the gradient
  int finiteGradients = -1;  // from this many such evaluations on, the values are not finite (-1: never)

 private:
  static constexpr double kLag = 0.3;
  int _n;
  bool _huber, _lags;
  double _f;
  Vector _c;
  Vector _weights = Vector::Ones(_n);
};

TEST(NonLinearResidualNorms, ReportedNormsAreThoseOfTheResiduals) {
  struct Case {
    const char* name;
    int n;
    bool huber, lags;
    double f, x0;
    LineSearchType search;
    int maxIter;
    int gradients;  // evaluations with the gradient, where the case depends on the path (-1: any)
  };
  // The pseudo-Huber case from 1.5 under a strong Wolfe search (curvature factor 0.1, 3 backtracks): the full
  // Newton step (to -3.375) fails Armijo's test, 0.5 of it goes uphill past the minimum, 0.25 (to 0.28) descends
  // too steeply, their midpoint 0.375 goes uphill again; the search ends there and evaluates 0.25 again.
  const Case cases[] = {
      {"accepted trials", 3, false, false, 2.0, 1.5, LineSearchType::DEFAULT, 20, -1},
      {"lagged", 3, false, true, 2.0, 1.5, LineSearchType::DEFAULT, 20, -1},
      {"no iteration", 3, false, false, 0.0, 0.0, LineSearchType::DEFAULT, 20, 1},
      {"bracketed, one iteration", 1, true, false, 0.0, 1.5, LineSearchType::WOLFE_STRONG, 1, 6},
      {"bracketed", 1, true, false, 0.0, 1.5, LineSearchType::WOLFE_STRONG, 20, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Objective objective(c.n, c.huber, c.lags, c.f);
    Vector u = Vector::Constant(c.n, c.x0);
    // (the initial residual as the solve takes it: after a lag at the initial guess)
    Objective start(c.n, c.huber, c.lags, c.f);
    start.Lag(u);
    Assembly initial;
    ASSERT_TRUE(start.Evaluate(u, Assembly::kGradient, initial));
    kelvo::NonLinearSolverParams params;
    params.maxIter = c.maxIter;
    params.absTol = 1e-12;
    params.relTol = 0.0;
    params.lineSearchType = c.search;
    if (c.search == LineSearchType::WOLFE_STRONG) params.lineSearchWolfe2 = 0.1, params.lineSearchMaxIter = 3;
    kelvo::LinearSolverParams linearParams;
    linearParams.solverType = kelvo::LinearSolverType::LDLT;
    kelvo::solver::LinearSolver linear;
    kelvo::solver::LinearSystemLayout layout;
    const kelvo::solver::NonLinearSolveResult r =
        kelvo::solver::SolveNonLinear(objective, u, params, linearParams, linear, layout);
    EXPECT_FALSE(r.diverged) << r.message;
    if (c.gradients >= 0) {
      EXPECT_EQ(objective.gradients, c.gradients);
    }
    if (c.maxIter > 1) {
      EXPECT_EQ(r.status, ConvergenceStatus::CONVERGED) << r.message;
    }
    EXPECT_EQ(r.initialResidualNorm, initial.gradient.norm());
    ASSERT_EQ(r.residual.size(), c.n);
    EXPECT_EQ(r.residualNorm, r.residual.norm());
    // (the returned residual is the gradient at the returned point)
    Assembly end;
    ASSERT_TRUE(objective.Evaluate(u, Assembly::kGradient, end));
    EXPECT_EQ(r.residual, end.gradient);
  }
}

TEST(NonLinearResidualNorms, SumsInOnePassAreEigensBitForBit) {
  // Every path of Eigen's packet reduction: none, one coordinate, a packet and an odd one, runs of four with and
  // without a last packet and an odd coordinate, a large vector; coordinates spread over many magnitudes, so that
  // another order of the additions gives other bits.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-30, 30);
  for (const int n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 17, 1001, 60000, 60003}) {
    SCOPED_TRACE(n);
    Vector x(n), y(n), w(n);
    for (int i = 0; i < n; ++i) {
      x[i] = std::ldexp(mantissa(random), exponent(random));
      y[i] = std::ldexp(mantissa(random), exponent(random));
      w[i] = std::ldexp(1.0 + mantissa(random), exponent(random) / 3);
    }
    const std::array<double, 3> sums = kelvo::solver::SumsInEigenOrder<3>(
        n,
        [&](Eigen::Index i) {
#ifdef KELVO_SUMS_IN_EIGEN_ORDER
          const __m128d xi = _mm_loadu_pd(&x[i]), v = _mm_mul_pd(xi, _mm_loadu_pd(&w[i]));
          return std::array<__m128d, 3>{_mm_mul_pd(xi, xi), _mm_mul_pd(v, v), _mm_mul_pd(xi, _mm_loadu_pd(&y[i]))};
#else
          return i;
#endif
        },
        [&](Eigen::Index i) {
          const double v = x[i] * w[i];
          return std::array<double, 3>{x[i] * x[i], v * v, x[i] * y[i]};
        },
        [&] { return std::array<double, 3>{x.squaredNorm(), x.cwiseProduct(w).squaredNorm(), x.dot(y)}; });
    const double eigen[3] = {x.squaredNorm(), x.cwiseProduct(w).squaredNorm(), x.dot(y)};
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(std::memcmp(&sums[size_t(k)], &eigen[k], sizeof(double)), 0)
          << k << ": " << sums[size_t(k)] << " " << eigen[k];
    }
  }
}

TEST(NonLinearResidualNorms, TermSumsOverSegmentsAreEigensBitForBit) {
  // Segments of a longer vector at every start modulo a packet (so that the packets are read unaligned where the
  // segment starts so), over the lengths of every path of the reduction; y holds an infinity or a NaN in some.
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-30, 30);
  constexpr int kSize = 4200;
  Vector x(kSize), y(kSize);
  for (int i = 0; i < kSize; ++i) {
    x[i] = std::ldexp(mantissa(random), exponent(random));
    y[i] = std::ldexp(mantissa(random), exponent(random));
  }
  struct Case {
    int start, length;
    double bad;  // put in y at the segment's last coordinate (0: none)
  };
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  const Case cases[] = {{0, 0, 0.0},    {1, 1, 0.0},    {0, 2, 0.0},    {1, 3, 0.0},   {2, 4, 0.0},
                        {3, 5, 0.0},    {0, 6, 0.0},    {1, 7, 0.0},    {1024, 9, 0.0}, {5, 13, 0.0},
                        {0, 1024, 0.0}, {1, 1023, 0.0}, {2048, 2049, 0.0}, {7, 3001, 0.0}, {0, 1, inf},
                        {3, 6, -inf},   {1, 1023, nan}, {1024, 1024, inf}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " " << c.length << " " << c.bad);
    Vector yc = y;
    if (c.bad != 0.0) yc[c.start + c.length - 1] = c.bad;
    const auto xs = x.segment(c.start, c.length);
    const auto ys = yc.segment(c.start, c.length);
    const std::array<double, 3> sums = kelvo::solver::TermSumsInEigenOrder<3>(
        c.length, [](auto a, auto b) { return std::array{a * a, b * b, a * b}; },
        [&] { return std::array<double, 3>{xs.squaredNorm(), ys.squaredNorm(), xs.dot(ys)}; }, xs.data(), ys.data());
    const double eigen[3] = {xs.squaredNorm(), ys.squaredNorm(), xs.dot(ys)};
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(std::memcmp(&sums[size_t(k)], &eigen[k], sizeof(double)), 0)
          << k << ": " << sums[size_t(k)] << " " << eigen[k];
    }
    const std::array<double, 1> finite = kelvo::solver::TermSumsInEigenOrder<1>(
        c.length, [](auto b) { return std::array{b - b}; },
        [&] { return std::array<double, 1>{ys.allFinite() ? 0.0 : nan}; }, ys.data());
    EXPECT_EQ(!std::isnan(finite[0]), c.bad == 0.0);
  }
}

// A workspace whose vectors hold what an earlier, larger solve left there.
kelvo::solver::NonLinearWorkspace UsedWorkspace() {
  kelvo::solver::NonLinearWorkspace w;
  w.start = w.initialResidual = w.candidate = w.direction = w.minusGradient = w.residual = Vector::Constant(5, 1e30);
  return w;
}

TEST(NonLinearResidualNorms, RelativeConvergenceAgainstTheInitialResidual) {
  // The solve stops at the first iterate whose residual is below relTol times the initial one (absTol 0): it
  // converges, and the same solve one iteration shorter does not.
  for (const auto mode : {kelvo::NonLinearSolverConvergenceMode::GLOBAL,
                          kelvo::NonLinearSolverConvergenceMode::PER_ACTOR_WEIGHTED}) {
    SCOPED_TRACE(int(mode));
    kelvo::NonLinearSolverParams params;
    params.maxIter = 50;
    params.absTol = 0.0;
    params.relTol = 1e-3;
    params.convergenceMode = mode;
    kelvo::LinearSolverParams linearParams;
    linearParams.solverType = kelvo::LinearSolverType::LDLT;
    kelvo::solver::LinearSolver linear;
    kelvo::solver::LinearSystemLayout layout;
    auto solve = [&](int maxIter) {
      Objective objective(3, false, false, 2.0);
      Vector u = Vector::Constant(3, 1.5);
      kelvo::solver::NonLinearWorkspace workspace = UsedWorkspace();
      params.maxIter = maxIter;
      return kelvo::solver::SolveNonLinear(objective, u, params, linearParams, linear, layout, 0.0, &workspace);
    };
    const kelvo::solver::NonLinearSolveResult r = solve(50);
    ASSERT_EQ(r.status, ConvergenceStatus::CONVERGED) << r.message;
    ASSERT_GE(r.iterations, 2);
    EXPECT_LE(r.residualNorm, params.relTol * r.initialResidualNorm);
    EXPECT_EQ(solve(r.iterations - 1).status, ConvergenceStatus::STOPPED);
  }
}

TEST(NonLinearResidualNorms, DivergedSolveRestoresTheInitialGuess) {
  struct Case {
    const char* name;
    int finiteGradients;  // the start's evaluation is the first, the first iteration's trial the second
    bool explosionControl;
    bool restored;  // whether u ends as the initial guess
  };
  const Case cases[] = {
      {"before any step", 1, true, true},
      {"after a step", 2, true, true},
      {"after a step, kept", 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Objective objective(3, false, false, 2.0);
    objective.finiteGradients = c.finiteGradients;
    const Vector u0 = Vector::LinSpaced(3, 1.5, 2.5);
    Vector u = u0;
    kelvo::NonLinearSolverParams params;
    params.maxIter = 20;
    params.absTol = 1e-12;
    params.relTol = 0.0;
    params.explosionControl = c.explosionControl;
    kelvo::LinearSolverParams linearParams;
    linearParams.solverType = kelvo::LinearSolverType::LDLT;
    kelvo::solver::LinearSolver linear;
    kelvo::solver::LinearSystemLayout layout;
    kelvo::solver::NonLinearWorkspace workspace = UsedWorkspace();
    const kelvo::solver::NonLinearSolveResult r =
        kelvo::solver::SolveNonLinear(objective, u, params, linearParams, linear, layout, 0.0, &workspace);
    EXPECT_TRUE(r.diverged) << r.message;
    ASSERT_EQ(u.size(), 3);
    EXPECT_EQ(u == u0, c.restored) << u.transpose();
  }
}

}  // namespace

}  // namespace test_nonlinear_residual_norms
