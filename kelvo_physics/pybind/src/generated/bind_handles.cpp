// Handle classes: Handle, SceneHandle, ActorHandle, ShapeHandle, CallbackHandle, ConstraintHandle, StateHandle, QueryHandle.
#include "generated/registration.h"

namespace kelvo {

void DeclareHandleTypes(py::module_& m, ClassHandleRegistry& registry) {}

void DefineHandleTypes(py::module_& m, ClassHandleRegistry& registry) {}

}  // namespace kelvo
