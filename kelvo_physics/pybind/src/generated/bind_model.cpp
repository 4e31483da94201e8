// The model submodule's functions.
#include "generated/registration.h"

namespace kelvo {

void DefineModelFunctions(py::module_& m, ClassHandleRegistry& registry) {}

}  // namespace kelvo
