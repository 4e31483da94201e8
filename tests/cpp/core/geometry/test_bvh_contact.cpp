/*
 * Checks the geometry stack from the bottom up: closest point on one triangle, the bounding volume
 * tree over many, the mesh collider on top of it, and batched point contacts. Expected values come
 * from hand-computed cases, from slow reference formulas written here, or from a second path
 * through the library. Comparisons with an independent formula allow a tolerance, while variants
 * of the same search, such as seeded or parallel runs, must agree exactly. Random inputs use fixed
 * seeds so that failures repeat.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kelvo_core/contact/contact_utils.h"
#include "kelvo_core/geometry/bvh_tree.h"
#include "kelvo_core/utils/debug.h"
#include "kelvo_core/utils/task_scheduler.h"
#include "mesh_fixtures.h"

namespace test_bvh_contact {

using namespace kelvo;

namespace {

// Collects assertion messages while it is in scope. The callback captures this, so the destructor
// must unregister it before the vector goes away. It installs null, not an earlier callback, so
// two recorders should not overlap.
struct AssertRecorder {
  std::vector<std::string> messages;
  AssertRecorder() {
    SetAssertCallback([this](const char*, const char* message, const char*, int) {
      messages.emplace_back(message);
      return false;
    });
  }
  ~AssertRecorder() { SetAssertCallback(nullptr); }
};

Simd P(double x, double y, double z) { return Simd{{x, y, z, 0.0}}; }

std::shared_ptr<const TriangularMesh> MakeMesh(const fixtures::SurfaceMesh& s) {
  return std::make_shared<const TriangularMesh>(s.X(), s.T());
}

// Exact distance from the point to the segment / triangle by brute force over a fine reference:
// the minimum over the three edges and the interior projection.
double SegmentDist2(const Real3& p, const Real3& a, const Real3& b) {
  double ab[3], ap[3];
  for (int i = 0; i < 3; ++i) ab[i] = b[i] - a[i], ap[i] = p[i] - a[i];
  const double l2 = ab[0] * ab[0] + ab[1] * ab[1] + ab[2] * ab[2];
  // A zero-length segment takes t = 0 and gives the distance to a. Otherwise clamping keeps the
  // foot point on the segment: for p = (2, 0, 0) and the segment from the origin to (1, 0, 0), t =
  // 2 becomes 1 and the result is 1.
  double t = l2 > 0 ? (ap[0] * ab[0] + ap[1] * ab[1] + ap[2] * ab[2]) / l2 : 0.0;
  t = std::clamp(t, 0.0, 1.0);
  double d2 = 0;
  for (int i = 0; i < 3; ++i) d2 += (a[i] + t * ab[i] - p[i]) * (a[i] + t * ab[i] - p[i]);
  return d2;
}

// Starts with the nearest of the three edges, then lets the plane projection improve on it only if
// it falls inside the triangle. Outside, the edge distance is already the answer.
double ReferenceTriangleDist2(const Real3& p, const Real3& a, const Real3& b, const Real3& c) {
  double best = std::min({SegmentDist2(p, a, b), SegmentDist2(p, b, c), SegmentDist2(p, c, a)});
  // Interior: solve for the projection's barycentric coordinates.
  double e0[3], e1[3], v[3];
  for (int i = 0; i < 3; ++i) e0[i] = b[i] - a[i], e1[i] = c[i] - a[i], v[i] = p[i] - a[i];
  auto dot = [](const double* x, const double* y) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; };
  const double d00 = dot(e0, e0), d01 = dot(e0, e1), d11 = dot(e1, e1), d20 = dot(v, e0), d21 = dot(v, e1);
  // This is the squared length of the cross product of e0 and e1. It vanishes for a triangle
  // without area, which has no unique projection, and there the edges alone decide.
  const double den = d00 * d11 - d01 * d01;
  if (den > 1e-300) {
    // Cramer's rule gives s as the weight of b and t as the weight of c. For p = (0.25, 0.25, 2)
    // over the unit right triangle, both are 0.25 and the squared distance is 4.
    const double s = (d11 * d20 - d01 * d21) / den, t = (d00 * d21 - d01 * d20) / den;
    if (s >= 0 && t >= 0 && s + t <= 1) {
      double d2 = 0;
      for (int i = 0; i < 3; ++i) d2 += (a[i] + s * e0[i] + t * e1[i] - p[i]) * (a[i] + s * e0[i] + t * e1[i] - p[i]);
      best = std::min(best, d2);
    }
  }
  return best;
}

}  // namespace

TEST(ClosestPointOnTriangle, RegionsWeightsAndSigns) {
  const Simd A = P(0, 0, 0), B = P(1, 0, 0), C = P(0, 1, 0);
  // Expected squared distance, barycentric weights for A, B and C, and side. For (2, 0, 1) the
  // nearest point is B = (1, 0, 0), so d2 is 1 + 1 = 2 and the weight lies wholly on B.
  struct Case {
    Simd p;
    double d2;
    double w[3];
    double sign;
  };
  // Vertex and edge pseudo-normals pointing up (+z) except vertex B, which points down, so that
  // a point beyond B reads its sign from B's normal.
  TriangleSignQuery q;
  q.computeSign = true;
  for (int i = 0; i < 3; ++i) q.vertexNormals[i] = P(0, 0, 1), q.edgeNormals[i] = P(0, 0, 1);
  q.vertexNormals[1] = P(0, 0, -1);
  const Case cases[] = {
      {P(0.25, 0.25, 2), 4.0, {0.5, 0.25, 0.25}, 1.0},     // face, above
      {P(0.25, 0.25, -2), 4.0, {0.5, 0.25, 0.25}, -1.0},   // face, below
      {P(0.25, 0.25, 0), 0.0, {0.5, 0.25, 0.25}, 1.0},     // face, in the plane
      {P(2, 0, 1), 2.0, {0.0, 1.0, 0.0}, -1.0},            // beyond vertex B
      {P(0.5, -1, 1), 2.0, {0.5, 0.5, 0.0}, 1.0},          // beyond edge AB, middle
      {P(-1, -1, 0), 2.0, {1.0, 0.0, 0.0}, 1.0},           // beyond two edges, at vertex A
  };
  for (const Case& c : cases) {
    // The query object is reused and carries the sign back, so it is reset to keep one case's
    // result from passing for the next.
    q.sign = 1.0;
    Simd w;
    const Simd r = ClosestPointOnTriangle(c.p, A, B, C, q, &w);
    EXPECT_NEAR(r[0], c.d2, 1e-14);
    // The first and last lanes of the result must both hold the squared distance.
    EXPECT_EQ(r[0], r[3]);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(w[i], c.w[i], 1e-14);
    EXPECT_EQ(q.sign, c.sign);
  }
}

TEST(ClosestPointOnTriangle, DegenerateTrianglesAreFiniteAndExact) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-2, 2);
  TriangleSignQuery q;
  for (int trial = 0; trial < 200; ++trial) {
    const Real3 a{{u(rng), u(rng), u(rng)}}, b{{u(rng), u(rng), u(rng)}};
    // The midpoint lies on the segment from a to b, so both triangles below shrink to that segment
    // and SegmentDist2 is an exact reference for either.
    const Real3 mid{{(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2}};
    const Real3 p{{u(rng), u(rng), u(rng)}};
    // Collinear, and with a repeated vertex.
    for (const auto& tri : {std::array<Real3, 3>{a, b, mid}, std::array<Real3, 3>{a, a, b}}) {
      Simd w;
      const double d2 =
          ClosestPointOnTriangle(P(p[0], p[1], p[2]), P(tri[0][0], tri[0][1], tri[0][2]),
                                 P(tri[1][0], tri[1][1], tri[1][2]), P(tri[2][0], tri[2][1], tri[2][2]), q, &w)[0];
      ASSERT_TRUE(std::isfinite(d2));
      EXPECT_NEAR(d2, SegmentDist2(p, a, b), 1e-12);
      // The overload taking plain points must match the vector version exactly, not just within a
      // tolerance.
      EXPECT_EQ(d2, SquaredDistanceToTriangle(p, tri[0], tri[1], tri[2]));
    }
  }
}

TEST(BvhTree, StructureInvariantsAndSmallObjects) {
  const auto s = fixtures::Icosphere(3);
  auto mesh = MakeMesh(s);
  TriangularMeshBvhObject object(mesh, Span<const Real3>());
  BvhTree tree(&object, BvhParams{});
  const auto& nodes = tree.GetNodes();
  // Counts how often each triangle turns up in a leaf. Exactly one is required, so a triangle that
  // is lost or stored twice fails the test.
  std::vector<int> seen(s.t.size(), 0);
  for (int leaf : tree.GetLeaves()) {
    const BvhNode& n = nodes[size_t(leaf)];
    EXPECT_TRUE(n.isLeaf);
    EXPECT_LE(n.end - n.first, 8);
    for (int k = n.first; k < n.end; ++k) {
      ++seen[size_t(tree.GetElementIndices()[size_t(k)])];
      if (k > n.first) { EXPECT_LT(tree.GetElementIndices()[size_t(k - 1)], tree.GetElementIndices()[size_t(k)]); }
    }
  }
  for (int c : seen) EXPECT_EQ(c, 1);
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].isLeaf) continue;
    // The children must split the parent's range [first, end) without a gap or overlap, and
    // neither half may be empty.
    const BvhNode &l = nodes[size_t(nodes[i].left)], &r = nodes[size_t(nodes[i].right)];
    EXPECT_EQ(nodes[i].left, int(i) + 1);  // pre-order
    EXPECT_EQ(l.first, nodes[i].first);
    EXPECT_EQ(l.end, r.first);
    EXPECT_EQ(r.end, nodes[i].end);
    EXPECT_GT(l.end, l.first);
    EXPECT_GT(r.end, r.first);
  }
  EXPECT_EQ(nodes[0].parent, -1);

  // At most 8 elements: a single leaf.
  const std::vector<Real3> pts = {{{0, 0, 0}}, {{1, 0, 0}}, {{2, 0, 0}}};
  PointSetBvhObject points(Span<const Real3>(pts.data(), pts.size()));
  BvhParams mean;
  mean.splittingAlgorithm = BvhSplittingAlgorithm::TopDown_Mean;
  BvhTree small(&points, mean);
  EXPECT_EQ(small.GetNodes().size(), 1u);
  EXPECT_EQ(small.GetLevels().size(), 1u);
  {
    AssertRecorder rec;
    // The default parameters ask for area-weighted splitting, which points cannot provide. The
    // recorder has to exist before the tree because the message is raised during construction.
    BvhTree refused(&points, BvhParams{});
    ASSERT_EQ(rec.messages.size(), 1u);
    EXPECT_EQ(rec.messages[0],
              "PointSetBvhObject does not support area-weighted splitting. Use BvhSplitting::AlgorithmTopDown_Mean "
              "instead.");
  }
  {
    // Coincident centres split by position; an empty object gives an empty tree.
    const std::vector<Real3> same(20, Real3{{1, 1, 1}});
    PointSetBvhObject coincident(Span<const Real3>(same.data(), same.size()));
    BvhTree t(&coincident, mean);
    // No split plane can separate twenty equal centres, so the range is halved and the left child
    // ends at 10.
    EXPECT_EQ(t.GetNodes()[size_t(t.GetNodes()[0].left)].end, 10);
    AssertRecorder rec;
    PointSetBvhObject none{Span<const Real3>()};
    BvhTree e(&none, mean);
    EXPECT_EQ(rec.messages.size(), 1u);
    // Starts at 0 so that the infinity expected below proves the search wrote the distance even
    // though it found nothing.
    double d2 = 0;
    EXPECT_EQ(e.FindClosestElement(P(0, 0, 0), &d2), -1);
    EXPECT_EQ(d2, std::numeric_limits<double>::infinity());
  }
}

// Closest elements against brute force, the fast search against the plain one, and seeds.
TEST(BvhTree, ClosestElementMatchesBruteForceAndPlainSearch) {
  const auto s = fixtures::Torus(40, 24);
  auto mesh = MakeMesh(s);
  TriangularMeshBvhObject object(mesh, Span<const Real3>());
  BvhTree tree(&object, BvhParams{});
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1.6, 1.6);
  for (int trial = 0; trial < 2000; ++trial) {
    // Halving z to about ±0.8 keeps the samples near the torus, which only reaches ±0.35 in
    // height, and still covers its hole and its outside.
    const Simd p = P(u(rng), u(rng), u(rng) * 0.5);
    double brute = std::numeric_limits<double>::infinity();
    for (size_t t = 0; t < s.t.size(); ++t) {
      brute = std::min(brute, ReferenceTriangleDist2({{p[0], p[1], p[2]}}, s.x[size_t(s.t[t][0])],
                                                     s.x[size_t(s.t[t][1])], s.x[size_t(s.t[t][2])]));
    }
    double fast = 0, plain = 0, seeded = 0;
    const int ef = tree.FindClosestElement(p, &fast);
    const int ep = tree.FindClosestElementReference(p, &plain);
    // The seed has nothing to do with the query point, so it is often a poor start. Over 2000
    // trials each of the 1920 triangles is used as a seed at least once.
    const int es = tree.FindClosestElementSeeded(p, trial % int(s.t.size()), &seeded);
    // The reference rounds differently, hence the tolerance. The three tree searches must return
    // identical elements and distances.
    EXPECT_NEAR(fast, brute, 1e-12);
    EXPECT_EQ(ef, ep);
    EXPECT_EQ(fast, plain);
    EXPECT_EQ(es, ep);
    EXPECT_EQ(seeded, plain);
  }
  // Equidistant from element 0 and others: element 0 wins.
  const Real3 c = s.x[size_t(s.t[0][0])];
  double d = 0;
  EXPECT_EQ(tree.FindClosestElement(P(c[0], c[1], c[2]), &d), 0);
  // The vertex belongs to several triangles, all at distance zero. Starting from triangle 77 must
  // not change which of them wins.
  EXPECT_EQ(tree.FindClosestElementSeeded(P(c[0], c[1], c[2]), 77, &d), 0);
  EXPECT_EQ(d, 0.0);
}

TEST(BvhTree, RefitFollowsMovedElementsForAnyWorkerCount) {
  const auto s = fixtures::Icosphere(3);
  auto mesh = MakeMesh(s);
  std::vector<Real3> moved = s.x;
  TriangularMeshBvhObject object(mesh, Span<const Real3>(moved.data(), moved.size()));
  std::vector<std::vector<BvhNode>> results;
  for (int workers : {0, 1, 2, 7}) {
    // The object views this vector's storage. Assigning the same number of elements restores the
    // original positions in place, so the span stays valid.
    moved = s.x;
    BvhTree tree(&object, BvhParams{});
    // The vertices move after the tree is built, so its boxes are out of date until Refit runs.
    // The uneven stretch and the sine change their shapes as well as their places.
    for (Real3& x : moved) x = Real3{{x[0] * 2.0 + 0.5, x[1] * 0.5, x[2] + std::sin(x[0])}};
    TaskScheduler scheduler(workers);
    // Declared after the scheduler it installs, so it is destroyed first and the scheduler
    // outlives its use.
    ScopedTaskScheduler scope(&scheduler);
    tree.Refit();
    for (const BvhNode& n : tree.GetNodes()) {
      // Recomputes each node's box from its elements instead of its children, so an error passed
      // up from a child cannot hide. Minimum and maximum do not round, which makes exact
      // comparison valid.
      Aabb expected = object.GetElementAabb(tree.GetElementIndices()[size_t(n.first)]);
      for (int k = n.first; k < n.end; ++k) {
        const Aabb b = object.GetElementAabb(tree.GetElementIndices()[size_t(k)]);
        for (int a = 0; a < 3; ++a) {
          expected.min[a] = std::min(expected.min[a], b.min[a]);
          expected.max[a] = std::max(expected.max[a], b.max[a]);
        }
      }
      ASSERT_EQ(n.bounds, expected);
    }
    results.push_back(tree.GetNodes());
  }
  for (const auto& r : results) {
    for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].bounds, results[0][i].bounds);
  }
}

TEST(MeshCollider, TopologyWeldAndClosedFlag) {
  const auto cube = fixtures::UnitCube();
  MeshColliderBvh closed(MakeMesh(cube));
  closed.Build(false);
  EXPECT_TRUE(closed.IsMeshClosed());
  // The cube has 18 mesh edges, its 12 sides plus one diagonal per face, and each must have an
  // entry.
  EXPECT_EQ(closed.GetTopology().edgeHalfEdges.size(), closed.GetMesh()->GetEdges().size());
  for (const HalfEdge& h : closed.GetTopology().halfEdges) EXPECT_GE(h.edge, 0);
  // Vertex pseudo-normals of a convex closed mesh point outward.
  for (size_t v = 0; v < cube.x.size(); ++v) {
    const Real3& n = closed.GetVertexNormals()[v];
    const Real3& x = cube.x[v];
    // At a cube corner the unit normal has components of ±0.577 and the offset from the centre
    // ±0.5, so the product is about 0.866, well above the bound.
    EXPECT_GT(n[0] * (x[0] - 0.5) + n[1] * (x[1] - 0.5) + n[2] * (x[2] - 0.5), 0.5);
  }

  // Triangle soup: every triangle with its own three vertices, as read from STL.
  fixtures::SurfaceMesh soup;
  for (const Int3& t : cube.t) {
    Int3 nt;
    for (int j = 0; j < 3; ++j) {
      // Each corner gets a fresh index, turning 8 shared vertices into 36 separate ones. Only
      // welding can make this mesh closed again.
      nt[j] = static_cast<int>(soup.x.size());
      soup.x.push_back(cube.x[size_t(t[j])]);
    }
    soup.t.push_back(nt);
  }
  auto soupMesh = MakeMesh(soup);
  MeshColliderBvh welded(soupMesh);
  welded.Build(false);
  EXPECT_TRUE(welded.IsMeshClosed());
  // Welding replaces the mesh, so indices into the one passed in do not apply to the collider's
  // mesh.
  EXPECT_NE(welded.GetMesh(), soupMesh);
  EXPECT_EQ(welded.GetMesh()->GetNumNodes(), 8);

  // A single triangle: open, nothing to weld.
  fixtures::SurfaceMesh one;
  one.x = {{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}};
  one.t = {{{0, 1, 2}}};
  MeshColliderBvh open(MakeMesh(one));
  open.Build(false);
  EXPECT_FALSE(open.IsMeshClosed());
  // A weld that would collapse a triangle is abandoned.
  one.x = {{{0, 0, 0}}, {{1, 0, 0}}, {{1e-8, 0, 0}}};
  // The first and third vertices are 1e-8 apart, inside the 1e-6 tolerance. Merging them would
  // leave a triangle with a repeated corner, so null is returned.
  EXPECT_EQ(WeldVertices(one.X(), one.T(), 1e-6), nullptr);
  one.x = {{{0, 0, 0}}, {{1, 0, 0}}, {{NAN, 0, 0}}};
  EXPECT_EQ(WeldVertices(one.X(), one.T(), 1e-6), nullptr);
}

TEST(MeshCollider, RefitErrorsAndZeroDisplacement) {
  const auto s = fixtures::Icosphere(2);
  MeshColliderBvh fixed(MakeMesh(s));
  fixed.Build(false);
  Error error;
  std::vector<double> disp(s.x.size() * 3, 0.0);
  fixed.Refit(Span<const double>(disp.data(), disp.size()), error);
  EXPECT_STREQ(error.message, "Trying to refit MeshCollider created with allowRefitting = false");

  MeshColliderBvh moving(MakeMesh(s));
  moving.Build(true);
  const std::vector<BvhNode> before = moving.GetBvhTree()->GetNodes();
  Error wrong;
  // Three values short means one vertex is missing. The count must match exactly.
  moving.Refit(Span<const double>(disp.data(), disp.size() - 3), wrong);
  EXPECT_STREQ(wrong.message, "Size of displacements does not match mesh");
  Error ok;
  moving.Refit(Span<const double>(disp.data(), disp.size()), ok);
  EXPECT_TRUE(ok.IsOK());
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(moving.GetBvhTree()->GetNodes()[i].bounds, before[i].bounds);
  // Translate by +1 along x: distances follow.
  for (size_t v = 0; v < s.x.size(); ++v) disp[3 * v] = 1.0;
  moving.Refit(Span<const double>(disp.data(), disp.size()), ok);
  ContactDetectionParams params{std::numeric_limits<double>::infinity(), true};
  Simd contact, normal;
  double d = 0;
  // The query sits at the centre of the shifted sphere, so the distance is about minus the radius.
  ASSERT_TRUE(moving.FindPointContact(P(1, 0, 0), params, contact, d, normal));
  EXPECT_NEAR(d, -1.0, 0.03);  // the inscribed polyhedron's faces lie inside the unit sphere
  // An error already present makes Refit do nothing.
  Error held;
  held.Set("earlier", "f", 1);
  // Three values would also be the wrong size, so the unchanged message shows that the earlier
  // error is honoured before the size is checked.
  moving.Refit(Span<const double>(disp.data(), 3), held);
  EXPECT_STREQ(held.message, "earlier");
}

// Signed distances on a closed mesh, brute force vs tree, serial vs parallel for several worker
// counts, and a transformed collider.
TEST(PointContacts, SignsDistancesAndWorkerIndependence) {
  const auto s = fixtures::Icosphere(3);
  auto mesh = MakeMesh(s);
  MeshColliderBvh collider(mesh);
  collider.Build(false);
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1.5, 1.5);
  std::vector<Real3> pts(12001);
  for (Real3& p : pts) p = Real3{{u(rng), u(rng), u(rng)}};
  const Span<const Real3> span(pts.data(), pts.size());
  // An infinite threshold rejects no point, so the output must list the input indices in order.
  ContactDetectionParams all{std::numeric_limits<double>::infinity(), true};

  DynamicArray<int> idx;
  DynamicArray<Real3> contacts;
  SdfInfo info;
  bool success = false;
  FindPointContacts(span, &collider, all, TransformRT{}, idx, contacts, info, success);
  ASSERT_EQ(idx.size(), pts.size());
  for (size_t i = 0; i < pts.size(); ++i) {
    EXPECT_EQ(idx[i], int(i));
    const double r = std::sqrt(pts[i][0] * pts[i][0] + pts[i][1] * pts[i][1] + pts[i][2] * pts[i][2]);
    EXPECT_NEAR(info.distances[i], r - 1.0, 0.01);
    // Close to the sphere a point may lie between the flat faces and the true surface, where the
    // two signs can differ, so this band is skipped.
    if (std::abs(r - 1.0) > 0.02) { EXPECT_EQ(info.distances[i] < 0, r < 1.0); }
    const Real3& n = info.normals[i];
    EXPECT_NEAR(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 1.0, 1e-9);
    // Near the centre many faces are almost equally close and the nearest one says little about
    // direction, so the normal is checked only further out.
    if (r > 0.2) { EXPECT_GT((n[0] * pts[i][0] + n[1] * pts[i][1] + n[2] * pts[i][2]) / r, 0.9); }
  }

  // Without the tree: same distances (ties aside, the same triangle).
  ContactDetectionParams brute{std::numeric_limits<double>::infinity(), false};
  DynamicArray<int> idx2;
  DynamicArray<Real3> contacts2;
  SdfInfo info2;
  FindPointContacts(Span<const Real3>(pts.data(), 500), &collider, brute, TransformRT{}, idx2, contacts2, info2, success);
  // Compares magnitudes only, because a tie may be settled on a different triangle. The subset is
  // small since each point is tested against all 1280 triangles.
  for (size_t i = 0; i < 500; ++i) EXPECT_EQ(std::abs(info2.distances[i]), std::abs(info.distances[i]));

  for (int workers : {0, 1, 2, 7}) {
    TaskScheduler scheduler(workers);
    ScopedTaskScheduler scope(&scheduler);
    DynamicArray<int> pi;
    pi.PushBack(-5);  // existing entries stay in front
    DynamicArray<Real3> pc;
    pc.PushBack(Real3{{9, 9, 9}});
    SdfInfo ps;
    ps.distances.PushBack(9.0);
    ps.normals.PushBack(Real3{{9, 9, 9}});
    bool ok = false;
    FindPointContactsParallel(span, &collider, all, TransformRT{}, pi, pc, ps, ok, 1000);
    ASSERT_EQ(pi.size(), pts.size() + 1);
    EXPECT_EQ(pi[0], -5);
    for (size_t i = 0; i < pts.size(); ++i) {
      // Results are appended after the existing entry, in serial order for any worker count. The
      // stored indices still count from the start of the input span, not from the output offset.
      ASSERT_EQ(pi[i + 1], idx[i]);
      ASSERT_EQ(ps.distances[i + 1], info.distances[i]);
      ASSERT_EQ(ps.normals[i + 1], info.normals[i]);
      ASSERT_EQ(pc[i + 1], contacts[i]);
    }
  }

  // A threshold keeps only points inside; a transform reports points in the collider's frame.
  ContactDetectionParams inside{-0.1, true};
  TransformRT moved;
  moved.translation = Real3{{10, 0, 0}};
  moved.rotation = Quaternion{0, 0, std::sqrt(0.5), std::sqrt(0.5)};  // 90 degrees about z
  // The first point becomes (0, 0.5, 0) after removing the translation and (0.5, 0, 0) after
  // undoing the rotation, about 0.5 inside. The other two end up 2 from the centre, so about 1
  // outside, and are dropped.
  std::vector<Real3> q = {{{10, 0.5, 0}}, {{10, 0, 2}}, {{12, 0, 0}}};
  DynamicArray<int> qi;
  DynamicArray<Real3> qc;
  SdfInfo qs;
  FindPointContacts(Span<const Real3>(q.data(), q.size()), &collider, inside, moved, qi, qc, qs, success);
  ASSERT_EQ(qi.size(), 1u);
  EXPECT_EQ(qi[0], 0);
  // The reported contact is the query point in the collider's frame, not the nearest surface
  // point, which would be near x = 1.
  EXPECT_NEAR(qc[0][0], 0.5, 1e-12);  // world +y is the collider's +x
  EXPECT_NEAR(qc[0][1], 0.0, 1e-12);
  EXPECT_NEAR(qs.normals[0][0], 1.0, 0.05);  // outward, away from the inside
  // No points: outputs and flag untouched.
  bool flag = false;
  FindPointContactsParallel(Span<const Real3>(), &collider, all, TransformRT{}, qi, qc, qs, flag, 5000);
  EXPECT_FALSE(flag);
  EXPECT_EQ(qi.size(), 1u);
}

TEST(PointContacts, OnSurfaceNormalsComeFromTheFeature) {
  const auto cube = fixtures::UnitCube();
  MeshColliderBvh collider(MakeMesh(cube));
  collider.Build(false);
  ContactDetectionParams all{std::numeric_limits<double>::infinity(), true};
  Simd contact, normal;
  double d = 1;
  // At distance zero there is no direction from the surface to the point, so the normal must come
  // from the feature hit. Here that is the top face.
  ASSERT_TRUE(collider.FindPointContact(P(0.3, 0.6, 1.0), all, contact, d, normal));  // face
  EXPECT_EQ(d, 0.0);
  EXPECT_NEAR(normal[2], 1.0, 1e-12);
  ASSERT_TRUE(collider.FindPointContact(P(0.5, 0.0, 1.0), all, contact, d, normal));  // edge
  // The edge joins the faces with normals -y and +z, so the expected normal is their normalized
  // sum. At the corner below, three faces contribute equally.
  EXPECT_NEAR(normal[1], -std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(normal[2], std::sqrt(0.5), 1e-12);
  ASSERT_TRUE(collider.FindPointContact(P(1, 1, 1), all, contact, d, normal));  // vertex
  EXPECT_NEAR(normal[0], std::sqrt(1.0 / 3.0), 1e-12);
  EXPECT_NEAR(normal[1], normal[0], 1e-12);
  // Open mesh: the sign follows the single triangle's normal.
  fixtures::SurfaceMesh one;
  one.x = {{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}};
  one.t = {{{0, 1, 2}}};
  MeshColliderBvh open(MakeMesh(one));
  open.Build(false);
  ASSERT_TRUE(open.FindPointContact(P(0.2, 0.2, -0.5), all, contact, d, normal));
  // The distance is negative behind the triangle, but the normal keeps pointing along +z and is
  // not turned towards the query point.
  EXPECT_EQ(d, -0.5);
  EXPECT_NEAR(normal[2], 1.0, 1e-12);
  ASSERT_TRUE(open.FindPointContact(P(0.2, 0.2, 0.5), all, contact, d, normal));
  EXPECT_EQ(d, 0.5);
}

}  // namespace test_bvh_contact
