// The two Hessians of a saturated spring (k/2 |r|² up to the saturation distance s, force capped at
// k s beyond): the exact one is the derivative of the force (central differences), the fitted one the
// capped force over the stretch in every direction; within s both are k. Through a residual
// Jacobian A the Hessian is Aᵀ Hr A.

#include <gtest/gtest.h>

#include <Eigen/Core>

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

}  // namespace

}  // namespace test_saturated_spring_hessian
