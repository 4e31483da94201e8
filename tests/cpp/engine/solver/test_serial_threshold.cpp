// The step's chunk loops and the linear solvers' row and block loops stay on the calling thread below
// their sharing thresholds while the workers sleep (no worker is woken for them), share above them and
// while the workers are awake from a recent loop, and visit every chunk once. A step whose last step ran
// only small loops wakes no worker.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kelvo_core/utils/task_scheduler.h"
#include "solver/chunks.h"
#include "../physics/physics_test_util.h"
#include "solver/linear/parallel.h"

namespace test_serial_threshold {

namespace {

// What a loop did: how often each chunk ran, and on which threads.
struct Visits {
  explicit Visits(size_t count) : runs(count, 0) {}
  void Record(size_t c) {
    std::lock_guard<std::mutex> lock(mutex);
    ++runs[c];
    threads.insert(std::this_thread::get_id());
  }
  // Until a thread other than the caller has run a chunk, for `patience` at most: the caller takes
  // every chunk no worker has started, so a shared loop waits here for a worker to start one.
  void AwaitWorker(std::thread::id caller, std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (threads.size() > 1 || threads.count(caller) == 0) return;
      }
      if (std::chrono::steady_clock::now() >= until) return;
      std::this_thread::yield();
    }
  }
  std::mutex mutex;
  std::vector<int> runs;
  std::set<std::thread::id> threads;
};

enum class Loop { kChunks, kRows, kBlocks };

constexpr size_t kBlockGrain = 64;  // (as the block inverses of the preconditioners)

struct Case {
  Loop loop;
  size_t count;  // chunks (of the step's loops), row chunks or blocks
  bool shared;
};

// The thresholds: the step's chunk loops, the row loops (grains of 2 row chunks), the block loops.
constexpr size_t kChunksShared = kelvo::solver::kMinSharedChunks;
constexpr size_t kRowsShared = size_t(kelvo::solver::linear::kRowGrain * kelvo::solver::linear::kMinSharedRowGrains);
constexpr size_t kBlocksShared = kBlockGrain * size_t(kelvo::solver::linear::kMinSharedGrains);

class SerialThreshold : public ::testing::TestWithParam<Case> {};

// Runs the loop of case c on `scheduler` (installed); returns what it did.
std::unique_ptr<Visits> RunLoop(const Case& c, kelvo::TaskScheduler& scheduler) {
  const std::thread::id caller = std::this_thread::get_id();
  auto result = std::make_unique<Visits>(c.count);
  Visits& visits = *result;
  // The last chunk (which the caller of a shared loop runs first) gives the workers time to take the
  // others: 10 s at most where they should, 100 ms where they must not.
  const std::chrono::milliseconds patience(c.shared ? 10000 : 100);
  auto visit = [&](size_t k) {
    visits.Record(k);
    if (k + 1 == c.count) visits.AwaitWorker(caller, patience);
  };
  if (c.loop == Loop::kChunks) {
    kelvo::solver::ForEachChunk("test", c.count, visit);
  } else if (c.loop == Loop::kBlocks) {
    kelvo::solver::linear::Parallel(&scheduler).For(int(c.count), int(kBlockGrain), [&](int b) { visit(size_t(b)); });
  } else {
    using kelvo::solver::linear::kRowChunk;
    const int rows = int(c.count) * kRowChunk - 3;  // (a short last chunk)
    kelvo::solver::linear::Parallel(&scheduler).ForRows(rows, [&](int begin, int end) {
      EXPECT_EQ(begin % kRowChunk, 0);
      EXPECT_EQ(end, std::min(rows, begin + kRowChunk));
      visit(size_t(begin / kRowChunk));
    });
  }
  return result;
}

// The workers asleep: no loop shared on this thread for longer than the workers spin.
void LetWorkersSleep() {
  std::this_thread::sleep_for(std::chrono::microseconds(4 * kelvo::TaskScheduler::kSpinMicroseconds));
}

TEST_P(SerialThreshold, WakesWorkersOnlyFromTheThreshold) {
  const Case c = GetParam();
  kelvo::TaskScheduler scheduler(2);
  kelvo::ScopedTaskScheduler scope(&scheduler);
  const std::thread::id caller = std::this_thread::get_id();
  LetWorkersSleep();
  const std::unique_ptr<Visits> run = RunLoop(c, scheduler);
  const Visits& visits = *run;
  for (size_t k = 0; k < c.count; ++k) EXPECT_EQ(visits.runs[k], 1) << "chunk " << k;
  if (c.shared) {
    EXPECT_GT(visits.threads.size(), 1u);
  } else {
    EXPECT_LE(visits.threads.size(), 1u);
    EXPECT_EQ(visits.threads.count(caller), c.count > 0 ? 1u : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Loops, SerialThreshold,
    ::testing::Values(Case{Loop::kChunks, 0, false}, Case{Loop::kChunks, 2, false},
                      Case{Loop::kChunks, kChunksShared - 1, false}, Case{Loop::kChunks, kChunksShared, true},
                      Case{Loop::kChunks, 5 * kChunksShared + 3, true}, Case{Loop::kRows, 1, false},
                      Case{Loop::kRows, 3, false}, Case{Loop::kRows, kRowsShared - 1, false},
                      Case{Loop::kRows, kRowsShared, true}, Case{Loop::kRows, 3 * kRowsShared + 1, true},
                      Case{Loop::kBlocks, 100, false}, Case{Loop::kBlocks, kBlocksShared - 1, false},
                      Case{Loop::kBlocks, kBlocksShared, true}));

// Right after a shared loop (the workers spinning), a small loop is shared too. (Tried a few times: a
// calling thread held up between the loops for longer than the workers spin finds them asleep. The
// shared loop waits until a worker has run one of its chunks, so the workers are awake as it ends even
// on a loaded machine.)
TEST(SerialThreshold, SmallLoopsShareWhileWorkersAreAwake) {
  kelvo::TaskScheduler scheduler(2);
  kelvo::ScopedTaskScheduler scope(&scheduler);
  // (100 ms of patience in the last chunk, as for loops that must not share: spinning workers take a
  // chunk at once)
  for (const Case& small : {Case{Loop::kChunks, 2, false}, Case{Loop::kRows, 4, false}}) {
    bool shared = false;
    for (int attempt = 0; attempt < 20 && !shared; ++attempt) {
      RunLoop(Case{Loop::kChunks, kChunksShared, true}, scheduler);
      shared = RunLoop(small, scheduler)->threads.size() > 1;
    }
    EXPECT_TRUE(shared) << (small.loop == Loop::kChunks ? "chunks" : "rows");
  }
}

// LoopSizes keeps the largest loop since it was last taken, in chunks (grains for the linear solvers' loops),
// whether the loop was shared or not.
TEST(SerialThreshold, LoopSizesKeepTheLargestLoop) {
  using kelvo::solver::LoopSizes;
  using kelvo::solver::linear::kRowChunk;
  struct LoopCase {
    Loop loop;
    size_t count;  // chunks, row chunks or blocks
    size_t grains;  // what the loop counts for
  };
  const LoopCase cases[] = {{Loop::kChunks, 3, 3},  {Loop::kChunks, 40, 40}, {Loop::kRows, 1, 0},
                            {Loop::kRows, 9, 4},    {Loop::kBlocks, 100, 1}, {Loop::kBlocks, 700, 10},
                            {Loop::kChunks, 0, 0}};
  for (int workers : {0, 2}) {
    kelvo::TaskScheduler scheduler(workers);
    kelvo::ScopedTaskScheduler scope(&scheduler);
    LoopSizes::Take();
    size_t largest = 0;
    for (const LoopCase& c : cases) {
      const auto visit = [](size_t) {};
      if (c.loop == Loop::kChunks) {
        kelvo::solver::ForEachChunk("test", c.count, visit);
      } else if (c.loop == Loop::kBlocks) {
        kelvo::solver::linear::Parallel(&scheduler).For(int(c.count), int(kBlockGrain), [&](int b) { visit(size_t(b)); });
      } else {
        kelvo::solver::linear::Parallel(&scheduler).ForRows(int(c.count) * kRowChunk, [](int, int) {});
      }
      largest = std::max(largest, c.grains);
      EXPECT_EQ(LoopSizes::Take(), c.grains) << c.count << " chunks, " << workers << " workers";
    }
    for (const LoopCase& c : cases) LoopSizes::Saw(c.grains);
    EXPECT_EQ(LoopSizes::Take(), largest);
    EXPECT_EQ(LoopSizes::Take(), 0u);
  }
}

// Until every worker sleeps (they spin a while after their last loop), for 10 s at most; whether they do.
bool AwaitSleepingWorkers(kelvo::TaskScheduler& scheduler) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (scheduler.GetNumSleepingWorkers() < scheduler.GetNumWorkerThreads()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// Resting spheres stepped on 2 workers: after a first step, a world whose largest loop is below
// kMinSharedStepChunks (1000 spheres: the candidates' gathering, 16 chunks, would wake the workers) steps on the
// calling thread alone and leaves the sleeping workers asleep; a larger one (5000 spheres: 79 chunks) still wakes
// them.
TEST(SerialThreshold, SmallStepsLeaveTheWorkersAsleep) {
  using namespace physics_test;
  for (const int bodies : {1000, 5000}) {
    const bool small = bodies == 1000;
    kelvo::TaskScheduler scheduler(2);
    kelvo::ScopedTaskScheduler scope(&scheduler);
    PhysicsWorld world;
    AddGround(world);
    const int side = int(std::ceil(std::sqrt(double(bodies))));
    for (int i = 0; i < bodies; ++i) AddDynamic(world, Sphere(0.25), At(0.75 * (i % side), 0.25, 0.75 * (i / side)));
    StepN(world, 1, 1.0 / 60);
    // (a worker is awake right after a shared step unless its core was taken meanwhile: a few tries)
    bool woken = false;
    for (int step = 0; step < (small ? 5 : 20) && (small || !woken); ++step) {
      ASSERT_TRUE(AwaitSleepingWorkers(scheduler));
      StepN(world, 1, 1.0 / 60);
      woken = woken || scheduler.GetNumSleepingWorkers() < scheduler.GetNumWorkerThreads();
    }
    EXPECT_EQ(woken, !small) << bodies << " spheres";
  }
}

// A reduction gives the same bits below and above the threshold whatever the workers: the chunk
// sums in chunk order.
TEST(SerialThreshold, ReductionsGiveTheSameBitsForAnyWorkers) {
  using kelvo::solver::linear::kRowChunk;
  for (int rows : {kRowChunk * 2 + 5, kRowChunk * int(kRowsShared) * 2 + 7}) {
    kelvo::solver::Vector a(rows), b(rows);
    for (int i = 0; i < rows; ++i) {
      a[i] = std::sin(0.37 * i) * 1e3 + 1.0 / (i + 1);
      b[i] = std::cos(0.11 * i) - 1e-3 * i;
    }
    const double alone = kelvo::solver::linear::Dot(kelvo::solver::linear::Parallel(), a, b);
    for (int workers : {1, 3, 8}) {
      kelvo::TaskScheduler scheduler(workers);
      const double shared = kelvo::solver::linear::Dot(kelvo::solver::linear::Parallel(&scheduler), a, b);
      EXPECT_EQ(std::memcmp(&shared, &alone, sizeof(double)), 0) << rows << " rows, " << workers << " workers";
    }
  }
}

}  // namespace

}  // namespace test_serial_threshold
