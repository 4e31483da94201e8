// Containers and spans of numbers and strings.
#include "container_bindings.h"

namespace kelvo {

// Generates array and span binding functions for numbers and strings as explicit instantiations.
// The functions take a module and two strings, and create the Python types when called.
template py::object BindDynamicArray<bool, kFullVariant>(py::module_&, const char*, const char*);
template py::object BindDynamicArray<char, kFullVariant>(py::module_&, const char*, const char*);
template py::object BindDynamicArray<int, kFullVariant>(py::module_&, const char*, const char*);
template py::object BindDynamicArray<double, kFullVariant>(py::module_&, const char*, const char*);
template py::object BindDynamicArray<unsigned char, kFullVariant>(py::module_&, const char*, const char*);
template py::object BindDynamicArray<DynamicString, kFullVariant>(py::module_&, const char*, const char*);

template py::object BindPySpan<const char>(py::module_&, const char*, const char*);
template py::object BindPySpan<const int>(py::module_&, const char*, const char*);
template py::object BindPySpan<const double>(py::module_&, const char*, const char*);
template py::object BindPySpan<const unsigned char>(py::module_&, const char*, const char*);
template py::object BindPySpan<const DynamicString>(py::module_&, const char*, const char*);
// double is the one element type here with both a const and a mutable span. The two are separate
// C++ types, so neither instantiation stands in for the other.
template py::object BindPySpan<double>(py::module_&, const char*, const char*);

}  // namespace kelvo
