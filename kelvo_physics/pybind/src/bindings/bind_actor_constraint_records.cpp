// Creation records of soft actors, of the parts of articulated actors and of constraints, and the
// gains of a pose tracking term: each record is its field table; the binder does the rest.
#include <type_traits>

#include "bindings/registration.h"
#include "kelvo/actor_records.h"
#include "kelvo/constraint_records.h"
#include "record_binder.h"

namespace kelvo {

namespace {

// A soft-skinned actor's parameters compare by identity; every other record by value.
template <typename T>
constexpr pyb::RecordOptions kOptions{.equality = !std::is_same_v<T, SoftSkinnedActorParams>};

template <template <typename...> typename List, typename... T>
void DefineRecords(ClassHandleRegistry& registry, List<T...>) {
  (pyb::DefineRecord<T>(registry, kOptions<T>), ...);
}

}  // namespace

void DeclareActorConstraintRecordTypes(py::module_& m, ClassHandleRegistry& registry) {
  pyb::DeclareRecords(m, registry, ActorRecords{});
  pyb::DeclareRecords(m, registry, ConstraintRecords{});
}

void DefineActorConstraintRecordTypes(py::module_&, ClassHandleRegistry& registry) {
  DefineRecords(registry, ActorRecords{});
  DefineRecords(registry, ConstraintRecords{});
}

}  // namespace kelvo
