#pragma once

// Checks of an energy's derivatives shared by the energy tests.

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <functional>
#include <string>
#include <vector>

#include "energies/energy.h"

namespace kelvo::test {

// The energy's assembly (energy, gradient, Hessian) at `u`, checked there: a positive energy, the gradient
// against central differences of the energy, the Hessian symmetric and positive semi-definite.
// `setPoses(at)` moves the poses the energy reads to the coordinates `at`; they are left at `u`.
inline solver::Assembly ExpectConsistentDerivatives(const energies::Energy& energy, std::vector<bodies::RigidPose>& poses,
                                                    const std::function<void(const solver::Vector&)>& setPoses,
                                                    const solver::Vector& u, const std::string& name) {
  using solver::Assembly;
  const int n = int(u.size());
  auto value = [&](const solver::Vector& at) {
    setPoses(at);
    Assembly a;
    a.Reset(n, Assembly::kEnergy);
    energy.Add(at, poses, a);
    return a.energy;
  };
  setPoses(u);
  Assembly a;
  a.Reset(n, Assembly::kEnergy | Assembly::kGradient | Assembly::kHessian);
  energy.Add(u, poses, a);
  EXPECT_GT(a.energy, 0.0) << name;

  const double step = 1e-6;
  for (int i = 0; i < n; ++i) {
    solver::Vector plus = u, minus = u;
    plus[i] += step;
    minus[i] -= step;
    const double fd = (value(plus) - value(minus)) / (2.0 * step);
    EXPECT_NEAR(a.gradient[i], fd, 1e-6 * (1.0 + a.gradient.lpNorm<Eigen::Infinity>())) << name << " dof " << i;
  }
  setPoses(u);

  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(n, n);
  for (const auto& t : a.Triplets()) H(t.row(), t.col()) += t.value();
  EXPECT_LT((H - H.transpose()).cwiseAbs().maxCoeff(), 1e-9 * (1.0 + H.cwiseAbs().maxCoeff())) << name;
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(0.5 * (H + H.transpose()));
  EXPECT_GE(eigen.eigenvalues().minCoeff(), -1e-9 * (1.0 + eigen.eigenvalues().maxCoeff())) << name;
  return a;
}

}  // namespace kelvo::test
