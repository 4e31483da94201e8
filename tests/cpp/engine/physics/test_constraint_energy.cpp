// The constraint energy of every model kind: its gradient against central differences of its
// value, its Hessian symmetric and positive semi-definite, and the reported end forces equal to minus
// the gradient's translation rows.

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "energies/constraint.h"
#include "energy_test_util.h"

namespace test_constraint_energy {

namespace {

using kelvo::bodies::ExpRotation;
using kelvo::bodies::RigidPose;
using kelvo::energies::ConstraintGains;
using kelvo::energies::ConstraintModel;
using kelvo::energies::Constraints;
using kelvo::energies::ConstraintTerm;
using kelvo::solver::Assembly;
using kelvo::solver::Mat3d;
using kelvo::solver::Vec3;
using kelvo::solver::Vector;
namespace energies = kelvo::energies;

// Poses: 0 and 1 rigid bodies (6 DoFs each), 2 the fixed world, 3 a soft node (3 DoFs).
constexpr int kNumDofs = 15;
// The offsets tile the 15 coordinates without gaps: 0-5, 6-11 and 12-14 for the node. Pose 2 is
// given no offset, and the tests rely on its default being negative, which is how SetPoses and the
// force check recognise the fixed world.
std::vector<RigidPose> StartPoses() {
  std::vector<RigidPose> poses(4);
  poses[0].offset = 0;
  poses[0].x0 = Vec3(0.1, -0.2, 0.3);
  poses[0].R0 = ExpRotation(Vec3(0.3, -0.5, 0.2));
  poses[1].offset = 6;
  poses[1].x0 = Vec3(1.0, 0.4, -0.2);
  poses[1].R0 = ExpRotation(Vec3(-0.7, 0.1, 0.4));
  poses[3].offset = 12;
  poses[3].point = true;
  poses[3].x0 = Vec3(0.5, 0.5, 0.5);
  return poses;
}

// Overwrites the poses in place from one coordinate vector, so whoever moves them has to call it
// again with the wanted vector before using them.
void SetPoses(std::vector<RigidPose>& poses, const Vector& u) {
  for (RigidPose& p : poses) {
    if (p.offset >= 0) {
      // A node fills the first three entries and leaves the others zero. Reading six for it would
      // run past the end of u, since its offset is 12 and u has 15 entries.
      double coords[6] = {};
      for (int i = 0; i < (p.point ? 3 : 6); ++i) coords[i] = u[p.offset + i];
      p.Evaluate(coords);
    } else {
      p.SetFixed();
    }
  }
}

struct Case {
  std::string name;
  std::function<std::shared_ptr<ConstraintModel>()> make;
  int poses[2];
};

// With the step of 0.01 used below, the target's shift amounts to a velocity of (1, 2, -3).
std::shared_ptr<ConstraintModel> PointPair(Vec3 ra, Vec3 rb) {
  auto m = std::make_shared<energies::PointPairModel>();
  m->ra = ra;
  m->rb = rb;
  m->oldTargetB = rb - Vec3(0.01, 0.02, -0.03);  // a target that moved over the step
  return m;
}

std::shared_ptr<ConstraintModel> Prismatic(std::optional<double> min, std::optional<double> max) {
  auto m = std::make_shared<energies::PrismaticModel>();
  m->ra = Vec3(0.9, 0.5, -0.4);
  m->rb = Vec3(0.1, 0.0, 0.05);
  // Given in the frame of end a: the test turns it by that pose's R before comparing it with the
  // residual.
  m->axis = Vec3(1.0, 2.0, -0.5).normalized();
  m->min = min;
  m->max = max;
  return m;
}

std::shared_ptr<ConstraintModel> Rotation(bool limited) {
  auto m = std::make_shared<energies::RotationPairModel>();
  m->qa = ExpRotation(Vec3(0.2, 0.1, -0.3));
  m->qb = ExpRotation(Vec3(-0.1, 0.4, 0.2));
  m->target = ExpRotation(Vec3(0.3, 0.2, 0.1));
  m->oldTarget = ExpRotation(Vec3(0.25, 0.2, 0.1));
  m->limited = limited;
  m->min = Vec3(-0.1, -2.0, 0.2);  // x and z active at the test poses, y inside
  m->max = Vec3(0.1, 2.0, 0.3);
  return m;
}

// Each run calls make for a fresh model, so its gains never leak into another run. The two poses
// of a case must differ, because the force check compares each end with gradient rows that no
// other end adds to. The anchors stay within about 3 of each other, so a range ending at -5 is
// certain to be exceeded from above.
const Case kCases[] = {
    {"rigid-rigid point pair", [] { return PointPair(Vec3(0.3, 0.1, 0.0), Vec3(-0.2, 0.0, 0.4)); }, {0, 1}},
    {"rigid pivot to a world target", [] { return PointPair(Vec3(0.3, 0.1, 0.0), Vec3(0.5, 0.5, 1.0)); }, {0, 2}},
    {"node to a world target", [] { return PointPair(Vec3::Zero(), Vec3(0.4, 0.6, 0.5)); }, {3, 2}},
    {"node to rigid", [] { return PointPair(Vec3::Zero(), Vec3(0.2, 0.1, -0.1)); }, {3, 1}},
    {"prismatic, free", [] { return Prismatic(std::nullopt, std::nullopt); }, {0, 1}},
    {"prismatic, at its upper stop", [] { return Prismatic(-10.0, -5.0); }, {0, 1}},
    {"prismatic, at its lower stop", [] { return Prismatic(0.2, 1.0); }, {0, 1}},
    {"rotation tracking", [] { return Rotation(false); }, {0, 1}},
    {"rotation to a world frame", [] { return Rotation(false); }, {2, 1}},
    {"rotation range", [] { return Rotation(true); }, {0, 1}},
};

// Stiffness comes first and the saturation distance last, as the saturation test below uses them:
// the third set bounds the elastic force at 800 * 0.05 = 40.
const ConstraintGains kGains[] = {{1000.0, 0.0, -1.0}, {500.0, 40.0, -1.0}, {800.0, 10.0, 0.05}};

class ConstraintEnergy : public ::testing::TestWithParam<std::tuple<int, int, bool>> {};

TEST_P(ConstraintEnergy, GradientMatchesDifferencesAndHessianIsPositiveSemiDefinite) {
  const auto [caseIndex, gainIndex, fitted] = GetParam();
  const Case& c = kCases[caseIndex];
  std::shared_ptr<ConstraintModel> model = c.make();
  model->gains = kGains[gainIndex];
  constexpr double h = 0.01;
  std::vector<RigidPose> poses = StartPoses();
  SetPoses(poses, Vector::Zero(kNumDofs));
  ConstraintTerm term;
  // A raw pointer: the shared_ptr above is what keeps the model alive while the energy uses it.
  term.model = model.get();
  term.poses[0] = c.poses[0];
  term.poses[1] = c.poses[1];
  Constraints energy({term}, h, fitted);
  // Started at zero coordinates and evaluated at u, so the bodies have moved within the step when
  // the derivatives are taken.
  energy.Start(poses, 0.0);

  // Seeded by the case alone, so a case meets the same u under each gain set and both values of
  // fitted.
  std::mt19937 rng(7 + caseIndex);
  std::uniform_real_distribution<double> uniform(-0.2, 0.2);
  Vector u(kNumDofs);
  for (int i = 0; i < kNumDofs; ++i) u[i] = uniform(rng);
  SetPoses(poses, u);
  // The limited cases are taken where their limits act: the residual has a part along the axis (the
  // prismatic stops), or only some components (the rotation range).
  const Vec3 r = model->Residual(poses[size_t(c.poses[0])], poses[size_t(c.poses[1])], 1.0, nullptr);
  // Without this check, a case whose stop does not act would pass while testing only the free
  // slider. It reads poses[0] directly, which holds because the prismatic cases all have pose 0 as
  // end a.
  if (auto* p = dynamic_cast<energies::PrismaticModel*>(model.get()); p && (p->min || p->max)) {
    EXPECT_GT(std::abs(r.dot(poses[0].R * p->axis)), 1e-3) << c.name;
  }
  if (auto* q = dynamic_cast<energies::RotationPairModel*>(model.get()); q && q->limited) {
    EXPECT_NE(r[0], 0.0);
    EXPECT_EQ(r[1], 0.0);
    EXPECT_NE(r[2], 0.0);
  }
  // The callback moves the shared poses while differencing, hence the reset to u before the forces
  // are read.
  const Assembly a = kelvo::test::ExpectConsistentDerivatives(
      energy, poses, [&](const Vector& at) { SetPoses(poses, at); }, u, c.name);

  // The forces on the ends are minus the gradient's translation rows (rigid bodies and nodes).
  SetPoses(poses, u);
  kelvo::solver::Vec6 forces[2];
  energy.Forces(0, poses, forces);
  for (int k = 0; k < 2; ++k) {
    const RigidPose& p = poses[size_t(c.poses[k])];
    // The fixed world has no gradient rows, and its negative offset would index before the
    // vector's start.
    if (p.offset < 0) continue;
    for (int i = 0; i < 3; ++i) {
      // The tolerance scales with the largest gradient entry; the added 1 keeps it above zero when
      // the gradient vanishes.
      EXPECT_NEAR(forces[k][i], -a.gradient[p.offset + i], 1e-9 * (1.0 + a.gradient.lpNorm<Eigen::Infinity>()))
          << c.name;
    }
  }
}

// Ten cases, three gain sets and both values of fitted give 60 runs. The gain range is a literal 3
// and has to follow the length of kGains.
INSTANTIATE_TEST_SUITE_P(EveryKind, ConstraintEnergy,
                         ::testing::Combine(::testing::Range(0, int(std::size(kCases))), ::testing::Range(0, 3),
                                            ::testing::Bool()));

// Saturation: the elastic force never exceeds stiffness * saturation, and matches k s tanh(ρ/s).
TEST(ConstraintEnergySaturation, ForceIsBoundedByStiffnessTimesSaturation) {
  auto model = std::make_shared<energies::PointPairModel>();
  model->gains = ConstraintGains{200.0, 0.0, 0.1};
  std::vector<RigidPose> poses = StartPoses();
  ConstraintTerm term;
  term.model = model.get();
  term.poses[0] = 3;
  term.poses[1] = 2;
  Constraints energy({term}, 0.01, true);
  // From nearly linear to fully saturated: 0.001 gives about 0.2, 0.1 gives 20 * tanh(1), about
  // 15.2, and 100 gives 20.
  for (double distance : {0.001, 0.05, 0.1, 1.0, 100.0}) {
    // The energy is built once, and changing the model here reaches it through the term's pointer.
    // End b is the world, so rb is a world position, and the force on the node points along +x
    // towards it.
    model->rb = poses[3].x0 + Vec3(distance, 0.0, 0.0);
    // Equal old and new targets keep the target still over the step, leaving only the elastic
    // force to compare.
    model->oldTargetB = model->rb;
    SetPoses(poses, Vector::Zero(kNumDofs));
    energy.Start(poses, 0.0);
    kelvo::solver::Vec6 forces[2];
    energy.Forces(0, poses, forces);
    EXPECT_NEAR(forces[0][0], 200.0 * 0.1 * std::tanh(distance / 0.1), 1e-12 * 200.0) << distance;
    // Not a strict comparison, because tanh(1000) rounds to exactly 1 at the largest distance.
    EXPECT_LE(forces[0][0], 200.0 * 0.1);
  }
}

}  // namespace

}  // namespace test_constraint_energy
