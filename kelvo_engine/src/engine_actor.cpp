// EngineActor: a rigid actor, one body of its scene's world.
#include <cmath>

#include "scene_impl.h"

namespace kelvo::engine {

namespace {

constexpr const char* kActorDestroyed = "The actor has been destroyed.";

// The body frame of the actor frame `worldFromLocal`, and back (the shape offset is local).
TransformRT BodyFromActorFrame(const TransformRT& worldFromLocal, const Real3& offset) {
  return TransformRT{worldFromLocal.rotation, TransformPoint(worldFromLocal, offset)};
}
// Both frames share their rotation and differ by the rotated offset. With offset (1, 0, 0) and an
// actor at (0, 0, 2) turned 90 degrees about z, the body sits at (0, 1, 2); subtracting the
// rotated offset (0, 1, 0) gives the actor's position back.
TransformRT ActorFromBodyFrame(const TransformRT& worldFromBody, const Real3& offset) {
  return TransformRT{worldFromBody.rotation, worldFromBody.translation - Rotate(worldFromBody.rotation, offset)};
}

}  // namespace

EngineActor::EngineActor(EngineScene& scene, Setup setup) : _scene(scene), _setup(std::move(setup)) {}

Scene* EngineActor::GetScene() const { return &_scene; }

// A destroyed scene makes its actors count as destroyed too, even when their own flag is unset.
bool EngineActor::IsDestroyed() const { return _destroyed.load() || _scene.IsDestroyed(); }

// The common gate of the accessors: a destroyed actor sets the error and yields null, and callers
// must return before using the pointer.
physics::PhysicsWorld* EngineActor::World(Error& error) const {
  if (IsDestroyed()) {
    KELVO_SET_ERROR(error, kActorDestroyed);
    return nullptr;
  }
  return _scene.GetWorld();
}

physics::PhysicsWorld* EngineActor::DynamicWorld(Error& error) const {
  physics::PhysicsWorld* world = World(error);
  // The null test comes first so that the error set by World is kept and not replaced by the one
  // for static actors.
  if (world != nullptr && _setup.isStatic) {
    KELVO_SET_ERROR(error, "The operation is not supported for static actors.");
    return nullptr;
  }
  return world;
}

// Has no error to report through, so destroyed and static actors both answer NONE; the others
// share the scene's last status.
ConvergenceStatus EngineActor::GetConvergenceStatus() const {
  if (IsDestroyed() || _setup.isStatic) return ConvergenceStatus::NONE;
  return _scene.GetLastConvergenceStatus();
}

// World serves only as the check for destruction here; the answer is the copy kept in _setup.
ContactParams EngineActor::GetContactParams(Error& error) const {
  if (World(error) == nullptr) return {};
  return _setup.contact;
}

void EngineActor::SetContactParams(const ContactParams& params, Error& error) {
  physics::PhysicsWorld* world = World(error);
  if (world == nullptr) return;
  world->SetFriction(_setup.body, params.coulombFrictionCoefficient, error);
  // Stored only once the world has accepted the friction, so that a refused value doesn't show up
  // in GetContactParams. Of the parameters, the world is handed just the Coulomb coefficient.
  if (error.IsOK()) _setup.contact = params;
}

// The error stays local, so a caller can't tell a failure from a default transform; code that
// needs the difference must ask IsDestroyed first.
TransformRT EngineActor::GetRootTransform() const {
  Error error;
  physics::PhysicsWorld* world = World(error);
  if (world == nullptr) return {};
  const TransformRT body = world->GetRootTransform(_setup.body, error);
  return error.IsOK() ? ActorFromBodyFrame(body, _setup.shapeOffset) : TransformRT{};
}

void EngineActor::SetRootTransform(const TransformRT& worldFromLocal, Error& error) {
  physics::PhysicsWorld* world = World(error);
  if (world == nullptr) return;
  // Tested before the conversion, so a NaN or infinite translation leaves the body where it was.
  if (!(std::isfinite(worldFromLocal.translation[0]) && std::isfinite(worldFromLocal.translation[1]) &&
        std::isfinite(worldFromLocal.translation[2]))) {
    KELVO_SET_ERROR(error, "The body transform must be finite.");
    return;
  }
  world->SetRootTransform(_setup.body, BodyFromActorFrame(worldFromLocal, _setup.shapeOffset), error);
}

Real3 EngineActor::GetRigidCenterOfMassLocal(Error& error) const {
  physics::PhysicsWorld* world = DynamicWorld(error);
  if (world == nullptr) return {};
  const Real3 com = world->GetCenterOfMassLocal(_setup.body, error);
  // The world measures from the body's origin, which lies at shapeOffset in the actor frame. A
  // centre at (0, 0.5, 0) with offset (0, 1, 0) is reported as (0, 1.5, 0).
  return error.IsOK() ? com + _setup.shapeOffset : Real3{};
}

// Passed through without the shape offset, unlike the root transform: a world pose of the centre
// of mass doesn't depend on which local origin is used.
TransformRT EngineActor::GetCenterOfMassTransform(Error& error) const {
  physics::PhysicsWorld* world = DynamicWorld(error);
  if (world == nullptr) return {};
  return world->GetCenterOfMassTransform(_setup.body, error);
}

void EngineActor::SetCenterOfMassTransform(const TransformRT& worldFromCom, Error& error) {
  physics::PhysicsWorld* world = DynamicWorld(error);
  if (world == nullptr) return;
  world->SetCenterOfMassTransform(_setup.body, worldFromCom, error);
}

Real6 EngineActor::GetRigidMomentOfInertiaLocal(Error& error) const {
  physics::PhysicsWorld* world = DynamicWorld(error);
  if (world == nullptr) return {};
  return world->GetMomentOfInertiaLocal(_setup.body, error);
}

// Goes through World, not DynamicWorld, so a static actor isn't turned away here.
void EngineActor::SetVelocity(const Real3& linearVel, const Real3& angularVel, Error& error) {
  physics::PhysicsWorld* world = World(error);
  if (world == nullptr) return;
  world->SetVelocity(_setup.body, linearVel, angularVel, error);
}

Real3 EngineActor::GetLinearVelocity(Error& error) const {
  physics::PhysicsWorld* world = World(error);
  if (world == nullptr) return {};
  return world->GetLinearVelocity(_setup.body, error);
}

Real3 EngineActor::GetAngularVelocity(Error& error) const {
  physics::PhysicsWorld* world = World(error);
  if (world == nullptr) return {};
  return world->GetAngularVelocity(_setup.body, error);
}

// A 0.0 also stands for a destroyed or static actor, so the error has to be checked before the
// value is used.
double EngineActor::GetMass(Error& error) const {
  physics::PhysicsWorld* world = DynamicWorld(error);
  if (world == nullptr) return 0.0;
  return world->GetMass(_setup.body, error);
}

double EngineActor::GetDensity(Error& error) const {
  physics::PhysicsWorld* world = DynamicWorld(error);
  if (world == nullptr) return 0.0;
  return world->GetDensity(_setup.body, error);
}

void EngineActor::SetDensity(double density, Error& error) {
  physics::PhysicsWorld* world = DynamicWorld(error);
  if (world == nullptr) return;
  world->SetDensity(_setup.body, density, error);
}

void EngineActor::SetInertiaProperties(double mass, const Real3& centerOfMass, const Real6& momentOfInertia,
                                       Error& error) {
  physics::PhysicsWorld* world = DynamicWorld(error);
  if (world == nullptr) return;
  // The inverse of the shift in GetRigidCenterOfMassLocal; the two must change together, or a
  // centre read and written back would move by the offset. The inertia needs no turning, since
  // both frames have the same axes.
  world->SetInertiaProperties(_setup.body, mass, centerOfMass - _setup.shapeOffset, momentOfInertia, error);
}

double EngineActor::GetElasticEnergy(Error& error) const {
  // Checked first so that a destroyed actor reports its destruction and not the unsupported
  // operation. The result is 0.0 with an error either way.
  if (World(error) == nullptr) return 0.0;
  KELVO_SET_ERROR(error, "Elastic energy is only supported for soft and soft-skinned actors.");
  return 0.0;
}

}  // namespace kelvo::engine
