#pragma once

#include "kelvo/handles.h"
#include "kelvo_core/utils/task_scheduler.h"

namespace kelvo {

// The process-wide engine context: owns the worker threads and everything created through it.
// There is at most one; the free functions below create, find and destroy it.
class Context {
 public:
  virtual ~Context() = default;

  // The scheduler whose workers run the engine's and the core library's parallel loops.
  virtual TaskScheduler& GetTaskScheduler() = 0;

  // Drops the context's reference to a shape. An invalid or already released handle is ignored.
  virtual void ReleaseShape(ShapeHandle shape) = 0;
};

// Creates the context with `numWorkerThreads` workers: 0 runs everything on the calling thread,
// a negative count picks one worker per logical processor beyond the first, and a positive
// count is clamped to the number of logical processors. Throws KelvoErrorException when a
// context already exists.
void InitGlobalContext(int numWorkerThreads);

// The context, or null when none exists.
Context* GetContext();

// Returns only when a context exists; otherwise throws KelvoErrorException.
void CheckContext();

// Destroys the context and everything it owns (its worker threads are joined). Throws
// KelvoErrorException when no context exists.
void ShutdownGlobalContext();

// The worker count InitGlobalContext makes of a requested count on this machine.
int ResolveWorkerThreadCount(int requested);

}  // namespace kelvo
