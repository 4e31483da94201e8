#pragma once
// Work that runs on the context's task scheduler without the interpreter lock (SDF baking) holds this
// mutex shared; shutdown holds it exclusively while it destroys the context, so the scheduler never
// disappears under a running loop.

#include <shared_mutex>

namespace kelvo {

inline std::shared_mutex& ModelSchedulerMutex() {
  static std::shared_mutex mutex;
  return mutex;
}

}  // namespace kelvo
