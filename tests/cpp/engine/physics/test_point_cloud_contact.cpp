// Point-cloud contact between rods and shells: the closest point of a segment, the spatial hash of the
// candidate search against a brute-force overlap test (and with values that are not numbers), and the contact energy's gradient and Hessian
// against central differences for a sample against a segment and against a triangle, in each regime of
// the penalty and the friction laws.

#include <gtest/gtest.h>

#include <cmath>

#include <Eigen/Eigenvalues>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "collision/point_cloud.h"
#include "energies/contact_pair.h"
#include "energies/point_cloud_contact.h"
#include "solver/assembly.h"

namespace test_point_cloud_contact {

namespace {

using kelvo::energies::ClosestContactPair;
using kelvo::energies::ContactPair;
using kelvo::energies::PointCloudContacts;
using kelvo::energies::PointCloudContactTerm;
using kelvo::physics::ClosestSegmentParameter;
using kelvo::physics::SpatialHash;
using kelvo::solver::Vec3;

TEST(PointCloudContact, ClosestSegmentParameter) {
  const Vec3 a(0, 0, 0), b(2, 0, 0);
  const struct {
    Vec3 p;
    double t;
  } cases[] = {{Vec3(1, 1, 0), 0.5}, {Vec3(-1, 0.5, 0.2), 0.0}, {Vec3(3, -1, 0), 1.0}, {Vec3(0.5, 0, 7), 0.25}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(ClosestSegmentParameter(c.p, a, b), c.t) << c.p.transpose();
  EXPECT_EQ(ClosestSegmentParameter(Vec3(1, 2, 3), a, a), 0.0);  // degenerate: its point
}

TEST(PointCloudContact, SpatialHashFindsEveryOverlapOnce) {
  // Random boxes of mixed sizes (one far larger than the rest, kept aside) against random query boxes,
  // for load factors from dense to sparse: the hash reports exactly the overlapping boxes, each once.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> place(-1.0, 1.0), size(0.0, 0.1);
  std::vector<SpatialHash::Box> boxes;
  for (int i = 0; i < 300; ++i) {
    const Vec3 lo(place(random), place(random), place(random));
    boxes.push_back({lo, lo + Vec3(size(random), size(random), size(random))});
  }
  boxes.push_back({Vec3(-5, -5, -5), Vec3(5, 5, 5)});
  for (double load : {0.0625, 1.0, 8.0}) {
    SpatialHash hash;
    hash.Build(boxes, load);
    EXPECT_GE(hash.NumBuckets(), size_t(std::ceil(boxes.size() / load)) - 1) << load;
    for (int q = 0; q < 50; ++q) {
      const Vec3 lo(place(random), place(random), place(random));
      const Vec3 hi = lo + Vec3::Constant(size(random) * 3.0);
      std::multiset<size_t> found;
      hash.Query(lo, hi, [&](size_t i) { found.insert(i); });
      std::multiset<size_t> expected;
      for (size_t i = 0; i < boxes.size(); ++i) {
        if (!((boxes[i].lo.array() > hi.array()).any() || (lo.array() > boxes[i].hi.array()).any())) expected.insert(i);
      }
      EXPECT_EQ(found, expected) << "load " << load << " query " << q;
    }
  }
  // Values that are not numbers, or far beyond the grid, never derail the search: such a query meets every
  // box at once (no walk over its cells), and a box of non-numbers meets every query.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<SpatialHash::Box> odd = boxes;
  odd.push_back({Vec3::Constant(nan), Vec3::Constant(nan)});
  SpatialHash hash;
  hash.Build(odd, 1.0);
  size_t met = 0;
  hash.Query(Vec3::Constant(nan), Vec3::Constant(nan), [&](size_t) { ++met; });
  EXPECT_EQ(met, odd.size());
  met = 0;
  hash.Query(Vec3::Constant(-1e300), Vec3::Constant(1e300), [&](size_t) { ++met; });
  EXPECT_EQ(met, odd.size());
  bool oddMet = false;
  hash.Query(Vec3::Constant(7.0), Vec3::Constant(7.5), [&](size_t i) { oddMet = oddMet || i + 1 == odd.size(); });
  EXPECT_TRUE(oddMet);
  SpatialHash empty;
  empty.Build({}, 0.0625);
  int calls = 0;
  empty.Query(Vec3::Zero(), Vec3::Ones(), [&](size_t) { ++calls; });
  EXPECT_EQ(calls, 0);
}

// One term over point poses (the sample node, then the element's nodes), at coordinates u.
struct Fixture {
  std::vector<kelvo::bodies::RigidPose> poses;
  PointCloudContacts energy;
  int numDofs = 0;
  Fixture(const PointCloudContactTerm& t, double h, kelvo::CoulombFrictionModel model)
      : poses(size_t(t.count)), energy({t}, h, false, false, model, false) {
    const Vec3 start[4] = {Vec3(0.3, 0.02, 0.2), Vec3(0, 0, 0), Vec3(1, 0, 0.1), Vec3(0, 0, 1)};
    for (int i = 0; i < t.count; ++i) {
      poses[size_t(i)].point = true;
      poses[size_t(i)].offset = numDofs;
      poses[size_t(i)].x0 = start[i];
      numDofs += 3;
    }
  }
  void Evaluate(const Eigen::VectorXd& u, int want, kelvo::solver::Assembly& out) {
    for (auto& p : poses) p.Evaluate(u.data() + p.offset);
    out.Reset(numDofs, want);
    energy.Add(u, poses, out);
  }
};

TEST(PointCloudContact, DerivativesMatchFiniteDifferences) {
  using kelvo::CoulombFrictionModel;
  using kelvo::solver::Assembly;
  // Each case: the element (2 nodes: a segment, 3: a triangle), how deep past the threshold the sample
  // ends (in the smoothing layer, 0.01 m deep, or past it), how far it moves sideways over the step, and the
  // dissipative coefficients.
  struct Case {
    const char* name;
    int elementNodes;
    double depth, sideways;
    double friction, viscous, damping;
    CoulombFrictionModel model;
  };
  const Case cases[] = {
      {"penalty in the smoothing layer", 3, 0.004, 0.0, 0.0, 0.0, 0.0, CoulombFrictionModel::C1_REGULARIZED},
      {"penalty past it", 2, 0.02, 0.0, 0.0, 0.0, 0.0, CoulombFrictionModel::C1_REGULARIZED},
      {"sticking C1 friction", 3, 0.02, 0.002, 0.5, 0.0, 0.0, CoulombFrictionModel::C1_REGULARIZED},
      {"sliding C1 friction", 2, 0.02, 0.05, 0.5, 0.0, 0.0, CoulombFrictionModel::C1_REGULARIZED},
      {"C-infinity friction", 3, 0.02, 0.004, 0.8, 0.0, 0.0, CoulombFrictionModel::CINF_REGULARIZED},
      {"viscous friction and normal damping", 3, 0.02, 0.03, 0.0, 2.0, 3.0, CoulombFrictionModel::C1_REGULARIZED},
  };
  const double h = 0.01;
  for (const Case& c : cases) {
    PointCloudContactTerm t;
    t.count = 1 + c.elementNodes;
    t.poses[0] = 0;
    t.weights[0] = 1.0;
    const double w3[3] = {0.5, 0.2, 0.3}, w2[2] = {0.7, 0.3};
    for (int j = 0; j < c.elementNodes; ++j) {
      t.poses[1 + j] = 1 + j;
      t.weights[1 + j] = -(c.elementNodes == 3 ? w3[j] : w2[j]);
    }
    t.normal = Vec3(0.1, 1.0, -0.05).normalized();
    t.radius = 0.01;
    t.stiffness = 1e4;
    t.threshold = 0.001;
    t.smoothing = 0.005;
    t.friction = c.friction;
    t.falloff = 1.0;  // eps = 0.01 m over the step
    t.viscousFriction = c.viscous;
    t.normalDamping = c.damping;
    t.lambda = 20.0;
    Fixture f(t, h, c.model);
    Eigen::VectorXd u = Eigen::VectorXd::Zero(f.numDofs);
    const double gap = kelvo::energies::PointCloudGap(t, PointCloudContacts::StartRelativePoint(t, f.poses));
    const double down = (gap - t.threshold + c.depth) / t.normal.y();
    u.segment<3>(0) = Vec3(c.sideways, -down, 0.3 * c.sideways);
    u.segment<3>(3) = Vec3(0.001, 0.0005, -0.002);  // (the element moves a little too)
    Assembly a;
    f.Evaluate(u, Assembly::kEnergy | Assembly::kGradient | Assembly::kHessian, a);
    EXPECT_GT(a.energy, 0.0) << c.name;
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(f.numDofs, f.numDofs);
    for (const auto& e : a.Triplets()) H(e.row(), e.col()) += e.value();
    const double step = 1e-7;
    for (int i = 0; i < f.numDofs; ++i) {
      Eigen::VectorXd plus = u, minus = u;
      plus[i] += step;
      minus[i] -= step;
      Assembly p, m;
      f.Evaluate(plus, Assembly::kEnergy | Assembly::kGradient, p);
      f.Evaluate(minus, Assembly::kEnergy | Assembly::kGradient, m);
      const double scale = 1.0 + a.gradient.lpNorm<Eigen::Infinity>();
      EXPECT_NEAR(a.gradient[i], (p.energy - m.energy) / (2.0 * step), 1e-5 * scale) << c.name << " gradient " << i;
      const Eigen::VectorXd column = (p.gradient - m.gradient) / (2.0 * step);
      for (int k = 0; k < f.numDofs; ++k) {
        EXPECT_NEAR(H(k, i), column[k], 1e-5 * (1.0 + H.cwiseAbs().maxCoeff())) << c.name << " hessian " << k << "," << i;
      }
    }
    // Positive semi-definite, and the forces on the sample and on the element cancel.
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(0.5 * (H + H.transpose()));
    EXPECT_GE(eigen.eigenvalues().minCoeff(), -1e-9 * (1.0 + eigen.eigenvalues().maxCoeff())) << c.name;
    Vec3 total = Vec3::Zero();
    for (int i = 0; i < t.count; ++i) total += a.gradient.segment<3>(3 * i);
    EXPECT_LT(total.norm(), 1e-9 * a.gradient.norm()) << c.name;
    // The reported force on the sample is minus its gradient.
    Assembly again;
    f.Evaluate(u, Assembly::kEnergy, again);
    int reports = 0;
    f.energy.Report(f.poses, [&](const PointCloudContactTerm&, const ContactPair&, const Vec3& force) {
      EXPECT_LT((force + a.gradient.segment<3>(0)).norm(), 1e-12 * (1.0 + force.norm())) << c.name;
      ++reports;
    });
    EXPECT_EQ(reports, 1) << c.name;
  }
}

// The reported pair of a sample's sphere and a thickened element: the sample's point lies on its sphere, the
// element's point (position - normal distance) on the element's thickened surface, and the normal is along
// their separation, on the side of the term's normal. Expected values worked by hand: the element's closest
// point q under the sample's centre x, |x - q| - ra - rb.
TEST(PointCloudContact, ReportedPairLiesOnBothSurfaces) {
  const double ra = 0.01, rb = 0.02;
  const Vec3 up = Vec3::UnitY();
  const struct {
    const char* name;
    std::vector<Vec3> nodes;
    Vec3 x, n;   // the sample's centre and the term's (start) normal
    Vec3 q;      // the element's closest point to x
  } cases[] = {
      {"over a segment", {Vec3(0, 0, 0), Vec3(1, 0, 0)}, Vec3(0.3, 0.025, 0), up, Vec3(0.3, 0, 0)},
      // the start normal is not square to the segment: the pair is
      {"tilted start normal", {Vec3(0, 0, 0), Vec3(1, 0, 0)}, Vec3(0.3, 0.025, 0), Vec3(0.6, 0.8, 0), Vec3(0.3, 0, 0)},
      {"beyond a segment's end", {Vec3(0, 0, 0), Vec3(1, 0, 0)}, Vec3(1.02, 0.01, 0), up, Vec3(1, 0, 0)},
      {"pressed into a segment", {Vec3(0, 0, 0), Vec3(1, 0, 0)}, Vec3(0.5, 0.01, 0), up, Vec3(0.5, 0, 0)},
      {"past a segment's axis", {Vec3(0, 0, 0), Vec3(1, 0, 0)}, Vec3(0.5, -0.01, 0), up, Vec3(0.5, 0, 0)},
      {"over a triangle", {Vec3(0, 0, 0), Vec3(1, 0, 0), Vec3(0, 0, -1)}, Vec3(0.2, 0.04, -0.3), up,
       Vec3(0.2, 0, -0.3)},
      {"beside a triangle's edge", {Vec3(0, 0, 0), Vec3(1, 0, 0), Vec3(0, 0, -1)}, Vec3(0.4, 0.02, 0.01), up,
       Vec3(0.4, 0, 0)},
      {"a sphere at a point", {Vec3(0, 0, 0)}, Vec3(0.03, 0.04, 0), up, Vec3(0, 0, 0)},
  };
  for (const auto& c : cases) {
    const ContactPair pair = ClosestContactPair(c.x, &c.x, 1, ra, c.nodes.data(), int(c.nodes.size()), rb, c.n);
    const double centres = (c.x - c.q).norm() * ((c.x - c.q).dot(c.n) < 0.0 ? -1.0 : 1.0);
    EXPECT_NEAR(pair.distance, centres - ra - rb, 1e-15) << c.name;
    EXPECT_NEAR(pair.normal.norm(), 1.0, 1e-15) << c.name;
    EXPECT_GE(pair.normal.dot(c.n), 0.0) << c.name;
    EXPECT_NEAR((pair.position - c.x).norm(), ra, 1e-15) << c.name;  // on the sample's sphere
    const Vec3 other = pair.position - pair.normal * pair.distance;
    EXPECT_LT((other - (c.q + rb * pair.normal)).norm(), 1e-15) << c.name;  // on the thickened element
    EXPECT_LT(std::abs((pair.normal.cross(c.x - c.q)).norm()), 1e-15) << c.name;  // along the separation
  }
}

// A sample inside a segment of its own against a segment across it: the pair is that of the two capsules, at
// the segments' closest points (0.3, 0.025, 0) and (0.3, 0, 0) wherever the sample lies on its segment, and
// however its segment crosses the other.
TEST(PointCloudContact, ReportedPairOfCrossingSegments) {
  const double ra = 0.01, rb = 0.02;
  const Vec3 below[2] = {Vec3(-1, 0, 0), Vec3(1, 0, 0)};
  const Vec3 crossing(0.3, 0.025, 0.0);
  const struct {
    const char* name;
    Vec3 direction;  // of the sample's segment, through `crossing`
    double along;    // the sample's place on it from `crossing` [m]
  } cases[] = {
      {"square, at the crossing", Vec3(0, 0, 1), 0.0},
      {"square, beside the crossing", Vec3(0, 0, 1), 0.1},
      {"at 30 degrees", Vec3(std::sqrt(0.75), 0, 0.5), 0.1},
      {"at 60 degrees", Vec3(0.5, 0, std::sqrt(0.75)), -0.2},
  };
  for (const auto& c : cases) {
    const Vec3 own[2] = {crossing - 0.5 * c.direction, crossing + 0.5 * c.direction};
    const ContactPair pair = ClosestContactPair(crossing + c.along * c.direction, own, 2, ra, below, 2, rb, Vec3::UnitY());
    EXPECT_LT((pair.normal - Vec3::UnitY()).norm(), 1e-13) << c.name;
    EXPECT_NEAR(pair.distance, 0.025 - ra - rb, 1e-13) << c.name;
    EXPECT_LT((pair.position - (crossing - ra * Vec3::UnitY())).norm(), 1e-13) << c.name;
  }
}

TEST(PointCloudContact, MaxStepFractionStopsAtTheSmoothingLayer) {
  // A sample falling straight onto a segment from 0.05 m above the contact to 0.05 m below it: the move is
  // cut where the gap reaches the bottom of the smoothing layer less its slack.
  PointCloudContactTerm t;
  t.count = 3;
  t.poses[0] = 0;
  t.poses[1] = 1;
  t.poses[2] = 2;
  t.weights[0] = 1.0;
  t.weights[1] = t.weights[2] = -0.5;
  t.normal = Vec3::UnitY();
  t.threshold = 0.001;
  t.smoothing = 0.005;
  t.stiffness = 1.0;
  std::vector<kelvo::bodies::RigidPose> from(3), to(3);
  const Vec3 start[3] = {Vec3(0.5, 0.05, 0), Vec3(0, 0, 0), Vec3(1, 0, 0)};
  for (int i = 0; i < 3; ++i) {
    from[size_t(i)].point = to[size_t(i)].point = true;
    from[size_t(i)].x = to[size_t(i)].x = start[i];
  }
  to[0].x.y() = -0.05;
  const PointCloudContacts energy({t}, 0.01, false, false, kelvo::CoulombFrictionModel::C1_REGULARIZED, false);
  const double limit = t.threshold - 2.0 * t.smoothing - 0.1 * t.smoothing;  // (less a slack)
  EXPECT_NEAR(energy.MaxStepFraction(from, to), (0.05 - limit) / 0.1, 1e-12);
  // Moving away, or staying clear of the layer, is not cut.
  to[0].x.y() = 0.2;
  EXPECT_EQ(energy.MaxStepFraction(from, to), 1.0);
  to[0].x.y() = 0.02;
  EXPECT_EQ(energy.MaxStepFraction(from, to), 1.0);
}

}  // namespace

}  // namespace test_point_cloud_contact
