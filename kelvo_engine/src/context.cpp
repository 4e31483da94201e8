#include "kelvo/context.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "kelvo_core/utils/error.h"

namespace kelvo {

namespace {

class EngineContext final : public Context {
 public:
  explicit EngineContext(int numWorkerThreads) : _scheduler(numWorkerThreads) {}

  TaskScheduler& GetTaskScheduler() override { return _scheduler; }

  void ReleaseShape(ShapeHandle shape) override {
    // The context keeps no shapes of its own yet: the caller's reference goes away with the
    // argument, and an invalid handle needs nothing at all.
    (void)shape;
  }

 private:
  TaskScheduler _scheduler;
};

std::mutex& ContextMutex() {
  static std::mutex mutex;
  return mutex;
}

// Owned here; the pointer is read without the mutex by GetContext, so it is atomic.
std::unique_ptr<EngineContext>& ContextSlot() {
  static std::unique_ptr<EngineContext> slot;
  return slot;
}
std::atomic<Context*> g_context{nullptr};

[[noreturn]] void Fail(const char* message, const char* file, int line) {
  Error error;
  error.Set(message, file, line);
  throw KelvoErrorException(error);
}

}  // namespace

int ResolveWorkerThreadCount(int requested) {
  const int processors = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  if (requested < 0) return processors - 1;
  return std::min(requested, processors);
}

void InitGlobalContext(int numWorkerThreads) {
  std::lock_guard<std::mutex> lock(ContextMutex());
  if (ContextSlot()) {
    Fail("Ranvilor Physics is already initialized. Call shutdown() before initializing it again.", __FILE__,
         __LINE__);
  }
  ContextSlot() = std::make_unique<EngineContext>(ResolveWorkerThreadCount(numWorkerThreads));
  g_context.store(ContextSlot().get());
}

Context* GetContext() { return g_context.load(); }

void CheckContext() {
  if (GetContext() == nullptr) {
    Fail("Ranvilor Physics is not initialized. Call initialize() first.", __FILE__, __LINE__);
  }
}

void ShutdownGlobalContext() {
  std::unique_ptr<EngineContext> doomed;
  {
    std::lock_guard<std::mutex> lock(ContextMutex());
    if (!ContextSlot()) {
      Fail("Ranvilor Physics is not initialized, so it cannot be shut down.", __FILE__, __LINE__);
    }
    g_context.store(nullptr);
    doomed = std::move(ContextSlot());
  }
  // Destroyed outside the mutex: joining the workers may take a while.
}

}  // namespace kelvo
