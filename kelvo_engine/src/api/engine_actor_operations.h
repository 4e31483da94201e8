// The operations of kelvo::Actor that every engine actor class (rigid, soft, articulated, link, rod
// and shell) implements itself, declared once. Each class defines them in its own source files; its
// `_setup` record carries the handle and the name. Members whose answer is a constant of the class
// (type, static flag, collider type) and the operations only some kinds have stay in each class.
#pragma once

// A class whose destroyed actors keep only a small tombstone declares the calls and answers
// GetHandle and GetName from what it keeps.
#define KELVO_ENGINE_ACTOR_OPERATIONS                                                                     \
  ActorHandle GetHandle() const override { return _setup.handle; }                                        \
  const char* GetName() const override { return _setup.name.c_str(); }                                    \
  KELVO_ENGINE_ACTOR_CALLS

#define KELVO_ENGINE_ACTOR_CALLS                                                                          \
  Scene* GetScene() const override;                                                                       \
  ConvergenceStatus GetConvergenceStatus() const override;                                                \
  ContactParams GetContactParams(Error& error) const override;                                            \
  void SetContactParams(const ContactParams& params, Error& error) override;                              \
  TransformRT GetRootTransform() const override;                                                          \
  void SetRootTransform(const TransformRT& worldFromLocal, Error& error) override;                        \
  Real3 GetRigidCenterOfMassLocal(Error& error) const override;                                           \
  TransformRT GetCenterOfMassTransform(Error& error) const override;                                      \
  void SetCenterOfMassTransform(const TransformRT& worldFromCom, Error& error) override;                  \
  Real6 GetRigidMomentOfInertiaLocal(Error& error) const override;                                        \
  void SetVelocity(const Real3& linearVel, const Real3& angularVel, Error& error) override;               \
  Real3 GetLinearVelocity(Error& error) const override;                                                   \
  Real3 GetAngularVelocity(Error& error) const override;                                                  \
  double GetMass(Error& error) const override;                                                            \
  double GetDensity(Error& error) const override;                                                         \
  void SetDensity(double density, Error& error) override;                                                 \
  void SetInertiaProperties(double mass, const Real3& centerOfMass, const Real6& momentOfInertia,         \
                            Error& error) override;                                                       \
  double GetElasticEnergy(Error& error) const override;                                                   \
  PySpan<const double> GetDisplacements(Error& error) override;                                           \
  PySpan<const double> GetNodePositionsLocal(Error& error) override;                                      \
  void AddBoundaryConditionNodesWorld(PySpan<const int> nodeIndices, PySpan<const double> nodePositionsWorld, \
                                      Error& error) override;                                             \
  /* Queries and contact results. */                                                                     \
  QueryHandle RegisterQuery(QueryType type, Error& error) override;                                       \
  QueryHandle RegisterQueryAndCompute(QueryType type, Error& error) override;                             \
  Span<const ContactPoint> GetContactPointsWorld(Error& error) const override;                            \
  Span<const NodeContactForce> GetNodeContactForcesWorld(Error& error) const override;                    \
  Real3 GetContactForceWorld(Error& error) const override;                                                \
  Real3 GetContactTorqueWorld(Error& error) const override;                                               \
  Real3 GetContactForceFromActorWorld(const Actor* other, Error& error) const override;
