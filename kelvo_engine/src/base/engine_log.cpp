#include "base/engine_log.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>

#include "kelvo/context.h"

namespace kelvo {

namespace engine {

namespace {

constexpr unsigned kNumChannels = static_cast<unsigned>(LogChannel::COUNT);

// One "enabled" flag per channel, read without the mutex.
std::atomic<bool> g_enabled[kNumChannels] = {false, true, true, true};

std::mutex& CallbackMutex() {
  static std::mutex mutex;
  return mutex;
}

LogCallback& Installed() {
  static LogCallback* callback = new LogCallback();  // outlives every thread that may log at exit
  return *callback;
}

bool IsValid(LogChannel channel) { return static_cast<unsigned>(static_cast<int>(channel)) < kNumChannels; }

// Replaces the installed callback; the old one is destroyed after the mutex is released, since
// destroying a callback may need locks of its own (a Python callable takes the interpreter lock).
void Install(LogCallback callback) {
  LogCallback old;
  {
    std::lock_guard<std::mutex> lock(CallbackMutex());
    old = std::move(Installed());
    Installed() = std::move(callback);
  }
}

}  // namespace

bool IsChannelEnabled(LogChannel channel) {
  return IsValid(channel) && g_enabled[static_cast<int>(channel)].load(std::memory_order_relaxed);
}

void Deliver(LogChannel channel, const std::string& message, const char* file, int line) {
  const std::string text = message + "\n";
  LogCallback callback;
  {
    std::lock_guard<std::mutex> lock(CallbackMutex());
    callback = Installed();
  }
  if (!callback) {
    DefaultLogCallback(channel, text, file, line);
    return;
  }
  try {
    callback(channel, text.c_str(), file, line);
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended (a Python thread at interpreter exit): let it unwind
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[Kelvo] The log callback failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[Kelvo] The log callback failed.\n");
  }
}

void ResetCallback() { Install({}); }

}  // namespace engine

void Context::EnableLogChannelInternal(LogChannel channel, bool enable) {
  if (engine::IsValid(channel)) {
    engine::g_enabled[static_cast<int>(channel)].store(enable);
    return;
  }
  KELVO_ENGINE_LOG_WARNING("Requested LogChannel (%d) is invalid and will be ignored.", static_cast<int>(channel));
}

bool Context::IsLogChannelEnabled(LogChannel channel) { return engine::IsChannelEnabled(channel); }

void Context::SetLogCallbackInternal(LogCallback callback) { engine::Install(std::move(callback)); }

}  // namespace kelvo
