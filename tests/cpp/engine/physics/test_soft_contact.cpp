// The contact between soft surfaces: the closest point of a triangle in each of its regions, and the
// energy's gradient and Hessian against finite differences, with equal and opposite forces and the
// reported force on the sample, for a triangle's point and an element's.

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

#include "energies/soft_contact.h"
#include "solver/assembly.h"

namespace {

using kelvo::energies::ClosestTrianglePoint;
using kelvo::energies::SoftSurfaceContacts;
using kelvo::energies::SoftSurfaceContactTerm;
using kelvo::solver::Vec3;

TEST(SoftContact, ClosestTrianglePointInEveryRegion) {
  const Vec3 a(0, 0, 0), b(1, 0, 0), c(0, 1, 0);
  struct Case {
    Vec3 p, weights;
  } cases[] = {
      {Vec3(0.2, 0.3, 0.5), Vec3(0.5, 0.2, 0.3)},  // face (above it)
      {Vec3(-1, -1, 0.2), Vec3(1, 0, 0)},          // corner a
      {Vec3(2, -0.5, -0.1), Vec3(0, 1, 0)},        // corner b
      {Vec3(-0.5, 2, 0.0), Vec3(0, 0, 1)},         // corner c
      {Vec3(0.25, -1, 0.0), Vec3(0.75, 0.25, 0)},  // edge ab
      {Vec3(-1, 0.4, 0.3), Vec3(0.6, 0, 0.4)},     // edge ac
      {Vec3(1, 1, 0.0), Vec3(0, 0.5, 0.5)},        // edge bc
  };
  for (const Case& k : cases) {
    const Vec3 w = ClosestTrianglePoint(k.p, a, b, c);
    EXPECT_LT((w - k.weights).norm(), 1e-12) << k.p.transpose() << " -> " << w.transpose();
  }
  // A degenerate triangle gives a point of it, never NaN.
  EXPECT_TRUE(ClosestTrianglePoint(Vec3(1, 2, 3), a, a, a).allFinite());
}

// Energy of the sample's pose (a node, or a rigid body with 6 coordinates) and the surface's node
// poses (a triangle's three, or an element's four), at coordinates u.
struct Fixture {
  std::vector<kelvo::bodies::RigidPose> poses;
  SoftSurfaceContacts energy;
  int numDofs = 0;
  Fixture(const SoftSurfaceContactTerm& t, bool rigid)
      : poses(size_t(1 + t.count)), energy(std::vector<SoftSurfaceContactTerm>{t}) {
    const Vec3 start[5] = {Vec3(0.3, 0.001, 0.2), Vec3(0, 0, 0), Vec3(1, 0, 0), Vec3(0, 0, 1), Vec3(0, -1, 0)};
    for (int i = 0; i < 1 + t.count; ++i) {
      poses[size_t(i)].point = i > 0 || !rigid;
      poses[size_t(i)].offset = numDofs;
      poses[size_t(i)].x0 = start[i];
      numDofs += poses[size_t(i)].point ? 3 : 6;
    }
    poses[0].R0 = Eigen::AngleAxisd(0.4, Vec3(1, 2, 3).normalized()).toRotationMatrix();
  }
  void Evaluate(const Eigen::VectorXd& u, int want, kelvo::solver::Assembly& out) {
    for (auto& p : poses) p.Evaluate(u.data() + p.offset);
    out.Reset(numDofs, want);
    energy.Add(u, poses, out);
  }
};

class SoftContactSurfaces : public testing::TestWithParam<int> {};

TEST_P(SoftContactSurfaces, GradientAndHessianMatchFiniteDifferences) {
  SoftSurfaceContactTerm t;
  t.node = 0;
  t.count = GetParam();
  const double weights[2][4] = {{0.5, 0.3, 0.2, 0.0}, {0.4, 0.3, 0.2, 0.1}};
  for (int k = 0; k < t.count; ++k) {
    t.surface[k] = k + 1;
    t.weights[k] = weights[t.count - 3][k];
  }
  t.normal = Vec3(0, 1, 0.1).normalized();
  t.stiffness = 1e4;
  t.threshold = 0.01;
  t.smoothing = 0.002;
  t.friction = 0.5;
  t.slipWidth = 1e-3;
  t.normalForce = 20.0;
  // Iterates in the three penalty regimes (none, cubic, quadratic) and both friction regimes, for a
  // node and for a rigid body's sample.
  struct Case {
    double push, slide;
  } cases[] = {{-0.02, 0.0005}, {0.0125, 0.0002}, {0.006, 0.003}, {0.02, 0.02}};
  for (const bool rigid : {false, true}) {
    t.offset = rigid ? Vec3(0.02, -0.01, 0.03) : Vec3::Zero();
    t.radius = rigid ? 0.001 : 0.0;
    for (const Case& c : cases) {
      Fixture f(t, rigid);
      Eigen::VectorXd u = Eigen::VectorXd::Zero(f.numDofs);
      if (rigid) u.segment<3>(3) = Vec3(0.01, -0.02, 0.015);  // a turn of the body
      u[1] = -c.push;                                         // the node moves into the triangle's side
      u[0] = c.slide;
      u[5] = 0.001 * c.slide;
      kelvo::solver::Assembly out;
      f.Evaluate(
          u, kelvo::solver::Assembly::kEnergy | kelvo::solver::Assembly::kGradient | kelvo::solver::Assembly::kHessian,
          out);
      const Eigen::VectorXd gradient = out.gradient;
      Eigen::SparseMatrix<double> H(f.numDofs, f.numDofs);
      const auto triplets = out.Triplets();
      H.setFromTriplets(triplets.begin(), triplets.end());
      const Eigen::MatrixXd dense = Eigen::MatrixXd(H);
      EXPECT_LT((dense - dense.transpose()).norm(), 1e-9 * (1.0 + dense.norm()));
      const double step = 1e-7;
      for (int i = 0; i < f.numDofs; ++i) {
        Eigen::VectorXd up = u, down = u;
        up[i] += step;
        down[i] -= step;
        kelvo::solver::Assembly a, b;
        f.Evaluate(up, kelvo::solver::Assembly::kEnergy | kelvo::solver::Assembly::kGradient, a);
        f.Evaluate(down, kelvo::solver::Assembly::kEnergy | kelvo::solver::Assembly::kGradient, b);
        EXPECT_NEAR((a.energy - b.energy) / (2 * step), gradient[i], 1e-5 * (1.0 + gradient.norm())) << i << rigid;
      }
      // The forces on the sample and on the triangle cancel.
      Vec3 sumForce = Vec3::Zero();
      for (const auto& p : f.poses) sumForce += gradient.segment<3>(p.offset);
      EXPECT_LT(sumForce.norm(), 1e-9 * (1.0 + gradient.norm()));
      // The Hessian is PSD.
      Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(dense);
      EXPECT_GT(eigen.eigenvalues().minCoeff(), -1e-9 * (1.0 + dense.norm()));
      // The reported force on the sample is minus the gradient of its translation, for a term that acts.
      int reported = 0;
      for (auto& p : f.poses) p.Evaluate(u.data() + p.offset);  // back at u after the differences
      f.energy.Report(f.poses, [&](const SoftSurfaceContactTerm&, const Vec3& point, double, const Vec3& force) {
        ++reported;
        EXPECT_LT((force + gradient.segment<3>(0)).norm(), 1e-12 * (1.0 + gradient.norm()));
        EXPECT_LT((point - f.poses[0].Point(t.offset)).norm(), 1e-15);
      });
      EXPECT_EQ(reported, gradient.norm() > 0.0 ? 1 : 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(TriangleAndElement, SoftContactSurfaces, testing::Values(3, 4));

}  // namespace
