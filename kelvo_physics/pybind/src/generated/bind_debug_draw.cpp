// The class DebugDraw.
#include "generated/registration.h"

namespace kelvo {

void DeclareDebugDrawTypes(py::module_& m, ClassHandleRegistry& registry) {}

void DefineDebugDrawTypes(py::module_& m, ClassHandleRegistry& registry) {}

}  // namespace kelvo
