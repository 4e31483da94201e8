// The diffsim submodule.
#include "generated/registration.h"

namespace kelvo {

void DeclareDiffsimTypes(py::module_& m, ClassHandleRegistry& registry) {}

void DefineDiffsimTypes(py::module_& m, ClassHandleRegistry& registry) {}

}  // namespace kelvo
