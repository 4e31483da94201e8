#pragma once
// EngineArticulatedConstraint: a term of an articulated actor's own step energy seen through the
// Constraint interface: a joint's limits, or one spring of the pose controller (a joint's
// coordinates, a link's position or a link's rotation towards the target). The actor creates and
// destroys these (the scene's constraint factories do not); gains read and write the body's own
// parameters, the deviation is the term's residual at the current pose. Targets are set through
// the actor's controller methods, and no query type is supported.
//
// Lifetime: the actor holds a reference to each of its constraints while it lives and lets them go
// when it is destroyed; a constraint holds one to its actor, so that a held stale constraint still
// reaches its (destroyed) owner.

#include <atomic>
#include <vector>

#include "api/engine_constraint_operations.h"
#include "kelvo/actor.h"
#include "kelvo/constraint.h"
#include "kelvo_core/utils/memory_holds.h"

namespace kelvo::physics {
class Articulation;
}

namespace kelvo::engine {

class EngineArticulatedActor;

class EngineArticulatedConstraint final : public Constraint {
 public:
  enum class Kind { kLimit, kJoint, kLinkTranslation, kLinkRotation };
  // `link` is the link whose joint (kLimit, kJoint) or frame (the others) the term acts on.
  EngineArticulatedConstraint(EngineArticulatedActor& owner, const physics::Articulation& body, Kind kind, int link,
                              ConstraintHandle handle);
  ~EngineArticulatedConstraint() override;

  ConstraintType GetType() const override { return _type; }
  ConstraintHandle GetHandle() const override { return _handle; }
  int GetNumActors() const override { return IsDestroyed() ? 0 : 1; }
  KELVO_ENGINE_CONSTRAINT_OPERATIONS
  void CancelQuery(QueryHandle) override {}
  bool IsQuerySupported(QueryType) const override { return false; }

  bool IsDestroyed() const;
  void MarkDestroyed() { _destroyed = true; }
  Kind GetKind() const { return _kind; }
  int GetLink() const { return _link; }

 private:
  // The owner's body when this constraint and its owner are alive; else null with `error` set.
  physics::Articulation* Body(Error& error) const;
  // The gain `field` (0 stiffness, 1 damping, 2 saturation) of the term, or null with `error` set.
  double* Gain(int field, Error& error) const;
  void SetGain(int field, double value, Error& error);
  // Sets `error` for a target or limit operation: not applicable, or (for an alive constraint)
  // `message`.
  void Refuse(const char* message, Error& error) const;

  ActorRef<EngineArticulatedActor> _owner;
  Kind _kind;
  int _link;
  ConstraintHandle _handle;
  ConstraintType _type = ConstraintType::NONE;
  ViewVector<int> _dofs;          // the owner's DoFs the term depends on (handed out as a view)
  ViewVector<double> _min, _max;  // kLimit: the joint's limits per DoF (handed out as views)
  std::atomic<bool> _destroyed{false};
};

}  // namespace kelvo::engine
