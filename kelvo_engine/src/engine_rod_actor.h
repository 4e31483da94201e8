#pragma once
// EngineRodShellActor: a rod or shell actor, one rod/shell body of its scene's world
// (actors/rod_shell_body.h). Like a soft actor its local frame stays where it was created; node
// arrays are world positions inside the world and local ones at the actor boundary.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine_layered_body_actor.h"
#include "kelvo/actor.h"
#include "physics/world.h"
#include "shape_registry.h"

namespace kelvo::engine {

class EngineScene;

class EngineRodShellActor final : public LayeredBodyActor<EngineRodShellActor> {
 public:
  struct Setup {
    ActorHandle handle;
    std::string name;
    ActorType type = ActorType::ROD;
    ColliderType colliderType = ColliderType::NONE;
    physics::RodShellBodyId body = 0;
    TransformRT worldFromLocal;
    std::vector<double> restLocal;  // 3 per node, the shape's coordinates
    std::shared_ptr<const ShapeData> shape;
  };
  EngineRodShellActor(EngineScene& scene, Setup setup);

  ActorHandle GetHandle() const override { return _setup.handle; }
  Scene* GetScene() const override;
  const char* GetName() const override { return _setup.name.c_str(); }
  ActorType GetType() const override { return _setup.type; }
  ConvergenceStatus GetConvergenceStatus() const override;
  bool IsStatic() const override { return false; }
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
  PySpan<const double> GetDisplacements(Error& error) override;
  PySpan<const double> GetNodePositionsLocal(Error& error) override;
  void AddBoundaryConditionNodesWorld(PySpan<const int> nodeIndices, PySpan<const double> nodePositionsWorld,
                                      Error& error) override;
  // No query type is supported on rods and shells: registration and the contact getters report it.
  QueryHandle RegisterQuery(QueryType type, Error& error) override;
  QueryHandle RegisterQueryAndCompute(QueryType type, Error& error) override;
  void CancelQuery(QueryHandle) override {}
  bool IsQuerySupported(QueryType) const override { return false; }
  Span<const ContactPoint> GetContactPointsWorld(Error& error) const override;
  Span<const NodeContactForce> GetNodeContactForcesWorld(Error& error) const override;
  Real3 GetContactForceWorld(Error& error) const override;
  Real3 GetContactTorqueWorld(Error& error) const override;
  Real3 GetContactForceFromActorWorld(const Actor* other, Error& error) const override;


  bool IsDestroyed() const;
  void MarkDestroyed() { _destroyed = true; }
  physics::RodShellBodyId GetBody() const { return _setup.body; }

 private:
  friend class LayeredBodyActor<EngineRodShellActor>;
  physics::RodShellBody* Body(Error& error) const;
  // Sets `error` (after the liveness check) for an operation this kind of actor does not have.
  void Unsupported(const char* message, Error& error) const;
  void UpdateLocalPositions(const physics::RodShellBody& body);

  EngineScene& _scene;
  Setup _setup;
  std::atomic<bool> _destroyed{false};
  // Arrays handed out as spans: sized once, so their addresses never change.
  std::vector<double> _positionsLocal;
  std::vector<double> _displacements;
};

}  // namespace kelvo::engine
