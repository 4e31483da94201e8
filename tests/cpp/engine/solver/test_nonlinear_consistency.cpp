// The Newton solve's consistency check (a central difference of the objective along each step against
// the residual's slope): it names a residual that is not the gradient, and stays quiet for one that is,
// also where the objective's curvature jumps (a C1-regularised |x|, as friction's) and central
// differences straddle the jump.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kelvo/context.h"
#include "solver/nonlinear_solver.h"

namespace test_nonlinear_consistency {

namespace {

using kelvo::Context;
using kelvo::LogChannel;
using kelvo::solver::Assembly;
using kelvo::solver::Vector;

// E(x) = sum of ½ k_i x_i² - f_i x_i + μ φ(x_i), φ the C1-regularised |x| (x²/(2ε) within ε, |x| - ε/2
// beyond). `wrong` scales the first entry of the residual and of the Hessian (a solve that still
// converges, to where the scaled residual vanishes).
class KinkedObjective : public kelvo::solver::Objective {
 public:
  explicit KinkedObjective(double wrong) : _wrong(wrong), _weights(Vector::Ones(2)) {}
  int NumDofs() const override { return 2; }
  bool Evaluate(const Vector& x, int want, Assembly& out) override {
    out.Reset(2, want);
    for (int i = 0; i < 2; ++i) {
      const double a = std::fabs(x[i]);
      const bool inside = a < kEps;
      const double phi = inside ? x[i] * x[i] / (2.0 * kEps) : a - 0.5 * kEps;
      const double slope = inside ? x[i] / kEps : std::copysign(1.0, x[i]);
      const double scale = i == 0 ? _wrong : 1.0;
      out.energy += 0.5 * kK[i] * x[i] * x[i] - kF[i] * x[i] + kMu * phi;
      if (out.WantsGradient()) out.gradient[i] = scale * (kK[i] * x[i] - kF[i] + kMu * slope);
      if (out.WantsHessian()) out.AddEntry(i, i, scale * (kK[i] + (inside ? kMu / kEps : 0.0)));
    }
    return true;
  }
  const Vector& ResidualWeights() const override { return _weights; }

 private:
  static constexpr double kEps = 1e-3, kMu = 0.5;
  static constexpr double kK[2] = {1.0, 3.0}, kF[2] = {0.7, -0.2};  // (the second ends within ε)
  double _wrong;
  Vector _weights;
};

TEST(NonLinearConsistency, NamesOnlyAResidualThatIsNotTheGradient) {
  std::vector<std::string> warnings;
  Context::SetLogCallbackInternal([&](LogChannel channel, const char* message, const char*, int) {
    if (channel == LogChannel::WARNING) warnings.emplace_back(message);
  });
  struct Case {
    double wrong;
    bool named;
  };
  for (const Case c : {Case{1.0, false}, Case{1.2, true}}) {
    SCOPED_TRACE(c.wrong);
    warnings.clear();
    KinkedObjective objective(c.wrong);
    Vector u(2);
    u << 1.0, 1.0;
    kelvo::NonLinearSolverParams params;
    params.maxIter = 20;
    kelvo::LinearSolverParams linearParams;
    kelvo::solver::LinearSolver linear;
    kelvo::solver::LinearSystemLayout layout;
    // (differences over 3e-3 (1 + |u|): longer than ε, so that they straddle the regularisation's edges)
    const auto result = kelvo::solver::SolveNonLinear(objective, u, params, linearParams, linear, layout, 3e-3);
    EXPECT_EQ(result.status, kelvo::ConvergenceStatus::CONVERGED) << result.message;
    int named = 0;
    for (const std::string& w : warnings) named += w.find("is not the gradient") != std::string::npos;
    if (c.named) {
      EXPECT_GT(named, 0);
      EXPECT_GT(result.maxConsistencyError, 0.01);
    } else {
      EXPECT_EQ(named, 0);
    }
  }
  Context::SetLogCallbackInternal({});
}

}  // namespace

}  // namespace test_nonlinear_consistency
