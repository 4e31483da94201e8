/*
 * Handles failed assertions: ReportAssertionFailure runs the installed callback, or
 * DefaultAssertCallback when none is set, and returns its result. Setting, fetching and running
 * the callback share one recursive mutex, so failures on several threads are reported one at a
 * time, yet a callback may call these functions itself.
 */
#include "kelvo_core/utils/debug.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "kelvo_core/utils/log.h"

namespace kelvo {

namespace {

std::recursive_mutex& AssertMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

AssertCallback& InstalledAssertCallback() {
  static AssertCallback callback;
  return callback;
}

int g_assertDepth = 0;  // guarded by AssertMutex()

// Decrements the depth even when a callback throws.
struct DepthGuard {
  DepthGuard() { ++g_assertDepth; }
  ~DepthGuard() { --g_assertDepth; }
};

}  // namespace

bool IsDebuggerAttached() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The prefix has 10 characters, and stoi skips the whitespace after it. A value of 0 means no
    // tracer; where the file cannot be read, the answer is false.
    if (line.rfind("TracerPid:", 0) == 0) return std::stoi(line.substr(10)) != 0;
  }
  return false;
}

void DebugBreakIfAttached() {
  if (IsDebuggerAttached()) std::raise(SIGTRAP);
}

void SetAssertCallback(AssertCallback callback) {
  std::lock_guard<std::recursive_mutex> lock(AssertMutex());
  InstalledAssertCallback() = std::move(callback);
}

AssertCallback GetAssertCallback() {
  std::lock_guard<std::recursive_mutex> lock(AssertMutex());
  const AssertCallback& installed = InstalledAssertCallback();
  if (installed) return installed;
  return &DefaultAssertCallback;
}

bool ReportAssertionFailure(const char* file, int line, const char* expression, const char* message) {
  // The report is delivered to the log callback after the assertion mutex is released.
  DeferredLogScope deferLogs;
  // Must stay declared after deferLogs: locals are destroyed in reverse order, so the mutex is
  // released first.
  std::lock_guard<std::recursive_mutex> lock(AssertMutex());
  if (g_assertDepth != 0) {
    // A check failed inside the assertion callback itself.
    DebugBreakIfAttached();
  }
  DepthGuard depth;
  // This is a copy, so a callback that installs another one does not destroy itself while running.
  AssertCallback callback = GetAssertCallback();
  return callback(expression, message ? message : "", file, line);
}

bool DefaultAssertCallback(const char* expression, const char* message, const char* file, int line) {
  if (IsLogChannelEnabled(LogChannel::ERROR)) {
    static const std::string stars(77, '*');
    std::string report = FormatString(
        "\n%s\nKELVO ASSERTION FAILURE:\n    Message:   %s\n    Expected:  (%s)\n    Location:  %s(%d)\n%s\n",
        stars.c_str(), message ? message : "", expression ? expression : "", file ? file : "", line, stars.c_str());
    LogMessage(LogChannel::ERROR, std::move(report), AssertReportFile(), AssertReportLine(), true);
  }
  // Runs even when the error channel is off, so buffered output is written out before the caller
  // acts on the result.
  std::fflush(stdout);
  std::fflush(stderr);
  return true;
}

}  // namespace kelvo
