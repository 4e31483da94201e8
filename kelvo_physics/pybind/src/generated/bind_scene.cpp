// The class Scene.
#include "generated/registration.h"

namespace kelvo {

void DeclareSceneTypes(py::module_& m, ClassHandleRegistry& registry) {}

void DefineSceneTypes(py::module_& m, ClassHandleRegistry& registry) {}

}  // namespace kelvo
