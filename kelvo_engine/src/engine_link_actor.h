#pragma once
// EngineLinkActor: one link of an articulated actor seen as a rigid actor (a nested link actor). It
// owns nothing of its own: every query reads the link from its owner's articulated body, and the
// link moves only through its owner's joints. Its local frame is the link frame.

#include <atomic>
#include <string>
#include <vector>

#include "kelvo/actor.h"

namespace kelvo::physics {
struct ArticulatedBody;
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

class EngineLinkActor final : public Actor {
 public:
  struct Setup {
    ActorHandle handle;
    std::string name;  // "<owner's name>/<link name>"
    int link = 0;
    ColliderType colliderType = ColliderType::NONE;
    double volume = 0.0;  // of the link's solid shape (0 without one)
  };
  EngineLinkActor(EngineArticulatedActor& owner, Setup setup);

  ActorHandle GetHandle() const override { return _setup.handle; }
  Scene* GetScene() const override;
  const char* GetName() const override { return _setup.name.c_str(); }
  ActorType GetType() const override { return ActorType::RIGID; }
  ConvergenceStatus GetConvergenceStatus() const override;
  bool IsStatic() const override;
  ContactParams GetContactParams(Error& error) const override;
  void SetContactParams(const ContactParams& params, Error& error) override;
  ColliderType GetColliderType() const override { return _setup.colliderType; }
  bool HasRootTransform() const override { return !IsDestroyed(); }
  TransformRT GetRootTransform() const override;
  void SetRootTransform(const TransformRT& worldFromLocal, Error& error) override;
  Real3 GetRigidCenterOfMassLocal(Error& error) const override;
  TransformRT GetCenterOfMassTransform(Error& error) const override;
  void SetCenterOfMassTransform(const TransformRT& worldFromCom, Error& error) override;
  Real6 GetRigidMomentOfInertiaLocal(Error& error) const override;
  void SetVelocity(const Real3& linearVel, const Real3& angularVel, Error& error) override;
  Real3 GetLinearVelocity(Error& error) const override;
  Real3 GetAngularVelocity(Error& error) const override;
  double GetMass(Error& error) const override;
  double GetDensity(Error& error) const override;
  void SetDensity(double density, Error& error) override;
  void SetInertiaProperties(double mass, const Real3& centerOfMass, const Real6& momentOfInertia,
                            Error& error) override;
  double GetElasticEnergy(Error& error) const override;
  QueryHandle RegisterQuery(QueryType type, Error& error) override;
  QueryHandle RegisterQueryAndCompute(QueryType type, Error& error) override;
  void CancelQuery(QueryHandle) override {}
  bool IsQuerySupported(QueryType) const override { return false; }
  Span<const ContactPoint> GetContactPointsWorld(Error& error) const override;
  Span<const NodeContactForce> GetNodeContactForcesWorld(Error& error) const override;
  Real3 GetContactForceWorld(Error& error) const override;
  Real3 GetContactTorqueWorld(Error& error) const override;
  Real3 GetContactForceFromActorWorld(const Actor* other, Error& error) const override;
  PySpan<const double> GetDisplacements(Error& error) override;
  PySpan<const double> GetNodePositionsLocal(Error& error) override;
  void AddBoundaryConditionNodesWorld(PySpan<const int> nodeIndices, PySpan<const double> nodePositionsWorld,
                                      Error& error) override;

  bool IsNestedLinkActor() const override { return true; }
  ActorHandle GetArticulatedActor(Error& error) override;
  PySpan<const double> GetArticulatedJacobian(Error& error) override;

  bool IsDestroyed() const;
  void MarkDestroyed() { _destroyed = true; }
  int GetLink() const { return _setup.link; }
  EngineArticulatedActor& Owner() const { return _owner; }

 private:
  // The owner's body when the link and its owner are alive; else null with `error` set.
  physics::ArticulatedBody* Body(Error& error) const;
  void RefuseOperation(Error& error) const override;

  EngineArticulatedActor& _owner;
  Setup _setup;
  std::atomic<bool> _destroyed{false};
  std::vector<double> _jacobian;  // 6 x numDofs, sized once: its address holds for the actor's life
};

}  // namespace kelvo::engine
