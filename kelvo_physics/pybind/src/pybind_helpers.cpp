#include "pybind_helpers.h"

#include <pybind11/numpy.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "kelvo_core/utils/debug.h"
#include "kelvo_core/utils/format.h"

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

std::string CastErrorText(py::handle obj) {
  const std::string typeName = py::str(py::type::handle_of(obj));
  return "Unable to cast Python instance of type " + typeName +
         " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)";
}

void ThrowCastError(py::handle obj) { throw py::cast_error(CastErrorText(obj)); }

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
