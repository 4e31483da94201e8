// The contact against soft surfaces: the closest point of a triangle in each of its regions; the
// energy's gradient and Hessian against finite differences for every variant of the contact law, with
// equal and opposite forces and the reported force on the sample, for a triangle's point and an
// element's; the law's forces in closed form; the alignment's cut-off and fade and the friction plane.

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <string>

#include "energies/contact_laws.h"
#include "energies/soft_contact.h"
#include "solver/assembly.h"

namespace test_soft_contact {

namespace {

using kelvo::energies::ClosestTrianglePoint;
using kelvo::energies::SoftSurfaceContacts;
using kelvo::energies::ContactPair;
using kelvo::energies::SoftSurfaceContactTerm;
using kelvo::solver::Assembly;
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
// poses (a triangle's three, or an element's four), at coordinates u, with the law's settings.
struct Fixture {
  std::vector<kelvo::bodies::RigidPose> poses;
  SoftSurfaceContacts energy;
  int numDofs = 0;
  Fixture(const SoftSurfaceContactTerm& t, bool rigid, bool implicitNormalForce = false,
          kelvo::CoulombFrictionModel model = kelvo::CoulombFrictionModel::C1_REGULARIZED, bool fitted = false,
          bool explicitNormals = true)
      : poses(size_t(1 + t.count)),
        energy(std::vector<SoftSurfaceContactTerm>{t}, kStep, explicitNormals, implicitNormalForce, model, fitted) {
    const Vec3 start[5] = {Vec3(0.3, 0.001, 0.2), Vec3(0, 0, 0), Vec3(1, 0, 0), Vec3(0, 0, 1), Vec3(0.1, 0, -0.1)};
    for (int i = 0; i < 1 + t.count; ++i) {
      poses[size_t(i)].point = i > 0 || !rigid;
      poses[size_t(i)].offset = numDofs;
      poses[size_t(i)].x0 = start[i];
      numDofs += poses[size_t(i)].point ? 3 : 6;
    }
    poses[0].R0 = Eigen::AngleAxisd(0.4, Vec3(1, 2, 3).normalized()).toRotationMatrix();
    energy.Start(poses);
  }
  void SetPoses(const Eigen::VectorXd& u) {
    for (auto& p : poses) p.Evaluate(u.data() + p.offset);
  }
  void Evaluate(const Eigen::VectorXd& u, int want, kelvo::solver::Assembly& out) {
    SetPoses(u);
    out.Reset(numDofs, want);
    energy.Add(u, poses, out);
  }
  // The force on the sample at u, as reported (zero when the term does not act).
  Vec3 Reported(const Eigen::VectorXd& u) {
    SetPoses(u);
    Vec3 force = Vec3::Zero();
    energy.Report(poses, [&](const SoftSurfaceContactTerm&, const ContactPair&, const Vec3& f) { force = f; });
    return force;
  }
  // The gap of the term's sample (at its pose's centre) to its surface point at the start.
  double StartGap(const SoftSurfaceContactTerm& t) const {
    Vec3 q0 = Vec3::Zero();
    for (int k = 0; k < t.count; ++k) q0 += t.weights[k] * poses[size_t(k + 1)].x0;
    return t.normal.dot(poses[0].x0 - q0) - t.radius;
  }
  static constexpr double kStep = 0.01;
};

// The penalty's normal force [N] at a gap.
double Penalty(const SoftSurfaceContactTerm& t, double gap) {
  return t.stiffness * kelvo::energies::PolyReLU(t.threshold - gap, t.smoothing).force;
}

// A term of `count` surface nodes with every part of the law acting.
SoftSurfaceContactTerm MakeTerm(int count) {
  SoftSurfaceContactTerm t;
  t.node = 0;
  t.count = count;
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
  t.falloff = 0.1;  // (a regularisation width of 1 mm over the step)
  t.viscousFriction = 0.3;
  t.normalDamping = 0.4;
  t.maxAlignment = 0.0;
  return t;
}

// The law's variants whose energy the Newton solve minimises (the normal force lagged from the start).
struct Law {
  const char* name;
  kelvo::CoulombFrictionModel model;
  double viscous, damping, maxAlignment;
  bool colliderNormalForFriction;
};
const Law kLaws[] = {
    {"coulomb C1", kelvo::CoulombFrictionModel::C1_REGULARIZED, 0.0, 0.0, 0.0, true},
    {"coulomb Cinf", kelvo::CoulombFrictionModel::CINF_REGULARIZED, 0.0, 0.0, 0.0, true},
    {"viscous and damping", kelvo::CoulombFrictionModel::C1_REGULARIZED, 0.3, 0.4, 0.0, true},
    {"faded, face friction plane", kelvo::CoulombFrictionModel::C1_REGULARIZED, 0.3, 0.4, 0.5, false},
};

class SoftContactSurfaces : public testing::TestWithParam<int> {};

TEST_P(SoftContactSurfaces, GradientAndHessianMatchFiniteDifferences) {
  SoftSurfaceContactTerm t = MakeTerm(GetParam());
  // Iterates in the three penalty regimes (none, cubic, quadratic) and both friction regimes, for a
  // node and for a rigid body's sample (a face sample turned towards the surface, and a sphere), with
  // the face normal of the start and turned with the body.
  struct Case {
    double push, slide;
  } cases[] = {{-0.02, 0.0005}, {0.0125, 0.0002}, {0.006, 0.003}, {0.02, 0.02}};
  for (const Law& law : kLaws) {
    t.viscousFriction = law.viscous;
    t.normalDamping = law.damping;
    t.maxAlignment = law.maxAlignment;
    t.colliderNormalForFriction = law.colliderNormalForFriction;
    for (const int sample : {0, 1, 2}) {  // node, rigid face, rigid sphere
      for (const bool explicitNormals : {true, false}) {
        const bool rigid = sample > 0;
        t.offset = rigid ? Vec3(0.02, -0.01, 0.03) : Vec3::Zero();
        t.radius = sample == 2 ? 0.001 : 0.0;
        t.hasNormal = sample == 1;
        // (a face whose alignment with the surface is about -0.8: it touches, its friction fades by
        // (max - alignment) / (max + 1) where the maximal alignment is above -1)
        t.sampleNormal = Vec3::Zero();
        if (sample == 1) {
          t.sampleNormal = Eigen::AngleAxisd(0.4, Vec3(1, 2, 3).normalized()).toRotationMatrix().transpose() *
                           Vec3(0.3, -0.8, 0.2).normalized();
        }
        for (const Case& c : cases) {
          const std::string name = std::string(law.name) + " sample " + std::to_string(sample) + " push " +
                                   std::to_string(c.push) + (explicitNormals ? " explicit" : " turning");
          Fixture f(t, rigid, false, law.model, false, explicitNormals);
          Eigen::VectorXd u = Eigen::VectorXd::Zero(f.numDofs);
          if (rigid) u.segment<3>(3) = Vec3(0.01, -0.02, 0.015);  // a turn of the body
          u[1] = -c.push;                                         // the sample moves into the triangle's side
          u[0] = c.slide;
          u[5] = 0.001 * c.slide;
          u[f.poses[1].offset + 2] = -0.3 * c.slide;  // the surface moves under it
          kelvo::solver::Assembly out;
          f.Evaluate(u, Assembly::kEnergy | Assembly::kGradient | Assembly::kHessian, out);
          const Eigen::VectorXd gradient = out.gradient;
          Eigen::SparseMatrix<double> H(f.numDofs, f.numDofs);
          const auto triplets = out.Triplets();
          H.setFromTriplets(triplets.begin(), triplets.end());
          const Eigen::MatrixXd dense = Eigen::MatrixXd(H);
          EXPECT_LT((dense - dense.transpose()).norm(), 1e-9 * (1.0 + dense.norm())) << name;
          // The gradient against central differences of the energy, and the Hessian against those of
          // the gradient: exactly, but for the rotation block of a rigid sample (the pose helpers
          // leave out the curvature of its turn, as for every contact), and, where the normals turn
          // with it, its rotation's rows and columns (the Gauss-Newton Hessian through the slip).
          const double step = 1e-7;
          Eigen::MatrixXd fdHessian(f.numDofs, f.numDofs);
          for (int i = 0; i < f.numDofs; ++i) {
            Eigen::VectorXd up = u, down = u;
            up[i] += step;
            down[i] -= step;
            kelvo::solver::Assembly a, b;
            f.Evaluate(up, Assembly::kEnergy | Assembly::kGradient, a);
            f.Evaluate(down, Assembly::kEnergy | Assembly::kGradient, b);
            EXPECT_NEAR((a.energy - b.energy) / (2 * step), gradient[i], 1e-5 * (1.0 + gradient.norm())) << name << i;
            fdHessian.col(i) = (a.gradient - b.gradient) / (2 * step);
          }
          for (int i = 0; i < f.numDofs; ++i) {
            for (int j = 0; j < f.numDofs; ++j) {
              const bool turnI = rigid && i >= 3 && i < 6, turnJ = rigid && j >= 3 && j < 6;
              if ((turnI && turnJ) || (!explicitNormals && sample == 1 && (turnI || turnJ))) continue;
              EXPECT_NEAR(dense(i, j), fdHessian(i, j), 1e-6 * (1.0 + dense.cwiseAbs().maxCoeff()))
                  << name << " " << i << "," << j;
            }
          }
          // The forces on the sample and on the surface cancel.
          Vec3 sumForce = Vec3::Zero();
          for (const auto& p : f.poses) sumForce += gradient.segment<3>(p.offset);
          EXPECT_LT(sumForce.norm(), 1e-9 * (1.0 + gradient.norm())) << name;
          // The Hessian is PSD.
          Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(dense);
          EXPECT_GT(eigen.eigenvalues().minCoeff(), -1e-9 * (1.0 + dense.norm())) << name;
          // The reported force on the sample is minus the gradient of its translation, for a term that acts.
          int reported = 0;
          f.SetPoses(u);  // back at u after the differences
          f.energy.Report(f.poses, [&](const SoftSurfaceContactTerm& term, const ContactPair& pair, const Vec3& force) {
            ++reported;
            EXPECT_LT((force + gradient.segment<3>(0)).norm(), 1e-12 * (1.0 + gradient.norm())) << name;
            // (the sample's point is the centre of its sphere, one radius behind the reported point)
            EXPECT_LT((pair.position + term.radius * pair.normal - f.poses[0].Point(t.offset)).norm(), 1e-15) << name;
          });
          EXPECT_EQ(reported, gradient.norm() > 0.0 ? 1 : 0) << name;
        }
      }
    }
  }
}

// The law in closed form on a node sliding over the surface (the slip past the regularisation,
// the normal force λ0 of the start): the tangential force μ λ0 + c_v λ0 |s| / h against the slip, the
// normal force the penalty's at the gap plus c_n λ0 (n·Δ) / h against the normal move Δ.
TEST_P(SoftContactSurfaces, ASlidingNodeFeelsTheLawsForces) {
  SoftSurfaceContactTerm t = MakeTerm(GetParam());
  Fixture f(t, false);
  const Vec3 n = t.normal;
  const Eigen::VectorXd zero = Eigen::VectorXd::Zero(f.numDofs);
  const double lambda0 = Penalty(t, f.StartGap(t));
  ASSERT_GT(lambda0, 0.0);
  const Vec3 tangent = (Vec3(1, 0, 0) - n * n.x()).normalized();
  for (const double slide : {0.005, 0.02}) {
    for (const double sink : {0.0, 0.002}) {
      Eigen::VectorXd u = zero;
      u.segment<3>(0) = slide * tangent - sink * n;
      const Vec3 force = f.Reported(u);
      const double tangential = t.friction * lambda0 + t.viscousFriction * lambda0 * slide / Fixture::kStep;
      const double normal = Penalty(t, f.StartGap(t) - sink) + t.normalDamping * lambda0 * sink / Fixture::kStep;
      EXPECT_NEAR(force.dot(tangent), -tangential, 1e-9 * tangential) << slide << " " << sink;
      EXPECT_NEAR(force.dot(n), normal, 1e-9 * (std::abs(normal) + lambda0)) << slide << " " << sink;
    }
  }
}

// Which samples touch and where their friction acts, by the alignment of a rigid face with the
// surface: a face whose alignment exceeds the maximal one feels nothing; the Coulomb force fades by
// (max - alignment) / (max + 1); without friction along the collider's normal, the friction plane is
// the face's. (Under an implicit normal force, λ follows the iterate.)
TEST_P(SoftContactSurfaces, AlignmentDecidesContactFadeAndFrictionPlane) {
  SoftSurfaceContactTerm t = MakeTerm(GetParam());
  t.viscousFriction = t.normalDamping = 0.0;
  t.hasNormal = true;
  t.offset = Vec3::Zero();
  const kelvo::solver::Mat3d R0 = Eigen::AngleAxisd(0.4, Vec3(1, 2, 3).normalized()).toRotationMatrix();
  const Vec3 n = t.normal;
  const Vec3 tilted = (-n + 0.5 * (Vec3(1, 0, 0) - n * n.x()).normalized()).normalized();  // alignment -2/sqrt(5)
  const double alignment = tilted.dot(n);
  t.sampleNormal = R0.transpose() * tilted;
  struct Case {
    double maxAlignment;
    bool colliderNormal, implicit;
  } cases[] = {{0.0, true, false}, {-0.95, true, false}, {0.5, false, false}, {0.0, true, true}};
  for (const Case& c : cases) {
    t.maxAlignment = c.maxAlignment;
    t.colliderNormalForFriction = c.colliderNormal;
    Fixture f(t, true, c.implicit);
    Eigen::VectorXd u = Eigen::VectorXd::Zero(f.numDofs);
    u.segment<3>(0) = Vec3(0.01, -0.003, 0.02);  // sliding, deeper
    const double startGap = f.StartGap(t);
    const Vec3 force = f.Reported(u);
    if (alignment > c.maxAlignment) {
      EXPECT_EQ(force.norm(), 0.0) << c.maxAlignment;
      continue;
    }
    f.SetPoses(u);
    if (c.implicit) f.energy.Lag(f.poses);
    const double gap = startGap + n.dot(u.segment<3>(0));
    const double lambda = Penalty(t, c.implicit ? gap : startGap);
    const Vec3 plane = c.colliderNormal ? n : Vec3(-tilted);
    const double fade = std::clamp((c.maxAlignment - alignment) / (c.maxAlignment + 1.0), 0.0, 1.0);
    const Vec3 lagged = f.Reported(u);
    // The friction: the reported force less the penalty, of magnitude μ φ λ, in the friction plane.
    const Vec3 friction = lagged - Penalty(t, gap) * n;
    EXPECT_NEAR(friction.norm(), t.friction * fade * lambda, 1e-9 * lambda) << c.maxAlignment;
    EXPECT_NEAR(friction.dot(plane), 0.0, 1e-9 * lambda) << c.maxAlignment;
  }
}

// Without explicit normals a face sample touches while its turning face aligns with the surface no
// more than the maximal alignment; a sample on a sharp corner keeps what the stage start decided.
TEST_P(SoftContactSurfaces, ATurningFaceLeavesTheContactButOnASharpCorner) {
  SoftSurfaceContactTerm t = MakeTerm(GetParam());
  t.hasNormal = true;
  const kelvo::solver::Mat3d R0 = Eigen::AngleAxisd(0.4, Vec3(1, 2, 3).normalized()).toRotationMatrix();
  t.sampleNormal = R0.transpose() * -t.normal;  // facing the surface at the start: alignment -1
  for (const bool sharpCorner : {false, true}) {
    t.sharpCorner = sharpCorner;
    Fixture f(t, true, false, kelvo::CoulombFrictionModel::C1_REGULARIZED, false, false);
    Eigen::VectorXd u = Eigen::VectorXd::Zero(f.numDofs);
    const Vec3 pressed = f.Reported(u);
    EXPECT_GT(pressed.dot(t.normal), 0.0) << sharpCorner;
    // Turned by 120° about an axis in the surface's plane: the face's alignment is 0.5, above 0.
    const Vec3 axis = t.normal.cross(Vec3::UnitX()).normalized();
    u.segment<3>(3) = (2.0 * M_PI / 3.0) * (R0.transpose() * axis);
    const Vec3 turned = f.Reported(u);
    f.SetPoses(u);
    ASSERT_NEAR((f.poses[0].R * t.sampleNormal).dot(t.normal), 0.5, 1e-9);
    EXPECT_EQ(turned.dot(t.normal) > 0.0, sharpCorner);
  }
}

INSTANTIATE_TEST_SUITE_P(TriangleAndElement, SoftContactSurfaces, testing::Values(3, 4));

}  // namespace

}  // namespace test_soft_contact
