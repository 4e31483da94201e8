#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace kelvo {

// A pool of worker threads that runs enqueued tasks. A thread uses a scheduler for its
// parallel loops only while one is installed on it (ScopedTaskScheduler); without one, every
// loop runs on the calling thread. Worker threads install none, so a loop started inside a
// task runs serially on that worker.
class TaskScheduler {
 public:
  // Throws std::system_error (or std::bad_alloc) when a worker thread cannot be created; the
  // workers already started are stopped and joined first.
  explicit TaskScheduler(int numWorkerThreads);
  ~TaskScheduler();
  TaskScheduler(const TaskScheduler&) = delete;
  TaskScheduler& operator=(const TaskScheduler&) = delete;

  // The scheduler installed on the calling thread, or null.
  static TaskScheduler* GetCurrent();

  int GetNumWorkerThreads() const { return static_cast<int>(_workers.size()); }

  // How many workers a loop started on this thread may count on, at least 0: none while the
  // serial flag is set or the thread's serial count is above 0, minus the thread's own flag.
  int GetNumAvailableWorkers() const;

  // Runs `task` on a worker; with `runOnThisThread` (or without workers) it runs right here.
  void Enqueue(std::function<void()> task, bool runOnThisThread);

  // Enqueues `count` spin tasks that busy-wait for `duration`, so that idle workers wake.
  void TryToWakeUpMoreWorkers(int count, std::chrono::nanoseconds duration);

  // While set, the scheduler offers no workers and every loop on it runs serially.
  void SetSerial(bool serial) { _serial.store(serial); }
  bool IsSerial() const { return _serial.load(); }

  // Per-thread state: the thread's current scheduler, a one-byte flag subtracted from the
  // workers offered, and a count that makes loops serial while above zero.
  struct ThreadState {
    TaskScheduler* current = nullptr;
    uint8_t flag = 0;
    int serialCount = 0;
  };
  static ThreadState& GetThreadState();

 private:
  void WorkerLoop();
  void StopWorkers();

  std::vector<std::thread> _workers;
  std::deque<std::function<void()>> _queue;
  std::mutex _mutex;
  std::condition_variable _wake;
  bool _stopping = false;
  std::atomic<bool> _serial{false};
};

// Installs a scheduler on the calling thread for the scope's lifetime (null installs none). The
// shared form also keeps the scheduler alive until the scope ends, so loops started in the scope
// never run on a destroyed scheduler, whoever drops the other references meanwhile (the last one
// dropped here joins the workers on this thread).
class ScopedTaskScheduler {
 public:
  explicit ScopedTaskScheduler(TaskScheduler* scheduler);
  explicit ScopedTaskScheduler(std::shared_ptr<TaskScheduler> scheduler);
  ~ScopedTaskScheduler();
  ScopedTaskScheduler(const ScopedTaskScheduler&) = delete;
  ScopedTaskScheduler& operator=(const ScopedTaskScheduler&) = delete;

 private:
  TaskScheduler* _previous;
  std::shared_ptr<TaskScheduler> _kept;
};

// Counting semaphore: copies share one count. Wait returns when the count is zero.
class TaskSemaphore {
 public:
  struct Data {
    virtual ~Data() = default;
  };

  explicit TaskSemaphore(int initialCount = 0);
  void Add(int n);
  // Subtracts n; true when this call brought the count to zero.
  bool Done(int n);
  void Wait() const;
  int GetCount() const;

 private:
  std::shared_ptr<Data> _data;
};

namespace detail {
// Remembers the first exception thrown by any chunk of a loop.
class FirstException {
 public:
  void Capture(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_exception) _exception = std::move(e);
  }
  void RethrowIfAny() {
    if (_exception) std::rethrow_exception(_exception);
  }

 private:
  std::mutex _mutex;
  std::exception_ptr _exception;
};
}  // namespace detail

// Calls functor(chunkBegin, chunkEnd) over consecutive chunks covering [begin, end). With a
// scheduler installed and workers offered, all chunks but the last run as tasks and the
// calling thread runs the last one, then waits. An exception thrown by any chunk is rethrown
// to the caller after every chunk has finished. An empty or reversed range calls nothing.
template <typename F>
void ParallelForRange(std::string_view label, int begin, int end, int minChunk, int maxChunk, const F& functor) {
  (void)label;
  if (end <= begin) return;
  TaskScheduler* scheduler = TaskScheduler::GetCurrent();
  const int workers = scheduler ? scheduler->GetNumAvailableWorkers() : 0;
  if (workers == 0) {
    functor(begin, end);
    return;
  }
  const int64_t length = int64_t(end) - int64_t(begin);
  const int64_t chunkCount = std::min<int64_t>(2 * int64_t(workers) + 2, length);
  int64_t chunk = chunkCount == 0 ? length : length / chunkCount;
  if (chunk < minChunk) chunk = minChunk;
  if (chunk > maxChunk) chunk = maxChunk;
  const int64_t tasks = chunk <= 0 ? 0 : (length - 1) / chunk;

  TaskSemaphore semaphore(0);
  auto failure = std::make_shared<detail::FirstException>();
  if (tasks > 0) {
    semaphore.Add(static_cast<int>(tasks));
    for (int64_t k = 0; k < tasks; ++k) {
      const int chunkBegin = static_cast<int>(begin + k * chunk);
      const int chunkEnd = static_cast<int>(begin + (k + 1) * chunk);
      scheduler->Enqueue(
          [chunkBegin, chunkEnd, &functor, semaphore, failure]() mutable {
            try {
              functor(chunkBegin, chunkEnd);
            } catch (...) {
              failure->Capture(std::current_exception());
            }
            semaphore.Done(1);
          },
          false);
    }
    if (minChunk == 1) scheduler->TryToWakeUpMoreWorkers(static_cast<int>(tasks / 2), std::chrono::nanoseconds(0));
  }
  try {
    functor(static_cast<int>(begin + tasks * chunk), end);
  } catch (...) {
    failure->Capture(std::current_exception());
  }
  if (tasks > 0) semaphore.Wait();
  failure->RethrowIfAny();
}

// Calls functor(element) for each element of the container.
template <typename Container, typename F>
void ParallelForEach(std::string_view label, Container& container, int minChunk, const F& functor) {
  auto first = std::begin(container);
  const int n = static_cast<int>(std::size(container));
  ParallelForRange(label, 0, n, minChunk, std::numeric_limits<int>::max(), [&](int b, int e) {
    for (int i = b; i < e; ++i) functor(first[i]);
  });
}

// Calls functor(i) for each i in [0, n).
template <typename F>
void ParallelForN(std::string_view label, int n, int minChunk, const F& functor) {
  ParallelForRange(label, 0, n, minChunk, std::numeric_limits<int>::max(), [&](int b, int e) {
    for (int i = b; i < e; ++i) functor(i);
  });
}

}  // namespace kelvo
