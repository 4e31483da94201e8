// The broad phase every contact search takes its pairs from: the pairs must be exactly those of a
// search over every two sides (any pair it loses is a contact never found), in one order whatever the
// chunking, and the pair rule must say which kind's samples meet which collider, filters included.

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "collision/broad_phase.h"
#include "kelvo_core/utils/task_scheduler.h"
#include "physics_test_util.h"

namespace physics_test::test_broad_phase {
namespace {

using kelvo::ContactParams;
using kelvo::Error;
using kelvo::Span;

constexpr double kInf = std::numeric_limits<double>::infinity();

struct SweepCase {
  const char* what;
  int count;         // bounded sides
  int planes;        // unbounded sides
  double spread;     // of the boxes' centres [m]
  double staticShare;
  bool withNaN;      // one side whose bounds are not numbers
  unsigned seed;
  bool grid = false;  // boxes alike on a square grid of step `spread` at one height (bodies resting on a plane:
                      // no spread across one axis, rows of sides with the same bounds along the others)
  bool longSide = false;  // the last side as long as the grid along x and a row wide along z (the sweep's slabs
                          // across it: sides of the next slab that begin far before the one that sweeps them)
  int workers = 0;        // installed for the search (the sweep is shared from 64 chunks of 128 sides up)
};

// Every two sides, tested directly: padded boxes that overlap (a box that is not a number reaches
// everywhere), not both static; an unbounded side with every bounded side that is not static.
std::set<std::pair<uint32_t, uint32_t>> AllPairs(const BroadPhase& broad) {
  std::set<std::pair<uint32_t, uint32_t>> pairs;
  auto lo = [](const ContactSide& s, int k) {
    const double v = s.bounds.lo[k] - s.pad;
    return std::isnan(v) ? -kInf : v;
  };
  auto hi = [](const ContactSide& s, int k) {
    const double v = s.bounds.hi[k] + s.pad;
    return std::isnan(v) ? kInf : v;
  };
  for (uint32_t i = 0; i < broad.Size(); ++i) {
    for (uint32_t j = i + 1; j < broad.Size(); ++j) {
      const ContactSide& a = broad.Side(i);
      const ContactSide& b = broad.Side(j);
      if (a.isStatic && b.isStatic) continue;
      bool meet;
      if (a.bounds.unbounded || b.bounds.unbounded) {
        meet = !(a.bounds.unbounded && b.bounds.unbounded) && !(a.bounds.unbounded ? b : a).isStatic;
      } else {
        meet = true;
        for (int k = 0; k < 3; ++k) meet = meet && lo(a, k) <= hi(b, k) && lo(b, k) <= hi(a, k);
      }
      if (meet) pairs.insert({i, j});
    }
  }
  return pairs;
}

class BroadPhaseSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(BroadPhaseSweep, FindsThePairsOfASearchOverEveryTwoSides) {
  const SweepCase& c = GetParam();
  std::mt19937 random(c.seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  BroadPhase broad;
  broad.Clear();
  const int total = c.count + c.planes;
  for (int i = 0; i < total; ++i) {
    ContactSide s;
    s.kind = ContactSideKind(i % 4);
    s.index = uint32_t(i / 4);
    s.isStatic = unit(random) < c.staticShare;
    if (i >= 1 && i <= c.planes) {
      s.bounds.unbounded = true;
    } else if (c.grid) {
      const int side = int(std::ceil(std::sqrt(double(c.count))));
      const double x = c.spread * (i % side), z = c.spread * (i / side), half = 0.25;
      s.bounds.Add(x - half, 0.0, z - half);
      s.bounds.Add(x + half, 2.0 * half, z + half);
    } else {
      const double x = c.spread * unit(random), y = c.spread * unit(random), z = c.spread * unit(random);
      const double half = 0.05 + 0.5 * unit(random);
      s.bounds.Add(x - half, y - half, z - half);
      s.bounds.Add(x + half, y + half, z + half);
    }
    if (c.longSide && i == total - 1) {
      s.bounds = {};
      s.bounds.Add(-0.5, 0.0, 0.3 * c.spread);
      s.bounds.Add(c.spread * std::sqrt(double(c.count)), 0.2, 0.9 * c.spread);
    }
    s.pad = c.grid ? 0.1 : 0.2 * unit(random);
    if (c.withNaN && i == total / 2) {
      s.bounds.unbounded = false;
      s.bounds.lo = Real3{{std::nan(""), 0.0, 0.0}};
      s.bounds.hi = Real3{{std::nan(""), 1.0, 1.0}};
    }
    broad.Add(s);
  }
  {
    kelvo::TaskScheduler scheduler(c.workers);
    kelvo::ScopedTaskScheduler scope(c.workers > 0 ? &scheduler : nullptr);
    broad.Find();
  }
  const std::set<std::pair<uint32_t, uint32_t>> expected = AllPairs(broad);
  std::vector<std::pair<uint32_t, uint32_t>> found;
  for (uint64_t key : broad.Pairs()) found.push_back({uint32_t(key >> 32), uint32_t(key & 0xffffffffu)});
  EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));
  const std::set<std::pair<uint32_t, uint32_t>> foundSet(found.begin(), found.end());
  EXPECT_EQ(foundSet, expected);
  EXPECT_EQ(found.size(), expected.size()) << "a pair found twice";
  // Each side's neighbours: ascending, and exactly the sides it is paired with.
  for (uint32_t i = 0; i < broad.Size(); ++i) {
    std::vector<uint32_t> near;
    for (const auto& [a, b] : expected) {
      if (a == i) near.push_back(b);
      if (b == i) near.push_back(a);
    }
    std::sort(near.begin(), near.end());
    const Span<const uint32_t> got = broad.Near(i);
    ASSERT_EQ(std::vector<uint32_t>(got.begin(), got.end()), near) << "side " << i;
    for (uint32_t j : near) EXPECT_TRUE(broad.Paired(i, j) && broad.Paired(j, i));
  }
  // A side of each kind is found by its index.
  for (uint32_t i = 0; i < broad.Size(); ++i) {
    EXPECT_EQ(broad.SideOf(broad.Side(i).kind, broad.Side(i).index), int32_t(i));
  }
}

// (more than one chunk of the sweep and of its sort in the larger cases)
INSTANTIATE_TEST_SUITE_P(
    Cases, BroadPhaseSweep,
    ::testing::Values(SweepCase{"few sides", 12, 0, 2.0, 0.3, false, 1u},
                      SweepCase{"dense, with planes", 200, 2, 3.0, 0.2, false, 2u},
                      SweepCase{"sparse, many chunks", 1500, 1, 60.0, 0.1, false, 3u},
                      SweepCase{"all static but a few", 300, 1, 10.0, 0.95, false, 4u},
                      SweepCase{"bounds that are not numbers", 150, 0, 5.0, 0.2, true, 5u},
                      // (neighbours 0.6 apart meet within their pads, diagonal ones too; two steps apart do not)
                      SweepCase{"a grid resting on a plane", 400, 1, 0.6, 0.05, false, 6u, true},
                      SweepCase{"a larger grid, many slabs and chunks", 2500, 1, 0.6, 0.05, false, 7u, true},
                      SweepCase{"a grid with one long side", 400, 1, 0.6, 0.05, false, 8u, true, true},
                      // (more than one chunk of the passes over every side, whose parts are then placed together)
                      SweepCase{"sparse, two chunks of the side passes", 5000, 1, 120.0, 0.1, false, 9u},
                      // (with workers: a sweep of 12 chunks on the calling thread, one of 71 shared)
                      SweepCase{"sparse, workers, sweep alone", 1500, 1, 60.0, 0.1, false, 10u, false, false, 3},
                      SweepCase{"sparse, workers, sweep shared", 9000, 1, 160.0, 0.1, false, 11u, false, false, 3},
                      // (the grid of resting bodies, its passes over every side and its sweep shared)
                      SweepCase{"a grid resting on a plane, workers", 4200, 1, 0.6, 0.05, false, 12u, true, false, 3}),
    [](const ::testing::TestParamInfo<SweepCase>& info) { return std::to_string(info.index); });

// Sides made in parallel (AddEach) enter as if added one by one: in index order after the sides added before
// them, those not made left out (and found by no index), whatever the chunks and workers, into the storage of
// a larger stage before; the pairs and near sides are those of the sides added one by one.
TEST(BroadPhase, SidesMadeInParallelEnterAsAddedOneByOne) {
  struct Case {
    const char* what;
    int before, after;   // sides of other kinds added before and after the rigid ones
    int count;           // rigid sides asked for
    int notMadeEvery;    // every k-th is not made (0: all are)
    int unboundedEvery;  // every k-th made is unbounded (0: none)
    size_t chunk;
    int workers;
  };
  const Case cases[] = {
      {"all made, one chunk", 0, 0, 50, 0, 0, 64, 0},
      {"all made, many chunks, planes among them", 0, 2, 1000, 0, 97, 64, 0},
      {"some not made, planes among them, workers", 3, 1, 1000, 7, 45, 64, 3},
      {"every other not made, after other kinds", 4, 0, 300, 2, 0, 32, 0},
      {"none made", 2, 2, 100, 1, 0, 16, 0},
      {"all made after other kinds, workers", 5, 3, 3000, 0, 500, 128, 3},
  };
  // (boxes along a line, each overlapping the next within its pad; static now and then)
  auto sideAt = [](int i, ContactSideKind kind, uint32_t index, bool unbounded) {
    ContactSide s;
    s.kind = kind;
    s.index = index;
    s.contactId = uint32_t(i);
    s.isStatic = i % 5 == 0;
    s.bounds.unbounded = unbounded;
    if (!unbounded) {
      s.bounds.Add(0.3 * i, 0.1 * (i % 3), 0.0);
      s.bounds.Add(0.3 * i + 0.25, 0.1 * (i % 3) + 0.5, 0.5);
    }
    s.pad = 0.05;
    return s;
  };
  for (const Case& c : cases) {
    auto made = [&](int i) { return c.notMadeEvery == 0 || i % c.notMadeEvery != 0; };
    auto unbounded = [&](int i) { return c.unboundedEvery > 0 && i % c.unboundedEvery == 1; };
    auto others = [&](BroadPhase& broad, int n, ContactSideKind kind, int from) {
      for (int j = 0; j < n; ++j) broad.Add(sideAt(from + j, kind, uint32_t(j), false));
    };
    BroadPhase expected;
    expected.Clear();
    others(expected, c.before, ContactSideKind::kSoft, 100000);
    for (int i = 0; i < c.count; ++i) {
      if (made(i)) expected.Add(sideAt(i, ContactSideKind::kRigid, uint32_t(i), unbounded(i)));
    }
    others(expected, c.after, ContactSideKind::kLink, 200000);
    expected.Find();

    BroadPhase broad;
    kelvo::TaskScheduler scheduler(c.workers);
    kelvo::ScopedTaskScheduler scope(c.workers > 0 ? &scheduler : nullptr);
    // (a larger stage first, whose sides' storage the next one takes over)
    broad.Clear();
    broad.AddEach(ContactSideKind::kRigid, size_t(c.count) + 500, c.chunk, [&](size_t i, ContactSide& side) {
      side = sideAt(int(i) + 7, ContactSideKind::kRigid, 0, i % 3 == 0);
      return true;
    });
    others(broad, c.after + 2, ContactSideKind::kLink, 300000);
    broad.Find();
    broad.Clear();
    others(broad, c.before, ContactSideKind::kSoft, 100000);
    broad.AddEach(ContactSideKind::kRigid, size_t(c.count), c.chunk, [&](size_t i, ContactSide& side) {
      if (!made(int(i))) return false;
      side = sideAt(int(i), ContactSideKind::kSkin, 99999, unbounded(int(i)));  // (kind and index set by AddEach)
      return true;
    });
    others(broad, c.after, ContactSideKind::kLink, 200000);
    broad.Find();

    ASSERT_EQ(broad.Size(), expected.Size()) << c.what;
    for (uint32_t i = 0; i < broad.Size(); ++i) {
      const ContactSide& a = broad.Side(i);
      const ContactSide& b = expected.Side(i);
      EXPECT_TRUE(a.kind == b.kind && a.index == b.index && a.contactId == b.contactId && a.isStatic == b.isStatic &&
                  a.bounds.unbounded == b.bounds.unbounded && a.bounds.lo == b.bounds.lo && a.bounds.hi == b.bounds.hi)
          << c.what << ", side " << i;
    }
    for (int i = 0; i < c.count; ++i) {
      EXPECT_EQ(broad.SideOf(ContactSideKind::kRigid, uint32_t(i)), expected.SideOf(ContactSideKind::kRigid, uint32_t(i)))
          << c.what << ", rigid side " << i;
    }
    EXPECT_EQ(broad.Pairs(), expected.Pairs()) << c.what;
    for (uint32_t i = 0; i < broad.Size(); ++i) {
      const Span<const uint32_t> got = broad.Near(i), want = expected.Near(i);
      ASSERT_EQ(std::vector<uint32_t>(got.begin(), got.end()), std::vector<uint32_t>(want.begin(), want.end()))
          << c.what << ", side " << i;
    }
  }
}

// The pad covers the largest limit a narrow phase keeps a sample within: the larger of both sides'
// reaches (penalty threshold with the extra padding, twice the smoothing, distance error bound), the
// sample radius and twice the step's travel of both.
TEST(BroadPhase, PadsCoverTheLargerReachOfTwoSides) {
  struct Case {
    const char* what;
    double threshold, padding, smoothing, errorBound, radius, speed;
  };
  const Case cases[] = {
      {"defaults", 0.01, 0.0, 0.0, 0.0, 0.0, 0.0},
      {"padding and smoothing", 0.005, 0.02, 0.003, 0.0, 0.01, 1.0},
      {"negative threshold, positive padding", -0.01, 0.03, 0.0, 0.001, 0.0, 2.0},
      {"distance field error", 0.0, 0.0, 0.0, 0.05, 0.2, 0.5},
  };
  const double h = 0.01;
  for (const Case& a : cases) {
    for (const Case& b : cases) {
      ContactParams ca, cb;
      ca.penaltyThresholdDefault = a.threshold;
      ca.penaltyThresholdExtraPadding = a.padding;
      ca.penaltySmoothingHalfDistance = a.smoothing;
      ca.distanceErrorBound = a.errorBound;
      cb.penaltyThresholdDefault = b.threshold;
      cb.penaltyThresholdExtraPadding = b.padding;
      cb.penaltySmoothingHalfDistance = b.smoothing;
      cb.distanceErrorBound = b.errorBound;
      auto reach = [](const ContactParams& c, bool padded) {
        return std::max(c.GetPenaltyThresholdDist(padded), 0.0) + 2.0 * c.penaltySmoothingHalfDistance +
               c.distanceErrorBound;
      };
      // (the searches: the larger of the colliding side's reach and the collider's, padded or not, or
      // the collider's unpadded reach with its extra padding added)
      const double limit = std::max({reach(ca, false), reach(cb, true),
                                     reach(cb, false) + std::max(cb.penaltyThresholdExtraPadding, 0.0)}) +
                           a.radius + 2.0 * h * (a.speed + b.speed);
      EXPECT_GE(ContactPad(ca, a.radius, a.speed, h) + ContactPad(cb, 0.0, b.speed, h), limit)
          << a.what << " against " << b.what;
      // The one per-sample reach of the narrow phases lies within the pads (the broad phase never drops a
      // sample they keep), and keeps every sample whose collider's penalty (padded or not) may act on it
      // within the step.
      const double travel = 2.0 * h * (a.speed + b.speed);
      for (const bool padded : {false, true}) {
        const double kept = SampleReach(ca, cb, padded, travel);
        EXPECT_GE(ContactPad(ca, a.radius, a.speed, h) + ContactPad(cb, 0.0, b.speed, h), kept + a.radius)
            << a.what << " against " << b.what << (padded ? ", padded" : "");
        EXPECT_GE(kept, std::max(cb.GetPenaltyThresholdDist(padded), 0.0) + travel)
            << a.what << " against " << b.what << (padded ? ", padded" : "");
      }
    }
  }
}

TEST(BroadPhase, SamplesMeetByKindFlagsAndFilters) {
  auto side = [](ContactSideKind kind, uint32_t index, uint32_t id, uint32_t layer) {
    ContactSide s;
    s.kind = kind;
    s.index = index;
    s.contactId = id;
    s.layer = layer;
    return s;
  };
  const ContactSide rigid = side(ContactSideKind::kRigid, 0, 0, 0);
  ContactSide plane = side(ContactSideKind::kRigid, 1, 1, 0);
  plane.samples = false;
  ContactSide noCollider = side(ContactSideKind::kRigid, 2, 2, 0);
  noCollider.collider = false;
  ContactSide rigidCloud = side(ContactSideKind::kRigid, 3, 3, 0);
  rigidCloud.pointCloud = rigidCloud.onlyPointClouds = true;
  const ContactSide soft = side(ContactSideKind::kSoft, 0, SoftContactId(0), 0);
  const ContactSide flesh = side(ContactSideKind::kSoft, 1, SoftContactId(1), 0);
  ContactSide rod = side(ContactSideKind::kRodShell, 0, RodShellContactId(0), 0);
  rod.pointCloud = true;
  const ContactSide link = side(ContactSideKind::kLink, 0, LinkContactId(5, 2), 0);
  const ContactSide otherLayer = side(ContactSideKind::kRigid, 4, 4, 3);
  const ContactSide switchedOff = side(ContactSideKind::kRigid, 5, 5, 0);

  ContactFilter filter;
  Error error;
  filter.EnableLayerContact(0, 3, false, false, error);  // layer 0's samples do not meet layer 3
  ASSERT_TRUE(error.IsOK());
  filter.EnableBodyContact(0, 5, false, true);
  filter.AddSkin(1, 5);  // soft body 1 is the flesh of articulated body 5

  struct Case {
    const char* what;
    const ContactSide& colliding;
    const ContactSide& collider;
    bool meet;
  };
  const Case cases[] = {
      {"rigid on rigid", rigid, soft, true},
      {"a plane has no samples", plane, rigid, false},
      {"a plane is a collider", rigid, plane, true},
      {"a body without a collider samples", noCollider, rigid, true},
      {"nothing meets a body without a collider", rigid, noCollider, false},
      {"a rigid point cloud meets only point clouds", soft, rigidCloud, false},
      {"a point-cloud rod meets a rigid point cloud", rod, rigidCloud, true},
      {"a rigid point cloud's nodes meet a rod", rigidCloud, rod, true},
      {"soft samples meet a rod's point cloud", soft, rod, true},
      {"layer matrix, one way", rigid, otherLayer, false},
      {"layer matrix, the other way", otherLayer, rigid, true},
      {"pair switched off", rigid, switchedOff, false},
      {"pair switched off, both ways", switchedOff, rigid, false},
      {"flesh and its skeleton", flesh, link, false},
      {"skeleton and its flesh", link, flesh, false},
      {"another soft body and the skeleton", soft, link, true},
  };
  for (const Case& c : cases) EXPECT_EQ(SamplesMeet(c.colliding, c.collider, filter), c.meet) << c.what;
}

// Which directions of a pair sample, shape by shape: one with a sphere or a plane (the sphere's centre,
// or the other's samples on the plane; the other way only when that one is not allowed), both otherwise.
TEST(BroadPhase, DirectionsOfAPair) {
  struct Case {
    const char* what;
    ShapeType a, b;
    bool standIn, ab, ba;
    bool wantAB, wantBA;
  };
  const Case cases[] = {
      {"box, box", ShapeType::eBox, ShapeType::eBox, false, true, true, true, true},
      {"sphere first", ShapeType::eSphere, ShapeType::eBox, false, true, true, true, false},
      {"sphere second", ShapeType::eBox, ShapeType::eSphere, false, true, true, false, true},
      {"sphere, its direction filtered", ShapeType::eSphere, ShapeType::eBox, false, false, true, false, true},
      {"plane second", ShapeType::eBox, ShapeType::ePlane, false, true, true, true, false},
      {"plane first", ShapeType::ePlane, ShapeType::eBox, false, true, true, false, true},
      {"sphere on plane", ShapeType::eSphere, ShapeType::ePlane, false, true, true, true, false},
      {"a stand-in collider: both", ShapeType::eSphere, ShapeType::eBox, true, true, true, true, true},
      {"none allowed", ShapeType::eSphere, ShapeType::eBox, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    bool ab = c.ab, ba = c.ba;
    ChooseDirections(c.a, c.b, c.standIn, ab, ba);
    EXPECT_EQ(ab, c.wantAB) << c.what;
    EXPECT_EQ(ba, c.wantBA) << c.what;
  }
}

// A sphere's one sample is its centre with the sphere's radius, inside the sphere's own bounds: the pads
// add the contact reach and the travel, not the radius again. Resting spheres a few centimetres apart
// pair with the ground alone (padding by the radius too paired each with every neighbour within a
// diameter, and the step searched all those pairs); spheres resting on each other still pair.
TEST(BroadPhase, RestingSpheresPairOnlyWithWhatTheyMayTouch) {
  struct Case {
    const char* what;
    double gap;      // between neighbouring spheres' surfaces [m]
    int bodyPairs;   // each of the three with the ground, and with its neighbours when they touch
  };
  const Case cases[] = {{"a quarter radius apart", 0.05, 3}, {"flush", 0.0, 5}};
  const double r = 0.2;
  for (const Case& c : cases) {
    PhysicsWorld world;
    AddGround(world);
    for (int i = 0; i < 3; ++i) AddDynamic(world, Sphere(r), At(i * (2.0 * r + c.gap), r, 0.0));
    StepN(world, 10, 1.0 / 60);
    EXPECT_EQ(world.GetStatistics().numBodyPairs, c.bodyPairs) << c.what;
  }
}

}  // namespace
}  // namespace physics_test::test_broad_phase
