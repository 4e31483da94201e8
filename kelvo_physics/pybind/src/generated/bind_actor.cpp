// The class Actor.
#include "generated/registration.h"

namespace kelvo {

void DeclareActorTypes(py::module_& m, ClassHandleRegistry& registry) {}

void DefineActorTypes(py::module_& m, ClassHandleRegistry& registry) {}

}  // namespace kelvo
