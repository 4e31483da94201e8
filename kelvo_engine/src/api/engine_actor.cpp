// EngineActor: a rigid actor, one body of its scene's world.
#include <cmath>

#include "api/scene_impl.h"
#include "api/recording.h"

namespace kelvo::engine {

namespace {


// The world's body frame is the collider's, so an actor-frame transform is composed with the
// collider pose on the right. With no rotations, an actor at (1, 0, 0) and a pose offset of (0, 0,
// 2) put the body at (1, 0, 2).
TransformRT BodyFromActorFrame(const TransformRT& worldFromLocal, const TransformRT& pose) {
  return worldFromLocal * pose;
}
// Exact reverse of BodyFromActorFrame: body (1, 0, 2) with pose offset (0, 0, 2) gives back actor
// (1, 0, 0). Setters and getters must use the pair together, or a value read and written back
// would shift the actor.
TransformRT ActorFromBodyFrame(const TransformRT& worldFromBody, const TransformRT& pose) {
  return worldFromBody * Inverse(pose);
}

}  // namespace

// Computes R * M * R^T for a symmetric tensor packed as xx, xy, xz, yy, yz, zz. A quarter turn
// about z takes the diagonal (1, 2, 3) to (2, 1, 3). This changes the axes but not the reference
// point, so no offset term appears.
Real6 RotateInertia(const Quaternion& aFromB, const Real6& inertia) {
  // An unrotated collider gets its tensor back bit for bit, without rounding from the products
  // below.
  if (aFromB == Quaternion{}) return inertia;
  const double m[3][3] = {{inertia[0], inertia[1], inertia[2]},
                          {inertia[1], inertia[3], inertia[4]},
                          {inertia[2], inertia[4], inertia[5]}};
  double r[3][3];
  for (int c = 0; c < 3; ++c) {
    Real3 axis{};
    axis[c] = 1.0;
    // Column c of the matrix is the image of unit axis c, which keeps the quaternion convention in
    // Rotate alone.
    const Real3 column = Rotate(aFromB, axis);
    for (int i = 0; i < 3; ++i) r[i][c] = column[i];
  }
  double out[3][3] = {};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) out[i][j] += r[i][a] * m[a][b] * r[j][b];
  // The result is symmetric like the input, so the upper triangle is enough.
  return Real6{{out[0][0], out[0][1], out[0][2], out[1][1], out[1][2], out[2][2]}};
}

// The _kept fields are read from `setup` before it is moved into _live. Members initialise in
// declaration order, so _kept has to stay declared ahead of _live in the class.
EngineActor::EngineActor(EngineScene& scene, Setup setup)
    : _scene(scene),
      _sceneRef(&scene),
      _kept{setup.handle, KeptName(setup.name), setup.body, setup.colliderType, setup.isStatic},
      _live(std::make_unique<Live>(Live{std::move(setup), {}, {}, {}, {}, {}})) {}

// Frees the bulky part and leaves _kept, which still answers for the handle and name. From here
// _live is null, so a method must pass an IsDestroyed or World check before it touches _live.
void EngineActor::MarkDestroyed() {
  _kept.destroyed = true;
  _live.reset();
}

// Passes the scene the world's member function that destroys this kind of body, along with the
// body to destroy.
bool EngineActor::ReleaseFromScene(EngineScene& scene) {
  scene.ReleaseBody(*this, &physics::PhysicsWorld::DestroyBody, GetBody());
  return true;
}

Scene* EngineActor::GetScene() const { return &_scene; }

// An actor also counts as destroyed once its scene is, even if MarkDestroyed has not run on it.
bool EngineActor::IsDestroyed() const { return _kept.destroyed.load() || _scene.IsDestroyed(); }

// The gate for most methods: it returns null with `error` set when the actor is gone. Callers then
// return a default value, so a result means something only while the error is OK.
physics::PhysicsWorld* EngineActor::World(Error& error) const {
  if (IsDestroyed()) {
    KELVO_SET_ERROR(error, kActorDestroyed);
    return nullptr;
  }
  return _scene.GetWorld();
}

// World runs first, so a destroyed static actor reports that it is destroyed, not that it is
// static.
physics::PhysicsWorld* EngineActor::DynamicWorld(Error& error) const {
  physics::PhysicsWorld* world = World(error);
  if (world != nullptr && _kept.isStatic) {
    KELVO_SET_ERROR(error, "The operation is not supported for static actors.");
    return nullptr;
  }
  return world;
}

// The status belongs to the scene's last solve as a whole, not to this body; static and destroyed
// actors answer NONE.
ConvergenceStatus EngineActor::GetConvergenceStatus() const {
  if (IsDestroyed() || _kept.isStatic) return ConvergenceStatus::NONE;
  return _scene.GetLastConvergenceStatus();
}

ContactParams EngineActor::GetContactParams(Error& error) const {
  if (World(error) == nullptr) return {};
  return _live->setup.contact;
}

void EngineActor::SetContactParams(const ContactParams& params, Error& error) {
  physics::PhysicsWorld* world = World(error);
  if (world == nullptr) return;
  world->SetContactParams(_kept.body, params, error);
  // The stored copy, which GetContactParams returns, changes only after the world has accepted the
  // parameters, so the two stay in step.
  if (error.IsOK()) _live->setup.contact = params;
}

// There is no error argument, so a failure shows up as a default transform that looks like a real
// pose; callers that must tell them apart check IsDestroyed first.
TransformRT EngineActor::GetRootTransform() const {
  Error error;
  physics::PhysicsWorld* world = World(error);
  if (world == nullptr) return {};
  const TransformRT body = world->GetRootTransform(_kept.body, error);
  return error.IsOK() ? ActorFromBodyFrame(body, _live->setup.colliderPose) : TransformRT{};
}

void EngineActor::SetRootTransform(const TransformRT& worldFromLocal, Error& error) {
  // World, not DynamicWorld: static actors may be placed too.
  physics::PhysicsWorld* world = World(error);
  if (world == nullptr) return;
  if (!(std::isfinite(worldFromLocal.translation[0]) && std::isfinite(worldFromLocal.translation[1]) &&
        std::isfinite(worldFromLocal.translation[2]))) {
    KELVO_SET_ERROR(error, "The body transform must be finite.");
    return;
  }
  world->SetRootTransform(_kept.body, BodyFromActorFrame(worldFromLocal, _live->setup.colliderPose), error);
}

Real3 EngineActor::GetRigidCenterOfMassLocal(Error& error) const {
  physics::PhysicsWorld* world = DynamicWorld(error);
  if (world == nullptr) return {};
  const Real3 com = world->GetCenterOfMassLocal(_kept.body, error);
  // The world answers in the collider's frame. A center at that frame's origin with a pose offset
  // of (0, 0, 2) is reported as (0, 0, 2).
  return error.IsOK() ? TransformPoint(_live->setup.colliderPose, com) : Real3{};
}

TransformRT EngineActor::GetCenterOfMassTransform(Error& error) const {
  physics::PhysicsWorld* world = DynamicWorld(error);
  if (world == nullptr) return {};
  // The translation is already a world position and needs no conversion; only the rotation depends
  // on which local frame is meant.
  TransformRT com = world->GetCenterOfMassTransform(_kept.body, error);
  com.rotation = com.rotation * Conjugate(_live->setup.colliderPose.rotation);  // the actor frame's rotation
  return error.IsOK() ? com : TransformRT{};
}

void EngineActor::SetCenterOfMassTransform(const TransformRT& worldFromCom, Error& error) {
  physics::PhysicsWorld* world = DynamicWorld(error);
  if (world == nullptr) return;
  // Undoes the conversion in GetCenterOfMassTransform: the actor's rotation times the pose's
  // rotation is the body's, and the world position passes unchanged.
  world->SetCenterOfMassTransform(_kept.body,
                                  TransformRT{worldFromCom.rotation * _live->setup.colliderPose.rotation, worldFromCom.translation},
                                  error);
}

Real6 EngineActor::GetRigidMomentOfInertiaLocal(Error& error) const {
  physics::PhysicsWorld* world = DynamicWorld(error);
  if (world == nullptr) return {};
  const Real6 inertia = world->GetMomentOfInertiaLocal(_kept.body, error);
  // The tensor is turned from the body's axes to the actor's; the pose's translation plays no
  // part.
  return error.IsOK() ? RotateInertia(_live->setup.colliderPose.rotation, inertia) : Real6{};
}

void EngineActor::SetVelocity(const Real3& linearVel, const Real3& angularVel, Error& error) {
  physics::PhysicsWorld* world = World(error);
  if (world == nullptr) return;
  world->SetVelocity(_kept.body, linearVel, angularVel, error);
}

Real3 EngineActor::GetLinearVelocity(Error& error) const {
  physics::PhysicsWorld* world = World(error);
  if (world == nullptr) return {};
  return world->GetLinearVelocity(_kept.body, error);
}

Real3 EngineActor::GetAngularVelocity(Error& error) const {
  physics::PhysicsWorld* world = World(error);
  if (world == nullptr) return {};
  return world->GetAngularVelocity(_kept.body, error);
}

double EngineActor::GetMass(Error& error) const {
  physics::PhysicsWorld* world = DynamicWorld(error);
  if (world == nullptr) return 0.0;
  return world->GetMass(_kept.body, error);
}

double EngineActor::GetDensity(Error& error) const {
  physics::PhysicsWorld* world = DynamicWorld(error);
  if (world == nullptr) return 0.0;
  return world->GetDensity(_kept.body, error);
}

void EngineActor::SetDensity(double density, Error& error) {
  physics::PhysicsWorld* world = DynamicWorld(error);
  if (world == nullptr) return;
  world->SetDensity(_kept.body, density, error);
}

void EngineActor::SetInertiaProperties(double mass, const Real3& centerOfMass, const Real6& momentOfInertia,
                                       Error& error) {
  physics::PhysicsWorld* world = DynamicWorld(error);
  if (world == nullptr) return;
  // Both values arrive in the actor's frame and go to the body's through the inverse pose,
  // mirroring the two getters. With a quarter-turn pose about z, an actor-frame diagonal (2, 1, 3)
  // is stored as (1, 2, 3).
  world->SetInertiaProperties(_kept.body, mass, TransformPointInverse(_live->setup.colliderPose, centerOfMass),
                              RotateInertia(Conjugate(_live->setup.colliderPose.rotation), momentOfInertia), error);
}

double EngineActor::GetElasticEnergy(Error& error) const {
  // A destroyed actor keeps the error from World; a live one gets the unsupported message, so this
  // call fails either way.
  if (World(error) == nullptr) return 0.0;
  KELVO_SET_ERROR(error, "Elastic energy is only supported for soft and soft-skinned actors.");
  return 0.0;
}

}  // namespace kelvo::engine

namespace kelvo::engine {

namespace {
constexpr const char* kDeformableOnly = "The operation is only supported for soft actors.";
}

PySpan<const double> EngineActor::GetDisplacements(Error& error) {
  // Reports the destroyed error first and the unsupported one otherwise; the returned span is
  // empty in both cases.
  if (World(error) != nullptr) KELVO_SET_ERROR(error, kDeformableOnly);
  return {};
}

PySpan<const double> EngineActor::GetNodePositionsLocal(Error& error) {
  if (World(error) != nullptr) KELVO_SET_ERROR(error, kDeformableOnly);
  return {};
}

void EngineActor::AddBoundaryConditionNodesWorld(PySpan<const int>, PySpan<const double>, Error& error) {
  if (World(error) != nullptr) KELVO_SET_ERROR(error, kDeformableOnly);
}

}  // namespace kelvo::engine

namespace kelvo::engine {

ShapeHandle EngineActor::GetReferenceShape(Error& error) const {
  return World(error) != nullptr ? AddContextShapeHandle(_live->setup.shape, error) : ShapeHandle{};
}

std::string_view EngineActor::GetContactLayer() const {
  Error error;
  const physics::PhysicsWorld* world = World(error);
  return world != nullptr ? _scene.LayerName(world->GetLayer(_kept.body, error)) : std::string_view();
}

void EngineActor::SetContactLayer(std::string_view layer) {
  Error error;
  physics::PhysicsWorld* world = World(error);
  uint32_t index = 0;
  // With no error argument, a destroyed actor or a layer name the scene does not resolve leaves
  // the layer as it was, without a report.
  if (world != nullptr && _scene.ActorLayerIndex(layer, index)) world->SetLayer(_kept.body, index, error);
}

// The collider's signed distance in its own frame (the body's root frame).
void EngineActor::GetPointsDistanceToSurface(PySpan<const Real3> pointsWorld, PySpan<double> outDistances,
                                             Error& error) {
  const physics::PhysicsWorld* world = World(error);
  if (world == nullptr || !CheckDistanceQuery(pointsWorld, outDistances, error)) return;
  // (a body without a collider has no surface to measure against; a point cloud's is not measured)
  if (_kept.colliderType == ColliderType::NONE || _kept.colliderType == ColliderType::POINT_CLOUD) {
    KELVO_SET_ERROR(error, "Distances to the surface need a collider: the actor's collider type is NONE or "
                           "POINT_CLOUD.");
    return;
  }
  // Takes the body's frame straight from the world. GetRootTransform would give the actor's frame,
  // which is off by the collider pose.
  const TransformRT frame = world->GetRootTransform(_kept.body, error);
  if (!error.IsOK()) return;
  const physics::Shape& shape = *_live->setup.shape->collider;
  for (size_t i = 0; i < pointsWorld.size; ++i) {
    // SignedDistance also fills a gradient, which this query discards.
    Real3 gradient;
    outDistances[i] = shape.SignedDistance(TransformPointInverse(frame, pointsWorld[i]), gradient);
  }
}

void EngineActor::Record(ActorRecorder& recorder) { recorder.Body(*this, GetShapeData(), GetBody(), nullptr); }

}  // namespace kelvo::engine
