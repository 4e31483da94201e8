// The contact samples of rigid boundaries: triangle quadrature rules, the contact rules that reach
// the corners, the samples of each shape kind under every element type (one sample at each corner a
// face's coplanar triangles share, with the faces that meet there at an angle), and boundary
// subsampling.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>
#include <tuple>

#include "bodies/rigid/rigid_body.h"
#include "collision/boundary_samples.h"
#include "physics_test_util.h"

namespace test_boundary_samples {

namespace {

using namespace physics_test;
using kelvo::ActorBoundaryElementType;
using kelvo::BoundarySubsamplingStrategy;
using kelvo::Error;
using kelvo::physics::BoundarySamples;
using kelvo::physics::MakeBoundarySamples;
using kelvo::physics::TriangleContactRule;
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

// The mean of x^i y^j over the reference triangle under a rule, against the exact value.
double RuleMoment(const std::vector<kelvo::physics::TriangleQuadraturePoint>& rule, int i, int j) {
  double sum = 0.0;
  for (const auto& q : rule) sum += 0.5 * q.weight * std::pow(q.barycentric[1], i) * std::pow(q.barycentric[2], j);
  return sum;
}

// Each contact rule starts with the three corners (drawn in by the inset), has positive weights adding up to 1 and points
// inside the triangle, and integrates every quadratic exactly (the degree-1 rule gains a degree).
TEST(BoundarySamples, ContactRulesReachTheCornersAndIntegrateQuadratics) {
  for (const RuleCase& c : kRules) {
    SCOPED_TRACE(int(c.type));
    const auto rule = TriangleContactRule(c.type);
    ASSERT_EQ(rule.size(), c.points + 3);
    double total = 0.0;
    for (size_t q = 0; q < rule.size(); ++q) {
      const Real3& b = rule[q].barycentric;
      EXPECT_GT(rule[q].weight, 0.0);
      total += rule[q].weight;
      EXPECT_NEAR(b[0] + b[1] + b[2], 1.0, 1e-14);
      for (int k = 0; k < 3; ++k) {
        EXPECT_GE(b[k], 0.0);
        if (q < 3) {  // the corner drawn in towards the centroid
          const double t = 1.0 - kelvo::physics::kCornerInset;
          EXPECT_NEAR(b[k], q == size_t(k) ? (1.0 + 2.0 * t) / 3.0 : (1.0 - t) / 3.0, 1e-15);
        }
      }
    }
    EXPECT_NEAR(total, 1.0, 1e-14);
    for (int i = 0; i <= 2; ++i) {
      for (int j = 0; i + j <= 2; ++j) {
        EXPECT_NEAR(RuleMoment(rule, i, j), Factorial(i) * Factorial(j) / Factorial(i + j + 2), 1e-14) << i << " " << j;
      }
    }
  }
  EXPECT_TRUE(TriangleContactRule(ActorBoundaryElementType::COUNT).empty());
}

// A corner sample as the contact rule makes it: the corners of the triangles with one normal at one
// vertex, drawn in by the inset, summed (weights) and averaged (points, by weight).
struct SharedCorner {
  Real3 point, normal;
  double weight;
};
std::vector<SharedCorner> SharedCorners(kelvo::Span<const Real3> vertices, kelvo::Span<const int32_t> triangles,
                                        const std::vector<kelvo::physics::TriangleQuadraturePoint>& rule) {
  std::vector<SharedCorner> corners;
  std::vector<Real3> at;  // the vertex of each corner
  for (size_t t = 0; t < triangles.size / 3; ++t) {
    const Real3 p[3] = {vertices[size_t(triangles[3 * t])], vertices[size_t(triangles[3 * t + 1])],
                        vertices[size_t(triangles[3 * t + 2])]};
    const Real3 n = kelvo::Cross(p[1] - p[0], p[2] - p[0]);
    const double area = 0.5 * kelvo::Length(n);
    const Real3 centroid = (p[0] + p[1] + p[2]) / 3.0;
    for (int i = 0; i < 3; ++i) {
      const double w = rule[size_t(i)].weight * area;
      const Real3 near = p[i] + (centroid - p[i]) * kelvo::physics::kCornerInset;
      size_t k = 0;
      while (k < corners.size() && !(at[k] == p[i] && kelvo::Dot(corners[k].normal, kelvo::Normalize(n)) > 1.0 - 1e-9)) ++k;
      if (k == corners.size()) {
        corners.push_back({Real3{{0.0, 0.0, 0.0}}, kelvo::Normalize(n), 0.0});
        at.push_back(p[i]);
      }
      corners[k].point = corners[k].point + near * w;
      corners[k].weight += w;
    }
  }
  for (SharedCorner& c : corners) c.point = c.point / c.weight;
  return corners;
}

// One sample at each SharedCorners corner, of its weight, and the rule's other points in every triangle.
void ExpectFaceCorners(const BoundarySamples& samples, kelvo::Span<const Real3> vertices,
                       kelvo::Span<const int32_t> triangles,
                       const std::vector<kelvo::physics::TriangleQuadraturePoint>& rule) {
  const std::vector<SharedCorner> corners = SharedCorners(vertices, triangles, rule);
  for (const SharedCorner& corner : corners) {
    int there = 0;
    for (size_t k = 0; k < samples.Size(); ++k) {
      if (kelvo::Length(samples.points[k] - corner.point) < 1e-12 &&
          kelvo::Dot(samples.normals[k], corner.normal) > 1.0 - 1e-12) {
        ++there;
        EXPECT_NEAR(samples.weights[k], corner.weight, 1e-14);
      }
    }
    EXPECT_EQ(there, 1) << corner.point[0] << " " << corner.point[1] << " " << corner.point[2];
  }
  EXPECT_EQ(samples.Size(), corners.size() + (rule.size() - 3) * (triangles.size / 3));
}

// For every closed boundary and element type: weights that add up to the surface area, outward
// normals (the weighted normals cancel and the divergence theorem gives the volume: sum w (p . n) / 3),
// points in their triangles at their barycentric coordinates, and one sample at each corner of each
// face (its triangles' corners there drawn in by the inset and merged), so that every face carries
// load out to its edges.
TEST(BoundarySamples, CoverClosedBoundariesWithOutwardNormals) {
  const std::pair<const char*, std::shared_ptr<const Shape>> shapes[] = {
      {"box", Box(1.0, 0.5, 1.5)}, {"triangles", BoxMesh(Real3{{0.0, 0.0, 0.0}}, Real3{{2.0, 1.0, 3.0}}, false)},
      {"tetrahedra", BoxMesh(Real3{{0.0, 0.0, 0.0}}, Real3{{2.0, 1.0, 3.0}}, true)}};
  for (const auto& [name, shape] : shapes) {
    const auto vertices = shape->GetBoundaryVertices();
    const auto triangles = shape->GetBoundaryTriangles();
    for (const RuleCase& c : kRules) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(int(c.type)));
      const auto samples = MakeBoundarySamples(*shape, c.type, 1.0, BoundarySubsamplingStrategy::UNIFORM_PROBABILITY);
      ASSERT_EQ(samples->neighbourBegin.size(), samples->Size() + 1);
      double area = 0.0, volume = 0.0;
      Real3 normals{{0.0, 0.0, 0.0}};
      for (size_t k = 0; k < samples->Size(); ++k) {
        const double w = samples->weights[k];
        EXPECT_GT(w, 0.0);
        area += w;
        normals = normals + samples->normals[k] * w;
        volume += w * kelvo::Dot(samples->points[k], samples->normals[k]) / 3.0;
        EXPECT_NEAR(kelvo::Length(samples->normals[k]), 1.0, 1e-14);
        const int32_t t = samples->elements[k];
        ASSERT_GE(t, 0);
        ASSERT_LT(size_t(t), triangles.size / 3);
        const Real3& b = samples->parametric[k];
        Real3 p{{0.0, 0.0, 0.0}};
        for (int i = 0; i < 3; ++i) {
          EXPECT_GE(b[i], 0.0);
          p = p + vertices[size_t(triangles[3 * size_t(t) + i])] * b[i];
        }
        EXPECT_NEAR(kelvo::Length(p - samples->points[k]), 0.0, 1e-14);
      }
      ExpectFaceCorners(*samples, vertices, triangles, TriangleContactRule(c.type));
      EXPECT_NEAR(area, shape->GetSurfaceArea(), 1e-12 * area);
      EXPECT_NEAR(kelvo::Length(normals), 0.0, 1e-12);
      EXPECT_NEAR(volume, shape->GetUnitMassProperties().volume, 1e-12 * volume);
      EXPECT_EQ(samples->radius, 0.0);
    }
  }
}

// A box's samples at the faces' corners (drawn in by the inset) list the two other faces at the
// box's corner there, the others none (the diagonal between a face's two triangles is no edge
// between faces: the one sample at each of its ends lists the faces at that box corner).
TEST(BoundarySamples, CornersListTheOtherFaces) {
  const auto box = Box(0.3, 0.2, 0.1);
  const Real3 half = box->GetHalfExtents();
  for (const RuleCase& c : kRules) {
    SCOPED_TRACE(int(c.type));
    const auto samples = MakeBoundarySamples(*box, c.type, 1.0, BoundarySubsamplingStrategy::UNIFORM_PROBABILITY);
    int corners = 0;
    for (size_t k = 0; k < samples->Size(); ++k) {
      const Real3& p = samples->points[k];
      const Real3& b = samples->parametric[k];
      const bool corner = std::max({b[0], b[1], b[2]}) > 0.9;
      corners += corner;
      std::set<std::tuple<double, double, double>> others;
      for (const Real3& n : samples->NeighbourNormals(k)) {
        EXPECT_NEAR(kelvo::Dot(n, samples->normals[k]), 0.0, 1e-14);
        int axis = 0;
        for (int i = 0; i < 3; ++i) axis = std::fabs(n[i]) > 0.5 ? i : axis;
        EXPECT_GT(n[axis] * p[axis], 0.9 * half[axis] * half[axis]) << p[0] << " " << p[1] << " " << p[2];  // beside it
        others.emplace(n[0], n[1], n[2]);
      }
      EXPECT_EQ(others.size(), corner ? 2u : 0u) << p[0] << " " << p[1] << " " << p[2];
      EXPECT_EQ(samples->NeighbourNormals(k).size, others.size());  // each face once
    }
    EXPECT_EQ(corners, 24);  // each of the 6 faces' 4 corners (the two on a face's diagonal shared)
  }
}

// Open surfaces whose triangles share corners in a plane or at an angle: coplanar triangles' corners
// at one vertex (welded by position) are one sample, in one of those triangles at its barycentric
// coordinates, and the samples keep the surface's area and first moment (the load and moment of a
// pressure linear in the position) exactly; corners at an angle stay apart.
TEST(BoundarySamples, CoplanarTrianglesShareTheirCornerSamples) {
  struct SurfaceCase {
    const char* name;
    std::vector<Real3> vertices;
    std::vector<int32_t> triangles;
    size_t corners;
  };
  const SurfaceCase cases[] = {
      {"square on its diagonal", {{{0, 0, 0}}, {{1, 0, 0}}, {{1, 0, 1}}, {{0, 0, 1}}}, {0, 2, 1, 0, 3, 2}, 4},
      {"unequal halves", {{{0, 0, 0}}, {{2, 0, 0}}, {{1.5, 0, 1}}, {{0, 0, 0.5}}}, {0, 2, 1, 0, 3, 2}, 4},
      {"repeated vertices", {{{0, 0, 0}}, {{1, 0, 1}}, {{1, 0, 0}}, {{0, 0, 0}}, {{0, 0, 1}}, {{1, 0, 1}}}, {0, 1, 2, 3, 4, 5}, 4},
      {"fan about the centre",
       {{{0, 0, 0}}, {{1, 0, 0}}, {{1, 0, 1}}, {{0, 0, 1}}, {{0.5, 0, 0.5}}},
       {4, 1, 0, 4, 2, 1, 4, 3, 2, 4, 0, 3},
       5},
      {"fold", {{{0, 0, 0}}, {{1, 0, 0}}, {{0, 0, 1}}, {{0, 1, 0}}}, {0, 2, 1, 0, 1, 3}, 6},
  };
  for (const SurfaceCase& s : cases) {
    for (const RuleCase& c : kRules) {
      SCOPED_TRACE(std::string(s.name) + " " + std::to_string(int(c.type)));
      const kelvo::Span<const Real3> vertices(s.vertices.data(), s.vertices.size());
      const kelvo::Span<const int32_t> triangles(s.triangles.data(), s.triangles.size());
      const auto samples = kelvo::physics::MakeSurfaceSamples(vertices, triangles, c.type, 1.0,
                                                              BoundarySubsamplingStrategy::UNIFORM_PROBABILITY);
      const auto rule = TriangleContactRule(c.type);
      ASSERT_EQ(samples->Size(), s.corners + (rule.size() - 3) * (triangles.size / 3));
      ExpectFaceCorners(*samples, vertices, triangles, rule);
      double area = 0.0, sampledArea = 0.0;
      Real3 moment{{0.0, 0.0, 0.0}}, sampledMoment{{0.0, 0.0, 0.0}};
      for (size_t t = 0; t < triangles.size / 3; ++t) {
        const Real3 &a = vertices[size_t(triangles[3 * t])], &b = vertices[size_t(triangles[3 * t + 1])],
                    &d = vertices[size_t(triangles[3 * t + 2])];
        const double at = 0.5 * kelvo::Length(kelvo::Cross(b - a, d - a));
        area += at;
        moment = moment + (a + b + d) * (at / 3.0);
      }
      for (size_t k = 0; k < samples->Size(); ++k) {
        sampledArea += samples->weights[k];
        sampledMoment = sampledMoment + samples->points[k] * samples->weights[k];
        const size_t t = size_t(samples->elements[k]);
        const Real3& b = samples->parametric[k];
        Real3 p{{0.0, 0.0, 0.0}};
        for (int i = 0; i < 3; ++i) {
          EXPECT_GE(b[i], 0.0);
          p = p + vertices[size_t(triangles[3 * t + i])] * b[i];
        }
        EXPECT_NEAR(kelvo::Length(p - samples->points[k]), 0.0, 1e-14) << k;
      }
      EXPECT_NEAR(sampledArea, area, 1e-14);
      EXPECT_NEAR(kelvo::Length(sampledMoment - moment), 0.0, 1e-14);
    }
  }
}

// Bodies of one shape and sampling share one set of samples; another sampling or shape has its own,
// and a shape made after the bodies of another have gone (perhaps at its address) gets its own
// shape's samples, never the dead one's.
TEST(BoundarySamples, BodiesOfOneShapeAndSamplingShareTheirSamples) {
  kelvo::physics::PhysicsWorld world;
  auto samplesOf = [&](BodyId id) { return world.DynamicBody(id)->samples.get(); };
  auto body = [&](std::shared_ptr<const Shape> shape, double density) {
    RigidBodyDesc d;
    d.shape = std::move(shape);
    d.sampling.density = density;
    return MustBody(world, d);
  };
  const auto box = Box(0.5, 0.5, 0.5);
  const BodyId a = body(box, 1.0), b = body(box, 1.0), half = body(box, 0.5), other = body(Box(0.5, 0.5, 0.5), 1.0);
  EXPECT_EQ(samplesOf(a), samplesOf(b));
  EXPECT_NE(samplesOf(a), samplesOf(half));
  EXPECT_NE(samplesOf(a), samplesOf(other));
  EXPECT_LT(samplesOf(half)->Size(), samplesOf(a)->Size());
  Error e;
  for (BodyId id : {a, b, half, other}) world.DestroyBody(id, e);
  ASSERT_TRUE(e.IsOK());
  for (int k = 1; k <= 20; ++k) {  // (shapes freed and made again: addresses come back)
    const double h = 0.1 * k;
    const BodyId id = body(Box(h, h, h), 1.0);
    double reach = 0.0;  // (the x faces' samples lie on them)
    for (const Real3& p : samplesOf(id)->points) reach = std::max(reach, std::fabs(p[0]));
    EXPECT_NEAR(reach, h, 1e-12) << k;
    world.DestroyBody(id, e);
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

// A point cloud's samples are the boundary vertices in their order, points of zero radius without a face
// normal, each with a third of the area of its triangles: together the surface's area and its first moment
// (the nodal rule integrates linear functions exactly), so their weighted mean is the centre of a box's
// surface. A sphere keeps its centre, a plane has none.
TEST(BoundarySamples, NodeSamplesAreTheVerticesWithTheirAreaShares) {
  const std::pair<const char*, std::shared_ptr<const Shape>> shapes[] = {
      {"box", Box(1.0, 0.5, 1.5)}, {"triangles", BoxMesh(Real3{{0.0, 0.0, 0.0}}, Real3{{2.0, 1.0, 3.0}}, false)},
      {"tetrahedra", BoxMesh(Real3{{0.0, 0.0, 0.0}}, Real3{{2.0, 1.0, 3.0}}, true)}};
  for (const auto& [name, shape] : shapes) {
    SCOPED_TRACE(name);
    const auto samples = kelvo::physics::MakeNodeSamples(*shape);
    const auto vertices = shape->GetBoundaryVertices();
    ASSERT_EQ(samples->Size(), vertices.size);
    EXPECT_TRUE(samples->atNodes);
    EXPECT_EQ(samples->radius, 0.0);
    ASSERT_EQ(samples->neighbourBegin.size(), samples->Size() + 1);
    double area = 0.0;
    Real3 moment{{0.0, 0.0, 0.0}};
    for (size_t k = 0; k < samples->Size(); ++k) {
      EXPECT_EQ(samples->points[k], vertices[k]);
      EXPECT_EQ(samples->elements[k], -1);
      EXPECT_EQ(samples->normals[k], (Real3{{0.0, 0.0, 0.0}}));
      EXPECT_EQ(samples->NeighbourNormals(k).size, 0u);
      area += samples->weights[k];
      moment = moment + samples->points[k] * samples->weights[k];
    }
    EXPECT_NEAR(area, shape->GetSurfaceArea(), 1e-12 * area);
    EXPECT_NEAR(kelvo::Length(moment * (1.0 / area) - shape->GetBoundsCenter()), 0.0, 1e-12);
    kelvo::physics::BoundarySampling sampling;
    sampling.nodes = true;
    EXPECT_EQ(MakeBoundarySamples(*shape, sampling)->points, samples->points);
  }
  const auto sphere = kelvo::physics::MakeNodeSamples(*Sphere(0.5));
  ASSERT_EQ(sphere->Size(), 1u);
  EXPECT_EQ(sphere->radius, 0.5);
  EXPECT_EQ(kelvo::physics::MakeNodeSamples(*Ground())->Size(), 0u);
}

// Subsampling keeps whole triangles: UNIFORM_PROBABILITY every other index at density 1/2,
// AREA_PROPORTIONAL about the same number with the large faces' triangles more often; the kept
// weights still add up to the surface; density 0 keeps nothing.
TEST(BoundarySamples, SubsamplingKeepsTrianglesAndTheSurfaceArea) {
  // Triangles 0-3 lie on the x faces (area 0.6 each), 4-7 on the y faces (0.2), 8-11 on the z faces
  // (0.06); at density 1/2 the stride of the cumulative area is 3.44 / 6 = 0.573.
  const auto box = Box(0.1, 0.3, 1.0);
  const double surface = box->GetSurfaceArea();
  auto kept = [](const std::shared_ptr<const BoundarySamples>& samples) {
    return std::set<int32_t>(samples->elements.begin(), samples->elements.end());
  };
  const auto uniform =
      MakeBoundarySamples(*box, ActorBoundaryElementType::P1Q1, 0.5, BoundarySubsamplingStrategy::UNIFORM_PROBABILITY);
  EXPECT_EQ(kept(uniform), (std::set<int32_t>{1, 3, 5, 7, 9, 11}));
  const auto byArea =
      MakeBoundarySamples(*box, ActorBoundaryElementType::P1Q3, 0.5, BoundarySubsamplingStrategy::AREA_PROPORTIONAL);
  int perFace[3] = {0, 0, 0};
  for (int32_t t : kept(byArea)) ++perFace[t / 4];
  EXPECT_EQ(perFace[0], 4);  // each longer than the stride
  EXPECT_EQ(perFace[1], 2);
  EXPECT_EQ(perFace[2], 0);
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

}  // namespace test_boundary_samples
