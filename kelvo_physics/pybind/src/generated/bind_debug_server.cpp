// The class DebugServer.
#include "generated/registration.h"

namespace kelvo {

void DeclareDebugServerTypes(py::module_& m, ClassHandleRegistry& registry) {}

void DefineDebugServerTypes(py::module_& m, ClassHandleRegistry& registry) {}

}  // namespace kelvo
