#include "kelvo_core/utils/log.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace kelvo {

namespace {

constexpr int kNumChannels = static_cast<int>(LogChannel::COUNT);

// One "disabled" flag per channel: VERBOSE starts disabled, the others enabled.
bool g_channelDisabled[kNumChannels] = {true, false, false, false};

LogCallback& InstalledCallback() {
  static LogCallback callback;
  return callback;
}

struct HeldMessage {
  LogChannel channel;
  std::string message;
  const char* file;
  int line;
};

// This thread's open DeferredLogScopes and the messages they hold back.
struct Deferral {
  int depth = 0;
  std::vector<HeldMessage> held;
};
Deferral& ThreadDeferral() {
  thread_local Deferral deferral;
  return deferral;
}

std::atomic<void (*)()> g_beforeDefaultOutput{nullptr};

bool IsValidChannel(LogChannel channel) {
  return static_cast<unsigned>(static_cast<int>(channel)) < static_cast<unsigned>(kNumChannels);
}

}  // namespace

std::recursive_mutex& GetLogMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

void EnableLogChannel(LogChannel channel, bool enable) {
  if (IsValidChannel(channel)) {
    std::lock_guard<std::recursive_mutex> lock(GetLogMutex());
    g_channelDisabled[static_cast<int>(channel)] = !enable;
    return;
  }
  KELVO_LOG_WARNING("Requested LogChannel (%d) is invalid and will be ignored.", static_cast<int>(channel));
}

bool IsLogChannelEnabled(LogChannel channel) {
  if (!IsValidChannel(channel)) return false;
  std::lock_guard<std::recursive_mutex> lock(GetLogMutex());
  return !g_channelDisabled[static_cast<int>(channel)];
}

void SetLogCallback(LogCallback callback) {
  // The replaced callback is destroyed after the mutex is released: destroying one may need locks
  // of its own (a Python callable takes the interpreter lock).
  LogCallback replaced;
  std::lock_guard<std::recursive_mutex> lock(GetLogMutex());
  replaced = std::exchange(InstalledCallback(), std::move(callback));
}

LogCallback GetLogCallback() {
  std::lock_guard<std::recursive_mutex> lock(GetLogMutex());
  const LogCallback& installed = InstalledCallback();
  if (installed) return installed;
  return [](LogChannel channel, const char* message, const char* file, int line) {
    DefaultLogCallback(channel, std::string(message ? message : ""), file, line);
  };
}

void DefaultLogCallback(LogChannel channel, std::string message, const char* file, int line) {
  const char* tag = "";
  if (channel == LogChannel::WARNING) tag = " [WARNING]";
  if (channel == LogChannel::ERROR) tag = " [ERROR]";
  const std::string text = FormatString("%s(%d): [Kelvo]%s %s", file ? file : "", line, tag, message.c_str());
  if (void (*before)() = g_beforeDefaultOutput.load()) before();
  // There is no separate debugger output channel here: standard output serves both. The line is
  // written whole and flushed at once, so it keeps its place among the process's other output
  // also when standard output is a pipe or a file.
  flockfile(stdout);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  funlockfile(stdout);
}

void SetBeforeDefaultLogOutput(void (*hook)()) { g_beforeDefaultOutput.store(hook); }

void LogMessage(LogChannel channel, std::string message, const char* file, int line, bool appendNewline) {
  if (appendNewline) message.push_back('\n');
  Deferral& deferral = ThreadDeferral();
  if (deferral.depth > 0) {
    deferral.held.push_back(HeldMessage{channel, std::move(message), file, line});
    return;
  }
  LogCallback callback = GetLogCallback();
  callback(channel, message.c_str(), file, line);
}

DeferredLogScope::DeferredLogScope() : _uncaughtExceptions(std::uncaught_exceptions()) { ++ThreadDeferral().depth; }

DeferredLogScope::~DeferredLogScope() noexcept(false) {
  Deferral& deferral = ThreadDeferral();
  if (--deferral.depth > 0) return;
  std::vector<HeldMessage> held = std::move(deferral.held);
  deferral.held.clear();
  if (std::uncaught_exceptions() > _uncaughtExceptions) {
    for (HeldMessage& m : held) DefaultLogCallback(m.channel, std::move(m.message), m.file, m.line);
    return;
  }
  std::exception_ptr failure;
  for (const HeldMessage& m : held) {
    try {
      GetLogCallback()(m.channel, m.message.c_str(), m.file, m.line);
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended (a Python thread at interpreter exit): let it unwind
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kelvo
