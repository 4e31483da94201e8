#pragma once
// Checks shared by the experimental engine functions: a context, an articulated actor.
#include "api/engine_articulated_actor.h"
#include "kelvo/context.h"
#include "kelvo/scene.h"
#include "kelvo_core/utils/error.h"
#include "world/body.h"

namespace kelvo::experimental {

// Whether `context` is given; else `error` is set.
inline bool ContextGiven(const Context* context, Error& error) {
  if (context == nullptr) KELVO_SET_ERROR(error, "There is no context.");
  return context != nullptr;
}

// The actor itself when it is an articulated actor (not one of its links); else null.
inline engine::EngineArticulatedActor* ArticulatedActorOf(const Actor* actor) {
  int link = -1;
  engine::EngineArticulatedActor* owner = engine::ArticulationOwnerOf(actor, link);
  return link < 0 ? owner : nullptr;
}

// The body of a live articulated actor whose scene may be used from this thread; else null with
// `error` set.
inline physics::Articulation* ArticulationOf(const Actor* actor, Error& error) {
  engine::EngineArticulatedActor* articulated = ArticulatedActorOf(actor);
  if (articulated == nullptr) {
    KELVO_SET_ERROR(error, "Only applicable to articulated actors.");
    return nullptr;
  }
  articulated->GetScene()->CheckAccess(error);
  return error.IsOK() ? articulated->LiveBody(error) : nullptr;
}

}  // namespace kelvo::experimental
