#include "pybind_helpers.h"

#include <pybind11/numpy.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "kelvo_core/reflect/type_info.h"
#include "kelvo_core/utils/debug.h"
#include "kelvo_core/utils/format.h"
#include "kelvo_core/utils/log.h"
#include "python_callable.h"

namespace kelvo {

void ClassHandleRegistry::Add(const std::type_info& type, py::object cls) {
  const bool inserted = _handles.emplace(std::type_index(type), std::move(cls)).second;
  KELVO_ASSERT(inserted);
  if (!inserted) {
    throw std::runtime_error(FormatString("Class registry: the native type '%s' was declared twice.",
                                          py::detail::clean_type_id(type.name()).c_str()));
  }
}

py::object ClassHandleRegistry::Get(const std::type_info& type) const {
  const auto it = _handles.find(std::type_index(type));
  KELVO_ASSERT(it != _handles.end());
  if (it == _handles.end()) {
    throw std::runtime_error(
        FormatString("Class registry: the native type '%s' is defined but was never declared.",
                     py::detail::clean_type_id(type.name()).c_str()));
  }
  return it->second;
}

std::string ExpectedTypeName(const char* text, const std::type_info* const* types, size_t numTypes) {
  // Each '%' of the binding library's type text stands for the next bound type.
  std::string out;
  size_t next = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c != '%') {
      out += *c;
      continue;
    }
    const std::type_info* type = next < numTypes ? types[next++] : nullptr;
    const py::detail::type_info* bound = type != nullptr ? py::detail::get_type_info(*type) : nullptr;
    if (bound != nullptr) {
      out += py::str(py::handle(reinterpret_cast<PyObject*>(bound->type)).attr("__name__")).cast<std::string>();
    } else {
      out += type != nullptr ? py::detail::clean_type_id(type->name()) : std::string("?");
    }
  }
  return out;
}

namespace {
std::atomic<unsigned long> g_stdoutFlushThread{0};  // PyThread_get_thread_ident() of the importing thread
}  // namespace

void InstallPythonStdoutFlushing() {
  g_stdoutFlushThread.store(PyThread_get_thread_ident());
  SetBeforeDefaultLogOutput(&FlushPythonStdout);
}

void FlushPythonStdout() {
  // A sys.stdout whose flush logs would come back here: that inner call flushes nothing.
  thread_local bool flushing = false;
  if (flushing || !InterpreterUsable() || PyGILState_Check() == 0) return;
  // Other threads' prints interleave with the main program's anyway; flushing from them would let a
  // daemon thread hold the stream's lock while the interpreter finalizes (a fatal error).
  if (PyThread_get_thread_ident() != g_stdoutFlushThread.load()) return;
  flushing = true;
  struct Done {
    ~Done() { flushing = false; }
  } done;
  // The pending error is put aside and back by hand, not by an RAII guard: a daemon thread whose flush
  // meets the interpreter's finalization is ended by pthread_exit while it waits for the lock, and a
  // guard's destructor would then restore the error on a thread state that no longer exists.
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* out = PySys_GetObject("stdout");  // borrowed; None or absent without a console
  if (out != nullptr && out != Py_None) {
    PyObject* result = PyObject_CallMethod(out, "flush", nullptr);
    if (result == nullptr) {
      PyErr_Clear();
    } else {
      Py_DECREF(result);
    }
  }
  PyErr_Restore(type, value, traceback);
}

const char* DefaultValueText(py::handle value) {
  std::string repr;
  try {
    repr = py::repr(value).cast<std::string>();
    if (repr.empty() || repr.front() == '<') {
      const std::string type = py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
      // An enumerator by its name, any other object as a default-constructed one.
      repr = py::hasattr(value, "name") ? type + "." + py::str(value.attr("name")).cast<std::string>() : type + "()";
    }
  } catch (const py::error_already_set&) {
    repr = "...";
  }
  // On one line: a line break and the indentation after it go (a space stays after a comma).
  std::string text;
  for (size_t i = 0; i < repr.size(); ++i) {
    if (repr[i] != '\n') {
      text += repr[i];
      continue;
    }
    while (i + 1 < repr.size() && repr[i + 1] == ' ') ++i;
    if (!text.empty() && text.back() == ',') text += ' ';
  }
  return SReflect::InternName(text);
}

std::string CastErrorText(py::handle obj, const std::string& expected) {
  const std::string typeName = py::str(py::type::handle_of(obj));
  return "Unable to cast Python instance of type " + typeName + " to C++ type '" + expected + "'";
}

void ThrowCastError(py::handle obj, const std::string& expected) { throw py::cast_error(CastErrorText(obj, expected)); }

py::str EscapedText(std::string_view text) {
  PyObject* str = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
  if (str == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(str);
}

void LoadNumpy() {
  static std::atomic<bool> loaded{false};
  if (loaded.load(std::memory_order_acquire)) return;
  // Recursive: a load that (through an import hook) asks again on its own thread fails with the
  // static's recursion error instead of waiting for itself.
  static std::recursive_mutex loading;
  std::unique_lock<std::recursive_mutex> lock(loading, std::try_to_lock);
  if (!lock.owns_lock()) {
    ReleaseInterpreterLock release;  // the loading thread needs the interpreter lock to finish
    lock.lock();
  }
  if (loaded.load(std::memory_order_acquire)) return;
  py::detail::npy_api::get();
  loaded.store(true, std::memory_order_release);
}

namespace {
newfunc g_baseObjectNew = nullptr;

PyObject* GuardedBaseObjectNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  try {
    return g_baseObjectNew(type, args, kwargs);
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances: %s", type->tp_name, e.what());
    return nullptr;
  }
}
}  // namespace

void GuardBaseObjectConstruction() {
  auto* base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
  if (base->tp_new == &GuardedBaseObjectNew) return;
  g_baseObjectNew = base->tp_new;
  base->tp_new = &GuardedBaseObjectNew;
}

namespace {

// pybind11 allocates raw memory for the value of an instance that has none when a function
// first loads it (a remnant of placement-new constructors). Every constructor here stores its
// value itself, so an instance without a value never ran __init__: refuse it.
void* RefuseUninitialisedInstance(size_t) {
  throw py::type_error(
      "The object was never initialised (its __init__ did not run); create it by calling its class.");
}

newfunc g_guardedNew = nullptr;

// A method of a base class loads the instance as that base, whose hook then applies: the class
// of the new instance and every bound class it derives from get the hook (once).
PyObject* NewGuardedInstance(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::detail::type_info* own = py::detail::get_type_info(type);
  if (own != nullptr && own->operator_new != &RefuseUninitialisedInstance && type->tp_mro != nullptr) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(type->tp_mro); ++i) {
      auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(type->tp_mro, i));
      for (py::detail::type_info* info : py::detail::all_type_info(base)) {
        info->operator_new = &RefuseUninitialisedInstance;
      }
    }
  }
  return g_guardedNew(type, args, kwargs);
}

// The methods of one function object (every overload), or none for other objects.
void RefuseNoneSelf(py::handle function) {
  py::handle f = py::detail::get_function(function);
  if (!f || !PyCFunction_Check(f.ptr())) return;
  PyObject* self = PyCFunction_GET_SELF(f.ptr());
  if (self == nullptr || !PyCapsule_CheckExact(self)) return;
  py::capsule capsule = py::reinterpret_borrow<py::capsule>(self);
  if (!py::detail::is_function_record_capsule(capsule)) return;
  for (auto* record = capsule.get_pointer<py::detail::function_record>(); record != nullptr; record = record->next) {
    if (!record->is_method || record->is_constructor) continue;
    if (record->args.empty()) {
      // The record frees its argument names when it is destroyed, so the name is a copy.
      record->args.emplace_back(strdup("self"), nullptr, py::handle(), /*convert=*/true, /*none=*/false);
    } else {
      record->args.front().none = false;
    }
  }
}

setattrofunc g_metaSetAttr = nullptr;

// A class-level (static) property hands its class to its accessors, which may treat it as a type
// object without checking: accessors reached directly (`vars(cls)[name].fget(x)`) must get a class.
py::object RequireClassArgument(py::object accessor) {
  if (accessor.is_none()) return accessor;
  return py::cpp_function([accessor](py::handle cls, py::args rest) -> py::object {
    if (!PyType_Check(cls.ptr())) {
      throw py::type_error("The accessor of a class property takes the class as its first argument.");
    }
    return accessor(cls, *rest);
  });
}

int SetClassAttribute(PyObject* cls, PyObject* name, PyObject* value) {
  if (value != nullptr) {
    try {
      auto* staticProperty = reinterpret_cast<PyObject*>(py::detail::get_internals().static_property_type);
      if (PyObject_IsInstance(value, staticProperty) == 1) {
        py::handle original(value);
        // A text docstring, as pybind11 passes: without one the property would take the accessor's.
        py::object doc = original.attr("__doc__");
        py::object guarded = py::handle(staticProperty)(
            RequireClassArgument(original.attr("fget")), RequireClassArgument(original.attr("fset")),
            original.attr("fdel"), doc.is_none() ? py::str("") : doc);
        return g_metaSetAttr(cls, name, guarded.ptr());
      }
      if (PyObject_TypeCheck(value, &PyProperty_Type)) {
        for (const char* part : {"fget", "fset", "fdel"}) {
          PyObject* accessor = PyObject_GetAttrString(value, part);
          if (accessor == nullptr) {
            PyErr_Clear();
            continue;
          }
          RefuseNoneSelf(accessor);
          Py_DECREF(accessor);
        }
      } else {
        RefuseNoneSelf(value);
      }
    } catch (py::error_already_set& e) {
      e.restore();
      return -1;
    }
  }
  return g_metaSetAttr(cls, name, value);
}

}  // namespace

void GuardClassInstances() {
  auto& internals = py::detail::get_internals();
  auto* base = reinterpret_cast<PyTypeObject*>(internals.instance_base);
  if (base->tp_new != &NewGuardedInstance) {
    g_guardedNew = base->tp_new;
    base->tp_new = &NewGuardedInstance;
  }
  PyTypeObject* meta = internals.default_metaclass;
  if (meta->tp_setattro != &SetClassAttribute) {
    g_metaSetAttr = meta->tp_setattro;
    meta->tp_setattro = &SetClassAttribute;
  }
}

void ThrowZeroDivision() {
  PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
  throw py::error_already_set();
}

namespace detail {

PyObject* CallClassForConversion(PyObject* obj, PyTypeObject* type, bool& running, ConversionTest accepts) {
  if (running) return nullptr;
  struct Guard {
    bool& flag;
    explicit Guard(bool& f) : flag(f) { flag = true; }
    ~Guard() { flag = false; }
  } guard(running);
  if (!accepts(obj)) return nullptr;
  PyObject* result = PyObject_CallOneArg(reinterpret_cast<PyObject*>(type), obj);
  if (result == nullptr) PyErr_Clear();
  return result;
}

void AddImplicitConversion(const std::type_info& target, PyObject* (*convert)(PyObject*, PyTypeObject*)) {
  py::detail::type_info* info = py::detail::get_type_info(target);
  if (info == nullptr) {
    throw std::runtime_error("implicitly_convertible: Unable to find type " +
                             py::detail::clean_type_id(target.name()));
  }
  info->implicit_conversions.emplace_back(convert);
}

}  // namespace detail

}  // namespace kelvo
