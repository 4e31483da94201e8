#pragma once
// EngineLinkActor: one link of an articulated actor seen as a rigid actor (a nested link actor). It
// owns no body of its own: every getter reads the link from its owner's articulated body, and the
// link moves only through its owner's joints. Its local frame is the link frame. It keeps its own
// query registrations and the contact results of the last step (the samples of its link).
// Lifetime: its owner holds a reference to it while the owner lives and lets it go when destroyed;
// it holds one to its owner, so that a held stale link still reaches its (destroyed) owner.

#include <atomic>
#include <string>
#include <vector>

#include "api/actor_capabilities.h"
#include "api/contact_results.h"
#include "api/engine_actor_operations.h"
#include "kelvo/actor.h"
#include "kelvo_core/utils/memory_holds.h"

namespace kelvo::physics {
class Articulation;
}

// Defines the actor operation `signature` as one that checks the actor is alive (its Body(error))
// and then refuses with `message`, returning `result`.
#define KELVO_REFUSED_OPERATION(signature, result, message) \
  signature {                                               \
    if (Body(error) != nullptr) KELVO_SET_ERROR(error, message); \
    return result;                                          \
  }

namespace kelvo::engine {

class EngineArticulatedActor;
class EngineScene;

class EngineLinkActor final : public Actor, public ActorCapabilities {
 public:
  struct Setup {
    ActorHandle handle;
    std::string name;  // "<owner's name>/<link name>"
    int link = 0;
    ColliderType colliderType = ColliderType::NONE;
    double volume = 0.0;  // of the link's solid shape (0 without one)
  };
  EngineLinkActor(EngineArticulatedActor& owner, Setup setup);
  ~EngineLinkActor() override;

  KELVO_ENGINE_ACTOR_OPERATIONS
  ActorType GetType() const override { return ActorType::RIGID; }
  bool SupportsInverseKinematics() const override { return true; }
  void DropFrictionForInverseKinematics() override { DropContactFriction(*this); }
  // Its articulated actor, while the link is alive.
  EngineArticulatedActor* ArticulationOwner(int& link) const override;
  bool IsContactSide() const override { return true; }
  // Its slot in the link contact ids (false: beyond them).
  bool FilterContactId(uint32_t& id) const override;
  bool GetContactSide(ContactSide& side) const override;
  // The contacts of a dynamic link.
  void Record(ActorRecorder& recorder) override;
  bool IsStatic() const override;
  ColliderType GetColliderType() const override { return _setup.colliderType; }
  bool HasRootTransform() const override { return !IsDestroyed(); }
  void CancelQuery(QueryHandle handle) override { _queries.Cancel(handle); }
  bool IsQuerySupported(QueryType type) const override { return !IsDestroyed() && RigidSupportsQuery(type); }
  SdfDistances GetSdfDistances(Error& error) const override;
  // Refreshes the registered contact queries after a step.
  void UpdateQueries(const EngineScene& scene);

  bool IsNestedLinkActor() const override { return true; }
  ActorHandle GetArticulatedActor(Error& error) override;
  PySpan<const double> GetArticulatedJacobian(Error& error) override;

  bool IsDestroyed() const override;
  void MarkDestroyed() { _destroyed = true; }
  int GetLink() const { return _setup.link; }
  EngineArticulatedActor& Owner() const { return *_owner; }

 private:
  // The owner's body when the link and its owner are alive; else null with `error` set.
  physics::Articulation* Body(Error& error) const;
  void RefuseOperation(Error& error) const override;

  ActorRef<EngineArticulatedActor> _owner;
  Setup _setup;
  std::atomic<bool> _destroyed{false};
  ViewVector<double> _jacobian;  // 6 x numDofs, sized once: its address holds for the actor's life
  QueryRegistry _queries;
  ContactResults _contacts;  // of the last step
};

}  // namespace kelvo::engine
