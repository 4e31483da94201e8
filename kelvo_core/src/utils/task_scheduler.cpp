#include "kelvo_core/utils/task_scheduler.h"

#include <ctime>

namespace kelvo {

namespace {

using Clock = std::chrono::steady_clock;

struct TaskSemaphoreDataImpl final : TaskSemaphore::Data {
  explicit TaskSemaphoreDataImpl(int count) : pending(count) {}
  detail::PendingCount pending;
};

TaskSemaphoreDataImpl& Impl(const std::shared_ptr<TaskSemaphore::Data>& data) {
  return static_cast<TaskSemaphoreDataImpl&>(*data);
}

void Spin(std::chrono::nanoseconds duration) {
  const auto start = Clock::now();
  for (;;) {
    const auto elapsed = Clock::now() - start;
    if (!(static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) <
          static_cast<double>(duration.count()))) {
      break;
    }
  }
}

// One step of a busy wait.
inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Busy-waits until done() or for about kSpinMicroseconds; whether done() held. Every 64 rounds it
// reads the clock and gives the processor to another runnable thread, if any.
template <typename Done>
bool SpinUntil(const Done& done) {
  const Clock::time_point until = Clock::now() + std::chrono::microseconds(TaskScheduler::kSpinMicroseconds);
  for (int round = 1;; ++round) {
    if (done()) return true;
    Pause();
    if (round % 64 == 0) {
      if (Clock::now() >= until) return false;
      std::this_thread::yield();
    }
  }
}

// A task given to Enqueue: one chunk, which nobody waits for.
class FunctionWork final : public detail::LoopWork {
 public:
  explicit FunctionWork(std::function<void()> task) : LoopWork(1), _task(std::move(task)) {}

 private:
  void RunChunk(int64_t) override { _task(); }
  std::function<void()> _task;
};

}  // namespace

int64_t ThreadCpuNanoseconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

TaskScheduler::ThreadState& TaskScheduler::GetThreadState() {
  thread_local ThreadState state;
  return state;
}

TaskScheduler* TaskScheduler::GetCurrent() { return GetThreadState().current; }

TaskScheduler::TaskScheduler(int numWorkerThreads) {
  const int n = numWorkerThreads > 0 ? numWorkerThreads : 0;
  try {
    _workers.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) _workers.emplace_back([this] { WorkerLoop(); });
  } catch (...) {
    StopWorkers();  // a thread that cannot be created: the ones already running are joined
    throw;
  }
}

TaskScheduler::~TaskScheduler() { StopWorkers(); }

void TaskScheduler::StopWorkers() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _stopping.store(true);
  }
  _wake.notify_all();
  for (std::thread& worker : _workers) worker.join();
}

int TaskScheduler::GetNumSleepingWorkers() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _sleeping;
}

int TaskScheduler::GetNumAvailableWorkers() const {
  const ThreadState& state = GetThreadState();
  int workers = (_serial.load() || state.serialCount > 0) ? 0 : GetNumWorkerThreads();
  workers -= state.flag;
  return workers < 0 ? 0 : workers;
}

void TaskScheduler::Enqueue(std::function<void()> task, bool runOnThisThread) {
  if (runOnThisThread || _workers.empty()) {
    task();
    return;
  }
  Share(std::make_shared<FunctionWork>(std::move(task)));
}

void TaskScheduler::TryToWakeUpMoreWorkers(int count, std::chrono::nanoseconds duration) {
  for (int i = 0; i < count; ++i) Enqueue([duration] { Spin(duration); }, false);
}

void TaskScheduler::Share(std::shared_ptr<detail::LoopWork> work, Workers workers) {
  int wake = 0;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (workers == Workers::kAwake) {
      if (_sleeping == GetNumWorkerThreads()) return;  // nobody to take it: the caller runs every chunk
      work->wakesSleeping = false;
    } else {
      // As many sleeping workers as there are chunks, at once: one after the other (each woken
      // worker waking the next), the last would start long after the first.
      wake = static_cast<int>(std::min<int64_t>(_sleeping, work->Unclaimed()));
    }
    while (!_queue.empty() && _queue.front()->Unclaimed() == 0) _queue.pop_front();  // taken up already
    _queue.push_back(std::move(work));
    _queued.store(static_cast<int>(_queue.size()));
  }
  // One of them: the first worker to join wakes the others (TakeWork), so that this thread, whose own chunk
  // waits meanwhile, makes one wake-up call.
  if (wake > 0) _wake.notify_one();
}

std::shared_ptr<detail::LoopWork> TaskScheduler::TakeWork() {
  for (;;) {
    const bool found = SpinUntil([this] { return _queued.load() > 0 || _stopping.load(); });
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
      while (!_queue.empty() && _queue.front()->Unclaimed() == 0) _queue.pop_front();  // taken up already
      _queued.store(static_cast<int>(_queue.size()));
      if (!_queue.empty()) {
        std::shared_ptr<detail::LoopWork> work = _queue.front();
        // As many more sleeping workers as chunks are left beside this one's, at once (one call when that is every
        // sleeping one): one after the other, each woken worker waking the next, the last would start long after
        // the first.
        const int64_t others = work->wakesSleeping ? work->Unclaimed() - 1 : 0;
        const int wake = others <= 0 ? 0 : int(std::min<int64_t>(_sleeping, others));
        const bool all = wake > 1 && wake == _sleeping;
        work->users.fetch_add(1, std::memory_order_relaxed);  // under the mutex: Withdraw sees it
        lock.unlock();
        if (all) {
          _wake.notify_all();
        } else {
          for (int i = 0; i < wake; ++i) _wake.notify_one();
        }
        return work;
      }
      if (_stopping.load()) return nullptr;
      if (found) break;  // a work taken up before this worker came: spin again
      ++_sleeping;
      _wake.wait(lock);
      --_sleeping;
    }
  }
}

void TaskScheduler::WorkerLoop() {
  // Loops started inside a task run serially on this worker.
  GetThreadState().serialCount = 1;
  while (std::shared_ptr<detail::LoopWork> work = TakeWork()) {
    work->RunAvailable();
    work->users.fetch_sub(1, std::memory_order_release);  // the last touch of a loop's kept work
  }
}

void TaskScheduler::Withdraw(detail::LoopWork& work) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    for (auto it = _queue.begin(); it != _queue.end(); ++it) {
      if (it->get() == &work) {
        _queue.erase(it);
        _queued.store(static_cast<int>(_queue.size()));
        break;
      }
    }
  }
  // Workers that took it up leave it right after its last chunk (or after finding none left).
  for (int round = 1; work.users.load(std::memory_order_acquire) != 0; ++round) {
    Pause();
    if (round % 64 == 0) std::this_thread::yield();
  }
}

ScopedTaskScheduler::ScopedTaskScheduler(TaskScheduler* scheduler)
    : _previous(TaskScheduler::GetThreadState().current) {
  TaskScheduler::GetThreadState().current = scheduler;
}

ScopedTaskScheduler::ScopedTaskScheduler(std::shared_ptr<TaskScheduler> scheduler)
    : ScopedTaskScheduler(scheduler.get()) {
  _kept = std::move(scheduler);
}

ScopedTaskScheduler::~ScopedTaskScheduler() { TaskScheduler::GetThreadState().current = _previous; }

TaskSemaphore::TaskSemaphore(int initialCount) : _data(std::make_shared<TaskSemaphoreDataImpl>(initialCount)) {}

void TaskSemaphore::Add(int n) { Impl(_data).pending.Add(n); }

bool TaskSemaphore::Done(int n) { return Impl(_data).pending.Done(n); }

void TaskSemaphore::Wait() const { Impl(_data).pending.Wait(); }

int TaskSemaphore::GetCount() const { return Impl(_data).pending.Get(); }

namespace detail {

bool PendingCount::Done(int n) {
  if (_pending.fetch_sub(n) - n != 0) return false;
  std::lock_guard<std::mutex> lock(_mutex);
  _condition.notify_all();
  return true;
}

void PendingCount::Wait() {
  if (_pending.load() == 0) return;
  if (SpinUntil([&] { return _pending.load() == 0; })) return;
  std::unique_lock<std::mutex> lock(_mutex);
  _condition.wait(lock, [&] { return _pending.load() == 0; });
}

}  // namespace detail

}  // namespace kelvo
