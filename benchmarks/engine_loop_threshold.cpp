// Calibration of the step's serial threshold (solver/chunks.h: kMinSharedChunks): what a loop over
// fixed chunks costs on this machine run by the calling thread alone and shared with workers, for
// loops of a few chunks of a few microseconds each, the size of the step's small loops.
//
// BM_ForkJoin: a loop of kMinSharedChunks empty chunks shared with range(0) workers that sleep
// (range(1) = 0: the loop follows a pause longer than the workers spin) or are awake (range(1) = 1:
// it follows another shared loop at once). Its time is the fork/join cost: waking or reaching the
// workers, handing out the chunks and waiting for the last one ("fork_join_us").
//
// BM_ChunkLoop: a loop of range(0) chunks of range(1) microseconds of arithmetic each, with range(2)
// workers, sleeping before each loop as in BM_ForkJoin/awake:0 (the threshold is for loops that must
// wake the workers; awake workers take small loops anyway). The counters: "item_ns", the cost of one
// item of that arithmetic on the calling thread (measured in the same run), and "speedup", the
// loop's time on the calling thread alone (chunks x chunk cost, measured) over its time here. The
// smallest loop with a speedup above 1 on 8 workers is the break-even: the chunk count from which
// the step's loops wake the workers follows from it and the cost of the step's cheapest chunks
// (solver/chunks.h says which).

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <vector>

#include "kelvo_core/utils/task_scheduler.h"
#include "solver/chunks.h"

namespace {

using Clock = std::chrono::steady_clock;

// Dependent floating-point work: one item of a chunk.
double Work(int64_t items, double seed) {
  double x = seed;
  for (int64_t k = 0; k < items; ++k) x = x * 0.999999 + 1e-9;
  return x;
}

// The cost of one item on the calling thread, in ns (the best of a few runs of 1e6 items).
double ItemNanoseconds() {
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(Work(1000000, 1.0 + round));
    best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - start).count() / 1e6);
  }
  return best;
}

// Longer than the workers spin after a loop: they are asleep afterwards.
void LetWorkersSleep() {
  std::this_thread::sleep_for(std::chrono::microseconds(4 * kelvo::TaskScheduler::kSpinMicroseconds));
}

// Times `loop` per iteration, with the workers asleep before each one unless `awake`, when it
// follows another shared loop at once (neither the pause nor that loop is timed).
template <typename Loop>
void TimeLoops(benchmark::State& state, bool awake, const Loop& loop) {
  for (auto _ : state) {
    state.PauseTiming();
    if (awake) {
      kelvo::solver::ForEachChunk("wake", kelvo::solver::kMinSharedChunks, [](size_t) {});
    } else {
      LetWorkersSleep();
    }
    state.ResumeTiming();
    loop();
  }
}

// range(0) workers; range(1) whether they are awake.
void BM_ForkJoin(benchmark::State& state) {
  kelvo::TaskScheduler scheduler(int(state.range(0)));
  kelvo::ScopedTaskScheduler scope(&scheduler);
  std::vector<double> out(kelvo::solver::kMinSharedChunks);
  TimeLoops(state, state.range(1) != 0, [&] {
    kelvo::solver::ForEachChunk("fork join", out.size(), [&](size_t c) { out[c] = double(c); });
    benchmark::DoNotOptimize(out.data());
  });
  state.counters["fork_join_us"] = benchmark::Counter(double(state.iterations()) * 1e-6,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_ForkJoin)
    ->ArgsProduct({{1, 8}, {0, 1}})
    ->ArgNames({"workers", "awake"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// range(0) chunks; range(1) microseconds per chunk; range(2) workers.
void BM_ChunkLoop(benchmark::State& state) {
  const size_t chunks = size_t(state.range(0));
  const double itemNs = ItemNanoseconds();
  const int64_t items = int64_t(1e3 * double(state.range(1)) / itemNs);
  // The same loop on the calling thread alone (timed here, as the machine is now).
  std::vector<double> out(chunks);
  double serialSeconds = 1e9;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    for (size_t c = 0; c < chunks; ++c) out[c] = Work(items, double(c));
    benchmark::DoNotOptimize(out.data());
    serialSeconds = std::min(serialSeconds, std::chrono::duration<double>(Clock::now() - start).count());
  }
  kelvo::TaskScheduler scheduler(int(state.range(2)));
  kelvo::ScopedTaskScheduler scope(&scheduler);
  double loopSeconds = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    LetWorkersSleep();
    state.ResumeTiming();
    const auto start = Clock::now();
    // (shared whatever the chunk count: the loop's cost when it is)
    kelvo::ParallelForRange("chunk loop", 0, int(chunks), 1, 1, [&](int begin, int end) {
      for (int c = begin; c < end; ++c) out[size_t(c)] = Work(items, double(c));
    });
    loopSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["item_ns"] = itemNs;
  state.counters["serial_us"] = 1e6 * serialSeconds;
  state.counters["speedup"] = serialSeconds / (loopSeconds / double(state.iterations()));
}

BENCHMARK(BM_ChunkLoop)
    ->ArgsProduct({{2, 8, 32, 128}, {1, 4, 16, 64}, {8}})
    ->ArgNames({"chunks", "chunk_us", "workers"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
