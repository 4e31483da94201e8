/*
 * Checks how loops are cut into chunks and shared between workers and the calling thread, and how
 * single tasks, semaphores and exceptions behave. Most tests build a scheduler, make it current
 * through a scoped object, run a loop whose body records chunks or counts hits, and check the
 * record afterwards. The loop call returns after its chunks have finished, so the results are then
 * read without a lock. The scoped object is declared after its scheduler and therefore ends before
 * it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "heap_accounting.h"
#include "kelvo_core/utils/task_scheduler.h"

namespace test_task_scheduler {

namespace {

// Records every chunk a loop ran and on which thread.
struct ChunkLog {
  // Const with mutable members, so the log also works where the body is called through a const
  // reference. The mutex makes the log impossible to copy, so the loop has to call this very
  // object.
  void operator()(int b, int e) const {
    std::lock_guard<std::mutex> lock(mutex);
    chunks.emplace_back(b, e);
    threads.push_back(std::this_thread::get_id());
  }
  // Chunks finish in any order, so tests compare them sorted by start. It sorts a copy, which
  // keeps chunks and threads matching by index, and takes no lock, so call it after the loop has
  // returned.
  std::vector<std::pair<int, int>> Sorted() const {
    auto c = chunks;
    std::sort(c.begin(), c.end());
    return c;
  }
  mutable std::mutex mutex;
  mutable std::vector<std::pair<int, int>> chunks;
  // The thread at index i ran the chunk at index i; both are appended under the same lock.
  mutable std::vector<std::thread::id> threads;
};

}  // namespace

TEST(ParallelForRange, WithoutSchedulerRunsOnceOnTheCallingThread) {
  ChunkLog log;
  // With no current scheduler the maximum chunk of 10 does not cut the range: the body gets all of
  // it in one call.
  kelvo::ParallelForRange("t", 3, 100000, 1, 10, log);
  ASSERT_EQ(log.chunks.size(), 1u);
  EXPECT_EQ(log.chunks[0], std::make_pair(3, 100000));
}

TEST(ParallelForRange, SplitsAsDocumented) {
  kelvo::TaskScheduler scheduler(7);
  kelvo::ScopedTaskScheduler scope(&scheduler);
  ChunkLog log;
  kelvo::ParallelForRange("t", 0, 100000, 8192, std::numeric_limits<int>::max(), log);
  auto chunks = log.Sorted();
  // 12 * 8192 = 98304, which leaves 1696 indices for the shorter last chunk.
  ASSERT_EQ(chunks.size(), 13u);  // 12 tasks plus the caller's chunk
  for (int k = 0; k < 12; ++k) EXPECT_EQ(chunks[k], std::make_pair(k * 8192, (k + 1) * 8192));
  EXPECT_EQ(chunks[12], std::make_pair(98304, 100000));
  // The caller runs the last chunk itself.
  for (size_t i = 0; i < log.chunks.size(); ++i) {
    // The caller's chunk may stand anywhere in the log, so it is found by its start.
    if (log.chunks[i].first == 98304) {
      EXPECT_EQ(log.threads[i], std::this_thread::get_id());
    }
  }
}

TEST(ParallelForRange, ChunkingTable) {
  struct Case {
    int workers, begin, end, minChunk, maxChunk;
    size_t expectedChunks;
    std::pair<int, int> callerChunk;
  };
  const Case cases[] = {
      {3, 0, 10, 1, std::numeric_limits<int>::max(), 10, {9, 10}},  // chunk 1: 9 tasks + caller
      {3, 0, 100, 200, std::numeric_limits<int>::max(), 1, {0, 100}},  // shorter than min: no task
      {3, 0, 100, 50, 10, 10, {90, 100}},                             // max wins over min
      {2, 5, 6, 1, std::numeric_limits<int>::max(), 1, {5, 6}},
  };
  for (const Case& c : cases) {
    kelvo::TaskScheduler scheduler(c.workers);
    kelvo::ScopedTaskScheduler scope(&scheduler);
    ChunkLog log;
    kelvo::ParallelForRange("t", c.begin, c.end, c.minChunk, c.maxChunk, log);
    auto chunks = log.Sorted();
    EXPECT_EQ(chunks.size(), c.expectedChunks);
    EXPECT_EQ(chunks.back(), c.callerChunk);
    // Each chunk must start where the one before ended, so a gap, an overlap or a repeated chunk
    // fails. The third row walks 0, 10, 20 and so on up to 100.
    int covered = c.begin;
    for (auto [b, e] : chunks) {
      EXPECT_EQ(b, covered);
      covered = e;
    }
    EXPECT_EQ(covered, c.end);
  }
}

TEST(ParallelForRange, EmptyOrReversedRangeRunsNothing) {
  kelvo::TaskScheduler scheduler(4);
  // The cast gives both list entries the same type. The null entry runs the checks with no current
  // scheduler.
  for (kelvo::TaskScheduler* s : {static_cast<kelvo::TaskScheduler*>(nullptr), &scheduler}) {
    kelvo::ScopedTaskScheduler scope(s);
    ChunkLog log;
    kelvo::ParallelForRange("t", 5, 5, 1, 100, log);
    // A range whose end lies before its begin counts as empty.
    kelvo::ParallelForRange("t", 10, 2, 1, 100, log);
    EXPECT_TRUE(log.chunks.empty());
  }
}

TEST(ParallelForRange, SerialFlagAndNestedLoopsRunOnOneThread) {
  kelvo::TaskScheduler scheduler(4);
  kelvo::ScopedTaskScheduler scope(&scheduler);
  scheduler.SetSerial(true);
  EXPECT_EQ(scheduler.GetNumAvailableWorkers(), 0);
  ChunkLog serial;
  kelvo::ParallelForRange("t", 0, 1000, 1, 1000, serial);
  EXPECT_EQ(serial.chunks.size(), 1u);
  // The flag takes the workers out of use without ending them: all four are available again.
  scheduler.SetSerial(false);
  EXPECT_EQ(scheduler.GetNumAvailableWorkers(), 4);

  // A loop started inside any chunk of a split loop (on a worker, or on the calling thread, which
  // runs its own chunk and takes the chunks no worker has started) runs its whole range on that thread.
  std::atomic<int> nestedCalls{0};
  std::atomic<bool> nestedOnOtherThread{false};
  kelvo::ParallelForRange("outer", 0, 8, 1, 1, [&](int, int) {
    const auto outerThread = std::this_thread::get_id();
    // If the inner loop were cut by its maximum of 10, it would make 100 calls per outer chunk and
    // 800 in all, instead of 8.
    kelvo::ParallelForRange("inner", 0, 1000, 1, 10, [&](int, int) {
      ++nestedCalls;
      if (std::this_thread::get_id() != outerThread) nestedOnOtherThread = true;
    });
  });
  EXPECT_FALSE(nestedOnOtherThread);
  EXPECT_EQ(nestedCalls.load(), 8);  // one serial call per chunk
}

TEST(ParallelForRange, CallerRunsTheChunksWhileEveryWorkerIsBusy) {
  kelvo::TaskScheduler scheduler(2);
  kelvo::ScopedTaskScheduler scope(&scheduler);
  std::atomic<bool> release{false};
  std::atomic<int> blocked{0};
  // Starts at 2, one for each blocking task; the copies captured by the tasks share this count.
  kelvo::TaskSemaphore busy(2);
  for (int i = 0; i < 2; ++i) {
    scheduler.Enqueue(
        [&, busy]() mutable {
          ++blocked;
          // The deadline lets the tasks end even if the loop below waits for a worker; the test
          // then fails instead of hanging.
          const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (!release.load() && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
          busy.Done(1);
        },
        false);
  }
  while (blocked.load() < 2) std::this_thread::yield();
  ChunkLog log;
  // Both workers are inside their blocking tasks by now, and release is set only after this call,
  // so the calling thread has to run all six chunks.
  kelvo::ParallelForRange("t", 0, 600, 1, 100, log);  // 5 task chunks and the caller's
  release = true;
  // The tasks refer to release and blocked on this stack, so both must finish before the test
  // leaves.
  busy.Wait();
  ASSERT_EQ(log.chunks.size(), 6u);
  for (const auto& id : log.threads) EXPECT_EQ(id, std::this_thread::get_id());
  auto chunks = log.Sorted();
  for (int k = 0; k < 6; ++k) EXPECT_EQ(chunks[k], std::make_pair(100 * k, 100 * (k + 1)));
}

TEST(ParallelForRange, ManyShortLoopsRunEveryChunkOnce) {
  // Loops that follow each other closely, as an iterative solver's do: workers spinning between
  // them, joining a loop late or not at all, never run a chunk twice or miss one.
  for (int workers : {1, 3, 8}) {
    kelvo::TaskScheduler scheduler(workers);
    kelvo::ScopedTaskScheduler scope(&scheduler);
    std::vector<std::atomic<int>> hits(64);
    for (int loop = 0; loop < 2000; ++loop) {
      kelvo::ParallelForN("n", 64, 1, [&](int i) { ++hits[i]; });
      // (a loop too small to wake workers, shared with those still awake)
      kelvo::ParallelForRange(
          "awake", 0, 64, 1, 8,
          [&](int b, int e) {
            for (int i = b; i < e; ++i) ++hits[i];
          },
          kelvo::TaskScheduler::Workers::kAwake);
      // Happens in rounds 0, 500, 1000 and 1500, so that the loops which follow also meet sleeping
      // workers.
      if (loop % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // workers fall asleep
    }
    // 2000 rounds of two loops give 4000 hits per index; a chunk run twice gives more and a missed
    // one less.
    for (auto& h : hits) EXPECT_EQ(h.load(), 4000);
  }
}

TEST(ParallelForRange, LoopForAwakeWorkersWakesNoSleepingOne) {
  kelvo::TaskScheduler scheduler(2);
  kelvo::ScopedTaskScheduler scope(&scheduler);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Workers go to sleep in their own time, so the test polls for it. The deadline turns a worker
  // that stays awake into a failed assertion below.
  while (scheduler.GetNumSleepingWorkers() < 2 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(scheduler.GetNumSleepingWorkers(), 2);
  ChunkLog log;
  kelvo::ParallelForRange("t", 0, 600, 1, 100, log, kelvo::TaskScheduler::Workers::kAwake);
  // Both are still asleep after the loop, so it woke neither of them.
  EXPECT_EQ(scheduler.GetNumSleepingWorkers(), 2);
  ASSERT_EQ(log.chunks.size(), 6u);  // cut as with every worker awake, all run here
  for (const auto& id : log.threads) EXPECT_EQ(id, std::this_thread::get_id());
  auto chunks = log.Sorted();
  for (int k = 0; k < 6; ++k) EXPECT_EQ(chunks[k], std::make_pair(100 * k, 100 * (k + 1)));
}

TEST(ParallelForRange, LoopWakesEverySleepingWorker) {
  // The calling thread wakes one sleeping worker and the first to join wakes the others: each chunk waits
  // until every thread has started one, which only happens when all of them were woken.
  constexpr int kWorkers = 3;
  kelvo::TaskScheduler scheduler(kWorkers);
  kelvo::ScopedTaskScheduler scope(&scheduler);
  // One deadline covers both waits: the one for sleep here and the one inside the chunks.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (scheduler.GetNumSleepingWorkers() < kWorkers && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(scheduler.GetNumSleepingWorkers(), kWorkers);
  std::mutex mutex;
  std::vector<std::thread::id> joined;
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return joined.size();
  };
  // 2 * 3 + 2 = 8 chunks for 4 threads. A thread waiting in its first chunk cannot take another,
  // so the remaining ones are left for the workers still to come.
  kelvo::ParallelForRange("t", 0, 2 * kWorkers + 2, 1, 1, [&](int, int) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // A thread that runs several chunks is entered once, so the size counts threads and not
      // chunks.
      if (std::find(joined.begin(), joined.end(), std::this_thread::get_id()) == joined.end()) {
        joined.push_back(std::this_thread::get_id());
      }
    }
    while (count() < size_t(kWorkers + 1) && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  });
  EXPECT_EQ(count(), size_t(kWorkers + 1));
}

TEST(ParallelForRange, SharedLoopTimeCountsOutermostShareableLoops) {
  // Spins on the same clock that measures elapsed below, so the two can be compared.
  auto busy = [](int64_t nanoseconds) {
    const int64_t start = kelvo::ThreadCpuNanoseconds();
    while (kelvo::ThreadCpuNanoseconds() - start < nanoseconds) {
    }
  };
  kelvo::TaskScheduler::ThreadState& thread = kelvo::TaskScheduler::GetThreadState();
  int64_t inLoops = 0;
  // The loops add their time through this pointer to a local variable, so it has to be cleared
  // before the test returns.
  thread.sharedLoopNanoseconds = &inLoops;
  kelvo::ParallelForRange("short", 0, 10, 10, 100, [&](int, int) { busy(2000000); });  // one chunk at most
  EXPECT_EQ(inLoops, 0);
  const int64_t start = kelvo::ThreadCpuNanoseconds();
  // No scheduler is current, so each loop body runs once: 1 ms here and 1 ms in the nested loop,
  // at least 2 ms together. Counting the nested loop a second time would give about 3 ms and
  // exceed elapsed.
  kelvo::ParallelForRange("outer", 0, 4, 1, 100, [&](int, int) {
    busy(1000000);
    kelvo::ParallelForRange("inner", 0, 4, 1, 100, [&](int, int) { busy(1000000); });
  });
  const int64_t elapsed = kelvo::ThreadCpuNanoseconds() - start;
  thread.sharedLoopNanoseconds = nullptr;
  EXPECT_EQ(thread.sharedLoopNanoseconds, nullptr);
  EXPECT_GE(inLoops, 2000000);  // the outer loop with its nested one, counted once
  EXPECT_LE(inLoops, elapsed);
}

TEST(ParallelForRange, ExceptionsReachTheCallerAfterEveryChunkFinished) {
  kelvo::TaskScheduler scheduler(3);
  kelvo::ScopedTaskScheduler scope(&scheduler);
  for (int throwingChunk : {0, 9}) {  // a task's chunk, then the caller's own
    std::atomic<int> finished{0};
    EXPECT_THROW(kelvo::ParallelForRange("t", 0, 10, 1, 1,
                                         [&](int b, int) {
                                           if (b == throwingChunk) throw std::runtime_error("chunk failed");
                                           // Keeps other chunks running when one throws, so a loop
                                           // that returned early would be seen with fewer than 9
                                           // finished.
                                           std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                           ++finished;
                                         }),
                 std::runtime_error);
    EXPECT_EQ(finished.load(), 9);
  }
}

TEST(ParallelForRange, SharedLoopAllocatesNothing) {
  kelvo::TaskScheduler scheduler(3);
  kelvo::ScopedTaskScheduler scope(&scheduler);
  std::vector<std::atomic<int>> hits(1000);
  // Some loops first: the scheduler's queue has its storage.
  for (int round = 0; round < 4; ++round) kelvo::ParallelForN("warm", 1000, 1, [&](int i) { ++hits[i]; });
  for (const kelvo::TaskScheduler::Workers workers :
       {kelvo::TaskScheduler::Workers::kAll, kelvo::TaskScheduler::Workers::kAwake}) {
    const long long before = kelvo::test::HeapCurrentBytes();
    // Stays at -1, and fails the comparison, if no chunk ends at 1000.
    long long duringCallersChunk = -1;
    kelvo::ParallelForRange(
        "t", 0, 1000, 1, 1000,
        [&](int b, int e) {
          for (int i = b; i < e; ++i) ++hits[i];
          if (e == 1000) duringCallersChunk = kelvo::test::HeapCurrentBytes();  // the caller runs the last chunk
        },
        workers);
    // Memory taken for the loop and given back at its end shows in the reading made during the
    // loop; the check after it finds what was kept.
    EXPECT_EQ(duringCallersChunk, before);
    EXPECT_EQ(kelvo::test::HeapCurrentBytes(), before);
  }
  // Four warm-up rounds and two measured loops.
  for (auto& h : hits) EXPECT_EQ(h.load(), 6);
}

TEST(ParallelForEachAndN, VisitEveryItemOnce) {
  kelvo::TaskScheduler scheduler(4);
  kelvo::ScopedTaskScheduler scope(&scheduler);
  std::vector<int> items(10000, 1);
  // Items start at 1, so a skipped one stays 1 and one visited twice becomes 3. They are plain
  // integers, which is sound because no two threads get the same item.
  kelvo::ParallelForEach("each", items, 1, [](int& v) { v += 1; });
  EXPECT_TRUE(std::all_of(items.begin(), items.end(), [](int v) { return v == 2; }));
  std::vector<std::atomic<int>> hits(5000);
  kelvo::ParallelForN("n", 5000, 16, [&](int i) { ++hits[i]; });
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
}

TEST(TaskSemaphore, CountsAndWakesWaiters) {
  kelvo::TaskSemaphore empty(0);
  empty.Wait();  // returns at once

  kelvo::TaskSemaphore sem(0);
  sem.Add(3);
  // Done tells whether it brought the count to zero: 3 - 1 leaves 2, so false here, and the
  // worker's second call gets true.
  EXPECT_FALSE(sem.Done(1));
  kelvo::TaskSemaphore copy = sem;  // copies share the count
  std::thread worker([copy]() mutable {
    // Gives the main thread time to block in Wait, so that waking is tested and not just a count
    // already at zero.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    copy.Done(1);
    EXPECT_TRUE(copy.Done(1));
  });
  sem.Wait();
  EXPECT_EQ(sem.GetCount(), 0);
  // Wait may return before the worker has checked its last result, and a thread must be joined
  // before it is destroyed.
  worker.join();
}

TEST(TaskScheduler, EnqueuedTasksRunOnWorkers) {
  kelvo::TaskScheduler scheduler(2);
  kelvo::TaskSemaphore done(3);
  std::atomic<int> onCaller{0};
  const auto caller = std::this_thread::get_id();
  for (int i = 0; i < 3; ++i) {
    scheduler.Enqueue(
        [&, done]() mutable {
          // Counted before Done, so the total is complete once Wait returns.
          if (std::this_thread::get_id() == caller) ++onCaller;
          done.Done(1);
        },
        false);
  }
  scheduler.TryToWakeUpMoreWorkers(4, std::chrono::nanoseconds(1000));
  done.Wait();
  EXPECT_EQ(onCaller.load(), 0);
}

TEST(TaskScheduler, ZeroWorkersRunsEverythingInline) {
  kelvo::TaskScheduler scheduler(0);
  int ran = 0;
  scheduler.Enqueue([&] { ++ran; }, false);
  // Read without waiting, so the task must have run before Enqueue returned.
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(scheduler.GetNumAvailableWorkers(), 0);
  // Building a scheduler does not make it current; the other tests use the scoped object for that.
  EXPECT_EQ(kelvo::TaskScheduler::GetCurrent(), nullptr);
}

}  // namespace test_task_scheduler
