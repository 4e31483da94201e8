/*
 * Adapts a Python callable to the native log callback: each message passes the native-call scope
 * check, takes the interpreter lock, has its C strings converted and is handed to the target,
 * whose failure is either rethrown or reported as unraisable.
 */
#include "log_callback.h"

#include <cstring>
#include <memory>

#include "python_callable.h"

namespace kelvo {

namespace py = pybind11;

namespace {

// Null gives None, and malformed UTF-8 is replaced rather than raising a decode error.
py::object TextOrNone(const char* text) {
  if (text == nullptr) return py::none();
  PyObject* str = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
  if (str == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(str);
}

}  // namespace

LogCallback MakePythonLogCallback(py::function callable, bool propagate) {
  auto target = std::make_shared<PythonCallable>(std::move(callable));
  target->propagate = propagate;
  return [target](LogChannel channel, const char* message, const char* file, int line) {
    const PythonCallFromNative scope;
    if (!scope.usable) return;
    // Must be read before the acquire below, after which the check would be true on every thread.
    const bool calledFromPython = PyGILState_Check() != 0;
    py::gil_scoped_acquire gil;
    try {
      py::handle(target->callable)(py::cast(channel), TextOrNone(message), TextOrNone(file), line);
    } catch (py::error_already_set& e) {
      if (target->propagate && calledFromPython) throw;
      e.discard_as_unraisable(py::reinterpret_borrow<py::object>(target->callable));
    } catch (const std::exception& e) {
      if (target->propagate && calledFromPython) throw;
      PyErr_SetString(PyExc_RuntimeError, e.what());
      PyErr_WriteUnraisable(target->callable);
    }
  };
}

}  // namespace kelvo
