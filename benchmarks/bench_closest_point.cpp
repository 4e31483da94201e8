// Closest-point queries on closed tori of about 10^5 and 10^6 triangles, for points near the
// surface and points uniform in the box, on one core: the core library's BVH against CGAL's AABB
// tree (when CGAL is available) on the same points.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "../tests/cpp/core/geometry/mesh_fixtures.h"
#include "kelvo_core/contact/contact_utils.h"
#include "kelvo_core/geometry/bvh_tree.h"

#ifdef KELVO_HAVE_CGAL
#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/AABB_triangle_primitive.h>
#include <CGAL/Simple_cartesian.h>
#endif

using namespace kelvo;

namespace {

// Points in each of the two sets, and also the items Report counts per iteration, so a timing loop
// has to walk one whole set per iteration for the rate to be right.
constexpr int kQueries = 100000;

struct Scene {
  fixtures::SurfaceMesh surface;
  std::shared_ptr<const TriangularMesh> mesh;
  std::unique_ptr<TriangularMeshBvhObject> object;
  // Built from a raw pointer to object, so it is declared after object: members are destroyed in
  // reverse order, and the tree goes first.
  std::unique_ptr<BvhTree> tree;
  std::vector<Real3> near, uniform;
};

// size 0: 250 x 200 x 2 = 100000 triangles; size 1: 1000 x 500 x 2 = 1000000 triangles.
Scene& GetScene(int size) {
  // Each scene is built on the first request for its size and kept until exit. The benchmark
  // library may enter a benchmark function several times while it settles on an iteration count,
  // and this keeps it from rebuilding the mesh and tree each time. There is no lock, so calls must
  // come from one thread, and size must be 0 or 1.
  static std::unique_ptr<Scene> scenes[2];
  if (!scenes[size]) {
    auto s = std::make_unique<Scene>();
    s->surface = size == 0 ? fixtures::Torus(250, 200) : fixtures::Torus(1000, 500);
    s->mesh = std::make_shared<const TriangularMesh>(s->surface.X(), s->surface.T());
    s->object = std::make_unique<TriangularMeshBvhObject>(s->mesh, Span<const Real3>());
    s->tree = std::make_unique<BvhTree>(s->object.get(), BvhParams{});
    // The fixed seed gives the same points in every run. Both sets draw from this one generator in
    // turn, so adding or removing a draw in the loop changes all the points after it.
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(0, 1);
    const Aabb box = s->mesh->GetAabb();
    for (int i = 0; i < kQueries; ++i) {
      // Near: a random point of a random triangle, moved up to 0.01 along its normal either way.
      const int t = static_cast<int>(u(rng) * s->surface.t.size()) % static_cast<int>(s->surface.t.size());
      double a = u(rng), b = u(rng);
      // Folds the unit square onto the triangle a + b <= 1, which keeps the points uniform without
      // rejecting any: a = 0.9, b = 0.4 becomes 0.1 and 0.6.
      if (a + b > 1) a = 1 - a, b = 1 - b;
      const Int3 tri = s->surface.t[size_t(t)];
      const Real3 &A = s->surface.x[size_t(tri[0])], &B = s->surface.x[size_t(tri[1])], &C = s->surface.x[size_t(tri[2])];
      const Real3& n = s->mesh->GetTriangleNormals()[size_t(t)];
      const double h = (u(rng) - 0.5) * 0.02;
      Real3 p;
      for (int c = 0; c < 3; ++c) p[c] = A[c] + a * (B[c] - A[c]) + b * (C[c] - A[c]) + h * n[c];
      s->near.push_back(p);
      Real3 q;
      for (int c = 0; c < 3; ++c) q[c] = box.min[c] + u(rng) * (box.max[c] - box.min[c]);
      s->uniform.push_back(q);
    }
    scenes[size] = std::move(s);
  }
  return *scenes[size];
}

// Call after the timing loop, when state.iterations() holds the number of passes done. Items are
// single queries, so the rate reads as queries per second.
void Report(benchmark::State& state, const Scene& s) {
  state.SetItemsProcessed(state.iterations() * kQueries);
  state.counters["triangles"] = static_cast<double>(s.surface.t.size());
}

// Arguments: mesh size (0: 10^5 triangles, 1: 10^6), point set (0: near the surface, 1: uniform).
void BM_KelvoBvhClosestPoint(benchmark::State& state) {
  Scene& s = GetScene(static_cast<int>(state.range(0)));
  const auto& pts = state.range(1) == 0 ? s.near : s.uniform;
  for (auto _ : state) {
    double sum = 0;
    for (const Real3& p : pts) {
      double d2 = 0;
      benchmark::DoNotOptimize(s.tree->FindClosestElement(Simd{{p[0], p[1], p[2], 0.0}}, &d2));
      // Summing the distances and handing the sum to DoNotOptimize makes each result count as
      // used, so the compiler cannot drop the work.
      sum += d2;
    }
    benchmark::DoNotOptimize(sum);
  }
  Report(state, s);
}

// The plain left-to-right search from element 0, for comparison.
void BM_KelvoBvhClosestPointPlainSearch(benchmark::State& state) {
  Scene& s = GetScene(static_cast<int>(state.range(0)));
  const auto& pts = state.range(1) == 0 ? s.near : s.uniform;
  for (auto _ : state) {
    double sum = 0;
    for (const Real3& p : pts) {
      double d2 = 0;
      // Apart from this call the loop matches BM_KelvoBvhClosestPoint; keep the two alike so that
      // their difference is the search alone.
      benchmark::DoNotOptimize(s.tree->FindClosestElementReference(Simd{{p[0], p[1], p[2], 0.0}}, &d2));
      sum += d2;
    }
    benchmark::DoNotOptimize(sum);
  }
  Report(state, s);
}

#ifdef KELVO_HAVE_CGAL
using K = CGAL::Simple_cartesian<double>;
using CgalTriangles = std::vector<K::Triangle_3>;
using Primitive = CGAL::AABB_triangle_primitive<K, CgalTriangles::const_iterator>;
using CgalTree = CGAL::AABB_tree<CGAL::AABB_traits<K, Primitive>>;

void BM_CgalAabbTreeClosestPoint(benchmark::State& state) {
  Scene& s = GetScene(static_cast<int>(state.range(0)));
  const auto& pts = state.range(1) == 0 ? s.near : s.uniform;
  // The tree's primitives hold iterators into this vector, so it is filled completely before the
  // tree is built and not touched afterwards. Being declared before trees, it is also destroyed
  // after them.
  static CgalTriangles triangles[2];
  static std::unique_ptr<CgalTree> trees[2];
  const int size = static_cast<int>(state.range(0));
  if (!trees[size]) {
    auto P = [&](int v) { const Real3& x = s.surface.x[size_t(v)]; return K::Point_3(x[0], x[1], x[2]); };
    for (const Int3& t : s.surface.t) triangles[size].emplace_back(P(t[0]), P(t[1]), P(t[2]));
    trees[size] = std::make_unique<CgalTree>(triangles[size].begin(), triangles[size].end());
    // Prepares CGAL's extra search structure for distance queries here, once per tree and outside
    // the timed loop.
    trees[size]->accelerate_distance_queries();
  }
  for (auto _ : state) {
    double sum = 0;
    // Asks for the squared distance only, while the BVH loops also get the closest element back.
    for (const Real3& p : pts) sum += CGAL::to_double(trees[size]->squared_distance(K::Point_3(p[0], p[1], p[2])));
    benchmark::DoNotOptimize(sum);
  }
  Report(state, s);
}
BENCHMARK(BM_CgalAabbTreeClosestPoint)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
#endif

}  // namespace

// Four runs: mesh size 0 with point sets 0 and 1, then size 1 with both.
BENCHMARK(BM_KelvoBvhClosestPoint)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KelvoBvhClosestPointPlainSearch)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
