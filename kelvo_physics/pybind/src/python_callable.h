#pragma once
// Python callables kept by native code: they may be called on any thread and dropped on any
// thread, also while the interpreter exits.
//
// - `PythonCallable` owns one reference. Dropping it never waits for the interpreter lock: a
//   thread without the lock hands the reference to the main thread (a pending call), and once
//   the interpreter is finalizing the reference is left to it (a thread that takes the lock
//   then is ended by CPython, which must never happen inside a destructor).
// - `PythonFunction<R(Args...)>` is a callback argument: a Python callable (None gives an empty
//   function) becomes a std::function that shares a PythonCallable. A call takes the interpreter
//   lock for the call only (none is made once the interpreter is finalizing); what the callable
//   raises propagates as py::error_already_set. The
//   signature text is pybind11's ("Callable[[StepInfo], None]").

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

namespace kelvo {

// Native threads calling Python (step and log callbacks) count themselves in a
// `PythonCallFromNative` scope and call only while it is `usable`. The module's exit hook closes
// the door (ClosePythonCallbacks: no native thread calls or releases Python objects any more) and
// waits for the calls already in progress, so that when the interpreter finalizes no thread is
// inside Python with native frames below it.
inline std::atomic<bool> g_pythonCallbacksClosed{false};
inline std::atomic<int> g_pythonCallsFromNative{0};

inline bool InterpreterUsable() {
  return !g_pythonCallbacksClosed.load() && Py_IsInitialized() != 0 && _Py_IsFinalizing() == 0;
}

struct PythonCallFromNative {
  PythonCallFromNative() { g_pythonCallsFromNative.fetch_add(1); }  // counted before the check
  ~PythonCallFromNative() { g_pythonCallsFromNative.fetch_sub(1); }
  PythonCallFromNative(const PythonCallFromNative&) = delete;
  PythonCallFromNative& operator=(const PythonCallFromNative&) = delete;
  const bool usable = InterpreterUsable();
};

// Called with the interpreter lock held; releases it while waiting (at most `limit`).
inline void ClosePythonCallbacks(std::chrono::milliseconds limit) {
  g_pythonCallbacksClosed.store(true);
  PyThreadState* state = PyEval_SaveThread();
  const auto end = std::chrono::steady_clock::now() + limit;
  while (g_pythonCallsFromNative.load() > 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  PyEval_RestoreThread(state);
}

struct PythonCallable {
  explicit PythonCallable(pybind11::object f) : callable(f.release().ptr()) {}
  // Never waits for the interpreter lock: a thread that does not hold it hands the reference
  // to the interpreter's main thread (a pending call). Waiting could deadlock against a thread
  // that holds the lock and waits for this one, and a thread that takes the lock while the
  // interpreter finalizes is ended on the spot.
  ~PythonCallable() {
    if (!InterpreterUsable()) return;  // the interpreter is going away: the reference goes with it
    if (PyGILState_Check()) {
      Py_DECREF(callable);
    } else if (Py_AddPendingCall(&Release, callable) != 0) {
      // The queue is full: the reference is left to the interpreter rather than risk a wait.
    }
  }
  PythonCallable(const PythonCallable&) = delete;
  PythonCallable& operator=(const PythonCallable&) = delete;

  PyObject* callable;
  bool propagate = false;

 private:
  static int Release(void* object) {
    Py_DECREF(static_cast<PyObject*>(object));
    return 0;
  }
};

template <typename Signature>
struct PythonFunction;

template <typename R, typename... Args>
struct PythonFunction<R(Args...)> {
  std::function<R(Args...)> function;
};

}  // namespace kelvo

namespace pybind11::detail {

template <typename R, typename... Args>
struct type_caster<kelvo::PythonFunction<R(Args...)>> {
  using Result = std::conditional_t<std::is_void_v<R>, void_type, R>;
  PYBIND11_TYPE_CASTER(kelvo::PythonFunction<R(Args...)>,
                       const_name("Callable[[") + concat(make_caster<Args>::name...) + const_name("], ") +
                           make_caster<Result>::name + const_name("]"));

  bool load(handle src, bool convert) {
    if (src.is_none()) {
      if (!convert) return false;  // None matches only in the converting pass, as pybind11's own
      value.function = nullptr;
      return true;
    }
    if (!PyCallable_Check(src.ptr())) return false;
    auto target = std::make_shared<kelvo::PythonCallable>(reinterpret_borrow<object>(src));
    value.function = [target](Args... args) -> R {
      const kelvo::PythonCallFromNative scope;
      if (!scope.usable) {
        // The interpreter is finalizing: a thread that takes its lock now is ended on the spot.
        if constexpr (std::is_void_v<R>) {
          return;
        } else {
          throw std::runtime_error("The Python interpreter is shutting down.");
        }
      }
      gil_scoped_acquire gil;
      object result = handle(target->callable)(std::forward<Args>(args)...);
      if constexpr (!std::is_void_v<R>) return result.template cast<R>();
    };
    return true;
  }
};

}  // namespace pybind11::detail
