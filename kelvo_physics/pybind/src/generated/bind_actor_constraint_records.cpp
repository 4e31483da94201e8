// Creation records of soft actors, of the parts of articulated actors and of constraints, and the
// gains of a pose tracking term: each record is its field table; the binder does the rest.
#include "generated/registration.h"
#include "kelvo/actor_records.h"
#include "kelvo/constraint_records.h"
#include "record_binder.h"

namespace kelvo {

namespace {

constexpr pyb::RecordOptions kEquality{.equality = true};

template <template <typename...> typename List, typename... T>
void DeclareRecords(py::module_& m, ClassHandleRegistry& registry, List<T...>) {
  (pyb::DeclareRecord<T>(m, registry), ...);
}

template <template <typename...> typename List, typename... T>
void DefineRecords(ClassHandleRegistry& registry, List<T...>) {
  (pyb::DefineRecord<T>(registry, kEquality), ...);
}

}  // namespace

void DeclareActorConstraintRecordTypes(py::module_& m, ClassHandleRegistry& registry) {
  DeclareRecords(m, registry, ActorRecords{});
  DeclareRecords(m, registry, ConstraintRecords{});
}

void DefineActorConstraintRecordTypes(py::module_&, ClassHandleRegistry& registry) {
  DefineRecords(registry, ActorRecords{});
  DefineRecords(registry, ConstraintRecords{});
}

}  // namespace kelvo
