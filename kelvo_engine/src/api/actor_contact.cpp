// EngineActor: queries and the contact results of the last step. The results come from the contact
// samples the solver evaluated at the end of the step (PhysicsWorld::GetContactSamples), so that
// they are the forces the step balanced.
#include <algorithm>
#include <atomic>

#include "api/contact_results.h"
#include "api/scene_impl.h"

namespace kelvo::engine {

bool EngineActor::IsQuerySupported(QueryType type) const { return !IsDestroyed() && RigidSupportsQuery(type); }

QueryHandle EngineActor::RegisterQuery(QueryType type, Error& error) {
  if (World(error) == nullptr) return {};
  if (!RigidSupportsQuery(type)) {
    KELVO_SET_ERROR(error, kNoQueries);
    return {};
  }
  return _live->queries.Register(type);
}

QueryHandle EngineActor::RegisterQueryAndCompute(QueryType type, Error& error) {
  // The contact results need a solve: the data comes with the next step.
  return RegisterQuery(type, error);
}

void EngineActor::CancelQuery(QueryHandle handle) {
  if (_live) _live->queries.Cancel(handle);
}

void EngineActor::UpdateQueries() {
  const physics::PhysicsWorld* world = _scene.GetWorld();
  if (IsDestroyed() || world == nullptr) return;
  Error error;
  _live->contacts.Update(_scene, _live->queries, _kept.body, world->GetCenterOfMassTransform(_kept.body, error).translation);
  _live->queries.MarkComputed();
}

Span<const ContactPoint> EngineActor::GetContactPointsWorld(Error& error) const {
  return World(error) != nullptr ? _live->contacts.Points(_live->queries, error) : Span<const ContactPoint>{};
}

SdfDistances EngineActor::GetSdfDistances(Error& error) const {
  return World(error) != nullptr ? _live->contacts.Distances(_live->queries, error) : SdfDistances{};
}

Span<const NodeContactForce> EngineActor::GetNodeContactForcesWorld(Error& error) const {
  if (World(error) == nullptr) return {};
  KELVO_SET_ERROR(error, "Rigid actors have no node contact forces (QueryType.NODE_CONTACT_FORCES is not supported).");
  return {};
}

Real3 EngineActor::GetContactForceWorld(Error& error) const {
  return World(error) != nullptr ? _live->contacts.Force(_live->queries, error) : Real3{};
}

Real3 EngineActor::GetContactTorqueWorld(Error& error) const {
  return World(error) != nullptr ? _live->contacts.Torque(_live->queries, error) : Real3{};
}

Real3 EngineActor::GetContactForceFromActorWorld(const Actor* other, Error& error) const {
  return World(error) != nullptr ? _live->contacts.ForceFrom(_live->queries, other, error) : Real3{};
}

const Actor* EngineScene::ActorOfContactId(uint32_t id) const {
  if (physics::IsSoftContactId(id)) {
    const size_t soft = id & ~physics::kSoftContactTag;
    return soft < _softActorOfBody.size() ? _softActorOfBody[soft] : nullptr;
  }
  if (physics::IsRodShellContactId(id)) {
    // (The actors are made one per body, in order: the body's index finds its actor.)
    const physics::RodShellBodyId body = id & ~physics::kRodShellContactTag;
    if (body < _rodShellActors.size() && _rodShellActors[body]->GetBody() == body) return _rodShellActors[body].get();
    for (const auto& actor : _rodShellActors) {
      if (actor->GetBody() == body) return actor.get();
    }
    return nullptr;
  }
  return id < _actorOfBody.size() ? _actorOfBody[id] : nullptr;
}

const Actor* EngineScene::ActorOfSide(const physics::ContactSample& s, bool collider) const {
  const physics::BodyId body = collider ? s.collider : s.colliding;
  if (body != physics::ContactSample::kLinkSide) return ActorOfContactId(body);
  const uint32_t articulated = collider ? s.colliderArticulated : s.collidingArticulated;
  const int32_t link = collider ? s.colliderLink : s.collidingLink;
  for (const auto& actor : _articulatedActors) {
    if (actor->GetBody() == articulated && !actor->IsDestroyed()) {
      return link >= 0 && size_t(link) < actor->Links().size() ? actor->Links()[size_t(link)].get() : nullptr;
    }
  }
  return nullptr;
}

void EngineScene::AfterSolve(double dt) {
  if (IsDestroyed()) return;
  for (const auto& actor : _actors) actor->UpdateQueries();
  for (const auto& actor : _softActors) actor->UpdateQueries();
  for (const auto& actor : _rodShellActors) actor->UpdateQueries();
  for (const auto& actor : _articulatedActors) {
    for (const auto& link : actor->Links()) link->UpdateQueries(*this);
  }
  AfterSolveConstraints(dt);
  RecordStep(dt);
}

}  // namespace kelvo::engine
