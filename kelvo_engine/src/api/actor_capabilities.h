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

// The unit of a differentiable scene's adjoint that holds an actor's state: the actor hands itself
// to the member for its unit. A visitor overrides the units it takes; the others do nothing.
class AdjointUnitVisitor {
 public:
  virtual ~AdjointUnitVisitor() = default;
  // A rigid body slot: its 6 coordinates (centre of mass, rotation increment).
  virtual void RigidBody(const EngineActor&) {}
  // An articulated slot: the joint coordinates.
  virtual void Articulation(const EngineArticulatedActor&) {}
  // A rod or shell slot: the free nodes and a rod's free twists.
  virtual void NodeBody(const EngineRodShellActor&) {}
};

class ActorCapabilities {
 public:
  virtual ~ActorCapabilities() = default;
  // Hands the actor to `visitor`'s member for its adjoint unit and returns true; false (nothing
  // called) when back-propagation does not differentiate the actor.
  virtual bool VisitAdjointUnit(AdjointUnitVisitor& visitor) const {
    (void)visitor;
    return false;
  }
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
  // Hands the actor's rows of one recorded step to `recorder` (nothing: the actor is not recorded).
  virtual void Record(ActorRecorder& recorder) { (void)recorder; }
  virtual bool IsDestroyed() const = 0;
};

// The capabilities of `actor` (null: an actor of no kind with any).
inline const ActorCapabilities* CapabilitiesOf(const Actor* actor) {
  return dynamic_cast<const ActorCapabilities*>(actor);
}
inline ActorCapabilities* CapabilitiesOf(Actor* actor) { return dynamic_cast<ActorCapabilities*>(actor); }

// Hands `actor` to `visitor` (see ActorCapabilities::VisitAdjointUnit); false for null.
inline bool VisitAdjointUnit(const Actor* actor, AdjointUnitVisitor& visitor) {
  const ActorCapabilities* capabilities = CapabilitiesOf(actor);
  return capabilities != nullptr && capabilities->VisitAdjointUnit(visitor);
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
