// Enumerations of actors, constraints and queries.
#include "bindings/registration.h"
#include "kelvo/actor_enums.h"
#include "record_binder.h"

namespace kelvo {

void DeclareActorEnumTypes(py::module_& m, ClassHandleRegistry&) { pyb::BindEnums(m, ActorEnums{}); }

}  // namespace kelvo
