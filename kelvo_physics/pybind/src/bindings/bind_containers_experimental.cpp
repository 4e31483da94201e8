// Containers of the experimental submodule's element types.
#include "container_bindings.h"
#include "kelvo/experimental_records.h"

namespace kelvo {

// Emits binding functions for arrays of two experimental element types and a read-only span of one
// of them; a caller must run them to create the Python types.
template py::object BindDynamicArray<experimental::ControlType, kFullVariant>(py::module_&, const char*, const char*);
template py::object BindDynamicArray<experimental::ExperimentalSoftActorParams, kFullVariant>(py::module_&,
                                                                                       const char*, const char*);
template py::object BindPySpan<const experimental::ControlType>(py::module_&, const char*, const char*);

}  // namespace kelvo
