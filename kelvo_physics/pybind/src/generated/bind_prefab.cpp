// The prefab submodule.
#include "generated/registration.h"

namespace kelvo {

void DeclarePrefabTypes(py::module_& m, ClassHandleRegistry& registry) {}

void DefinePrefabTypes(py::module_& m, ClassHandleRegistry& registry) {}

}  // namespace kelvo
