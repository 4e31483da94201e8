// SDF bake of closed icospheres at the default parameters, with one worker and with all cores.
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>

#include "../tests/cpp/core/geometry/mesh_fixtures.h"
#include "kelvo_core/geometry/grid_sdf.h"
#include "kelvo_core/utils/task_scheduler.h"

using namespace kelvo;

namespace {

const std::shared_ptr<const TriangularMesh>& Sphere(int levels) {
  static std::shared_ptr<const TriangularMesh> meshes[8];
  if (!meshes[levels]) {
    const auto s = fixtures::Icosphere(levels);
    meshes[levels] = std::make_shared<const TriangularMesh>(s.X(), s.T());
  }
  return meshes[levels];
}

// Arguments: icosphere subdivision level (5: 20480 triangles, 6: 81920) and thread count (1: the
// calling thread alone; n: n - 1 workers plus the calling thread).
void BM_GridSdfBake(benchmark::State& state) {
  const auto& mesh = Sphere(static_cast<int>(state.range(0)));
  const int threads = static_cast<int>(state.range(1));
  TaskScheduler scheduler(threads - 1);
  ScopedTaskScheduler scope(threads > 1 ? &scheduler : nullptr);
  double samples = 0;
  for (auto _ : state) {
    Error error;
    GridSdf sdf(mesh, GridSdfParams{}, error);
    if (!error.IsOK()) state.SkipWithError(error.message);
    const Int3 n = sdf.GetGrid()->GetGridDims();
    samples = double(n[0]) * n[1] * n[2];
    benchmark::DoNotOptimize(sdf.GetGrid()->GetValues().data());
  }
  state.counters["triangles"] = mesh->GetNumFaces();
  state.counters["samples"] = samples;
  state.counters["samples_per_s"] = benchmark::Counter(samples, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["threads"] = threads;
}

void Args(benchmark::internal::Benchmark* b) {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  for (int level : {5, 6}) {
    b->Args({level, 1});
    b->Args({level, cores});
  }
}

}  // namespace

BENCHMARK(BM_GridSdfBake)->Apply(Args)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
