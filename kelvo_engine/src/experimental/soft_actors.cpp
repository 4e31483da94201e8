// Experimental soft actors: the factory with its extra settings and the per-element material
// fields (engine_soft_actor_nodes.cpp keeps them).
#include "experimental/usable_scene.h"
#include "kelvo/experimental.h"

namespace kelvo::experimental {

Actor* CreateSoftActor(Scene* scene, const SoftActorParams& params, const ExperimentalSoftActorParams& experimental,
                       Error& error) {
  engine::EngineScene* s = UsableScene(scene, error);
  if (s == nullptr) return nullptr;
  if (experimental.flow.value != 0 || experimental.flow.shape != nullptr) {
    KELVO_SET_ERROR(error, "Experimental soft actors do not support flow shapes; flow must be the invalid handle.");
    return nullptr;
  }
  Actor* actor = s->CreateSoftActor(params, experimental.colliderType, experimental.sdf, error);
  if (actor == nullptr) return nullptr;
  RecenteringParams recentering = actor->GetRecenteringParams();
  recentering.useRecentering = experimental.useRecentering;
  actor->SetRecenteringParams(recentering, error);
  return actor;
}

namespace {

// The soft actor behind `actor`; else null with `error` set.
template <typename A>
auto* SoftActor(A* actor, Error& error) {
  using Soft = std::conditional_t<std::is_const_v<A>, const engine::EngineSoftActor, engine::EngineSoftActor>;
  auto* soft = dynamic_cast<Soft*>(actor);
  if (soft == nullptr) {
    KELVO_SET_ERROR(error, actor == nullptr ? "An actor is required." : "Material fields belong to soft actors only.");
  }
  return soft;
}

}  // namespace

void SetSoftMaterialParamsField(Actor* actor, const SoftMaterialParams& params, int32_t elementIndex, Error& error) {
  if (engine::EngineSoftActor* soft = SoftActor(actor, error)) soft->SetElementMaterialParams(params, elementIndex, error);
}

SoftMaterialParams GetSoftMaterialParamsField(const Actor* actor, int32_t elementIndex, Error& error) {
  const engine::EngineSoftActor* soft = SoftActor(actor, error);
  return soft != nullptr ? soft->GetElementMaterialParams(elementIndex, error) : SoftMaterialParams{};
}

}  // namespace kelvo::experimental
