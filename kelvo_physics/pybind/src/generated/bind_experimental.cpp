// The experimental submodule.
#include "generated/registration.h"

namespace kelvo {

void DeclareExperimentalTypes(py::module_& m, ClassHandleRegistry& registry) {}

void DefineExperimentalTypes(py::module_& m, ClassHandleRegistry& registry) {}

}  // namespace kelvo
