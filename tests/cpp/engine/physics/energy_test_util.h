#pragma once

// Checks of an energy's derivatives shared by the energy tests.

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "energies/contact_laws.h"
#include "energies/energy.h"
#include "energies/point_cloud_contact.h"
#include "solver/assembly.h"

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

// Checks the assembly `at` that `evaluate(u, want)` gave at `u` (energy, gradient and Hessian): the gradient
// against central differences (step `eps`) of the energies `evaluate(x, Assembly::kEnergy)` gives, the
// largest difference within `relative` times the gradient's norm; the Hessian symmetric and positive
// semi-definite, both within 1e-9 of its largest entry.
template <typename Evaluate>
void ExpectGradientByDifferencesAndPsdHessian(Evaluate&& evaluate, const solver::Vector& u, const solver::Assembly& at,
                                              double eps = 1e-7, double relative = 1e-6) {
  using solver::Assembly;
  const int n = int(u.size());
  double worst = 0.0;
  for (int i = 0; i < n; ++i) {
    solver::Vector plus = u, minus = u;
    plus[i] += eps;
    minus[i] -= eps;
    const double difference =
        (evaluate(plus, Assembly::kEnergy).energy - evaluate(minus, Assembly::kEnergy).energy) / (2 * eps);
    worst = std::max(worst, std::abs(at.gradient[i] - difference));
  }
  EXPECT_LE(worst, relative * at.gradient.norm());
  solver::SparseMatrix H;
  at.ToMatrix(n, H);
  const Eigen::MatrixXd dense(H);
  EXPECT_LE((dense - dense.transpose()).cwiseAbs().maxCoeff(), 1e-9 * dense.cwiseAbs().maxCoeff());
  EXPECT_GE(Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(dense).eigenvalues().minCoeff(),
            -1e-9 * dense.cwiseAbs().maxCoeff());
}

// A smoothed penalty, Coulomb and viscous friction and normal damping; friction in the collider's plane, no
// alignment limit (the record's defaults).
inline energies::ContactCoefficients SmoothedContactLaw() {
  energies::ContactCoefficients law;
  law.stiffness = 1e4;
  law.threshold = 0.001;
  law.smoothing = 0.002;
  law.friction = 0.6;
  law.falloff = 0.05;
  law.viscousFriction = 0.3;
  law.normalDamping = 0.2;
  return law;
}

// The contact law of the soft-normal tests: the smoothed law above, the friction fading with the alignment of
// the face and the collider's normals (max 0.2), in the collider's plane or (`colliderNormalForFriction`
// false) the face's.
inline energies::ContactCoefficients FadingContactLaw(bool colliderNormalForFriction) {
  energies::ContactCoefficients law = SmoothedContactLaw();
  law.maxAlignment = 0.2;
  law.fadeFriction = true;
  law.colliderNormalForFriction = colliderNormalForFriction;
  return law;
}

// Moves each pose to the coordinates `u`: a blended pose by its nodes, a body or a point by its own
// coordinates, a pose without coordinates held where it is.
inline void SetPosesAt(std::vector<bodies::RigidPose>& poses, const solver::Vector& u) {
  for (bodies::RigidPose& p : poses) {
    if (p.blendCount > 0) {
      p.EvaluateBlend(u.data());
    } else if (p.offset >= 0) {
      p.Evaluate(u.data() + p.offset);
    } else {
      p.SetFixed();
    }
  }
}

// The energy's assembly (what `want` asks for) over `numDofs` coordinates at `u`, its poses moved there.
inline solver::Assembly AssembleAt(const energies::Energy& energy, std::vector<bodies::RigidPose>& poses, int numDofs,
                                   const solver::Vector& u, int want) {
  SetPosesAt(poses, u);
  solver::Assembly out;
  out.Reset(numDofs, want);
  energy.Add(u, poses, out);
  return out;
}

// A point-cloud term takes `law` over its area: the penalty per unit area times `t.area`, the other
// coefficients as they stand.
inline void TakeLaw(const energies::ContactCoefficients& law, energies::PointCloudContactTerm& t) {
  t.stiffness = law.stiffness * t.area;
  t.threshold = law.threshold;
  t.smoothing = law.smoothing;
  t.friction = law.friction;
  t.falloff = law.falloff;
  t.viscousFriction = law.viscousFriction;
  t.normalDamping = law.normalDamping;
}

}  // namespace kelvo::test
