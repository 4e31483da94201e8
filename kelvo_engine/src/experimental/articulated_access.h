#pragma once
// The articulated-actor check shared by the experimental functions on articulated actors.
#include "engine_articulated_actor.h"
#include "kelvo/scene.h"
#include "kelvo_core/utils/error.h"

namespace kelvo::experimental {

// The body of a live articulated actor whose scene may be used from this thread; else null with
// `error` set.
inline physics::ArticulatedBody* ArticulatedBodyOf(const Actor* actor, Error& error) {
  auto* articulated = dynamic_cast<engine::EngineArticulatedActor*>(const_cast<Actor*>(actor));
  if (articulated == nullptr) {
    KELVO_SET_ERROR(error, "Only applicable to articulated actors.");
    return nullptr;
  }
  articulated->GetScene()->CheckAccess(error);
  return error.IsOK() ? articulated->MutableBody(error) : nullptr;
}

}  // namespace kelvo::experimental
