// Cost of a parallel loop on the task scheduler: a loop of about range(0) microseconds of work
// (256 items of equal work) run with range(1) workers beside the calling thread, wall-clock time
// per loop. With 0 workers the loop runs on the calling thread alone, so the difference from that
// run, scaled by the workers, is the scheduler's overhead. BM_LoopSequence runs loops back to back,
// as an iterative solver does, with a little serial work between them.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "kelvo_core/utils/task_scheduler.h"

namespace {

constexpr int kItems = 256;

// Dependent floating-point work: about 2 ns per round on this machine's cores.
constexpr int64_t kRoundsPerMicrosecond = 500;
double Work(int64_t rounds, double seed) {
  double x = seed;
  for (int64_t k = 0; k < rounds; ++k) x = x * 0.999999 + 1e-9;
  return x;
}

struct Loop {
  explicit Loop(int workers) {
    if (workers > 0) scheduler = std::make_unique<kelvo::TaskScheduler>(workers);
  }
  void Run(int64_t microseconds) {
    const int64_t perItem = microseconds * kRoundsPerMicrosecond / kItems;
    kelvo::ParallelForN("bench", kItems, 1, [&](int i) { out[i] = Work(perItem, double(i)); });
  }
  std::unique_ptr<kelvo::TaskScheduler> scheduler;
  std::vector<double> out = std::vector<double>(kItems);
};

// range(0): microseconds of work per loop; range(1): workers.
void BM_ParallelLoop(benchmark::State& state) {
  Loop loop(int(state.range(1)));
  kelvo::ScopedTaskScheduler scope(loop.scheduler.get());
  for (auto _ : state) {
    loop.Run(state.range(0));
    benchmark::DoNotOptimize(loop.out.data());
  }
}
BENCHMARK(BM_ParallelLoop)
    ->ArgsProduct({{2, 25, 250}, {0, 1, 8}})
    ->ArgNames({"work_us", "workers"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// 100 loops of range(0) microseconds each, 1 microsecond of serial work between them.
void BM_LoopSequence(benchmark::State& state) {
  Loop loop(int(state.range(1)));
  kelvo::ScopedTaskScheduler scope(loop.scheduler.get());
  double serial = 0.0;
  for (auto _ : state) {
    for (int k = 0; k < 100; ++k) {
      loop.Run(state.range(0));
      serial = Work(kRoundsPerMicrosecond, serial + loop.out[0]);
    }
    benchmark::DoNotOptimize(serial);
  }
}
BENCHMARK(BM_LoopSequence)
    ->ArgsProduct({{25}, {0, 8}})
    ->ArgNames({"work_us", "workers"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
