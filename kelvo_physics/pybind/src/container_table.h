#pragma once
// Declarations of the container binding templates (defined in container_bindings.h) and the
// row type of the container table in bindings/bind_containers.cpp.
//
// Adding an element type takes two lines: a row in the table (Python class name, module,
// registration function with the element type and its variant) and one explicit
// instantiation in the binding file of the element's group, which includes
// container_bindings.h.

#include <pybind11/pybind11.h>

namespace kelvo {

namespace py = pybind11;

// Optional members of a DynamicArray class: the full variant has all of them.
enum ContainerVariant : unsigned {
  kFullVariant = 0,
  kNoText = 1,      // the element type has no reflection description: no __repr__/__str__
  kNoEquality = 2,  // no __eq__/__ne__ (identity comparison)
};

// Each creates the class `name` in `module` with all its members and returns it. `submodule`
// is the name of the submodule `module` is (nullptr for the main module), so that
// __reduce__ finds the class again; `name` must outlive the class.
template <typename T, unsigned Variant>
py::object BindDynamicArray(py::module_& module, const char* name, const char* submodule);
template <typename T>
py::object BindPySpan(py::module_& module, const char* name, const char* submodule);

using ContainerBinder = py::object (*)(py::module_& module, const char* name, const char* submodule);

struct ContainerRow {
  const char* name;       // Python class name
  const char* submodule;  // nullptr: the main module; else "prefab" or "experimental"
  ContainerBinder bind;
};

}  // namespace kelvo
