// EngineScene: contact layers and the actor contact filter. Both act on the world's filters, which
// the contact candidate search consults every step. Layer 0 is the unnamed default layer of actors
// created without one; it is not a name the layer operations accept or report.
#include "scene_impl.h"

namespace kelvo::engine {

namespace {
constexpr const char* kDestroyed = "The scene has been destroyed.";
}  // namespace

int EngineScene::FindLayer(std::string_view name) const {
  for (size_t i = 0; i < _layers.size(); ++i) {
    if (_layers[i] == name) return int(i);
  }
  return -1;
}

void EngineScene::EnableLayerContact(std::string_view layerA, std::string_view layerB, bool enable, bool symmetric,
                                     Error& error) {
  if (IsDestroyed()) {
    KELVO_SET_ERROR(error, kDestroyed);
    return;
  }
  if (layerA.empty() || layerB.empty()) {
    KELVO_SET_ERROR(error, "Contact layer names must be non-empty.");
    return;
  }
  // All or nothing: both names must fit before either is added.
  size_t added = FindLayer(layerA) < 0 ? 1 : 0;
  if (FindLayer(layerB) < 0 && layerB != layerA) ++added;
  if (_layers.size() + added > size_t(physics::kNumLayers)) {
    KELVO_SET_ERROR(error, "A scene has at most 32 contact layers (31 named ones).");
    return;
  }
  uint32_t a = 0, b = 0;
  LayerIndex(layerA, a);
  LayerIndex(layerB, b);
  _world->EnableLayerContact(a, b, enable, symmetric, error);
}

void EngineScene::EnableLayerContactAsymmetric(std::string_view layerA, std::string_view layerB, bool enable,
                                               Error& error) {
  EnableLayerContact(layerA, layerB, enable, false, error);
}

void EngineScene::EnableLayerContactSymmetric(std::string_view layerA, std::string_view layerB, bool enable,
                                              Error& error) {
  EnableLayerContact(layerA, layerB, enable, true, error);
}

bool EngineScene::IsLayerContactEnabled(std::string_view layerA, std::string_view layerB) const {
  const physics::PhysicsWorld* world = GetWorld();
  const int a = FindLayer(layerA);
  const int b = FindLayer(layerB);
  if (world == nullptr || a < 0 || b < 0) return true;  // unknown layers were never disabled
  return world->IsLayerContactEnabled(uint32_t(a), uint32_t(b));
}

int EngineScene::GetNumContactLayers() const { return _layers.empty() ? 0 : int(_layers.size()) - 1; }

void EngineScene::EnumerateContactLayerNames(const std::function<void(std::string_view)>& callback) {
  if (!callback) return;
  // A copy: the callback may not add layers, but if it does the enumeration stays sound.
  const std::vector<std::string> names(_layers.begin() + (_layers.empty() ? 0 : 1), _layers.end());
  for (const std::string& name : names) callback(name);
}

void EngineScene::EnableActorContact(ActorHandle a, ActorHandle b, bool enable, IncludeNestedActors include,
                                     bool symmetric, Error& error) {
  if (IsDestroyed()) {
    KELVO_SET_ERROR(error, kDestroyed);
    return;
  }
  if (include != IncludeNestedActors::NO && include != IncludeNestedActors::YES) {
    KELVO_SET_ERROR(error, "include_nested_actors must be IncludeNestedActors.NO or IncludeNestedActors.YES.");
    return;
  }
  auto itA = _liveActors.find(a.value);
  auto itB = _liveActors.find(b.value);
  if (itA == _liveActors.end() || itB == _liveActors.end()) {
    KELVO_SET_ERROR(error, "The actor handle does not refer to a live actor of this scene.");
    return;
  }
  const auto* rigidA = dynamic_cast<const EngineActor*>(itA->second);
  const auto* rigidB = dynamic_cast<const EngineActor*>(itB->second);
  if (rigidA == nullptr || rigidB == nullptr) {
    KELVO_SET_ERROR(error, "Actor contact filters are supported between rigid actors only.");
    return;
  }
  // Rigid actors have no nested actors: each handle resolves to its own actor either way.
  _world->EnableBodyContact(rigidA->GetBody(), rigidB->GetBody(), enable, symmetric, error);
}

void EngineScene::EnableActorContactAsymmetric(ActorHandle colliding, ActorHandle collider, bool enable,
                                               IncludeNestedActors includeNestedActors, Error& error) {
  EnableActorContact(colliding, collider, enable, includeNestedActors, false, error);
}

void EngineScene::EnableActorContactSymmetric(ActorHandle actorA, ActorHandle actorB, bool enable,
                                              IncludeNestedActors includeNestedActors, Error& error) {
  EnableActorContact(actorA, actorB, enable, includeNestedActors, true, error);
}

}  // namespace kelvo::engine
