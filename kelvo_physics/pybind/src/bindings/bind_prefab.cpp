// The prefab submodule: its record classes, each its field table (kelvo/prefab_records.h). The
// records with value equality are listed below; the others compare by identity.
#include <type_traits>

#include "engine_functions.h"
#include "bindings/registration.h"
#include "kelvo/prefab.h"
#include "kelvo/prefab_records.h"
#include "record_binder.h"

namespace kelvo {

namespace {

using namespace prefab;

// Lists, pose controllers, references, scene settings and whole prefabs compare by identity.
template <typename T>
constexpr bool kComparedByIdentity =
    std::is_same_v<T, SceneParams> || std::is_same_v<T, SoftSkinnedActorPrefab> || std::is_same_v<T, ActorLists> ||
    std::is_same_v<T, ConstraintLists> || std::is_same_v<T, PoseControllerPrefab> ||
    std::is_same_v<T, PrefabReference> || std::is_same_v<T, ScenePrefab> || std::is_same_v<T, PrefabParams>;

template <typename... T>
void DefineRecords(ClassHandleRegistry& registry, PrefabRecordList<T...>) {
  (pyb::DefineRecord<T>(registry, {.equality = !kComparedByIdentity<T>}), ...);
}

}  // namespace

// The add-to-scene result and the module functions (bind_prefab_functions.cpp).
void DeclarePrefabFunctionTypes(py::module_& prefab, ClassHandleRegistry& registry);
void DefinePrefabFunctions(py::module_& prefab, ClassHandleRegistry& registry);

void DeclarePrefabTypes(py::module_& m, ClassHandleRegistry& registry) {
  py::module_ prefab = m.def_submodule("prefab");
  pyb::DeclareRecords(prefab, registry, PrefabRecords{});
  DeclarePrefabFunctionTypes(prefab, registry);
}

void DefinePrefabTypes(py::module_& m, ClassHandleRegistry& registry) {
  DefineRecords(registry, PrefabRecords{});
  py::module_ prefab = m.attr("prefab");
  DefinePrefabFunctions(prefab, registry);
}

}  // namespace kelvo
