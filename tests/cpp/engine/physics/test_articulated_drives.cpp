// The terms the drives of an articulated body add to its part of the incremental potential: every
// term together (actuators on a tendon and a linear transmission, force-controlled DoFs, direct
// link targets of the pose controller, the Newton-Euler inertia) has a gradient that matches central
// differences of the energy and a symmetric positive semi-definite Hessian; each term alone
// changes the energy (none is silently dropped).

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <cmath>
#include <random>

#include "bodies/articulated/articulated_body.h"
#include "bodies/articulated/articulated_energy.h"
#include "physics_test_util.h"

namespace test_articulated_drives {

namespace {

using namespace physics_test;
using kelvo::ArticulatedJointType;
using kelvo::Error;
using kelvo::bodies::Mat3d;
using kelvo::bodies::Vec3;
namespace experimental = kelvo::experimental;

ArticulatedLinkDesc Link(double mass, const Real3& com) {
  ArticulatedLinkDesc l;
  l.mass = mass;
  l.comLocal = com;
  l.inertia = kelvo::Real6{{0.02, 0.001, 0.0, 0.03, 0.002, 0.01}};
  return l;
}

// A revolute base, a spherical shoulder, an oblique revolute elbow and a prism (6 DoFs), moving.
ArticulatedBody Arm() {
  ArticulatedBodyDesc d;
  d.links = {Link(1.0, Real3{{0.1, 0.0, 0.0}}), Link(0.8, Real3{{0.2, 0.0, 0.02}}),
             Link(0.6, Real3{{0.2, 0.01, 0.0}}), Link(0.4, Real3{{0.1, 0.0, 0.0}})};
  d.joints = {Joint(ArticulatedJointType::REVOLUTE, -1, Real3{{0, 0, 0}}, Real3{{0, 0, 1}}),
              Joint(ArticulatedJointType::SPHERICAL, 0, Real3{{0.2, 0, 0}}, Real3{{1, 0, 0}}),
              Joint(ArticulatedJointType::REVOLUTE, 1, Real3{{0.4, 0, 0}}, Real3{{0, 0.6, 0.8}}),
              Joint(ArticulatedJointType::PRISMATIC, 2, Real3{{0.4, 0, 0}}, Real3{{1, 0, 0}})};
  d.pose = {0.3, 0.2, -0.4, 0.1, 0.7, 0.35};
  d.velocities = {0.5, -1.0, 0.8, 0.3, -0.6, 0.2};
  ArticulatedBody body;
  Error e;
  EXPECT_TRUE(MakeArticulatedBody(d, body, e)) << (e.message ? e.message : "");
  return body;
}

// Every drive at once; `only` >= 0 keeps only that one of the six kinds.
void AddDrives(ArticulatedBody& body, int only = -1) {
  const int n = body.NumDofs(), L = body.NumLinks();
  auto wanted = [only](int kind) { return only < 0 || only == kind; };
  ArticulatedDrives& d = body.drives;
  // A tendon through three links (a McKibben muscle) and a linear transmission on the elbow and the
  // prism (a displacement actuator that may push, so the potential is smooth).
  Transmission tendon;
  tendon.polylines = {{{0, Vec3(0.05, 0.1, 0.0)}, {1, Vec3(0.1, 0.0, 0.05)}, {3, Vec3(0.05, -0.02, 0.0)}}};
  tendon.joints = {{2, 0.03}};
  experimental::McKibbenActuatorParams muscle;
  muscle.pressure = 3e4;
  muscle.threadLength = 0.4;
  muscle.numberOfWraps = 2.0;
  muscle.deflatedStiffness = 30.0;
  muscle.deflatedEquilibriumLength = 0.5;
  tendon.actuator = muscle;
  if (wanted(0)) d.transmissions.push_back(tendon);
  Transmission linear;
  linear.joints = {{2, 0.5}, {3, -2.0}};
  experimental::DisplacementControlActuatorParams spring;
  spring.targetDisplacement = -0.2;
  spring.stiffness = 400.0;
  spring.damping = 3.0;
  spring.allowCompressiveForce = true;
  linear.actuator = spring;
  if (wanted(1)) d.transmissions.push_back(linear);
  if (wanted(2)) {
    d.forceControlled.assign(size_t(n), 0);
    d.jointForces.assign(size_t(n), 0.0);
    d.forceControlled[0] = d.forceControlled[5] = 1;
    d.jointForces[0] = 2.0;
    d.jointForces[5] = -3.0;
  }
  if (wanted(3) || wanted(4)) {
    ArticulatedController c;
    c.joint.assign(size_t(L), TrackingGains{50.0, 2.0, -1.0});
    c.linkPos.assign(size_t(L), TrackingGains{80.0, 4.0, -1.0});
    c.linkRot.assign(size_t(L), TrackingGains{20.0, 1.0, 0.3});
    c.target = c.previousTarget = body.pose;
    c.targetVelocity.assign(size_t(n), 0.0);
    body.controller = c;
    d.hasLinkPosition.assign(size_t(L), 0);
    d.hasLinkRotation.assign(size_t(L), 0);
    d.linkPositions.assign(size_t(L), Vec3::Zero());
    d.linkRotations.assign(size_t(L), Mat3d::Identity());
    if (wanted(3)) {
      d.hasLinkPosition[3] = 1;
      d.linkPositions[3] = Vec3(0.7, 0.3, -0.2);
    }
    if (wanted(4)) {
      d.hasLinkRotation[2] = 1;
      d.linkRotations[2] = Eigen::AngleAxisd(1.1, Vec3(0.3, -0.5, 0.8).normalized()).toRotationMatrix();
    }
  }
  d.newtonEulerInertia = wanted(5);
}

TEST(ArticulatedDrives, GradientMatchesDifferencesAndHessianIsPositiveSemiDefinite) {
  ArticulatedBody body = Arm();
  AddDrives(body);
  const double h = 0.01;
  const kelvo::energies::ArticulatedTerm term =
      kelvo::energies::MakeArticulatedTerm(body, 0, h, Vec3(0.0, -9.8, 0.0));
  ASSERT_NE(term.drives, nullptr);
  const int n = body.NumDofs();
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> uniform(-0.05, 0.05);
  for (int trial = 0; trial < 4; ++trial) {
    SCOPED_TRACE(trial);
    Eigen::VectorXd u(n);
    for (int i = 0; i < n; ++i) u[i] = uniform(rng);
    Eigen::VectorXd g;
    Eigen::MatrixXd H;
    kelvo::energies::EvaluateArticulated(term, u.data(), h, &g, &H);
    for (int i = 0; i < n; ++i) {
      const double eps = 1e-6;
      Eigen::VectorXd plus = u, minus = u;
      plus[i] += eps;
      minus[i] -= eps;
      const double difference = (kelvo::energies::EvaluateArticulated(term, plus.data(), h, nullptr, nullptr) -
                                 kelvo::energies::EvaluateArticulated(term, minus.data(), h, nullptr, nullptr)) /
                                (2.0 * eps);
      EXPECT_NEAR(g[i], difference, 1e-6 * std::max(1.0, std::fabs(difference))) << "DoF " << i;
    }
    EXPECT_LT((H - H.transpose()).cwiseAbs().maxCoeff(), 1e-9 * H.cwiseAbs().maxCoeff());
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(0.5 * (H + H.transpose()));
    EXPECT_GT(eigen.eigenvalues().minCoeff(), -1e-9 * eigen.eigenvalues().maxCoeff());
  }
}

TEST(ArticulatedDrives, EachDriveChangesTheEnergy) {
  const double h = 0.01;
  const Vec3 gravity(0.0, -9.8, 0.0);
  Eigen::VectorXd u(6);
  u << 0.01, -0.02, 0.015, 0.03, -0.01, 0.02;
  auto energy = [&](ArticulatedBody& body) {
    return kelvo::energies::EvaluateArticulated(kelvo::energies::MakeArticulatedTerm(body, 0, h, gravity), u.data(),
                                                h, nullptr, nullptr);
  };
  for (int kind = 0; kind < 6; ++kind) {
    SCOPED_TRACE(kind);
    ArticulatedBody body = Arm();
    AddDrives(body, kind);
    ArticulatedBody plain = body;  // the same body (and controller) without the drives
    plain.drives = ArticulatedDrives{};
    const double reference = energy(plain);
    EXPECT_GT(std::fabs(energy(body) - reference), 1e-6 * std::fabs(reference));
  }
}

}  // namespace

}  // namespace test_articulated_drives
