// The two Hessians of a saturated spring (k/2 |r|² up to the saturation distance s, force capped at
// k s beyond): the exact one is the derivative of the force (central differences), the fitted one the
// capped force over the stretch in every direction; within s both are k. Through a residual
// Jacobian A the Hessian is Aᵀ Hr A.

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <cstring>

#include "energies/residual_accumulator.h"

namespace test_saturated_spring_hessian {

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using kelvo::energies::ResidualAccumulator;

constexpr double kStiffness = 400.0, kSaturation = 0.05;

struct Derivatives {
  double energy = 0.0;
  VectorXd g;
  MatrixXd H;
};

Derivatives Evaluate(const VectorXd& u, const MatrixXd& A, bool fitted) {
  Derivatives d;
  d.g = VectorXd::Zero(A.cols());
  d.H = MatrixXd::Zero(A.cols(), A.cols());
  ResidualAccumulator acc;
  acc.g = &d.g;
  acc.H = &d.H;
  acc.fittedSaturation = fitted;
  acc.Spring(kStiffness, kSaturation, A * u, A);
  d.energy = acc.energy;
  return d;
}

TEST(SaturatedSpringHessian, ExactIsTheForceDerivativeFittedTheSecant) {
  MatrixXd A(3, 2);  // a residual of 3 components over 2 DoFs
  A << 1.0, 0.5, -0.3, 2.0, 0.7, 0.1;
  struct Case {
    VectorXd u;
    bool saturated;
  };
  const Case cases[] = {{(VectorXd(2) << 0.004, -0.006).finished(), false},
                        {(VectorXd(2) << 0.2, -0.1).finished(), true},
                        {(VectorXd(2) << -0.03, 0.09).finished(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.u.transpose());
    const VectorXd r = A * c.u;
    ASSERT_EQ(r.norm() > kSaturation, c.saturated);
    const Derivatives exact = Evaluate(c.u, A, false), fitted = Evaluate(c.u, A, true);
    // The form changes the Hessian only.
    EXPECT_EQ(exact.energy, fitted.energy);
    EXPECT_EQ(exact.g, fitted.g);
    // The exact Hessian against central differences of the gradient.
    const double step = 1e-7;
    for (int k = 0; k < 2; ++k) {
      VectorXd plus = c.u, minus = c.u;
      plus[k] += step;
      minus[k] -= step;
      const VectorXd column = (Evaluate(plus, A, false).g - Evaluate(minus, A, false).g) / (2.0 * step);
      EXPECT_LT((exact.H.col(k) - column).norm(), 1e-6 * kStiffness);
    }
    // Fitted: k within s, else the capped force over the stretch, Aᵀ A k s / |r|.
    const double secant = c.saturated ? kStiffness * kSaturation / r.norm() : kStiffness;
    EXPECT_LT((fitted.H - secant * A.transpose() * A).norm(), 1e-12 * kStiffness);
    if (!c.saturated) {
      EXPECT_EQ(exact.H, fitted.H);
    } else {
      // The exact Hessian has no curvature along the stretch (u, where r = A u); the fitted one has
      // the secant's.
      EXPECT_NEAR(c.u.dot(exact.H * c.u), 0.0, 1e-9 * kStiffness * c.u.squaredNorm());
      EXPECT_NEAR(c.u.dot(fitted.H * c.u), secant * r.squaredNorm(), 1e-9 * secant * r.squaredNorm());
    }
  }
}

// A residual of three entries over three DoFs in the bounded types (a ball joint's spring) goes through the
// accumulator's 3 x 3 path; the same values as blocks of those types go the general way. Both must give the
// same bits: energy, gradient and Hessian summed onto values already there, within and beyond the saturation,
// both Hessian forms, the plain quadratic too. (Entries of mixed sizes and signs, so that another order of
// the sums would show.)
TEST(SaturatedSpringHessian, ThreeByThreePathSumsAsTheGeneralOne) {
  using Residual = ResidualAccumulator::Residual;
  using Jacobian = ResidualAccumulator::ResidualHessian;
  Jacobian A(3, 3);
  A << 1.0 / 3.0, -7.25e3, 0.1, 2.0e-4, 1.0 / 7.0, -3.5e2, 6.0e1, 1.0 / 11.0, 9.0e-3;
  struct Case {
    double r[3];
    double saturation;
    bool fitted;
    bool quadratic;  // Quadratic(k, r, A) instead of Spring
  };
  const Case cases[] = {{{1.0e-5, -3.0e-6, 7.0e-7}, kSaturation, false, false},
                        {{0.3, -1.0 / 3.0, 2.5e-2}, kSaturation, false, false},
                        {{0.3, -1.0 / 3.0, 2.5e-2}, kSaturation, true, false},
                        {{-4.0e-2, 1.0e-1, 1.0 / 9.0}, 0.0, false, false},
                        {{0.7, -1.0e-3, 1.0 / 13.0}, 0.0, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.r[0] << " " << c.saturation << " " << c.fitted << " " << c.quadratic);
    Residual r(3);
    r << c.r[0], c.r[1], c.r[2];
    auto evaluate = [&](auto&& residual, auto&& jacobian) {
      Derivatives d;
      d.g = (VectorXd(5) << 1.0 / 3.0, -2.0, 1.0e-3, 5.0, -1.0 / 7.0).finished();
      d.H = MatrixXd::Constant(5, 5, 1.0 / 3.0);
      d.H.diagonal().setConstant(1.0e4 / 7.0);
      ResidualAccumulator acc;
      acc.energy = 1.0 / 7.0;
      acc.g = &d.g;
      acc.H = &d.H;
      acc.fittedSaturation = c.fitted;
      if (c.quadratic) {
        acc.Quadratic(kStiffness, residual, jacobian, 1);
      } else {
        acc.Spring(kStiffness, c.saturation, residual, jacobian, 1);
      }
      d.energy = acc.energy;
      return d;
    };
    const Derivatives fixed = evaluate(r, A);
    const Derivatives general = evaluate(r.head(3), A.topLeftCorner(3, 3));
    EXPECT_EQ(std::memcmp(&fixed.energy, &general.energy, sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(fixed.g.data(), general.g.data(), sizeof(double) * 5), 0);
    EXPECT_EQ(std::memcmp(fixed.H.data(), general.H.data(), sizeof(double) * 25), 0);
    EXPECT_NE(fixed.H, MatrixXd::Constant(5, 5, 1.0 / 3.0));  // (something was added)
  }
}

}  // namespace

}  // namespace test_saturated_spring_hessian
