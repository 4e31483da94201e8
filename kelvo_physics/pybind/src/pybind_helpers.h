#pragma once
// Helpers shared by every binding file: the class registry of the two-pass registration, the
// project's conversion error, guarded implicit conversions and small argument checks.

#include <pybind11/pybind11.h>

#include <cxxabi.h>
#include <unistd.h>

#include <exception>

#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

namespace kelvo {

namespace py = pybind11;

// Maps a native class to the Python class object that pass 1 created for it, so that pass 2
// can find every class again. It lives only while the registration driver runs.
class ClassHandleRegistry {
 public:
  // Enters `cls` under `type`. A type entered twice is reported through the assertion hook
  // and then throws std::runtime_error, so the import fails with a clear message.
  void Add(const std::type_info& type, py::object cls);
  // The class entered under `type`; a missing type is reported and throws like a duplicate.
  py::object Get(const std::type_info& type) const;
  size_t size() const { return _handles.size(); }

 private:
  std::unordered_map<std::type_index, py::object> _handles;
};

template <typename T>
void AddClassHandle(ClassHandleRegistry& registry, py::object cls) {
  registry.Add(typeid(T), std::move(cls));
}

template <typename T>
py::object GetClassHandle(const ClassHandleRegistry& registry) {
  return registry.Get(typeid(T));
}

// The class of `T` as its pybind11 class_, for adding members in pass 2.
template <typename T, typename... Options>
py::class_<T, Options...> GetClass(const ClassHandleRegistry& registry) {
  return py::reinterpret_borrow<py::class_<T, Options...>>(GetClassHandle<T>(registry));
}

// The Python name of what a binding converts to T: the bound class's name ("ShapeHandle") or the
// binding library's name of the type ("float", "List[int]", "Optional[Real3]").
std::string ExpectedTypeName(const char* text, const std::type_info* const* types, size_t numTypes);
template <typename T>
std::string ExpectedTypeName() {
  constexpr auto name = py::detail::make_caster<T>::name;
  const auto types = name.types();
  return ExpectedTypeName(name.text, types.data(), types.size());
}

// How a signature shows a default value: its repr on one line, an enumerator as "Class.NAME", or
// "Class()" for an object whose repr would only give its address. The text lives as long as the
// process (the binding library keeps only a pointer).
const char* DefaultValueText(py::handle value);

// The conversion error of a value that does not convert inside a binding: a RuntimeError
// "Unable to cast Python instance of type <type> to C++ type '<expected>'", where the expected
// type is given by its Python name.
std::string CastErrorText(py::handle obj, const std::string& expected);

[[noreturn]] void ThrowCastError(py::handle obj, const std::string& expected);
template <typename T>
[[noreturn]] void ThrowCastError(py::handle obj) {
  ThrowCastError(obj, ExpectedTypeName<T>());
}

// Text that may not be UTF-8 (failure messages quote link, actor and file names given as bytes) as
// a str: bytes that are not UTF-8 become backslash escapes instead of a UnicodeDecodeError.
py::str EscapedText(std::string_view text);

// Converts with conversions allowed, or throws the conversion error above.
template <typename T>
T CastOrThrow(py::handle obj) {
  py::detail::make_caster<T> caster;
  if (!caster.load(obj, true)) ThrowCastError<T>(obj);
  return py::detail::cast_op<T>(std::move(caster));
}

// Makes constructing the binding library's common base class itself (for example through
// copyreg's protocol-0 pickling, which calls the base class with the instance) raise TypeError
// instead of throwing a C++ exception through a C callback, which would end the process. Call
// once, before any class is created, so every class inherits the guarded constructor.
void GuardBaseObjectConstruction();

// Guards every bound class, present and future (call once, before any class is created):
// - an instance whose __init__ never ran (`Cls.__new__(Cls)`, or one copyreg made) holds no
//   native value; using it raises TypeError instead of reading uninitialised memory;
// - no method takes None as self: every method or property function added to a bound class
//   refuses None for self (TypeError), whatever its self parameter's C++ type.
void GuardClassInstances();

// Releases the interpreter lock for its scope, like py::gil_scoped_release, and is safe at
// interpreter exit. While the interpreter finalizes, CPython ends a daemon thread that retakes
// the lock by unwinding its stack (abi::__forced_unwind): this destructor lets that unwinding
// leave (a noexcept destructor would end the process), and on a thread whose stack is already
// being unwound then it does not retake the lock at all.
class ReleaseInterpreterLock {
 public:
  ReleaseInterpreterLock() : _state(PyEval_SaveThread()), _exceptions(std::uncaught_exceptions()) {}
  ~ReleaseInterpreterLock() noexcept(false) {
    // (The finalizing thread is the process's main thread; asked without the interpreter, whose
    // state may already be gone.)
    if (std::uncaught_exceptions() > _exceptions && _Py_IsFinalizing() && gettid() != getpid()) return;
    PyEval_RestoreThread(_state);
  }
  ReleaseInterpreterLock(const ReleaseInterpreterLock&) = delete;
  ReleaseInterpreterLock& operator=(const ReleaseInterpreterLock&) = delete;

 private:
  PyThreadState* _state;
  int _exceptions;
};

// Flushes Python's sys.stdout when the calling thread is the one that imported the module and holds
// the interpreter lock (else, and once the interpreter is finalizing, it does nothing: it never waits
// for the lock, and a daemon thread never holds the stream's lock when finalization flushes it). The
// default log
// callback calls it before each line it prints, and CallWithoutInterpreterLock before it lets the
// lock go, so that what Python printed before an engine message comes out before it also when
// standard output is buffered (a pipe, a file). A pending Python exception is left alone; what the
// flush raises is dropped.
void FlushPythonStdout();
// Makes the calling (importing) thread the one that flushes, and the default log callback call it.
void InstallPythonStdoutFlushing();

// Calls f() without the interpreter lock. What f throws is rethrown once the lock is held again
// (so the lock is never retaken while the stack unwinds), except the forced unwinding that ends
// a thread, which passes straight through.
template <typename F>
void CallWithoutInterpreterLock(F&& f) {
  std::exception_ptr failure;
  FlushPythonStdout();  // what Python printed so far comes before what the engine logs meanwhile
  {
    ReleaseInterpreterLock release;
    try {
      f();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// Loads NumPy's C API for the binding library's array support; call it, with the interpreter lock
// held, before making a NumPy array. The binding library loads the API in a function-local static
// whose initialiser imports numpy, and an import lets other threads run: a second thread reaching
// that static meanwhile would wait for it holding the interpreter lock, while the importing thread
// waits for the lock (a deadlock). Here one thread at a time loads, and the others wait for it
// without the interpreter lock. When NumPy cannot be loaded the import's error is raised, and the
// next call tries again.
void LoadNumpy();

// Raises Python's ZeroDivisionError("division by zero").
[[noreturn]] void ThrowZeroDivision();

// Fills out[0..count) from a Python sequence of exactly `count` items, each converted with
// conversions allowed. A length other than `count` throws std::runtime_error(lengthMessage);
// an item that does not convert throws the conversion error; a failing length or item query
// raises the pending Python error.
template <typename T>
void LoadFromSequence(py::handle sequence, T* out, size_t count, const std::string& lengthMessage) {
  const Py_ssize_t n = PyObject_Length(sequence.ptr());
  if (n < 0) throw py::error_already_set();
  if (static_cast<size_t>(n) != count) throw std::runtime_error(lengthMessage);
  for (size_t i = 0; i < count; ++i) {
    py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(sequence.ptr(), Py_ssize_t(i)));
    if (!item) throw py::error_already_set();
    out[i] = CastOrThrow<T>(item);
  }
}

// ---------------------------------------------------------------------------------------------
// Guarded implicit conversions: wherever a `Target` argument may be converted, an object that
// `Accepts` is replaced by the result of calling the target class with it. A conversion to
// the same target never nests, and a failed call only means "does not convert".
// ---------------------------------------------------------------------------------------------
using ConversionTest = bool (*)(PyObject* obj);

namespace detail {
PyObject* CallClassForConversion(PyObject* obj, PyTypeObject* type, bool& running, ConversionTest accepts);
void AddImplicitConversion(const std::type_info& target, PyObject* (*convert)(PyObject*, PyTypeObject*));
}  // namespace detail

template <typename Target, ConversionTest Accepts>
void AddGuardedImplicitConversion() {
  detail::AddImplicitConversion(typeid(Target), [](PyObject* obj, PyTypeObject* type) -> PyObject* {
    static bool running = false;  // one flag per (target, test); only the interpreter lock holder converts
    return detail::CallClassForConversion(obj, type, running, Accepts);
  });
}

inline bool IsSequence(PyObject* obj) { return PySequence_Check(obj) != 0; }

template <typename T>
bool IsInstanceOf(PyObject* obj) {
  return py::isinstance<T>(py::handle(obj));
}

// The data record `Data` is accepted wherever its view `View` is expected.
template <typename Data, typename View>
void DeclareViewConversion() {
  AddGuardedImplicitConversion<View, &IsInstanceOf<Data>>();
}

}  // namespace kelvo
