// The operations of kelvo::Constraint that both engine constraint classes (the scene's constraints
// and the terms of an articulated actor's own energy) implement themselves, declared once. Each
// class defines them in its own source file; the type, handle, actor count and query support are
// constants of the class and stay in each.
#pragma once

#define KELVO_ENGINE_CONSTRAINT_OPERATIONS                                                                \
  double GetStiffness() const override;                                                                   \
  void SetStiffness(double stiffness, Error& error) override;                                             \
  double GetDamping() const override;                                                                     \
  void SetDamping(double damping, Error& error) override;                                                 \
  double GetSaturation() const override;                                                                  \
  void SetSaturation(double saturation, Error& error) override;                                           \
  DynamicArray<double> GetDeviation() const override;                                                     \
  Span<const double> GetForce(Error& error) const override;                                               \
  Scene* GetScene() const override;                                                                       \
  Actor* GetActor(int actorIndex) const override;                                                         \
  Span<const int> GetDofIndicesForActor(int actorIndex) const override;                                   \
  void SetTargetPosition(const Real3& position, Error& error) override;                                   \
  void SetTargetRotation(const Quaternion& rotation, Error& error) override;                              \
  void SetTargetDof(double target, Error& error) override;                                                \
  void UpdateOldTarget(Error& error) override;                                                            \
  void SetRefRelativeRotation(const Quaternion& rotationA, const Quaternion& rotationB, Error& error) override; \
  Span<const double> GetLimitMinValues(Error& error) const override;                                      \
  Span<const double> GetLimitMaxValues(Error& error) const override;                                      \
  QueryHandle RegisterQuery(QueryType type, Error& error) override;
