#pragma once
// What the scene's tools (back-propagation, inverse kinematics, the recorder, contact filters and
// batches) ask an actor of this engine instead of testing its kind. Every actor kind of the engine
// implements ActorCapabilities; an actor that says no is one the tool refuses.

#include <cstdint>

#include "kelvo/actor.h"

namespace kelvo::engine {

class ActorRecorder;
class EngineActor;
class EngineArticulatedActor;
class EngineRodShellActor;
class EngineScene;
class EngineSoftActor;
struct ContactSide;

// For the tools that need an actor's own class (back-propagation's adjoint units, prefab export):
// the actor hands itself to the member for its kind (ActorCapabilities::Accept). A visitor
// overrides the kinds it takes; the others do nothing.
class ActorKindVisitor {
 public:
  virtual ~ActorKindVisitor() = default;
  // A rigid actor (as an adjoint unit: its 6 coordinates, centre of mass and rotation increment).
  virtual void RigidActor(const EngineActor&) {}
  // A soft actor.
  virtual void SoftActor(const EngineSoftActor&) {}
  // An articulated actor (as an adjoint unit: its joint coordinates).
  virtual void ArticulatedActor(const EngineArticulatedActor&) {}
  // A rod or shell actor (as an adjoint unit: its free nodes and a rod's free twists).
  virtual void RodShellActor(const EngineRodShellActor&) {}
};

class ActorCapabilities {
 public:
  virtual ~ActorCapabilities() = default;
  // Hands the actor to `visitor`'s member for its kind (nothing: a kind no visitor takes).
  virtual void Accept(ActorKindVisitor& visitor) const { (void)visitor; }
  // Whether back-propagation differentiates the actor (it is a unit of the adjoint), and whether a
  // prefab export writes it as an actor of its own.
  virtual bool HasAdjointUnit() const { return false; }
  virtual bool IsExported() const { return false; }
  // Whether an inverse-kinematics solver's scene may hold the actor, and takes away the actor's
  // friction (contact and joint) for one.
  virtual bool SupportsInverseKinematics() const { return false; }
  virtual void DropFrictionForInverseKinematics() {}
  // The articulated actor the actor is or belongs to, with `link` the actor's link (-1: the
  // articulated actor itself); null (link -1) for an actor of no articulation.
  virtual EngineArticulatedActor* ArticulationOwner(int& link) const {
    link = -1;
    return nullptr;
  }
  // Whether the actor takes part in contact as a side of its own (samples or a collider), and the
  // contact id that contact filters name it by (false: none it can be filtered by).
  virtual bool IsContactSide() const { return false; }
  virtual bool FilterContactId(uint32_t& id) const {
    (void)id;
    return false;
  }
  // The side the actor is in the world's contact samples (false: none), which names it in the
  // contact reports (EngineScene::ActorOfSide).
  virtual bool GetContactSide(ContactSide& side) const {
    (void)side;
    return false;
  }
  // Hands the actor's rows of one recorded step to `recorder` (nothing: the actor is not recorded).
  virtual void Record(ActorRecorder& recorder) { (void)recorder; }
  // Destroys the actor's body in `scene`'s world, forgets the actor in the scene's per-kind tables
  // and marks it destroyed (with what goes with it), once the scene has dropped the actor's handle,
  // debug drawing and constraints. Returns whether the actor has an entry of its own in the scene's
  // actor lists; false (nothing done): an actor that goes with its owner (a link).
  virtual bool ReleaseFromScene(EngineScene& scene) {
    (void)scene;
    return false;
  }
  // Whether the actor (or its scene) has been destroyed.
  virtual bool IsDestroyed() const = 0;
};

// The capabilities of `actor` (null: an actor of no kind with any).
inline const ActorCapabilities* CapabilitiesOf(const Actor* actor) {
  return dynamic_cast<const ActorCapabilities*>(actor);
}
inline ActorCapabilities* CapabilitiesOf(Actor* actor) { return dynamic_cast<ActorCapabilities*>(actor); }

// Hands `actor` to `visitor`'s member for its adjoint unit and returns true; false (nothing called)
// when back-propagation does not differentiate the actor (or for null).
inline bool VisitAdjointUnit(const Actor* actor, ActorKindVisitor& visitor) {
  const ActorCapabilities* capabilities = CapabilitiesOf(actor);
  if (capabilities == nullptr || !capabilities->HasAdjointUnit()) return false;
  capabilities->Accept(visitor);
  return true;
}

// The articulated actor `actor` is (with `link` -1) or is a live link of (with `link` its index);
// null (link -1) for any other actor.
inline EngineArticulatedActor* ArticulationOwnerOf(const Actor* actor, int& link) {
  const ActorCapabilities* capabilities = CapabilitiesOf(actor);
  link = -1;
  return capabilities != nullptr ? capabilities->ArticulationOwner(link) : nullptr;
}

// Sets the actor's Coulomb and viscous contact friction to zero (a rigid actor or a link).
inline void DropContactFriction(Actor& actor) {
  Error ignored;
  ContactParams contact = actor.GetContactParams(ignored);
  contact.coulombFrictionCoefficient = 0.0;
  contact.viscousFrictionCoefficient = 0.0;
  actor.SetContactParams(contact, ignored);
}

}  // namespace kelvo::engine
