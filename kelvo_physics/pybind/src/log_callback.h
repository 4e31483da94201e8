#pragma once
// A kelvo::LogCallback that calls a Python callable, from any thread.
//
// - The callable is held through a shared pointer, so copying the callback (done under the log
//   mutexes for every message) needs no interpreter lock; only calling it takes the lock, never
//   while a log mutex is held; dropping the last copy never waits for it (python_callable.h).
// - A call takes the interpreter lock for the call only (a thread without a Python thread
//   state gets one) and does nothing once the interpreter is finalizing.
// - An exception raised by the callable propagates to the logging call when `propagate` is set
//   and the logging thread already held the interpreter lock (a message logged on behalf of a
//   Python call); otherwise it is reported through sys.unraisablehook and dropped, so it never
//   enters an engine thread.

#include <pybind11/pybind11.h>

#include "kelvo_core/utils/log.h"

namespace kelvo {

LogCallback MakePythonLogCallback(pybind11::function callable, bool propagate);

}  // namespace kelvo
