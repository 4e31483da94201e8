// Constraints whose ends are frames built from coordinates (an articulated joint's coordinate or 3D
// rotation, a rod element's material frame): the energy's gradient against central differences of
// its value, its Hessian symmetric and positive semi-definite, and the forces reported on frame
// ends equal to minus the gradient on their coordinates.

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "bodies/articulated/articulated_body.h"
#include "bodies/articulated/articulated_constraint_end.h"
#include "bodies/rod_shell/rod_constraint_end.h"
#include "bodies/rod_shell/rod_shell_body.h"
#include "energies/constraint.h"
#include "energy_test_util.h"

namespace test_constraint_frame_ends {

namespace {

using kelvo::Error;
using kelvo::bodies::ExpRotation;
using kelvo::bodies::RigidPose;
using kelvo::energies::ConstraintGains;
using kelvo::energies::ConstraintModel;
using kelvo::energies::Constraints;
using kelvo::energies::ConstraintTerm;
using kelvo::energies::FrameEnd;
using kelvo::solver::Assembly;
using kelvo::solver::Vec3;
using kelvo::solver::Vector;
namespace energies = kelvo::energies;
namespace physics = kelvo::physics;

// Coordinates: a rigid body (0-5); a bent rod of three nodes (6-14) and two elements' twists (15, 16);
// an articulated chain of a revolute (17), a prismatic (18), a spherical (19-21) and a free joint (22-27).
constexpr int kNumDofs = 28;
constexpr int kRod = 6, kTwist = 15, kChain = 17;

physics::RodShellBody MakeRod() {
  physics::RodShellBodyDesc d;
  d.positions = {0.0, 0.0, 0.0, 0.3, 0.05, 0.0, 0.55, 0.1, 0.12};
  d.elements = {0, 1, 1, 2};
  d.frameAxes = {0.0, 0.2, 1.0, 0.3, 0.0, 1.0};
  d.rod.axialStiffness = 1.0;
  physics::RodShellBody body;
  Error error;
  EXPECT_TRUE(MakeRodShellBody(d, body, error)) << (error.message ? error.message : "");
  return body;
}

physics::ArticulatedBody MakeChain() {
  using kelvo::ArticulatedJointType;
  physics::ArticulatedBodyDesc d;
  const ArticulatedJointType types[4] = {ArticulatedJointType::REVOLUTE, ArticulatedJointType::PRISMATIC,
                                         ArticulatedJointType::SPHERICAL, ArticulatedJointType::FREE};
  for (int i = 0; i < 4; ++i) {
    physics::ArticulatedLinkDesc link;
    link.inertia = kelvo::Real6{{0.01, 0.0, 0.0, 0.01, 0.0, 0.01}};
    d.links.push_back(link);
    physics::ArticulatedJointDesc joint;
    joint.type = types[i];
    joint.parent = i - 1;
    joint.axis = kelvo::Real3{{0.0, 0.6, 0.8}};
    d.joints.push_back(joint);
  }
  d.pose = {0.4, -0.2, 0.3, -0.5, 0.2, 0.1, 0.2, -0.1, 0.7, 0.4, -0.3};
  physics::ArticulatedBody body;
  Error error;
  EXPECT_TRUE(MakeArticulatedBody(d, body, error)) << (error.message ? error.message : "");
  return body;
}

struct Fixture {
  physics::RodShellBody rod = MakeRod();
  physics::ArticulatedBody chain = MakeChain();
  // An element's frame; `heldFirstNode`: the element's first node is not a coordinate.
  std::unique_ptr<FrameEnd> Element(int element, bool heldFirstNode = false) const {
    std::vector<int> dofs;
    for (int n = 0; n < 2; ++n) {
      for (int i = 0; i < 3; ++i) dofs.push_back(n == 0 && heldFirstNode ? -1 : kRod + 3 * (element + n) + i);
    }
    dofs.push_back(kTwist + element);
    return kelvo::bodies::MakeRodElementFrameEnd(rod, element, dofs);
  }
  std::unique_ptr<FrameEnd> Joint(int joint, int dof) const {
    return kelvo::bodies::MakeJointFrameEnd(chain, joint, dof, kChain);
  }
};

std::shared_ptr<ConstraintModel> Rotation(bool limited) {
  auto m = std::make_shared<energies::RotationPairModel>();
  m->qa = ExpRotation(Vec3(0.2, 0.1, -0.3));
  m->qb = ExpRotation(Vec3(-0.1, 0.4, 0.2));
  m->target = ExpRotation(Vec3(0.3, 0.2, 0.1));
  m->oldTarget = ExpRotation(Vec3(0.25, 0.2, 0.1));
  m->limited = limited;
  m->min = Vec3(-0.05, -0.05, -0.05);  // small ranges: the test poses lie outside some
  m->max = Vec3(0.05, 3.0, 0.05);
  return m;
}

std::shared_ptr<ConstraintModel> Coordinate(bool limited, double min = 0.0, double max = 0.0) {
  auto m = std::make_shared<energies::CoordinateModel>();
  m->target = 0.35;
  m->oldTarget = 0.3;
  m->limited = limited;
  m->min = min;
  m->max = max;
  return m;
}

// End a and end b: a pose (0 the rigid body, 1 the world) when the frame maker is empty.
struct Case {
  std::string name;
  std::function<std::shared_ptr<ConstraintModel>()> model;
  int poses[2];
  std::function<std::unique_ptr<FrameEnd>(const Fixture&)> frames[2];
};

const Case kCases[] = {
    {"rigid to rod element", [] { return Rotation(false); }, {0, 1},
     {nullptr, [](const Fixture& f) { return f.Element(1); }}},
    {"rod element with a held node to the world", [] { return Rotation(false); }, {1, 1},
     {nullptr, [](const Fixture& f) { return f.Element(0, true); }}},
    {"rod element to rod element, ranged", [] { return Rotation(true); }, {1, 1},
     {[](const Fixture& f) { return f.Element(0); }, [](const Fixture& f) { return f.Element(1); }}},
    {"revolute coordinate target", [] { return Coordinate(false); }, {1, 1},
     {[](const Fixture& f) { return f.Joint(0, 0); }, nullptr}},
    {"prismatic coordinate past its maximum", [] { return Coordinate(true, -1.0, -0.4); }, {1, 1},
     {[](const Fixture& f) { return f.Joint(1, 0); }, nullptr}},
    {"free joint translation below its minimum", [] { return Coordinate(true, 0.5, 1.0); }, {1, 1},
     {[](const Fixture& f) { return f.Joint(3, 1); }, nullptr}},
    {"spherical rotation target", [] { return Rotation(false); }, {1, 1},
     {nullptr, [](const Fixture& f) { return f.Joint(2, -1); }}},
    {"free joint rotation range", [] { return Rotation(true); }, {1, 1},
     {nullptr, [](const Fixture& f) { return f.Joint(3, -1); }}},
};

const ConstraintGains kGains[] = {{1000.0, 0.0, -1.0}, {500.0, 40.0, -1.0}, {800.0, 10.0, 0.05}};

class FrameEndConstraint : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(FrameEndConstraint, GradientMatchesDifferencesAndForcesAreMinusTheGradient) {
  const auto [caseIndex, gainIndex] = GetParam();
  const Case& c = kCases[caseIndex];
  const Fixture fixture;
  std::shared_ptr<ConstraintModel> model = c.model();
  model->gains = kGains[gainIndex];
  std::vector<RigidPose> poses(2);
  poses[0].offset = 0;
  poses[0].x0 = Vec3(0.1, -0.2, 0.3);
  poses[0].R0 = ExpRotation(Vec3(0.3, -0.5, 0.2));
  auto setPoses = [&](const Vector& u) {
    poses[0].Evaluate(u.data());
    poses[1].SetFixed();
  };
  ConstraintTerm term;
  term.model = model.get();
  std::vector<std::unique_ptr<FrameEnd>> frames;
  for (int k = 0; k < 2; ++k) {
    term.poses[k] = c.poses[k];
    if (!c.frames[k]) continue;
    frames.push_back(c.frames[k](fixture));
    term.frames[k] = frames.back().get();
  }
  const FrameEnd* ends[2] = {term.frames[0], term.frames[1]};
  constexpr double h = 0.01;
  Constraints energy({term}, std::move(frames), h, false);
  setPoses(Vector::Zero(kNumDofs));
  energy.Start(poses, 0.0);

  std::mt19937 rng(11 + caseIndex);
  std::uniform_real_distribution<double> uniform(-0.2, 0.2);
  Vector u(kNumDofs);
  for (int i = 0; i < kNumDofs; ++i) u[i] = uniform(rng);
  const Assembly a = kelvo::test::ExpectConsistentDerivatives(energy, poses, setPoses, u, c.name);

  // On the frame ends' coordinates, the forces reported sum to minus the energy's gradient there (the
  // two elements of the rod share a node).
  double forces[2][energies::kEndForceValues];
  energy.Forces(0, u, poses, forces);
  Vector sum = Vector::Zero(kNumDofs);
  std::vector<int> touched;
  for (int k = 0; k < 2; ++k) {
    for (size_t i = 0; ends[k] != nullptr && i < ends[k]->dofs.size(); ++i) {
      if (ends[k]->dofs[i] < 0) continue;
      sum[ends[k]->dofs[i]] += forces[k][i];
      touched.push_back(ends[k]->dofs[i]);
    }
  }
  ASSERT_FALSE(touched.empty());
  for (int d : touched) {
    EXPECT_NEAR(sum[d], -a.gradient[d], 1e-9 * (1.0 + a.gradient.lpNorm<Eigen::Infinity>())) << c.name << " dof " << d;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameEndConstraint,
                         ::testing::Combine(::testing::Range(0, int(std::size(kCases))), ::testing::Range(0, 3)));

// A rod element's frame is (tangent, m1, tangent × m1) with m1 its material axis, at the start of the
// stage and as its twist turns it about the tangent.
TEST(RodElementFrame, IsTheMaterialFrameAndTurnsWithTheTwist) {
  const physics::RodShellBody rod = MakeRod();
  const Fixture fixture;
  const std::unique_ptr<FrameEnd> end = fixture.Element(1);
  RigidPose pose;
  FrameEnd::Map map;
  end->Evaluate(nullptr, pose, map);
  const Eigen::Matrix3d F = kelvo::bodies::RodElementFrame(rod, 1);
  EXPECT_LT((pose.R - F).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LT((F.transpose() * F - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_NEAR(F.determinant(), 1.0, 1e-12);
  const Vec3 tangent = (Vec3(0.55, 0.1, 0.12) - Vec3(0.3, 0.05, 0.0)).normalized();
  EXPECT_LT((F.col(0) - tangent).norm(), 1e-12);
  std::vector<double> u(kNumDofs, 0.0);
  u[kTwist + 1] = 0.4;
  end->Evaluate(u.data(), pose, map);
  EXPECT_LT((pose.R - ExpRotation(0.4 * tangent) * F).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LT((pose.x - 0.5 * (Vec3(0.55, 0.1, 0.12) + Vec3(0.3, 0.05, 0.0))).norm(), 1e-12);
}

}  // namespace

}  // namespace test_constraint_frame_ends
