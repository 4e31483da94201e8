// The skin tie energy between soft nodes and articulated links (a node following one link, or
// blended across several by skinning weights): its gradient against central differences of its
// value (node and joint coordinates, through spherical, revolute and prismatic joints), its Hessian
// symmetric and positive semi-definite, and the node rows of the Hessian (exact for a spring)
// against differences of the gradient.

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <random>

#include "bodies/articulated/articulated_body.h"
#include "bodies/articulated/skin_attachment.h"
#include "physics_test_util.h"

namespace test_skin_attachment {

namespace {

using namespace physics_test;
using kelvo::bodies::RigidPose;
using kelvo::energies::Assembly;
using kelvo::energies::SkinAttachments;
using kelvo::energies::SkinTerm;
using kelvo::solver::Vec3;
using kelvo::solver::Vector;

TEST(SkinAttachment, GradientMatchesDifferencesAndHessianIsPositiveSemiDefinite) {
  PhysicsWorld world;
  ArticulatedBodyDesc d = ThreeJointKindsChain();
  d.pose = {0.1, -0.2, 0.3, 0.5, 0.05};
  kelvo::Error e;
  const ArticulatedBodyId id = world.CreateArticulatedBody(d, e);
  ASSERT_TRUE(e.IsOK()) << (e.message ? e.message : "");
  ArticulatedBody& body = *world.Bodies().FindArticulated(id, e);
  ASSERT_EQ(body.NumDofs(), 5);

  // Poses: a free node (DoFs 0-2), a held node; the body's DoFs follow at 3.
  constexpr int kNode = 3, kNumDofs = kNode + 5;
  constexpr double h = 0.01;
  const kelvo::energies::ArticulatedTerm term = kelvo::energies::MakeArticulatedTerm(body, kNode, h, Vec3::Zero());
  std::vector<RigidPose> poses(2);
  poses[0].offset = 0;
  poses[0].point = true;
  poses[0].x0 = Vec3(0.5, 0.3, -0.1);
  poses[1].point = true;
  poses[1].x0 = Vec3(0.9, -0.2, 0.2);
  // Ties to one link each, and a node blended across all three (skinning weights).
  std::vector<SkinTerm> terms = {{0, &term, {{2, 1.0, Vec3(0.1, 0.02, -0.03)}}, 300.0},
                                 {1, &term, {{1, 1.0, Vec3(0.3, -0.05, 0.04)}}, 200.0},
                                 {0, &term, {{0, 1.0, Vec3(0.2, 0.0, 0.01)}}, 100.0},
                                 {1, &term,
                                  {{0, 0.2, Vec3(0.5, 0.1, -0.1)},
                                   {1, 0.5, Vec3(0.1, 0.1, -0.1)},
                                   {2, 0.3, Vec3(-0.3, 0.1, -0.1)}},
                                  400.0}};
  const SkinAttachments energy(terms);

  auto evaluate = [&](const Vector& u, int want) {
    poses[0].Evaluate(u.data());
    poses[1].SetFixed();
    Assembly a;
    a.Reset(kNumDofs, want);
    energy.Add(u, poses, a);
    return a;
  };
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> uniform(-0.2, 0.2);
  Vector u(kNumDofs);
  for (int i = 0; i < kNumDofs; ++i) u[i] = uniform(rng);
  const Assembly a = evaluate(u, Assembly::kEnergy | Assembly::kGradient | Assembly::kHessian);
  ASSERT_GT(a.energy, 0.0);
  const double step = 1e-6;
  Eigen::MatrixXd fdHessian(kNumDofs, kNumDofs);
  for (int i = 0; i < kNumDofs; ++i) {
    Vector plus = u, minus = u;
    plus[i] += step;
    minus[i] -= step;
    const double fd = (evaluate(plus, Assembly::kEnergy).energy - evaluate(minus, Assembly::kEnergy).energy) / (2 * step);
    EXPECT_NEAR(a.gradient[i], fd, 1e-6 * (1.0 + a.gradient.lpNorm<Eigen::Infinity>())) << "dof " << i;
    fdHessian.col(i) = (evaluate(plus, Assembly::kGradient).gradient - evaluate(minus, Assembly::kGradient).gradient) /
                       (2 * step);
  }
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(kNumDofs, kNumDofs);
  for (const auto& t : a.Triplets()) H(t.row(), t.col()) += t.value();
  EXPECT_LT((H - H.transpose()).cwiseAbs().maxCoeff(), 1e-9 * (1.0 + H.cwiseAbs().maxCoeff()));
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(0.5 * (H + H.transpose()));
  EXPECT_GE(eigen.eigenvalues().minCoeff(), -1e-9 * (1.0 + eigen.eigenvalues().maxCoeff()));
  // The free node's rows: k I and −k J_p, exact.
  EXPECT_LT((H.topRows(3) - fdHessian.topRows(3)).cwiseAbs().maxCoeff(), 1e-5 * (1.0 + H.cwiseAbs().maxCoeff()));
}

}  // namespace

}  // namespace test_skin_attachment
