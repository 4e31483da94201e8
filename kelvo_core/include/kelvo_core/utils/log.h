#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "kelvo_core/utils/format.h"

namespace kelvo {

enum class LogChannel : int {
  VERBOSE = 0,
  INFO = 1,
  WARNING = 2,
  ERROR = 3,
  COUNT = 4,
};

// Receives (channel, message, file, line). The message already carries its trailing line
// break when the caller asked for one.
using LogCallback = std::function<void(LogChannel, const char*, const char*, int)>;

// Channel table: VERBOSE starts disabled, the other channels enabled. A value outside
// 0..3 is never stored; enabling one logs a warning instead.
void EnableLogChannel(LogChannel channel, bool enable);
bool IsLogChannelEnabled(LogChannel channel);

// Installs a callback; an empty callback restores DefaultLogCallback.
void SetLogCallback(LogCallback callback);
LogCallback GetLogCallback();

// Prints "%s(%d): [Kelvo]%s %s" on standard output (tag " [WARNING]" or " [ERROR]"): the whole
// line in one write, flushed at once.
void DefaultLogCallback(LogChannel channel, std::string message, const char* file, int line);

// A function DefaultLogCallback calls before each line it prints (null: none), on the logging
// thread; it must not throw and must not log. An embedding that buffers its own standard output
// flushes it there, so that the engine's lines and its output appear in the order they were made.
void SetBeforeDefaultLogOutput(void (*hook)());

// Delivers one message to the callback in force (or holds it back, see DeferredLogScope). It does
// not consult the channel table: callers test IsLogChannelEnabled first (the KELVO_LOG macros do).
void LogMessage(LogChannel channel, std::string message, const char* file, int line, bool appendNewline);

// While one exists on a thread, LogMessage on that thread holds its messages back; when the
// outermost one ends they are delivered, in order. Code that logs while it holds a lock (the HDF5
// lock, the assertion dispatch) takes the lock inside one, so that no log callback runs while the
// lock is held: a callback may be Python code waiting for the interpreter lock, which a thread
// waiting for that lock may hold. What a callback throws during the delivery is rethrown once
// every message has been delivered; a scope left by an exception sends its messages to
// DefaultLogCallback instead, so that nothing can throw then.
class DeferredLogScope {
 public:
  DeferredLogScope();
  ~DeferredLogScope() noexcept(false);
  DeferredLogScope(const DeferredLogScope&) = delete;
  DeferredLogScope& operator=(const DeferredLogScope&) = delete;

 private:
  int _uncaughtExceptions;
};

// The recursive mutex guarding the channel table and the installed callback.
std::recursive_mutex& GetLogMutex();

}  // namespace kelvo

#define KELVO_LOG(channel, ...)                                                                  \
  do {                                                                                           \
    if (::kelvo::IsLogChannelEnabled(channel)) {                                                 \
      ::kelvo::LogMessage(channel, ::kelvo::FormatString(__VA_ARGS__), __FILE__, __LINE__, true); \
    }                                                                                            \
  } while (0)

#define KELVO_LOG_VERBOSE(...) KELVO_LOG(::kelvo::LogChannel::VERBOSE, __VA_ARGS__)
#define KELVO_LOG_INFO(...) KELVO_LOG(::kelvo::LogChannel::INFO, __VA_ARGS__)
#define KELVO_LOG_WARNING(...) KELVO_LOG(::kelvo::LogChannel::WARNING, __VA_ARGS__)
#define KELVO_LOG_ERROR(...) KELVO_LOG(::kelvo::LogChannel::ERROR, __VA_ARGS__)
