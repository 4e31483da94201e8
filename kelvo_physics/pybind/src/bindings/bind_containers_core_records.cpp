// Containers of the core records and enumerations.
#include "container_bindings.h"
#include "kelvo_core/records/core_records.h"

namespace kelvo {

// Generates the array and read-only span binding functions for articulation, blending and routing
// element types. The explicit instantiations put the compiled code in this translation unit, and
// the Python types appear when a caller runs the functions.
template py::object BindDynamicArray<ArticulatedCycleJoint, kFullVariant>(py::module_&, const char*, const char*);
template py::object BindDynamicArray<ArticulatedDofInfo, kFullVariant>(py::module_&, const char*, const char*);
template py::object BindDynamicArray<ArticulatedJointFrictionParams, kFullVariant>(py::module_&, const char*,
                                                                                   const char*);
template py::object BindDynamicArray<ArticulatedJointType, kFullVariant>(py::module_&, const char*, const char*);
template py::object BindDynamicArray<BlendingData, kFullVariant>(py::module_&, const char*, const char*);
// This array uses kNoText where the others here use kFullVariant. The variant is part of the
// function's identity, so a call naming a different one refers to another function.
template py::object BindDynamicArray<BlendingDataView, kNoText>(py::module_&, const char*, const char*);
template py::object BindDynamicArray<RoutingElement, kFullVariant>(py::module_&, const char*, const char*);

template py::object BindPySpan<const ArticulatedCycleJoint>(py::module_&, const char*, const char*);
template py::object BindPySpan<const ArticulatedDofInfo>(py::module_&, const char*, const char*);
template py::object BindPySpan<const ArticulatedJointFrictionParams>(py::module_&, const char*, const char*);
template py::object BindPySpan<const ArticulatedJointType>(py::module_&, const char*, const char*);

}  // namespace kelvo
