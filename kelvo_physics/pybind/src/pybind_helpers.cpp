#include "pybind_helpers.h"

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
