// Construction of triangle meshes from 10^6 triangles and tetrahedral meshes from 10^6
// tetrahedra, and BVH build and refit over 10^6 triangles.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "../tests/cpp/core/geometry/mesh_fixtures.h"
#include "kelvo_core/geometry/bvh_tree.h"
#include "kelvo_core/geometry/tetrahedral_mesh.h"
#include "kelvo_core/utils/task_scheduler.h"

using namespace kelvo;

namespace {

// Made on the first call and shared from then on. The benchmarks fetch it before their timing
// loops, so generating it is not measured.
const fixtures::SurfaceMesh& Torus() {
  static const fixtures::SurfaceMesh s = fixtures::Torus(1000, 500);  // 10^6 triangles
  return s;
}

// A block of n^3 cubes, six tetrahedra each: n = 55 gives 998250 tetrahedra.
struct Block {
  std::vector<Real3> x;
  std::vector<Int4> tets;
};
const Block& TetBlock() {
  static const Block block = [] {
    Block b;
    const int n = 55;
    // Node number with k running fastest, which is the order the loops below push the nodes in;
    // the two must agree. With n = 55, a step in k adds 1, in j 56 and in i 3136.
    auto id = [&](int i, int j, int k) { return (i * (n + 1) + j) * (n + 1) + k; };
    for (int i = 0; i <= n; ++i)
      for (int j = 0; j <= n; ++j)
        for (int k = 0; k <= n; ++k) b.x.push_back({{double(i), double(j), double(k)}});
    // Corner numbers are bit sums: 1 for i + 1, 2 for j + 1, 4 for k + 1, the order v lists them
    // in. All six tetrahedra share the diagonal 0-7, and every second row has its middle corners
    // swapped so that all have the same orientation. Opposite cube faces are cut along parallel
    // diagonals, so neighbouring cubes fit together.
    const int split[6][4] = {{0, 1, 3, 7}, {0, 3, 2, 7}, {0, 2, 6, 7}, {0, 6, 4, 7}, {0, 4, 5, 7}, {0, 5, 1, 7}};
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        for (int k = 0; k < n; ++k) {
          const int v[8] = {id(i, j, k),         id(i + 1, j, k),     id(i, j + 1, k),     id(i + 1, j + 1, k),
                            id(i, j, k + 1),     id(i + 1, j, k + 1), id(i, j + 1, k + 1), id(i + 1, j + 1, k + 1)};
          for (const auto& s : split) b.tets.push_back({{v[s[0]], v[s[1]], v[s[2]], v[s[3]]}});
        }
    return b;
  }();
  return block;
}

void BM_TriangularMeshConstruction(benchmark::State& state) {
  const auto& s = Torus();
  for (auto _ : state) {
    // The mesh lives for one iteration, so the time includes freeing it.
    TriangularMesh mesh(s.X(), s.T());
    benchmark::DoNotOptimize(mesh.GetEdges().data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(s.t.size()));
}

void BM_TetrahedralMeshConstruction(benchmark::State& state) {
  const auto& b = TetBlock();
  for (auto _ : state) {
    TetrahedralMesh mesh(Span<const Real3>(b.x.data(), b.x.size()), Span<const Int4>(b.tets.data(), b.tets.size()));
    benchmark::DoNotOptimize(mesh.GetBoundaryMesh().get());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(b.tets.size()));
}

void BM_BvhBuild(benchmark::State& state) {
  const auto& s = Torus();
  // Mesh and object are made once, leaving only the tree's construction and destruction in the
  // loop.
  auto mesh = std::make_shared<const TriangularMesh>(s.X(), s.T());
  TriangularMeshBvhObject object(mesh, Span<const Real3>());
  for (auto _ : state) {
    BvhTree tree(&object, BvhParams{});
    benchmark::DoNotOptimize(tree.GetNodes().data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(s.t.size()));
}

// Argument: thread count (1: the calling thread alone).
void BM_BvhRefit(benchmark::State& state) {
  const auto& s = Torus();
  auto mesh = std::make_shared<const TriangularMesh>(s.X(), s.T());
  std::vector<Real3> moved = s.x;
  TriangularMeshBvhObject object(mesh, Span<const Real3>(moved.data(), moved.size()));
  BvhTree tree(&object, BvhParams{});
  // Shifts the nodes by at most 0.1 after the tree was built on the original positions. It writes
  // in place, as resizing moved would leave the span above dangling.
  for (Real3& x : moved) x[2] += 0.1 * std::sin(3 * x[0]);
  const int threads = static_cast<int>(state.range(0));
  // The calling thread counts as one of the threads, so 4 threads means 3 workers. For 1, no
  // scheduler is installed.
  TaskScheduler scheduler(threads - 1);
  ScopedTaskScheduler scope(threads > 1 ? &scheduler : nullptr);
  for (auto _ : state) tree.Refit();
  state.SetItemsProcessed(state.iterations() * int64_t(s.t.size()));
}

}  // namespace

BENCHMARK(BM_TriangularMeshConstruction)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TetrahedralMeshConstruction)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BvhBuild)->Unit(benchmark::kMillisecond);
// Wall-clock time, because the CPU time of the calling thread would leave out what the workers do.
BENCHMARK(BM_BvhRefit)->Arg(1)->Arg(static_cast<int>(std::thread::hardware_concurrency()))->Unit(benchmark::kMillisecond)->UseRealTime();
