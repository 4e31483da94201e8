#pragma once

#include <algorithm>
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

namespace detail {
class LoopWork;
}

// A pool of worker threads that runs enqueued tasks and shares the chunks of parallel loops. A
// thread uses a scheduler for its parallel loops only while one is installed on it
// (ScopedTaskScheduler); without one, every loop runs on the calling thread. Worker threads
// install none, so a loop started inside a task runs serially on that worker.
//
// Idle workers spin for a short while (kSpinMicroseconds, longer than the serial stretches
// between the loops of a step) before they sleep, so that the loops of one computation, which
// follow each other closely, find them awake; a loop that finds workers asleep wakes one of them,
// and a worker that joins a loop wakes, at once, as many more sleeping ones as the loop has chunks
// still unclaimed beside its own (so the calling thread makes one wake-up call a loop).
// A loop shared with the awake workers only (Workers::kAwake: one too small to pay for waking a
// worker) wakes none: the awake ones take its chunks, the calling thread the rest.
class TaskScheduler {
 public:
  static constexpr int kSpinMicroseconds = 500;

  // Which workers a shared loop may use: all of them (sleeping ones are woken) or those awake.
  enum class Workers : uint8_t { kAll, kAwake };

  // Throws std::system_error (or std::bad_alloc) when a worker thread cannot be created; the
  // workers already started are stopped and joined first.
  explicit TaskScheduler(int numWorkerThreads);
  ~TaskScheduler();
  TaskScheduler(const TaskScheduler&) = delete;
  TaskScheduler& operator=(const TaskScheduler&) = delete;

  // The scheduler installed on the calling thread, or null.
  static TaskScheduler* GetCurrent();

  int GetNumWorkerThreads() const { return static_cast<int>(_workers.size()); }

  // How many workers sleep (waiting for a loop that wakes them) at the moment.
  int GetNumSleepingWorkers();

  // How many workers a loop started on this thread may count on, at least 0: none while the
  // serial flag is set or the thread's serial count is above 0, minus the thread's own flag.
  int GetNumAvailableWorkers() const;

  // Runs `task` on a worker; with `runOnThisThread` (or without workers) it runs right here.
  void Enqueue(std::function<void()> task, bool runOnThisThread);

  // Enqueues `count` spin tasks that busy-wait for `duration`, so that idle workers wake.
  void TryToWakeUpMoreWorkers(int count, std::chrono::nanoseconds duration);

  // Offers the unclaimed chunks of `work` to the workers (a parallel loop's shared part); with
  // Workers::kAwake it wakes none, and offers nothing while every worker sleeps.
  // A loop's work kept in the loop's own storage is shared through a pointer that owns nothing and is
  // withdrawn before the storage goes.
  void Share(std::shared_ptr<detail::LoopWork> work, Workers workers = Workers::kAll);

  // Takes `work` off the queue (if still there) and waits until every worker that took it up has
  // left it: from then on no worker touches it.
  void Withdraw(detail::LoopWork& work);

  // While set, the scheduler offers no workers and every loop on it runs serially.
  void SetSerial(bool serial) { _serial.store(serial); }
  bool IsSerial() const { return _serial.load(); }

  // Per-thread state: the thread's current scheduler, a one-byte flag subtracted from the
  // workers offered, and a count that makes loops serial while above zero. For measurements
  // (benchmarks): while `sharedLoopNanoseconds` is set, the thread CPU time the thread spends in
  // loops that workers could share (the outermost ones) is added to it.
  struct ThreadState {
    TaskScheduler* current = nullptr;
    uint8_t flag = 0;
    int serialCount = 0;
    int64_t* sharedLoopNanoseconds = nullptr;
  };
  static ThreadState& GetThreadState();

 private:
  void WorkerLoop();
  void StopWorkers();
  // The next work with unclaimed chunks for a worker (spinning, then sleeping); null when stopping.
  std::shared_ptr<detail::LoopWork> TakeWork();

  std::vector<std::thread> _workers;
  std::deque<std::shared_ptr<detail::LoopWork>> _queue;  // works that had unclaimed chunks when shared
  std::atomic<int> _queued{0};                             // _queue.size(), read by spinning workers
  std::mutex _mutex;
  std::condition_variable _wake;
  int _sleeping = 0;  // workers waiting on _wake
  std::atomic<bool> _stopping{false};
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

// Counting semaphore: copies share one count. Wait returns when the count is zero (it spins for a
// moment before it blocks).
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

// Thread CPU time of the calling thread in nanoseconds.
int64_t ThreadCpuNanoseconds();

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

// Chunks 0 .. count - 1 of some work, claimed one at a time in index order from an atomic counter
// by whichever thread asks first (the calling thread of a loop or a worker); each runs once.
class LoopWork {
 public:
  explicit LoopWork(int64_t count) : _count(count) {}
  virtual ~LoopWork() = default;
  LoopWork(const LoopWork&) = delete;
  LoopWork& operator=(const LoopWork&) = delete;

  // Claims and runs chunks until none is left unclaimed.
  void RunAvailable() {
    for (int64_t k = _next.fetch_add(1); k < _count; k = _next.fetch_add(1)) RunChunk(k);
  }
  int64_t Unclaimed() const {
    const int64_t next = _next.load(std::memory_order_relaxed);
    return next < _count ? _count - next : 0;
  }
  // Whether the workers that take it up may wake sleeping ones (set by TaskScheduler::Share).
  bool wakesSleeping = true;
  // Workers that took it up and have not left it yet (counted up under the scheduler's mutex).
  std::atomic<int> users{0};

 protected:
  virtual void RunChunk(int64_t k) = 0;

 private:
  std::atomic<int64_t> _next{0};
  const int64_t _count;
};

// Makes the loops started on this thread serial for the scope's lifetime (the chunks of a parallel
// loop, wherever they run).
class SerialScope {
 public:
  SerialScope() : _state(TaskScheduler::GetThreadState()) { ++_state.serialCount; }
  ~SerialScope() { --_state.serialCount; }
  SerialScope(const SerialScope&) = delete;
  SerialScope& operator=(const SerialScope&) = delete;

 private:
  TaskScheduler::ThreadState& _state;
};

// A count of outstanding runs a thread waits for: Wait returns when it is zero (it spins for a
// moment before it blocks).
class PendingCount {
 public:
  explicit PendingCount(int count) : _pending(count) {}
  PendingCount(const PendingCount&) = delete;
  PendingCount& operator=(const PendingCount&) = delete;
  void Add(int n) { _pending.fetch_add(n); }
  // Subtracts n; true when this call brought the count to zero.
  bool Done(int n);
  void Wait();
  int Get() const { return _pending.load(); }

 private:
  std::atomic<int32_t> _pending;
  std::mutex _mutex;
  std::condition_variable _condition;
};

// The task chunks of a ParallelForRange: chunk k is [begin + k chunk, begin + (k + 1) chunk). The
// loop's caller waits for every one of them before it returns, so the functor outlives the runs.
template <typename F>
class RangeWork final : public LoopWork {
 public:
  RangeWork(const F& functor, int64_t begin, int64_t chunk, int64_t tasks)
      : LoopWork(tasks), _functor(functor), _begin(begin), _chunk(chunk), _pending(static_cast<int>(tasks)) {}

  // Runs chunk [begin, end) on the calling thread, keeping an exception for RethrowIfAny.
  __attribute__((noinline)) void Run(int64_t begin, int64_t end) {
    SerialScope serial;
    try {
      _functor(static_cast<int>(begin), static_cast<int>(end));
    } catch (...) {
      _failure.Capture(std::current_exception());
    }
  }
  void Wait() { _pending.Wait(); }
  void RethrowIfAny() { _failure.RethrowIfAny(); }

 private:
  void RunChunk(int64_t k) override {
    Run(_begin + k * _chunk, _begin + (k + 1) * _chunk);
    _pending.Done(1);
  }

  const F& _functor;
  const int64_t _begin, _chunk;
  PendingCount _pending;
  FirstException _failure;
};

// Adds the thread CPU time of its scope to the thread's sharedLoopNanoseconds, if set, and unsets
// it meanwhile (nested loops are part of the outer one).
class SharedLoopTimer {
 public:
  explicit SharedLoopTimer(bool shareable) : _state(TaskScheduler::GetThreadState()) {
    if (!shareable || _state.sharedLoopNanoseconds == nullptr) return;
    _total = _state.sharedLoopNanoseconds;
    _state.sharedLoopNanoseconds = nullptr;
    _start = ThreadCpuNanoseconds();
  }
  ~SharedLoopTimer() {
    if (_total == nullptr) return;
    *_total += ThreadCpuNanoseconds() - _start;
    _state.sharedLoopNanoseconds = _total;
  }
  SharedLoopTimer(const SharedLoopTimer&) = delete;
  SharedLoopTimer& operator=(const SharedLoopTimer&) = delete;

 private:
  TaskScheduler::ThreadState& _state;
  int64_t* _total = nullptr;
  int64_t _start = 0;
};
}  // namespace detail

// Calls functor(chunkBegin, chunkEnd) over consecutive chunks covering [begin, end). With a
// scheduler installed and workers offered, the range is cut into at most 2 workers + 2 chunks
// (never below minChunk, never above maxChunk; the maximum wins); the calling thread runs the last
// chunk, then takes the task chunks no worker has started yet, and waits for the rest. Loops
// started inside any chunk of a split loop run serially. An exception thrown by any chunk is
// rethrown to the caller after every chunk has finished. An empty or reversed range calls nothing.
// `workers`: Workers::kAwake for a loop too small to pay for waking a worker (its chunks go to the
// workers awake at the time and the calling thread; the chunks are cut the same either way).
template <typename F>
void ParallelForRange(std::string_view label, int begin, int end, int minChunk, int maxChunk, const F& functor,
                      TaskScheduler::Workers workers = TaskScheduler::Workers::kAll) {
  (void)label;
  if (end <= begin) return;
  const int64_t length = int64_t(end) - int64_t(begin);
  detail::SharedLoopTimer timer(std::min(minChunk, maxChunk) < length);
  TaskScheduler* scheduler = TaskScheduler::GetCurrent();
  const int available = scheduler ? scheduler->GetNumAvailableWorkers() : 0;
  if (available == 0) {
    functor(begin, end);
    return;
  }
  const int64_t chunkCount = std::min<int64_t>(2 * int64_t(available) + 2, length);
  int64_t chunk = chunkCount == 0 ? length : length / chunkCount;
  if (chunk < minChunk) chunk = minChunk;
  if (chunk > maxChunk) chunk = maxChunk;
  const int64_t tasks = chunk <= 0 ? 0 : (length - 1) / chunk;
  if (tasks == 0) {  // too small to share: nothing is woken
    functor(begin, end);
    return;
  }
  // Kept here, shared through a pointer that owns nothing (no allocation), withdrawn before it goes.
  detail::RangeWork<F> work(functor, begin, chunk, tasks);
  scheduler->Share(std::shared_ptr<detail::LoopWork>(std::shared_ptr<void>(), &work), workers);
  work.Run(begin + tasks * chunk, end);
  work.RunAvailable();  // the task chunks no worker has started
  work.Wait();
  scheduler->Withdraw(work);
  work.RethrowIfAny();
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
