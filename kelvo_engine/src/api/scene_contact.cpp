// EngineScene: contact layers and the actor contact filter. Both act on the world's filters, which
// the contact candidate search consults every step. Layer 0 is the unnamed default layer of actors
// created without one; it is not a name the layer operations accept or report.
#include "base/engine_log.h"
#include "api/scene_impl.h"
#include "world/body.h"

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

bool EngineScene::ActorLayerIndex(std::string_view name, uint32_t& index) {
  if (LayerIndex(name, index)) return true;
  KELVO_ENGINE_LOG_ERROR("set_contact_layer: a scene has at most 32 contact layers; \"%.*s\" was not added and the "
                         "actor keeps its layer.",
                         int(name.size()), name.data());
  return false;
}

std::string_view EngineScene::LayerName(uint32_t index) const {
  return index < _layers.size() ? std::string_view(_layers[index]) : std::string_view();
}

int EngineScene::GetNumContactLayers() const { return _layers.empty() ? 0 : int(_layers.size()) - 1; }

void EngineScene::EnumerateContactLayerNames(const std::function<void(std::string_view)>& callback) {
  if (!callback) return;
  // A copy: the callback may not add layers, but if it does the enumeration stays sound.
  const std::vector<std::string> names(_layers.begin() + (_layers.empty() ? 0 : 1), _layers.end());
  for (const std::string& name : names) callback(name);
}

bool EngineScene::ContactIdOf(const Actor* actor, uint32_t& id) {
  const ActorCapabilities* capabilities = CapabilitiesOf(actor);
  return capabilities != nullptr && capabilities->FilterContactId(id);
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
  // The articulated actor of a link (with its link index), or null for an actor that is not a link.
  auto ownerOfLink = [](const Actor* actor, int& link) -> EngineArticulatedActor* {
    EngineArticulatedActor* owner = ArticulationOwnerOf(actor, link);
    return link >= 0 ? owner : nullptr;
  };
  // Each handle resolves to its actor, and with YES an articulated actor also to its link actors.
  auto resolve = [include](Actor* actor) {
    std::vector<Actor*> set{actor};
    int link = -1;
    EngineArticulatedActor* articulated = ArticulationOwnerOf(actor, link);
    if (articulated != nullptr && link < 0 && include == IncludeNestedActors::YES) {
      for (const auto& nested : articulated->Links()) set.push_back(nested.get());
    }
    return set;
  };
  const std::vector<Actor*> setA = resolve(itA->second), setB = resolve(itB->second);
  // Supported pairs: two actors with contact ids (rigid, soft, links, rods or shells); the links of one articulated
  // actor are switched in its link-contact table. Checked before anything changes.
  struct Pair {
    Actor* x;
    Actor* y;
    uint32_t idX, idY;  // contact ids, of a pair of bodies
  };
  // An actor that is no contact side of its own takes no part (an articulated actor: its links are).
  auto noSide = [](const Actor* actor) {
    const ActorCapabilities* capabilities = CapabilitiesOf(actor);
    return capabilities != nullptr && !capabilities->IsContactSide();
  };
  std::vector<Pair> pairs;
  for (Actor* x : setA) {
    for (Actor* y : setB) {
      if (noSide(x) || noSide(y)) continue;
      Pair pair{x, y, 0, 0};
      if (!ContactIdOf(x, pair.idX) || !ContactIdOf(y, pair.idY)) {
        KELVO_SET_ERROR(error, "Actor contact filters are supported between rigid, soft, rod and shell actors and "
                               "articulated links only.");
        return;
      }
      pairs.push_back(pair);
    }
  }
  for (const Pair& pair : pairs) {
    int i = -1, j = -1;
    EngineArticulatedActor* x = ownerOfLink(pair.x, i);
    EngineArticulatedActor* y = ownerOfLink(pair.y, j);
    if (x == nullptr || y == nullptr || x != y) {
      _world->EnableBodyContact(pair.idX, pair.idY, enable, symmetric, error);
      if (!error.IsOK()) return;
      continue;
    }
    physics::Articulation* body = x->LiveBody(error);
    if (body == nullptr) return;
    if (i == j) continue;  // a link never collides with itself
    body->SetLinkContact(i, j, enable);
    if (symmetric) body->SetLinkContact(j, i, enable);
  }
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
