#include "kelvo_core/utils/task_scheduler.h"

namespace kelvo {

namespace {

struct TaskSemaphoreDataImpl final : TaskSemaphore::Data {
  explicit TaskSemaphoreDataImpl(int count) : pending(count) {}
  std::atomic<int32_t> pending;
  std::condition_variable condition;
  std::mutex mutex;
};

TaskSemaphoreDataImpl& Impl(const std::shared_ptr<TaskSemaphore::Data>& data) {
  return static_cast<TaskSemaphoreDataImpl&>(*data);
}

void Spin(std::chrono::nanoseconds duration) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!(static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) <
          static_cast<double>(duration.count()))) {
      break;
    }
  }
}

}  // namespace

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
    _stopping = true;
  }
  _wake.notify_all();
  for (std::thread& worker : _workers) worker.join();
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
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _queue.push_back(std::move(task));
  }
  _wake.notify_one();
}

void TaskScheduler::TryToWakeUpMoreWorkers(int count, std::chrono::nanoseconds duration) {
  for (int i = 0; i < count; ++i) Enqueue([duration] { Spin(duration); }, false);
}

void TaskScheduler::WorkerLoop() {
  // Loops started inside a task run serially on this worker.
  GetThreadState().serialCount = 1;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(_mutex);
      _wake.wait(lock, [this] { return _stopping || !_queue.empty(); });
      if (_queue.empty()) return;  // stopping, and nothing left to run
      task = std::move(_queue.front());
      _queue.pop_front();
    }
    task();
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

void TaskSemaphore::Add(int n) { Impl(_data).pending.fetch_add(n); }

bool TaskSemaphore::Done(int n) {
  TaskSemaphoreDataImpl& impl = Impl(_data);
  if (impl.pending.fetch_sub(n) - n != 0) return false;
  std::lock_guard<std::mutex> lock(impl.mutex);
  impl.condition.notify_all();
  return true;
}

void TaskSemaphore::Wait() const {
  TaskSemaphoreDataImpl& impl = Impl(_data);
  if (impl.pending.load() == 0) return;
  std::unique_lock<std::mutex> lock(impl.mutex);
  impl.condition.wait(lock, [&] { return impl.pending.load() == 0; });
}

int TaskSemaphore::GetCount() const { return Impl(_data).pending.load(); }

}  // namespace kelvo
