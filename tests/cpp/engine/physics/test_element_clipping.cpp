// The part of a rod's segment or a shell's triangle inside a region of half-spaces (the prism over a soft
// surface face, or the space beside one of its edges): its points lie on the element where their barycentric
// coordinates say, and their shares integrate a linear function over the part exactly (constant 1: the
// part's length or area; f(x) = x: its first moment), checked against closed forms. Parts of one element
// over regions that tile space add up to the element's measure.

#include <gtest/gtest.h>

#include <vector>

#include "bodies/rod_shell/rod_shell_stage.h"

namespace test_element_clipping {

namespace {

using Eigen::Vector3d;
using kelvo::bodies::ClipToRegion;
using kelvo::bodies::ElementPoint;
using kelvo::bodies::HalfSpace;

// x >= lo and x <= hi (either side left open by an infinite bound).
std::vector<HalfSpace> Slab(double lo, double hi) {
  std::vector<HalfSpace> region;
  if (lo > -1e300) region.push_back({Vector3d(lo, 0, 0), Vector3d(1, 0, 0)});
  if (hi < 1e300) region.push_back({Vector3d(hi, 0, 0), Vector3d(-1, 0, 0)});
  return region;
}
constexpr double kOpen = 1e301;

struct ClipCase {
  const char* name;
  int count;                  // 2: the segment (0,0,0)-(2,0,0); 3: the triangle (0,0,0), (2,0,0), (0,2,0)
  double lo, hi;              // the region lo <= x <= hi
  double measure;             // the element's rest length or area (its current one is 2 or 2 m^2)
  double part, moment;        // closed forms: the part's share of the measure and its integral of x, times
                              // measure / current measure
  size_t points;              // the part's corners
};

// Triangle, x in [a, b]: its height at x is 2 - x, so the area is int_a^b (2 - x) dx and the moment
// int_a^b x (2 - x) dx.
double TriangleArea(double a, double b) { return (2 * b - b * b / 2) - (2 * a - a * a / 2); }
double TriangleMoment(double a, double b) { return (b * b - b * b * b / 3) - (a * a - a * a * a / 3); }

const ClipCase kCases[] = {
    {"segment inside", 2, -1, 3, 1.0, 1.0, 1.0 * 1.0, 2},
    {"segment middle", 2, 0.5, 1.5, 3.0, 1.5, 1.5 * 1.0, 2},
    {"segment left end", 2, kOpen * -1, 0.5, 2.0, 0.5, 0.5 * 0.25, 2},
    {"segment outside", 2, 2.5, kOpen, 2.0, 0.0, 0.0, 0},
    {"triangle inside", 3, -1, 3, 2.0, 2.0, 2.0 * TriangleMoment(0, 2) / 2.0, 3},
    {"triangle left part", 3, kOpen * -1, 1.0, 4.0, 4.0 * TriangleArea(0, 1) / 2.0, 4.0 * TriangleMoment(0, 1) / 2.0, 4},
    {"triangle middle band", 3, 0.5, 1.5, 2.0, TriangleArea(0.5, 1.5), TriangleMoment(0.5, 1.5), 4},
    {"triangle tip", 3, 1.5, kOpen, 2.0, TriangleArea(1.5, 2), TriangleMoment(1.5, 2), 3},
    {"triangle outside", 3, 2.5, kOpen, 2.0, 0.0, 0.0, 0},
};

class ElementClipping : public ::testing::TestWithParam<ClipCase> {};

TEST_P(ElementClipping, PointsLieOnTheElementAndSharesIntegrateLinearFunctionsExactly) {
  const ClipCase& c = GetParam();
  const Vector3d corners[3] = {Vector3d(0, 0, 0), Vector3d(2, 0, 0), Vector3d(0, 2, 0)};
  std::vector<ElementPoint> points;
  ClipToRegion(corners, c.count, c.measure, Slab(c.lo, c.hi), points);
  ASSERT_EQ(points.size(), c.points);
  double part = 0.0, moment = 0.0;
  for (const ElementPoint& p : points) {
    Vector3d x = Vector3d::Zero();
    double sum = 0.0;
    for (int i = 0; i < c.count; ++i) {
      x += p.bary[i] * corners[i];
      sum += p.bary[i];
      EXPECT_GE(p.bary[i], -1e-15);
    }
    EXPECT_NEAR(sum, 1.0, 1e-15);
    EXPECT_LT((x - p.x).norm(), 1e-15);
    EXPECT_GE(p.x.x(), c.lo - 1e-15);
    EXPECT_LE(p.x.x(), c.hi + 1e-15);
    part += p.share;
    moment += p.share * p.x.x();
  }
  EXPECT_NEAR(part, c.part, 1e-14);
  EXPECT_NEAR(moment, c.moment, 1e-14);
}

INSTANTIATE_TEST_SUITE_P(Cases, ElementClipping, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name) {
    if (ch == ' ') ch = '_';
  }
  return name;
});

// The prisms over two triangles that tile a square, and the region beside them, split a triangle lying
// over the square's edge: its parts' shares add up to its measure.
TEST(ElementClipping, PartsOverRegionsThatTileSpaceAddUpToTheMeasure) {
  const Vector3d corners[3] = {Vector3d(-0.3, 0.2, 0.1), Vector3d(0.8, 0.3, 0.4), Vector3d(0.2, -0.1, 1.3)};
  const double measure = 0.7;
  // The square [0, 1] x [0, 1] in the plane y = 0 (normal +y), cut along its diagonal into two faces
  // counter-clockwise about +y, and the cuts x = 0, x = 1, z = 0, z = 1 of the rest of space.
  const Vector3d n(0, 1, 0);
  auto prism = [&](const Vector3d& a, const Vector3d& b, const Vector3d& c) {
    const Vector3d f[3] = {a, b, c};
    std::vector<HalfSpace> region;
    for (int i = 0; i < 3; ++i) region.push_back({f[i], n.cross(f[(i + 1) % 3] - f[i])});
    return region;
  };
  const Vector3d p00(0, 0, 0), p10(1, 0, 0), p01(0, 0, 1), p11(1, 0, 1);
  std::vector<std::vector<HalfSpace>> tiles = {prism(p00, p01, p11), prism(p00, p11, p10)};
  // Outside the square: x < 0; x > 1; and 0 <= x <= 1 with z < 0 or z > 1.
  tiles.push_back({{p00, Vector3d(-1, 0, 0)}});
  tiles.push_back({{p10, Vector3d(1, 0, 0)}});
  tiles.push_back({{p00, Vector3d(1, 0, 0)}, {p10, Vector3d(-1, 0, 0)}, {p00, Vector3d(0, 0, -1)}});
  tiles.push_back({{p00, Vector3d(1, 0, 0)}, {p10, Vector3d(-1, 0, 0)}, {p01, Vector3d(0, 0, 1)}});
  double total = 0.0;
  for (const std::vector<HalfSpace>& region : tiles) {
    std::vector<ElementPoint> points;
    ClipToRegion(corners, 3, measure, region, points);
    for (const ElementPoint& p : points) total += p.share;
  }
  EXPECT_NEAR(total, measure, 1e-14);
}

}  // namespace

}  // namespace test_element_clipping
