// Entry point and body of the extension module kelvo_physics_double.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <string>

#include "bindings/registration.h"
#include "pybind_helpers.h"
#include "python_callable.h"
#include "kelvo/context.h"
#include "kelvo_core/math/value_types.h"
#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/format.h"
#include "kelvo_core/utils/log.h"
#include "python_version.h"
#include "value_types.h"

#ifndef KELVO_PYTHON_VERSION
#error "KELVO_PYTHON_VERSION must name the Python version the module is compiled for"
#endif

namespace py = pybind11;

namespace kelvo {

namespace {
constexpr bool SameText(const char* a, const char* b) { return *a == *b && (*a == '\0' || SameText(a + 1, b + 1)); }
}  // namespace
static_assert(SameText(KELVO_PYTHON_VERSION,
                       PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION)),
              "CMake's Python version differs from the Python headers'");

std::string CheckPythonVersion(const std::string& compiled, const std::string& interpreter) {
  const bool prefixMatches = interpreter.compare(0, compiled.size(), compiled) == 0;
  const bool moreDigits = interpreter.size() > compiled.size() &&
                          std::isdigit(static_cast<unsigned char>(interpreter[compiled.size()]));
  if (prefixMatches && !moreDigits) return "";
  return FormatString(
      "Python version mismatch: module was compiled for Python %s, but the interpreter version is incompatible: %s.",
      compiled.c_str(), interpreter.c_str());
}

namespace {

constexpr const char* kInitializeDoc =
    "Initialize Ranvilor Physics by creating the process-wide context.\n\nOnly one context is needed for the "
    "entire process. It can be used to load shapes and create any\nnumber of scenes. Call shutdown() to clean "
    "everything up when you are done.\n\nArgs:\n    num_worker_threads: The number of asynchronous worker threads "
    "to initialize, or zero for\n        single-threaded execution. Negative values (for example, -1) let "
    "Ranvilor Physics choose a\n        default based on the CPU hardware. Positive values are clamped to the "
    "number of logical\n        processors.\n\nNote:\n    Simulation performance does not necessarily improve by "
    "using more threads. For simple scenes,\n    using a small number of threads, or even single-threaded "
    "execution, may be fastest.\n\nRaises:\n    RuntimeError: If Ranvilor Physics is already initialized.";

constexpr const char* kShutdownDoc =
    "Shut down Ranvilor Physics by destroying the process-wide context.\n\nAny remaining state is immediately "
    "destroyed, including all scenes, actors, and constraints.\nRegistered dependent contexts are destroyed "
    "first.\n\nWarning:\n    Must be called on the same thread that called initialize().\n\nRaises:\n    "
    "RuntimeError: If Ranvilor Physics is not initialized.";

constexpr const char* kNormalizeVectorDoc = "Return a unit-length copy of the vector. A zero vector remains zero.";

// Restores the default log callback first, so that a Python callback is never called while
// the context is being destroyed. The context is taken out while the interpreter lock is held, so
// no Python call can reach it any more, and destroyed without the lock: the server thread and the
// workers are joined, and they may be waiting for the lock to deliver a message to a Python
// callback. (Loops running on the workers, a step or a bake on another thread, keep them until
// they end.)
void Shutdown() {
  SetLogCallback({});
  std::unique_ptr<Context> doomed = DetachGlobalContext();
  CallWithoutInterpreterLock([&] { doomed.reset(); });
}

// At interpreter exit: no Python callback may run any more, and no engine thread may be left.
// Daemon threads may still be inside engine calls (a step): from now on their callbacks do not
// call Python, and they get a moment to leave those calls, so that none is unwinding native
// frames when CPython ends it during finalization.
void AtExit() {
  ClosePythonCallbacks(std::chrono::seconds(5));
  SetLogCallback({});
  Context::SetLogCallbackInternal({});
  if (GetContext() != nullptr) Shutdown();
}

// Writes `message` to the log under the calling Python code's file name and line number.
void LogFromPython(const std::string& message, LogChannel channel) {
  py::gil_scoped_acquire gil;
  // The innermost Python frame is the code that called log().
  PyFrameObject* frame = PyEval_GetFrame();
  if (frame == nullptr) throw std::runtime_error("log() must be called from Python code.");
  py::object code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
  const std::string file = py::str(code.attr("co_filename"));
  const int line = PyFrame_GetLineNumber(frame);
  const int c = static_cast<int>(channel);
  if (c <= static_cast<int>(LogChannel::ERROR) && IsLogChannelEnabled(channel)) {
    // The message is cut at an embedded NUL, as every C string is.
    LogMessage(channel, FormatString("%s", message.c_str()), file.c_str(), line, true);
  }
}

void InitModule(py::module_& m) {
  m.def(
      "is_debug",
      []() {
#ifdef NDEBUG
        return false;
#else
        return true;
#endif
      },
      "Return whether the loaded native library is a debug build.");
  static py::handle errorType = py::register_exception<KelvoErrorException>(m, "Error", PyExc_RuntimeError);
  // Tried before the translator above: a message whose quoted names are not UTF-8 still raises Error.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const KelvoErrorException& e) {
      try {
        PyErr_SetObject(errorType.ptr(), EscapedText(e.what()).ptr());
      } catch (py::error_already_set& failed) {  // no memory for the text
        failed.restore();
      }
    }
  });
  InstallPythonStdoutFlushing();

  BindValueTypes(m);

  m.def(
      "is_initialized", []() { return GetContext() != nullptr; },
      "Return whether Ranvilor Physics is currently initialized.");
  m.def("initialize", &InitGlobalContext, kInitializeDoc, py::arg("num_worker_threads"));
  m.def("shutdown", &Shutdown, kShutdownDoc);
  m.def(
      "uses_double_precision", []() { return true; },
      "Return whether the loaded native library uses double-precision floating-point values.");
  m.def(
      "uses_hdf5", []() { return true; }, "Return whether the loaded native library includes HDF5 support.");
  m.def(
      "normalize", [](const Real2& v) { return Normalize(v); }, kNormalizeVectorDoc, py::arg("v"));
  m.def(
      "normalize", [](const Real3& v) { return Normalize(v); }, kNormalizeVectorDoc, py::arg("v"));
  m.def(
      "normalize", [](const Quaternion& q) { return Normalize(q); },
      "Return a unit-length copy of the quaternion. A zero quaternion remains zero.", py::arg("q"));
  m.def("_check_python_version", [](const std::string& compiled, const std::string& interpreter) {
    const std::string message = CheckPythonVersion(compiled, interpreter);
    return message.empty() ? std::optional<std::string>() : std::optional<std::string>(message);
  });

  RegisterBindings(m);

  m.def(
      "release_shape",
      [](std::optional<ShapeHandle> shape) {
        CheckContext();
        GetContext()->ReleaseShape(shape ? *shape : ShapeHandle{});
      },
      py::arg("shape").none(true));
  m.def("log", &LogFromPython, py::arg("message"), py::arg("channel") = LogChannel::INFO);

  py::module_::import("atexit").attr("register")(py::cpp_function(&AtExit));
}

}  // namespace
}  // namespace kelvo

extern "C" PYBIND11_EXPORT PyObject* PyInit_kelvo_physics_double() {
  const std::string mismatch = kelvo::CheckPythonVersion(KELVO_PYTHON_VERSION, Py_GetVersion());
  if (!mismatch.empty()) {
    PyErr_SetString(PyExc_ImportError, mismatch.c_str());
    return nullptr;
  }
  py::detail::get_internals();
  kelvo::GuardBaseObjectConstruction();
  kelvo::GuardClassInstances();
  static py::module_::module_def definition;
  auto m = py::module_::create_extension_module("kelvo_physics_double", nullptr, &definition);
  try {
    kelvo::InitModule(m);
    return m.release().ptr();
  } catch (py::error_already_set& e) {
    py::raise_from(e, PyExc_ImportError, "initialization failed");
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return nullptr;
}
