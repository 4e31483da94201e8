// Enumerations of actors and constraints.
#include "generated/registration.h"

namespace kelvo {

void DeclareActorEnumTypes(py::module_& m, ClassHandleRegistry& registry) {}

}  // namespace kelvo
