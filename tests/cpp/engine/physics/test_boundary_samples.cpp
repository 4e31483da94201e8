// The contact samples of rigid boundaries: triangle quadrature rules, the samples of each shape kind
// under every element type, and boundary subsampling.

#include <cmath>
#include <numbers>

#include "collision/boundary_samples.h"
#include "physics_test_util.h"

namespace {

using namespace physics_test;
using kelvo::ActorBoundaryElementType;
using kelvo::BoundarySubsamplingStrategy;
using kelvo::Error;
using kelvo::physics::BoundarySamples;
using kelvo::physics::MakeBoundarySamples;
using kelvo::physics::TriangleQuadrature;

struct RuleCase {
  ActorBoundaryElementType type;
  size_t points;
  int degree;
};

constexpr RuleCase kRules[] = {{ActorBoundaryElementType::P1Q1, 1, 1},
                               {ActorBoundaryElementType::P1Q3, 3, 2},
                               {ActorBoundaryElementType::P1Q6, 6, 4},
                               {ActorBoundaryElementType::EXPERIMENTAL_P1Q7, 7, 5},
                               {ActorBoundaryElementType::EXPERIMENTAL_P1Q12, 12, 6},
                               {ActorBoundaryElementType::EXPERIMENTAL_P1Q16, 16, 8}};

double Factorial(int n) { return n <= 1 ? 1.0 : n * Factorial(n - 1); }

// Each rule integrates every monomial x^i y^j of its degree over the reference triangle exactly
// (i! j! / (i + j + 2)!), and the default type is P1Q3.
TEST(BoundarySamples, RulesIntegrateTheirDegreeExactly) {
  for (const RuleCase& c : kRules) {
    SCOPED_TRACE(int(c.type));
    const auto rule = TriangleQuadrature(c.type);
    ASSERT_EQ(rule.size(), c.points);
    for (int i = 0; i <= c.degree; ++i) {
      for (int j = 0; i + j <= c.degree; ++j) {
        double sum = 0.0;
        for (const auto& q : rule) {
          EXPECT_NEAR(q.barycentric[0] + q.barycentric[1] + q.barycentric[2], 1.0, 1e-14);
          sum += 0.5 * q.weight * std::pow(q.barycentric[1], i) * std::pow(q.barycentric[2], j);
        }
        EXPECT_NEAR(sum, Factorial(i) * Factorial(j) / Factorial(i + j + 2), 1e-13) << i << " " << j;
      }
    }
  }
  EXPECT_EQ(TriangleQuadrature(ActorBoundaryElementType::DEFAULT).size(), 3u);
  EXPECT_TRUE(TriangleQuadrature(ActorBoundaryElementType::COUNT).empty());
}

// For every closed boundary and element type: one sample per triangle and rule point, weights that
// add up to the surface area, outward normals (the weighted normals cancel and the divergence
// theorem gives the volume: sum w (p . n) / 3), and points inside their triangles.
TEST(BoundarySamples, CoverClosedBoundariesWithOutwardNormals) {
  const std::pair<const char*, std::shared_ptr<const Shape>> shapes[] = {
      {"box", Box(1.0, 0.5, 1.5)}, {"triangles", BoxMesh(Real3{{0.0, 0.0, 0.0}}, Real3{{2.0, 1.0, 3.0}}, false)},
      {"tetrahedra", BoxMesh(Real3{{0.0, 0.0, 0.0}}, Real3{{2.0, 1.0, 3.0}}, true)}};
  for (const auto& [name, shape] : shapes) {
    for (const RuleCase& c : kRules) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(int(c.type)));
      const auto samples = MakeBoundarySamples(*shape, c.type, 1.0, BoundarySubsamplingStrategy::UNIFORM_PROBABILITY);
      ASSERT_EQ(samples->Size(), 12 * c.points);
      double area = 0.0, volume = 0.0;
      Real3 normals{{0.0, 0.0, 0.0}};
      for (size_t k = 0; k < samples->Size(); ++k) {
        const double w = samples->weights[k];
        area += w;
        normals = normals + samples->normals[k] * w;
        volume += w * kelvo::Dot(samples->points[k], samples->normals[k]) / 3.0;
        EXPECT_NEAR(kelvo::Length(samples->normals[k]), 1.0, 1e-14);
        EXPECT_GE(samples->elements[k], 0);
        for (int i = 0; i < 3; ++i) EXPECT_GT(samples->parametric[k][i], 0.0);
      }
      EXPECT_NEAR(area, shape->GetSurfaceArea(), 1e-12 * area);
      EXPECT_NEAR(kelvo::Length(normals), 0.0, 1e-12);
      EXPECT_NEAR(volume, shape->GetUnitMassProperties().volume, 1e-12 * volume);
      EXPECT_EQ(samples->radius, 0.0);
    }
  }
}

TEST(BoundarySamples, SphereHasItsCentrePlaneNone) {
  const auto sphere = MakeBoundarySamples(*Sphere(0.5), ActorBoundaryElementType::P1Q6, 1.0,
                                          BoundarySubsamplingStrategy::UNIFORM_PROBABILITY);
  ASSERT_EQ(sphere->Size(), 1u);
  EXPECT_EQ(sphere->points[0], (Real3{{0.0, 0.0, 0.0}}));
  EXPECT_EQ(sphere->elements[0], -1);
  EXPECT_EQ(sphere->radius, 0.5);
  EXPECT_NEAR(sphere->weights[0], std::numbers::pi, 1e-15);
  EXPECT_EQ(MakeBoundarySamples(*Ground(), ActorBoundaryElementType::P1Q3, 1.0,
                                BoundarySubsamplingStrategy::UNIFORM_PROBABILITY)
                ->Size(),
            0u);
}

// Subsampling keeps whole triangles: UNIFORM_PROBABILITY every other index at density 1/2,
// AREA_PROPORTIONAL about the same number with the large faces' triangles more often; the kept
// weights still add up to the surface; density 0 keeps nothing.
TEST(BoundarySamples, SubsamplingKeepsTrianglesAndTheSurfaceArea) {
  // Triangles 0-3 lie on the x faces (area 0.6 each), 4-7 on the y faces (0.2), 8-11 on the z faces
  // (0.06); at density 1/2 the stride of the cumulative area is 3.44 / 6 = 0.573.
  const auto box = Box(0.1, 0.3, 1.0);
  const double surface = box->GetSurfaceArea();
  const auto uniform =
      MakeBoundarySamples(*box, ActorBoundaryElementType::P1Q1, 0.5, BoundarySubsamplingStrategy::UNIFORM_PROBABILITY);
  ASSERT_EQ(uniform->Size(), 6u);
  for (size_t k = 0; k < uniform->Size(); ++k) EXPECT_EQ(uniform->elements[k], int32_t(2 * k + 1));
  const auto byArea =
      MakeBoundarySamples(*box, ActorBoundaryElementType::P1Q3, 0.5, BoundarySubsamplingStrategy::AREA_PROPORTIONAL);
  ASSERT_EQ(byArea->Size(), 18u);
  int kept[3] = {0, 0, 0};
  for (size_t k = 0; k < byArea->Size(); k += 3) ++kept[byArea->elements[k] / 4];
  EXPECT_EQ(kept[0], 4);  // each longer than the stride
  EXPECT_EQ(kept[1], 2);
  EXPECT_EQ(kept[2], 0);
  for (const auto& samples : {uniform, byArea}) {
    double area = 0.0;
    for (double w : samples->weights) area += w;
    EXPECT_NEAR(area, surface, 1e-12 * surface);
  }
  EXPECT_EQ(
      MakeBoundarySamples(*box, ActorBoundaryElementType::P1Q3, 0.0, BoundarySubsamplingStrategy::AREA_PROPORTIONAL)
          ->Size(),
      0u);
}

}  // namespace
