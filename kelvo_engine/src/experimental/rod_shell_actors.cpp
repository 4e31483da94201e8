// The experimental factories of rod and shell actors (engine_rod_actor.cpp builds them).
#include "experimental/usable_scene.h"
#include "kelvo/experimental.h"

namespace kelvo::experimental {

Actor* CreateRodActor(Scene* scene, const RodActorParams& params, Error& error) {
  engine::EngineScene* s = UsableScene(scene, error);
  return s != nullptr ? s->CreateRodActor(params, error) : nullptr;
}

Actor* CreateShellActor(Scene* scene, const ShellActorParams& params, Error& error) {
  engine::EngineScene* s = UsableScene(scene, error);
  return s != nullptr ? s->CreateShellActor(params, error) : nullptr;
}

}  // namespace kelvo::experimental
