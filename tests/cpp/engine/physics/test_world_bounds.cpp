// World bounds of shapes and points, the first test of the contact searches: a search skips a
// collider whose bounds lie farther from the samples' bounds than their reach, which is sound only if
// no point is nearer to the shape than the gap between the bounds says.

#include <cmath>
#include <limits>
#include <random>

#include "collision/bounds.h"
#include "collision/separation.h"
#include "physics_test_util.h"

namespace physics_test::test_world_bounds {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

WorldBounds Box3(double x0, double y0, double z0, double x1, double y1, double z1) {
  WorldBounds b;
  b.Add(x0, y0, z0);
  b.Add(x1, y1, z1);
  return b;
}

struct SeparationCase {
  const char* what;
  WorldBounds a, b;
  double gap;
};

TEST(WorldBounds, SeparationIsTheLargestGapAlongAnAxis) {
  WorldBounds plane;
  plane.unbounded = true;
  const SeparationCase cases[] = {
      {"overlapping", Box3(0, 0, 0, 1, 1, 1), Box3(0.5, 0.5, 0.5, 2, 2, 2), 0.0},
      {"touching", Box3(0, 0, 0, 1, 1, 1), Box3(1, 0, 0, 2, 1, 1), 0.0},
      {"apart along x", Box3(0, 0, 0, 1, 1, 1), Box3(3, 0, 0, 4, 1, 1), 2.0},
      {"apart along -y", Box3(0, 5, 0, 1, 6, 1), Box3(0, 0, 0, 1, 1, 1), 4.0},
      {"apart diagonally: the larger gap", Box3(0, 0, 0, 1, 1, 1), Box3(2, 4, 0, 3, 5, 1), 3.0},
      {"an unbounded side", Box3(0, 0, 0, 1, 1, 1), plane, 0.0},
      {"no points", Box3(0, 0, 0, 1, 1, 1), WorldBounds{}, 0.0},
      {"not finite", Box3(0, 0, 0, 1, 1, 1), Box3(kInf, 0, 0, kInf, 1, 1), 0.0},
      {"not a number", Box3(0, 0, 0, 1, 1, 1), Box3(std::nan(""), 0, 0, std::nan(""), 1, 1), 0.0},
  };
  for (const SeparationCase& c : cases) {
    EXPECT_EQ(Separation(c.a, c.b), c.gap) << c.what;
    EXPECT_EQ(Separation(c.b, c.a), c.gap) << c.what << " (swapped)";
  }
}

TEST(WorldBounds, OfShapeTurnsBoxesNotSpheresAndGrowsByThePad) {
  const double s = std::sqrt(0.5);
  Mat3 R;  // 45 degrees about z
  R.r[0] = Real3{{s, -s, 0.0}};
  R.r[1] = Real3{{s, s, 0.0}};
  R.r[2] = Real3{{0.0, 0.0, 1.0}};
  const Real3 root{{1.0, 2.0, 3.0}};
  const WorldBounds box = WorldBounds::OfShape(*Box(1.0, 0.5, 0.25), R, root, 0.1);
  const double half = (1.0 + 0.5) * s + 0.1;
  EXPECT_NEAR(box.hi[0] - root[0], half, 1e-15);
  EXPECT_NEAR(root[1] - box.lo[1], half, 1e-15);
  EXPECT_NEAR(box.hi[2] - root[2], 0.35, 1e-15);
  const WorldBounds sphere = WorldBounds::OfShape(*Sphere(0.5), R, root);
  EXPECT_EQ(sphere.hi[0], 1.5);
  EXPECT_EQ(sphere.lo[1], 1.5);
  EXPECT_TRUE(WorldBounds::OfShape(*Ground(), R, root).unbounded);
}

// The premise of the pruning: every point's signed distance to a shape is at least the separation of
// the point's bounds from the shape's world bounds, for every kind of shape and pose.
TEST(WorldBounds, NoPointIsNearerToAShapeThanTheBoundsSeparation) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const std::shared_ptr<const Shape> shapes[] = {Box(0.3, 0.2, 0.1), Sphere(0.25),
                                                 BoxMesh(Real3{{-0.2, 0.0, -0.1}}, Real3{{0.3, 0.4, 0.2}}, false),
                                                 BoxMesh(Real3{{-0.1, -0.1, -0.1}}, Real3{{0.1, 0.2, 0.1}}, true)};
  int tested = 0;
  for (const auto& shape : shapes) {
    for (int pose = 0; pose < 20; ++pose) {
      const kelvo::Quaternion q = kelvo::Normalize(kelvo::Quaternion{u(rng), u(rng), u(rng), u(rng)});
      const Mat3 R = RotationMatrix(q);
      const Real3 root{{u(rng), u(rng), u(rng)}};
      const WorldBounds bounds = WorldBounds::OfShape(*shape, R, root);
      for (int k = 0; k < 50; ++k) {
        const Real3 p{{3.0 * u(rng), 3.0 * u(rng), 3.0 * u(rng)}};
        WorldBounds point;
        point.Add(p[0], p[1], p[2]);
        const double gap = Separation(point, bounds);
        Real3 gradient;
        const double distance = shape->SignedDistance(R.Transposed() * (p - root), gradient);
        EXPECT_GE(distance, gap - 1e-12) << "shape type " << int(shape->GetType());
        tested += gap > 0.0;
      }
    }
  }
  EXPECT_GT(tested, 1000);  // most points lie outside the bounds
}

// The separations of a box from a box, a ball and a half space that let a search drop a pair before
// it measures its samples: the distance itself where one axis (or the nearest point) gives it.
struct OrientedBoxCase {
  const char* what;
  kelvo::physics::OrientedBox a, b;
  double separation;
};

Eigen::Matrix3d Turn(double degrees, const Eigen::Vector3d& axis) {
  return Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized()).toRotationMatrix();
}

TEST(OrientedBoxSeparation, IsTheDistanceWhereOneAxisSeparates) {
  using kelvo::physics::OrientedBox;
  const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
  const Eigen::Vector3d half(0.5, 0.5, 0.5), x(1, 0, 0), y(0, 1, 0), z(0, 0, 1);
  const double r2 = std::sqrt(2.0);
  const OrientedBoxCase cases[] = {
      {"apart along x", {Eigen::Vector3d::Zero(), I, Eigen::Vector3d(1, 1, 1)}, {Eigen::Vector3d(3.5, 0, 0), I, half}, 2.0},
      {"a corner edge towards a face",
       {Eigen::Vector3d::Zero(), I, half}, {Eigen::Vector3d(3, 0, 0), Turn(45, z), half}, 2.5 - 0.5 * r2},
      // Edges crossing at right angles, a vertical one of a and a horizontal one of b: only their
      // common normal separates them.
      {"crossing edges", {Eigen::Vector3d::Zero(), Turn(45, z), half}, {Eigen::Vector3d(3, 0, 0), Turn(45, y), half},
       3.0 - r2},
      {"overlapping", {Eigen::Vector3d::Zero(), I, half}, {Eigen::Vector3d(0.6, 0.2, 0), Turn(30, x), half}, -1.0},
  };
  for (const OrientedBoxCase& c : cases) {
    const double s = kelvo::physics::BoxBoxSeparation(c.a, c.b);
    if (c.separation < 0.0) {
      EXPECT_LE(s, 0.0) << c.what;
    } else {
      EXPECT_NEAR(s, c.separation, 1e-14) << c.what;
    }
    EXPECT_NEAR(kelvo::physics::BoxBoxSeparation(c.b, c.a), s, 1e-14) << c.what << " (swapped)";
  }
  const OrientedBox unit{Eigen::Vector3d::Zero(), I, Eigen::Vector3d(1, 1, 1)};
  EXPECT_NEAR(kelvo::physics::BoxSphereSeparation(unit, Eigen::Vector3d(3, 4, 0), 0.5), std::sqrt(13.0) - 0.5, 1e-14);
  EXPECT_NEAR(kelvo::physics::BoxSphereSeparation(unit, Eigen::Vector3d(0, 3, 0), 0.5), 1.5, 1e-14);
  EXPECT_LE(kelvo::physics::BoxSphereSeparation(unit, Eigen::Vector3d(0.5, 0, 0), 0.1), 0.0);
  // A box turned 45 degrees about z, its centre 2 above the ground y <= 0.1: its lowest edge at 2 - sqrt 2.
  const OrientedBox turned{Eigen::Vector3d(0.3, 2, -1), Turn(45, z), Eigen::Vector3d(1, 1, 0.25)};
  EXPECT_NEAR(kelvo::physics::BoxHalfSpaceSeparation(turned, y, 0.1), 1.9 - r2, 1e-14);
}

// The premise of dropping a pair: no point of the box is nearer to the other shape than the
// separation says, for boxes, balls and half spaces in any pose.
TEST(OrientedBoxSeparation, NoPointOfTheBoxIsNearerThanTheSeparation) {
  using kelvo::physics::OrientedBox;
  std::mt19937 rng(13);
  std::uniform_real_distribution<double> u(-1.0, 1.0), size(0.05, 0.6);
  auto randomBox = [&](double spread) {
    OrientedBox b;
    b.center = spread * Eigen::Vector3d(u(rng), u(rng), u(rng));
    b.R = Eigen::Quaterniond(u(rng), u(rng), u(rng), u(rng)).normalized().toRotationMatrix();
    b.half = Eigen::Vector3d(size(rng), size(rng), size(rng));
    return b;
  };
  // The distance from a world point to a box, a ball or a half space, by the shapes' own distances.
  auto toBox = [](const OrientedBox& b, const Eigen::Vector3d& p) {
    const Eigen::Vector3d q = b.R.transpose() * (p - b.center);
    Real3 gradient;
    return kelvo::physics::BoxSignedDistance(Real3{{b.half.x(), b.half.y(), b.half.z()}}, Real3{{q.x(), q.y(), q.z()}},
                                             gradient);
  };
  int separated = 0;
  for (int pair = 0; pair < 300; ++pair) {
    const OrientedBox a = randomBox(0.2), b = randomBox(1.5);
    const Eigen::Vector3d centre = 1.5 * Eigen::Vector3d(u(rng), u(rng), u(rng)), normal = Eigen::Vector3d(u(rng), u(rng), u(rng)).normalized();
    const double radius = size(rng), offset = u(rng);
    const double boxes = kelvo::physics::BoxBoxSeparation(a, b);
    const double ball = kelvo::physics::BoxSphereSeparation(a, centre, radius);
    const double halfSpace = kelvo::physics::BoxHalfSpaceSeparation(a, normal, offset);
    separated += boxes > 0.0;
    // The box's points on a grid of 9 per axis, its corners included.
    double nearestBox = kInf, nearestBall = kInf, nearestHalfSpace = kInf;
    for (int i = 0; i < 9 * 9 * 9; ++i) {
      const Eigen::Vector3d t((i % 9) / 4.0 - 1.0, (i / 9 % 9) / 4.0 - 1.0, (i / 81) / 4.0 - 1.0);
      const Eigen::Vector3d p = a.center + a.R * t.cwiseProduct(a.half);
      nearestBox = std::min(nearestBox, toBox(b, p));
      nearestBall = std::min(nearestBall, (p - centre).norm() - radius);
      nearestHalfSpace = std::min(nearestHalfSpace, normal.dot(p) - offset);
    }
    EXPECT_LE(boxes, std::max(nearestBox, 0.0) + 1e-12) << "pair " << pair;
    EXPECT_LE(ball, nearestBall + 1e-12) << "pair " << pair;
    EXPECT_NEAR(halfSpace, nearestHalfSpace, 1e-12) << "pair " << pair;  // (at a corner)
    // Asked whether the separation exceeds a bound, it answers as the full search does, and gives
    // the full search's value whenever the answer is no.
    for (double enough : {-0.5, 0.0, 0.05, 0.3, 1.0}) {
      const double early = kelvo::physics::BoxBoxSeparation(a, b, enough);
      EXPECT_EQ(early > enough, boxes > enough) << "pair " << pair << " bound " << enough;
      if (early > enough) {
        EXPECT_LE(early, boxes) << "pair " << pair << " bound " << enough;
      } else {
        EXPECT_EQ(early, boxes) << "pair " << pair << " bound " << enough;
      }
    }
    // A box inside `a` (same axes) is at least as far from `b` as `a` is.
    OrientedBox inner = a;
    inner.half = 0.6 * a.half;
    inner.center = a.center + a.R * Eigen::Vector3d(0.3 * u(rng), 0.3 * u(rng), 0.3 * u(rng)).cwiseProduct(a.half);
    EXPECT_GE(kelvo::physics::BoxBoxSeparation(inner, b), boxes - 1e-12) << "pair " << pair;
  }
  EXPECT_GT(separated, 100);  // most pairs are apart
}

}  // namespace
}  // namespace physics_test::test_world_bounds
