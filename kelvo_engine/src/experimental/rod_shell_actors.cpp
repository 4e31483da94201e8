// The experimental factories of rod and shell actors (engine_rod_actor.cpp builds them).
#include "kelvo/experimental.h"
#include "scene_impl.h"

namespace kelvo::experimental {

namespace {

// The engine scene behind `scene` when it may be used from this thread; else null with `error` set.
engine::EngineScene* UsableScene(Scene* scene, Error& error) {
  auto* engineScene = dynamic_cast<engine::EngineScene*>(scene);
  if (engineScene == nullptr) {
    KELVO_SET_ERROR(error, "A scene is required.");
    return nullptr;
  }
  engineScene->CheckAccess(error);
  if (!error.IsOK()) return nullptr;
  if (engineScene->IsDestroyed()) {
    KELVO_SET_ERROR(error, "The scene has been destroyed.");
    return nullptr;
  }
  return engineScene;
}

}  // namespace

Actor* CreateRodActor(Scene* scene, const RodActorParams& params, Error& error) {
  engine::EngineScene* s = UsableScene(scene, error);
  return s != nullptr ? s->CreateRodActor(params, error) : nullptr;
}

Actor* CreateShellActor(Scene* scene, const ShellActorParams& params, Error& error) {
  engine::EngineScene* s = UsableScene(scene, error);
  return s != nullptr ? s->CreateShellActor(params, error) : nullptr;
}

}  // namespace kelvo::experimental
