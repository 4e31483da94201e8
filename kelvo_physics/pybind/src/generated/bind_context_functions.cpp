// Module functions that act on the process-wide context.
#include "generated/registration.h"

namespace kelvo {

void DefineContextFunctions(py::module_& m, ClassHandleRegistry& registry) {}

}  // namespace kelvo
