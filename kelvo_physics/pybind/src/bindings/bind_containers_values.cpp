// Containers and spans of the fixed-size value types.
#include "container_bindings.h"
#include "kelvo_core/math/value_types_reflect.h"

namespace kelvo {

// Emits array and span binding functions for small fixed-size value types, to be run later by a
// caller with a module.
template py::object BindDynamicArray<NdArray<unsigned char, 4>, kFullVariant>(py::module_&, const char*, const char*);
template py::object BindDynamicArray<Real2, kFullVariant>(py::module_&, const char*, const char*);
template py::object BindDynamicArray<Real3, kFullVariant>(py::module_&, const char*, const char*);
template py::object BindDynamicArray<TransformRT, kFullVariant>(py::module_&, const char*, const char*);

template py::object BindPySpan<const NdArray<unsigned char, 4>>(py::module_&, const char*, const char*);
template py::object BindPySpan<const Real3>(py::module_&, const char*, const char*);
template py::object BindPySpan<Real2>(py::module_&, const char*, const char*);
template py::object BindPySpan<const TransformRT>(py::module_&, const char*, const char*);
// TransformRT has both span forms, while Real3 has just the const one and Real2 just the mutable
// one, so a new use may need another instantiation.
template py::object BindPySpan<TransformRT>(py::module_&, const char*, const char*);

}  // namespace kelvo
