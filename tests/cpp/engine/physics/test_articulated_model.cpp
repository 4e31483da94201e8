// Articulated kinematics: pose arithmetic of every joint type (round trips, distances) and the link
// Jacobians against finite differences of forward kinematics.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "bodies/articulated/articulated_model.h"

namespace test_articulated_model {

namespace {

using kelvo::ArticulatedJointType;
using kelvo::Error;
using kelvo::bodies::ArticulatedModel;
using kelvo::bodies::ExpRotation;
using kelvo::bodies::JointState;
using kelvo::bodies::LinkFrame;
using kelvo::bodies::LogRotation;
using kelvo::bodies::Mat3d;
using kelvo::bodies::MatX;
using kelvo::bodies::Vec3;

Mat3d Rot(double x, double y, double z) { return ExpRotation(Vec3(x, y, z)); }

void MustAdd(ArticulatedModel& m, ArticulatedJointType type, int parent, const Vec3& parentPos, const Vec3& axis,
             const Vec3& childPos = Vec3(0.0, -0.4, 0.1), const Mat3d& parentRot = Rot(0.1, -0.2, 0.3)) {
  Error e;
  ASSERT_TRUE(m.AddJoint(type, parent, parentRot, parentPos, Mat3d::Identity(), childPos, axis, Vec3(0.05, -0.1, 0.02),
                         e))
      << (e.message ? e.message : "");
}

struct JointCase {
  ArticulatedJointType type;
  int size;
  std::vector<double> pose, pose2;
};

TEST(ArticulatedModel, PoseRoundTripPerJointType) {
  const std::vector<JointCase> cases = {
      {ArticulatedJointType::FREE, 6, {0.1, -2.0, 3.0, 0.3, -1.2, 0.7}, {-1.0, 0.5, 2.0, -2.1, 0.4, 1.1}},
      {ArticulatedJointType::PRISMATIC, 1, {0.25}, {-1.75}},
      {ArticulatedJointType::REVOLUTE, 1, {0.5}, {7.5}},  // more than a turn apart: no wrapping
      {ArticulatedJointType::SPHERICAL, 3, {2.0, 1.0, -0.5}, {-0.3, -1.9, 1.2}},
      {ArticulatedJointType::HARD, 0, {}, {}},
  };
  for (const JointCase& c : cases) {
    SCOPED_TRACE(int(c.type));
    ArticulatedModel m;
    MustAdd(m, c.type, -1, Vec3::Zero(), Vec3(1.0, 2.0, 2.0));
    ASSERT_EQ(m.NumDofs(), c.size);
    std::vector<double> delta(size_t(c.size)), back(size_t(c.size)), zero(size_t(c.size), 0.0), same(size_t(c.size));
    m.Difference(c.pose.data(), c.pose2.data(), delta.data());
    m.Add(c.pose.data(), delta.data(), back.data());
    // pose (+) (pose2 (-) pose) = pose2 as a joint configuration (rotation vectors compared as
    // rotations, since a rotation vector and its 2 pi equivalent are the same pose).
    std::vector<JointState> sa, sb;
    m.StatesFromPose(back.data(), sa);
    m.StatesFromPose(c.pose2.data(), sb);
    if (c.size > 0) {
      EXPECT_LT((sa[0].t - sb[0].t).norm(), 1e-12);
      EXPECT_LT((sa[0].R - sb[0].R).norm(), 1e-12);
      EXPECT_NEAR(sa[0].s, sb[0].s, 1e-12);
    }
    // Adding a zero delta changes nothing; the difference of a pose with itself is zero.
    m.Add(c.pose.data(), zero.data(), same.data());
    for (int i = 0; i < c.size; ++i) EXPECT_NEAR(same[size_t(i)], c.pose[size_t(i)], 1e-12);
    m.Difference(c.pose.data(), c.pose.data(), same.data());
    for (int i = 0; i < c.size; ++i) EXPECT_NEAR(same[size_t(i)], 0.0, 1e-12);
  }
}

TEST(ArticulatedModel, DistancesAreEuclideanAndAngles) {
  ArticulatedModel m;
  MustAdd(m, ArticulatedJointType::FREE, -1, Vec3::Zero(), Vec3::UnitX());
  MustAdd(m, ArticulatedJointType::REVOLUTE, 0, Vec3::Zero(), Vec3::UnitZ());
  MustAdd(m, ArticulatedJointType::SPHERICAL, 1, Vec3::Zero(), Vec3::UnitZ());
  MustAdd(m, ArticulatedJointType::PRISMATIC, 2, Vec3::Zero(), Vec3::UnitY());
  MustAdd(m, ArticulatedJointType::HARD, 3, Vec3::Zero(), Vec3::UnitY());
  ASSERT_EQ(m.NumDofs(), 6 + 1 + 3 + 1);
  // A rotation of 0.4 rad about an arbitrary axis on top of a spherical pose.
  const Vec3 r0(0.2, -0.5, 0.9);
  const Vec3 axis = Vec3(1.0, -2.0, 0.5).normalized();
  const Vec3 r1 = LogRotation(ExpRotation(r0) * ExpRotation(0.4 * axis));
  std::vector<double> a = {0, 0, 0, 0.1, 0.2, 0.3, 1.0, r0.x(), r0.y(), r0.z(), 2.0};
  std::vector<double> b = {3, 4, 0, 0.1, 0.2, 0.3, -0.5, r1.x(), r1.y(), r1.z(), -1.0};
  double trans[5], rot[5];
  m.Distance(a.data(), b.data(), trans, rot);
  const double expectTrans[5] = {5.0, 0.0, 0.0, 3.0, 0.0};
  const double expectRot[5] = {0.0, 1.5, 0.4, 0.0, 0.0};
  for (int i = 0; i < 5; ++i) {
    EXPECT_NEAR(trans[i], expectTrans[i], 1e-12) << i;
    EXPECT_NEAR(rot[i], expectRot[i], 1e-12) << i;
  }
}

TEST(ArticulatedModel, InvalidJointsAreRefused) {
  ArticulatedModel m;
  Error e;
  EXPECT_FALSE(m.AddJoint(ArticulatedJointType::REVOLUTE, -1, Mat3d::Identity(), Vec3::Zero(), Mat3d::Identity(),
                          Vec3::Zero(), Vec3::Zero(), Vec3::Zero(), e));
  EXPECT_FALSE(e.IsOK());
  Error e2;
  EXPECT_FALSE(m.AddJoint(ArticulatedJointType::CYCLE, -1, Mat3d::Identity(), Vec3::Zero(), Mat3d::Identity(),
                          Vec3::Zero(), Vec3::UnitX(), Vec3::Zero(), e2));
  Error e3;
  EXPECT_FALSE(m.AddJoint(ArticulatedJointType::HARD, 0, Mat3d::Identity(), Vec3::Zero(), Mat3d::Identity(),
                          Vec3::Zero(), Vec3::UnitX(), Vec3::Zero(), e3));  // parent not listed before
  EXPECT_EQ(m.NumLinks(), 0);
}

// The kinematics of `m` at start (+) delta, under the root frame (rootR, rootP).
struct DeltaKinematics {
  const Mat3d rootR = Rot(0.3, 0.1, -0.2);
  const Vec3 rootP = Vec3(1.0, 2.0, 3.0);
  std::vector<JointState> start, states;
  std::vector<LinkFrame> frames;
  DeltaKinematics(const ArticulatedModel& m, const std::vector<double>& pose, const std::vector<double>& delta) {
    m.StatesFromPose(pose.data(), start);
    m.Advance(start, delta.data(), states);
    m.Forward(rootR, rootP, states, frames);
  }
};

// The links' Jacobians of `m`, taken at start (+) delta with respect to the delta itself, against central
// differences of forward kinematics.
std::vector<MatX> ExpectJacobiansMatchFiniteDifferences(const ArticulatedModel& m, const std::vector<double>& pose,
                                                        const std::vector<double>& delta) {
  const int n = m.NumDofs();
  const DeltaKinematics k(m, pose, delta);
  const Mat3d& rootR = k.rootR;
  const Vec3& rootP = k.rootP;
  const std::vector<JointState>& start = k.start;
  std::vector<MatX> J;
  m.Jacobians(rootR, rootP, k.states, k.frames, J);
  m.ChainDelta(delta.data(), J);  // with respect to the delta itself
  const double eps = 1e-6;
  for (int c = 0; c < n; ++c) {
    std::vector<double> dp = delta, dm = delta;
    dp[size_t(c)] += eps;
    dm[size_t(c)] -= eps;
    std::vector<JointState> sp, sm;
    std::vector<LinkFrame> fp, fm;
    m.Advance(start, dp.data(), sp);
    m.Advance(start, dm.data(), sm);
    m.Forward(rootR, rootP, sp, fp);
    m.Forward(rootR, rootP, sm, fm);
    for (int l = 0; l < m.NumLinks(); ++l) {
      const Vec3 lin = (fp[size_t(l)].com - fm[size_t(l)].com) / (2 * eps);
      const Vec3 ang = LogRotation(fp[size_t(l)].R * fm[size_t(l)].R.transpose()) / (2 * eps);
      EXPECT_LT((lin - J[size_t(l)].block<3, 1>(0, c)).norm(), 1e-6) << "link " << l << " dof " << c;
      EXPECT_LT((ang - J[size_t(l)].block<3, 1>(3, c)).norm(), 1e-6) << "link " << l << " dof " << c;
    }
  }
  return J;
}

// A branching tree with every joint type; Jacobians at a generic pose and at a generic delta.
TEST(ArticulatedModel, JacobiansMatchFiniteDifferences) {
  ArticulatedModel m;
  MustAdd(m, ArticulatedJointType::FREE, -1, Vec3(0.1, 0.2, 0.3), Vec3::UnitX());
  MustAdd(m, ArticulatedJointType::REVOLUTE, 0, Vec3(0.3, 0.0, 0.0), Vec3(0.0, 1.0, 1.0));
  MustAdd(m, ArticulatedJointType::SPHERICAL, 1, Vec3(0.0, -0.5, 0.0), Vec3::UnitX());
  MustAdd(m, ArticulatedJointType::PRISMATIC, 0, Vec3(-0.3, 0.0, 0.0), Vec3(1.0, 0.0, 1.0));
  MustAdd(m, ArticulatedJointType::HARD, 3, Vec3(0.0, 0.2, 0.0), Vec3::UnitX());
  MustAdd(m, ArticulatedJointType::REVOLUTE, 4, Vec3(0.0, 0.2, 0.0), Vec3::UnitZ());
  ASSERT_EQ(m.NumDofs(), 6 + 1 + 3 + 1 + 0 + 1);
  const std::vector<MatX> J =
      ExpectJacobiansMatchFiniteDifferences(m, {0.2, -0.1, 0.4, 0.5, -0.3, 0.8, 0.7, 0.3, -1.1, 0.6, 0.15, -0.9},
                                            {0.01, 0.02, -0.03, 0.3, -0.2, 0.1, 0.2, -0.4, 0.2, 0.3, 0.05, 0.1});
  // A link does not move with the DoFs of joints off its path to the root (link 5 and joint 2).
  EXPECT_EQ(J[5].col(6 + 1).norm(), 0.0);
}

// Two branches whose links are listed in turn (each joint's subtree is not a run of links), with a pose and a
// delta.
struct InterleavedBranches {
  ArticulatedModel m;
  const std::vector<double> pose = {0.2, -0.1, 0.4, 0.5, -0.3, 0.8, 0.3, -1.1, 0.6, 0.7, -0.9, 0.4, 0.2, -0.5, 0.15};
  const std::vector<double> delta = {0.01, 0.02, -0.03, 0.3, -0.2, 0.1, 0.2, -0.4, 0.2, 0.3, 0.1, -0.3, 0.25, 0.1, 0.05};
  InterleavedBranches() {
    MustAdd(m, ArticulatedJointType::FREE, -1, Vec3(0.1, 0.2, 0.3), Vec3::UnitX());
    MustAdd(m, ArticulatedJointType::SPHERICAL, 0, Vec3(0.3, 0.0, 0.0), Vec3::UnitX());       // 1: branch a
    MustAdd(m, ArticulatedJointType::REVOLUTE, 0, Vec3(-0.3, 0.0, 0.0), Vec3(0.0, 1.0, 1.0)); // 2: branch b
    MustAdd(m, ArticulatedJointType::REVOLUTE, 1, Vec3(0.0, -0.5, 0.0), Vec3::UnitZ());       // 3: a
    MustAdd(m, ArticulatedJointType::SPHERICAL, 2, Vec3(0.0, -0.4, 0.1), Vec3::UnitX());      // 4: b
    MustAdd(m, ArticulatedJointType::PRISMATIC, 3, Vec3(0.0, 0.2, 0.0), Vec3(1.0, 0.0, 1.0)); // 5: a
  }
};

// A joint's columns reach every link of its subtree and no other.
TEST(ArticulatedModel, JacobiansOfInterleavedBranches) {
  const InterleavedBranches tree;
  const ArticulatedModel& m = tree.m;
  ASSERT_EQ(m.NumDofs(), 6 + 3 + 1 + 1 + 3 + 1);
  const std::vector<MatX> J = ExpectJacobiansMatchFiniteDifferences(m, tree.pose, tree.delta);
  const int columnOf[] = {0, 6, 9, 10, 11, 14};  // each joint's first column
  const int sizeOf[] = {6, 3, 1, 1, 3, 1};
  const bool moves[6][6] = {  // [joint][link]
      {true, true, true, true, true, true},     {false, true, false, true, false, true},
      {false, false, true, false, true, false}, {false, false, false, true, false, true},
      {false, false, false, false, true, false}, {false, false, false, false, false, true}};
  for (int j = 0; j < 6; ++j) {
    for (int l = 0; l < 6; ++l) {
      EXPECT_EQ(J[size_t(l)].middleCols(columnOf[j], sizeOf[j]).norm() > 0.0, moves[j][l])
          << "joint " << j << " link " << l;
    }
  }
  // The columns a link's path lists (what its contacts carry its Jacobian by) are exactly those of the
  // joints that move it, ascending; every column, ascending, for a point that may follow any link.
  std::vector<int> all;
  for (int l = 0; l < 6; ++l) {
    std::vector<int> expected;
    for (int j = 0; j < 6; ++j) {
      for (int c = 0; c < sizeOf[j] && moves[j][l]; ++c) expected.push_back(columnOf[j] + c);
    }
    EXPECT_EQ(m.PathColumns(l), expected) << "link " << l;
    for (int c = 0; c < sizeOf[l]; ++c) all.push_back(columnOf[l] + c);
  }
  EXPECT_EQ(m.AllColumns(), all);
}

// The Jacobians of the links flagged alone (what a link's contacts ask for): each is the one all links' Jacobians
// give, bit for bit, taken with respect to the delta itself; a link not flagged keeps what it held. On interleaved
// branches, whose joints' subtrees are no runs of links, flagging leaves, inner links and several at once.
TEST(ArticulatedModel, FlaggedLinksJacobiansAreTheirWholeOnes) {
  InterleavedBranches tree;
  ArticulatedModel& m = tree.m;
  MustAdd(m, ArticulatedJointType::HARD, 4, Vec3(0.0, 0.2, 0.0), Vec3::UnitX());  // 6: b, welded
  const DeltaKinematics k(m, tree.pose, tree.delta);
  std::vector<MatX> whole;
  m.Jacobians(k.rootR, k.rootP, k.states, k.frames, whole);
  m.ChainDelta(tree.delta.data(), whole);
  const std::vector<std::vector<int>> flagged = {{5}, {6}, {3}, {4}, {0}, {2}, {5, 6}, {1, 4}, {3, 2}};
  for (const std::vector<int>& links : flagged) {
    std::vector<uint8_t> flags(size_t(m.NumLinks()), 0);
    for (const int l : links) flags[size_t(l)] = 1;
    std::vector<MatX> J(size_t(m.NumLinks()), MatX::Zero(6, m.NumDofs()));
    const MatX held = MatX::Constant(6, m.NumDofs(), 7.0);
    for (int l = 0; l < m.NumLinks(); ++l) {
      if (flags[size_t(l)] == 0) J[size_t(l)] = held;
    }
    m.Jacobians(k.rootR, k.rootP, k.states, k.frames, J, true, &flags);
    m.ChainDelta(tree.delta.data(), J, &flags);
    for (int l = 0; l < m.NumLinks(); ++l) {
      EXPECT_EQ(J[size_t(l)], flags[size_t(l)] != 0 ? whole[size_t(l)] : held)
          << "link " << l << " of " << testing::PrintToString(links);
    }
  }
}

}  // namespace

}  // namespace test_articulated_model
