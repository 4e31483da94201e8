#pragma once
// The scene check shared by the experimental actor factories.
#include "kelvo_core/utils/error.h"
#include "api/scene_impl.h"

namespace kelvo::experimental {

// The engine scene behind `scene` when it may be used from this thread; else null with `error` set.
inline engine::EngineScene* UsableScene(Scene* scene, Error& error) {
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

}  // namespace kelvo::experimental
