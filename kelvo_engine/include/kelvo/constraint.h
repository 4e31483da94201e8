#pragma once

#include "kelvo/actor.h"
#include "kelvo/actor_enums.h"
#include "kelvo/counted_record.h"
#include "kelvo/handles.h"
#include "kelvo_core/math/value_types.h"
#include "kelvo_core/utils/dynamic_array.h"
#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/span.h"

namespace kelvo {

class Scene;

// A constraint of a scene: a spring-damper (with optional saturation) acting on the degrees of
// freedom of one or two actors, one more term of the scene's implicit step. Constraints are created
// and destroyed by their scene; destroying an actor destroys its constraints. A destroyed constraint
// is an inert tombstone while anything still refers to it: its handle and type still read back, the
// other getters return neutral values, and every operation that reports through Error fails with
// "The constraint has been destroyed.".
//
// Lifetime: a constraint counts references (CountedRef, counted_record.h), as actors do. Its scene
// holds one while it lives, a binding object another; a destroyed scene constraint's record is freed
// when the last reference goes (not while raw record pointers are held). The joint-limit and pose
// constraints an articulated actor owns are held by the actor instead, and freed likewise.
class Constraint : public CountedRecord {
 public:

  virtual ConstraintType GetType() const = 0;
  virtual ConstraintHandle GetHandle() const = 0;
  virtual double GetStiffness() const = 0;
  virtual void SetStiffness(double stiffness, Error& error) = 0;
  virtual double GetDamping() const = 0;
  virtual void SetDamping(double damping, Error& error) = 0;
  virtual double GetSaturation() const = 0;
  virtual void SetSaturation(double saturation, Error& error) = 0;
  // One value per constraint equation at the current state.
  virtual DynamicArray<double> GetDeviation() const = 0;
  // The generalized forces of the last step per actor and degree of freedom (CONSTRAINT_FORCE).
  virtual Span<const double> GetForce(Error& error) const = 0;
  virtual int GetNumActors() const = 0;
  virtual Scene* GetScene() const = 0;
  // Null for an index out of range.
  virtual Actor* GetActor(int actorIndex) const = 0;
  // Empty for an index out of range.
  virtual Span<const int> GetDofIndicesForActor(int actorIndex) const = 0;
  virtual void SetTargetPosition(const Real3& position, Error& error) = 0;
  virtual void SetTargetRotation(const Quaternion& rotation, Error& error) = 0;
  virtual void SetTargetDof(double target, Error& error) = 0;
  virtual void UpdateOldTarget(Error& error) = 0;
  virtual void SetRefRelativeRotation(const Quaternion& rotationA, const Quaternion& rotationB, Error& error) = 0;
  virtual Span<const double> GetLimitMinValues(Error& error) const = 0;
  virtual Span<const double> GetLimitMaxValues(Error& error) const = 0;
  virtual QueryHandle RegisterQuery(QueryType type, Error& error) = 0;
  virtual void CancelQuery(QueryHandle handle) = 0;
  virtual bool IsQuerySupported(QueryType type) const = 0;
};

}  // namespace kelvo
