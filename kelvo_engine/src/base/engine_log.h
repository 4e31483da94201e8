#pragma once
// The engine's own logging state (channel table and callback), behind the static members of
// kelvo::Context. Engine code logs through KELVO_ENGINE_LOG_*, never through the core's table.

#include "kelvo_core/utils/format.h"
#include "kelvo_core/utils/log.h"

namespace kelvo::engine {

bool IsChannelEnabled(LogChannel channel);

// Delivers one message (a line break is appended) to the engine's callback, or to the default
// output when none is installed. The callback is copied under the mutex and called after it
// is released; whatever it throws is caught and reported on standard error.
void Deliver(LogChannel channel, const std::string& message, const char* file, int line);

// Drops the installed callback (the context's shutdown does this).
void ResetCallback();

}  // namespace kelvo::engine

#define KELVO_ENGINE_LOG(channel, ...)                                                             \
  do {                                                                                             \
    if (::kelvo::engine::IsChannelEnabled(channel)) {                                              \
      ::kelvo::engine::Deliver(channel, ::kelvo::FormatString(__VA_ARGS__), __FILE__, __LINE__);   \
    }                                                                                              \
  } while (0)
#define KELVO_ENGINE_LOG_INFO(...) KELVO_ENGINE_LOG(::kelvo::LogChannel::INFO, __VA_ARGS__)
#define KELVO_ENGINE_LOG_WARNING(...) KELVO_ENGINE_LOG(::kelvo::LogChannel::WARNING, __VA_ARGS__)
#define KELVO_ENGINE_LOG_ERROR(...) KELVO_ENGINE_LOG(::kelvo::LogChannel::ERROR, __VA_ARGS__)
