#include "kelvo_core/utils/log.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace kelvo {

namespace {

constexpr int kNumChannels = static_cast<int>(LogChannel::COUNT);

// One "disabled" flag per channel: VERBOSE starts disabled, the others enabled.
bool g_channelDisabled[kNumChannels] = {true, false, false, false};

LogCallback& InstalledCallback() {
  static LogCallback callback;
  return callback;
}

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
  // There is no separate debugger output channel here: standard output serves both.
  std::printf("%s", text.c_str());
}

void LogMessage(LogChannel channel, std::string message, const char* file, int line, bool appendNewline) {
  if (appendNewline) message.push_back('\n');
  LogCallback callback = GetLogCallback();
  callback(channel, message.c_str(), file, line);
}

}  // namespace kelvo
