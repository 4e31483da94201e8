// World bounds of shapes and points, the first test of the contact searches: a search skips a
// collider whose bounds lie farther from the samples' bounds than their reach, which is sound only if
// no point is nearer to the shape than the gap between the bounds says.

#include <cmath>
#include <limits>
#include <random>

#include "collision/bounds.h"
#include "physics_test_util.h"

namespace physics_test {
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

}  // namespace
}  // namespace physics_test
