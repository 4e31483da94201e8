// Containers of the contact records.
#include "container_bindings.h"
#include "kelvo/contact_records.h"

namespace kelvo {

// Emits array and read-only span binding functions for two contact record types; they register
// nothing until a caller runs them with a module and names.
template py::object BindDynamicArray<ContactPoint, kNoEquality>(py::module_&, const char*, const char*);
template py::object BindDynamicArray<NodeContactForce, kNoEquality>(py::module_&, const char*, const char*);
template py::object BindPySpan<const ContactPoint>(py::module_&, const char*, const char*);
template py::object BindPySpan<const NodeContactForce>(py::module_&, const char*, const char*);

}  // namespace kelvo
