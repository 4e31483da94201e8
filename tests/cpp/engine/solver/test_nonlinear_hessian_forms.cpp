// The forms of the Hessian the Newton solve asks for: the PSD projection modes on an objective whose
// exact Hessian is indefinite at the initial guess (exact Newton then points uphill), and the retry of
// a failed iteration with the fitted Hessian of a saturating friction-like term whose exact Hessian
// overshoots past the regularisation's edge.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "energies/contact_laws.h"
#include "solver/nonlinear_solver.h"

namespace test_nonlinear_hessian_forms {

namespace {

using kelvo::ConvergenceStatus;
using kelvo::PsdProjectionMode;
using kelvo::solver::Assembly;
using kelvo::solver::Vector;

// Records the `want` of every Hessian evaluation.
class RecordingObjective : public kelvo::solver::Objective {
 public:
  int NumDofs() const override { return 1; }
  const Vector& ResidualWeights() const override { return _weights; }
  bool Evaluate(const Vector& x, int want, Assembly& out) override {
    out.Reset(1, want);
    if (out.WantsHessian()) hessianWants.push_back(want);
    double e, g, h;
    Terms(x[0], out, e, g, h);
    out.energy = e;
    if (out.WantsGradient()) out.gradient[0] = g;
    if (out.WantsHessian()) out.AddEntry(0, 0, h);
    return true;
  }
  std::vector<int> hessianWants;

 protected:
  // The energy, gradient and Hessian (in the form `out` asks for) at x.
  virtual void Terms(double x, const Assembly& out, double& e, double& g, double& h) const = 0;

 private:
  Vector _weights = Vector::Ones(1);
};

// E = x⁴/4 - x²/2 - x: E'' = 3x² - 1 < 0 for |x| < 0.58, where the projected Hessian is |E''| (the
// absolute-eigenvalue projection). The minimum is the root of x³ - x - 1 (x ≈ 1.3247).
class DoubleWell final : public RecordingObjective {
 protected:
  void Terms(double x, const Assembly& out, double& e, double& g, double& h) const override {
    e = 0.25 * x * x * x * x - 0.5 * x * x - x;
    g = x * x * x - x - 1.0;
    h = 3.0 * x * x - 1.0;
    if (out.ProjectsHessian()) h = std::fabs(h);
  }
};

// E = k/2 (x - x*)² + μ f0(|x|), f0 the C1-regularised Coulomb potential of contact friction with
// length ε. Beyond ε its exact curvature is 0 and its fitted one μ/|x|: from x = 1 the exact Newton
// step lands a hundred times too far and no backtracking step improves the residual.
class Sticking final : public RecordingObjective {
 public:
  explicit Sticking(bool fitted) : _fitted(fitted) {}
  bool HasExactSaturation() const override { return !_fitted; }

 protected:
  void Terms(double x, const Assembly& out, double& e, double& g, double& h) const override {
    const kelvo::energies::FrictionValue f =
        kelvo::energies::Coulomb(std::fabs(x), kEps, kelvo::CoulombFrictionModel::C1_REGULARIZED);
    e = 0.5 * kK * (x - kTarget) * (x - kTarget) + kMu * f.energy;
    g = kK * (x - kTarget) + kMu * f.forceOverSlip * x;
    h = kK + kMu * (_fitted || out.FitsSaturation() ? f.forceOverSlip : f.slope);
  }

 private:
  static constexpr double kK = 1.0, kMu = 100.0, kEps = 1e-3, kTarget = 0.5;
  bool _fitted;
};

struct Solve {
  kelvo::solver::NonLinearSolveResult result;
  double x = 0.0;
};

Solve Minimise(RecordingObjective& objective, double x0, PsdProjectionMode mode) {
  Vector u(1);
  u << x0;
  kelvo::NonLinearSolverParams params;
  params.psdProjMode = mode;
  params.maxIter = 50;
  params.absTol = 1e-10;
  params.relTol = 0.0;
  kelvo::LinearSolverParams linearParams;
  linearParams.solverType = kelvo::LinearSolverType::LDLT;
  kelvo::solver::LinearSolver linear;
  kelvo::solver::LinearSystemLayout layout;
  Solve s;
  s.result = kelvo::solver::SolveNonLinear(objective, u, params, linearParams, linear, layout);
  s.x = u[0];
  return s;
}

bool Projected(int want) { return !(want & Assembly::kExactHessian); }

TEST(NonLinearHessianForms, PsdProjectionModes) {
  struct Case {
    PsdProjectionMode mode;
    bool converges;
    int retried;
    // Which Hessian assemblies are projected: none, all, the retry alone (the second), all from it on.
    enum { kNone, kAll, kSecond, kFromSecond } projected;
  };
  const Case cases[] = {{PsdProjectionMode::NEVER, false, 0, Case::kNone},
                        {PsdProjectionMode::ALWAYS, true, 0, Case::kAll},
                        {PsdProjectionMode::IF_FAIL_RETRY, true, 1, Case::kSecond},
                        {PsdProjectionMode::IF_FAIL_ALWAYS, true, 1, Case::kFromSecond}};
  const double root = 1.324717957244746;  // x³ = x + 1
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.mode));
    DoubleWell objective;
    const Solve s = Minimise(objective, 0.5, c.mode);
    const std::vector<int>& wants = objective.hessianWants;
    ASSERT_FALSE(wants.empty());
    EXPECT_EQ(s.result.retriedIterations, c.retried);
    int projected = 0;
    for (size_t k = 0; k < wants.size(); ++k) {
      SCOPED_TRACE(k);
      projected += Projected(wants[k]);
      const bool expected = c.projected == Case::kAll || (c.projected == Case::kSecond && k == 1) ||
                            (c.projected == Case::kFromSecond && k >= 1);
      EXPECT_EQ(Projected(wants[k]), expected);
      EXPECT_FALSE(wants[k] & Assembly::kFittedSaturation);  // (no saturation pathway here)
    }
    EXPECT_EQ(s.result.projectedHessians, projected);
    if (c.converges) {
      EXPECT_EQ(s.result.status, ConvergenceStatus::CONVERGED) << s.result.message;
      EXPECT_NEAR(s.x, root, 1e-9);
    } else {
      // Exact Newton from a point of negative curvature steps uphill: the solve stops there.
      EXPECT_EQ(s.result.status, ConvergenceStatus::STOPPED);
      EXPECT_EQ(s.result.message, "The linear solve gave no descent direction.");
      EXPECT_EQ(s.x, 0.5);
    }
  }
}

TEST(NonLinearHessianForms, FailedExactSaturationIterationIsRetriedWithFittedHessians) {
  for (const bool fitted : {false, true}) {
    SCOPED_TRACE(fitted);
    Sticking objective(fitted);
    const Solve s = Minimise(objective, 1.0, PsdProjectionMode::ALWAYS);
    EXPECT_EQ(s.result.status, ConvergenceStatus::CONVERGED) << s.result.message;
    // Sticking: k (x - x*) + μ f1(|x|) sign(x) = 0 within ε.
    EXPECT_LT(std::fabs(s.x), 1e-3);
    EXPECT_GT(s.x, 0.0);
    const std::vector<int>& wants = objective.hessianWants;
    ASSERT_GE(wants.size(), 2u);
    // With the exact setting, the first iteration fails and is done again with fitted Hessians, which
    // stay for the rest of the solve; with the fitted one, nothing is retried.
    EXPECT_EQ(s.result.retriedIterations, fitted ? 0 : 1);
    for (size_t k = 0; k < wants.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(bool(wants[k] & Assembly::kFittedSaturation), !fitted && k >= 1);
      EXPECT_TRUE(Projected(wants[k]));
    }
  }
}

}  // namespace

}  // namespace test_nonlinear_hessian_forms
