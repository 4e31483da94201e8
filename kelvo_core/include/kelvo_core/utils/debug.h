#pragma once

#include <functional>

namespace kelvo {

// Receives (expression, message, file, line); true asks the failing check to break into
// the debugger.
using AssertCallback = std::function<bool(const char*, const char*, const char*, int)>;

bool ReportAssertionFailure(const char* file, int line, const char* expression, const char* message = "");
AssertCallback GetAssertCallback();

// Logs the boxed "KELVO ASSERTION FAILURE" report on the ERROR channel (when enabled),
// flushes standard output and standard error, and returns true.
bool DefaultAssertCallback(const char* expression, const char* message, const char* file, int line);

// Installs an assertion callback; an empty one restores DefaultAssertCallback. The module
// installs none; tests use it to observe checks.
void SetAssertCallback(AssertCallback callback);

// True when a debugger is attached to the process.
bool IsDebuggerAttached();

// Stops an attached debugger here; does nothing without one, so a failed check never
// kills the process.
void DebugBreakIfAttached();

// The default report is logged under this header's own path and line, not the failed
// check's (those stand inside the report).
inline const char* AssertReportFile() { return __FILE__; }
inline int AssertReportLine() { return __LINE__; }

}  // namespace kelvo

// A failed check reports and goes on; the code after it decides what to do with the bad value.
#define KELVO_ASSERT_MSG(condition, message)                                                 \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      if (::kelvo::ReportAssertionFailure(__FILE__, __LINE__, #condition, (message))) {      \
        ::kelvo::DebugBreakIfAttached();                                                     \
      }                                                                                      \
    }                                                                                        \
  } while (0)

#define KELVO_ASSERT(condition) KELVO_ASSERT_MSG(condition, "")
