// Module constants, defined early (before the handles) and late (after everything else).
#include "generated/registration.h"

namespace kelvo {

void DefineConstants(py::module_& m, ClassHandleRegistry& registry) {}

void DefineLateConstants(py::module_& m, ClassHandleRegistry& registry) {}

}  // namespace kelvo
