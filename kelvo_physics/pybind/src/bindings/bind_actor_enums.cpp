// Enumerations of actors, constraints and queries.
#include "bindings/registration.h"
#include "kelvo/actor_enums.h"
#include "record_binder.h"

namespace kelvo {

namespace {
template <typename... E>
void BindEnums(py::module_& m, EnumList<E...>) {
  (pyb::BindEnum<E>(m), ...);
}
}  // namespace

void DeclareActorEnumTypes(py::module_& m, ClassHandleRegistry&) { BindEnums(m, ActorEnums{}); }

}  // namespace kelvo
