#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "kelvo_core/utils/log.h"
#include "world_internal.h"

namespace kelvo::physics {

namespace {

constexpr uint32_t kAllLayers = 0xffffffffu;

bool IsNonNegativeFinite(double v) { return std::isfinite(v) && v >= 0.0; }
bool IsPositiveFinite(double v) { return std::isfinite(v) && v > 0.0; }

// A rotation quaternion from user input: finite and not zero; returned normalized.
bool ReadRotation(const Quaternion& q, Quaternion& out, Error& error) {
  const double n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  if (!IsFinite(q) || !(n > 0.0) || !std::isfinite(n)) {
    KELVO_SET_ERROR(error, "The rotation must be a finite non-zero quaternion.");
    return false;
  }
  out = Normalize(q);
  return true;
}

// Sylvester's criterion and the triangle inequality of the principal moments (on the diagonal,
// which bounds the principal ones for a positive definite tensor).
bool IsPlausibleInertia(const Mat3& m) {
  const double d1 = m(0, 0);
  const double d2 = m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0);
  if (!(d1 > 0.0 && d2 > 0.0 && m.Determinant() > 0.0)) return false;
  return m(0, 0) <= m(1, 1) + m(2, 2) && m(1, 1) <= m(0, 0) + m(2, 2) && m(2, 2) <= m(0, 0) + m(1, 1);
}

// Inertia about a point displaced by d from the centre of mass (parallel axes).
Mat3 ShiftInertia(const Mat3& inertia, double mass, const Real3& d) {
  return inertia + (Mat3::Identity() * Dot(d, d) - Mat3::Outer(d, d)) * mass;
}

void TangentBasis(const Real3& n, Real3& t1, Real3& t2) {
  const Real3 axis = std::fabs(n[0]) < 0.57735 ? Real3{{1.0, 0.0, 0.0}} : Real3{{0.0, 1.0, 0.0}};
  t1 = Normalize(Cross(n, axis));
  t2 = Cross(n, t1);
}

uint64_t PairKey(uint32_t a, uint32_t b) { return (uint64_t(a) << 32) | b; }

}  // namespace

PhysicsWorld::PhysicsWorld() {
  for (uint32_t& mask : _layerMask) mask = kAllLayers;
}

PhysicsWorld::~PhysicsWorld() = default;

size_t PhysicsWorld::GetNumBodySlots() const { return _bodies.size(); }

size_t PhysicsWorld::GetNumLiveBodies() const {
  return size_t(std::count_if(_bodies.begin(), _bodies.end(), [](const Body& b) { return b.alive; }));
}

// ---------------------------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------------------------

void PhysicsWorld::SetSettings(const WorldSettings& s, Error& error) {
  if (!IsFinite(s.gravity)) {
    KELVO_SET_ERROR(error, "The gravity must be finite.");
  } else if (s.velocityIterations < 1 || s.velocityIterations > 10000) {
    KELVO_SET_ERROR(error, "The velocity iteration count must lie in [1, 10000].");
  } else if (s.positionIterations < 0 || s.positionIterations > 10000) {
    KELVO_SET_ERROR(error, "The position iteration count must lie in [0, 10000].");
  } else if (!IsNonNegativeFinite(s.velocityTolerance) || !IsNonNegativeFinite(s.contactMargin) ||
             !IsNonNegativeFinite(s.contactTolerance)) {
    KELVO_SET_ERROR(error, "Solver tolerances and the contact margin must be non-negative and finite.");
  } else if (!(s.positionCorrection >= 0.0 && s.positionCorrection <= 1.0)) {
    KELVO_SET_ERROR(error, "The position correction factor must lie in [0, 1].");
  } else {
    _settings = s;
  }
}

void PhysicsWorld::SetGravity(const Real3& gravity, Error& error) {
  if (!IsFinite(gravity)) {
    KELVO_SET_ERROR(error, "The gravity must be finite.");
    return;
  }
  _settings.gravity = gravity;
}

// ---------------------------------------------------------------------------------------------
// Bodies
// ---------------------------------------------------------------------------------------------

BodyId PhysicsWorld::CreateBody(const RigidBodyDesc& d, Error& error) {
  constexpr BodyId kFailed = kWorldBody;
  if (!d.shape) {
    KELVO_SET_ERROR(error, "A body needs a shape.");
    return kFailed;
  }
  if (d.shape->IsPlane() && !d.isStatic) {
    KELVO_SET_ERROR(error, "A plane can only be the shape of a static body.");
    return kFailed;
  }
  if (_bodies.size() >= size_t(kWorldBody)) {
    KELVO_SET_ERROR(error, "Too many bodies.");
    return kFailed;
  }
  Body b;
  if (!ReadRotation(d.worldFromLocal.rotation, b.rotation, error)) return kFailed;
  if (!IsFinite(d.worldFromLocal.translation)) {
    KELVO_SET_ERROR(error, "The body transform must be finite.");
    return kFailed;
  }
  if ((d.mass && !IsPositiveFinite(*d.mass)) || (d.density && !IsPositiveFinite(*d.density))) {
    KELVO_SET_ERROR(error, "A given mass or density must be positive and finite.");
    return kFailed;
  }
  if ((d.centerOfMass && !IsFinite(*d.centerOfMass)) || (d.momentOfInertia && !IsFinite(*d.momentOfInertia))) {
    KELVO_SET_ERROR(error, "A given centre of mass or moment of inertia must be finite.");
    return kFailed;
  }
  if ((d.linearVelocity && !IsFinite(*d.linearVelocity)) || (d.angularVelocity && !IsFinite(*d.angularVelocity))) {
    KELVO_SET_ERROR(error, "The initial velocities must be finite.");
    return kFailed;
  }
  if (d.isStatic && (d.linearVelocity || d.angularVelocity)) {
    KELVO_SET_ERROR(error, "A static body takes no initial velocity.");
    return kFailed;
  }
  if (d.layer >= uint32_t(kNumLayers)) {
    KELVO_SET_ERROR(error, "The contact layer index must be below 32.");
    return kFailed;
  }
  if (!IsNonNegativeFinite(d.friction)) {
    KELVO_SET_ERROR(error, "The friction coefficient must be non-negative and finite.");
    return kFailed;
  }

  b.shape = d.shape;
  b.isStatic = d.isStatic;
  b.hasGravity = d.hasGravity;
  b.layer = d.layer;
  b.friction = d.friction;
  if (!d.isStatic) {
    const UnitMassProperties& unit = d.shape->GetUnitMassProperties();
    // A given mass wins over density; with neither the default density applies.
    const double density = d.mass ? *d.mass / unit.volume : d.density.value_or(kDefaultDensity);
    const double mass = d.mass ? *d.mass : density * unit.volume;
    if (!IsPositiveFinite(mass) || !IsPositiveFinite(density)) {
      KELVO_SET_ERROR(error, "The body's mass is not positive and finite.");
      return kFailed;
    }
    Mat3 inertia = unit.inertia * density;
    Real3 com = unit.centerOfMass;
    if (d.centerOfMass) {
      inertia = ShiftInertia(inertia, mass, *d.centerOfMass - com);
      com = *d.centerOfMass;
    }
    if (d.momentOfInertia) {
      inertia = Mat3::FromUpperTriangle(*d.momentOfInertia);
      if (!IsPlausibleInertia(inertia)) {
        KELVO_LOG_WARNING("The moment of inertia is not physically valid; it is used as given.");
      }
    }
    b.mass = mass;
    b.invMass = 1.0 / mass;
    b.comLocal = com;
    b.inertiaLocal = inertia;
    b.invInertiaLocal = inertia.Inverse();
    if (!b.invInertiaLocal.IsFinite()) b.invInertiaLocal = Mat3{};
    b.linearVelocity = d.linearVelocity.value_or(kZero3);
    b.angularVelocity = d.angularVelocity.value_or(kZero3);
  }
  b.position = d.worldFromLocal.translation + Rotate(b.rotation, b.comLocal);
  _bodies.push_back(std::move(b));
  return BodyId(_bodies.size() - 1);
}

PhysicsWorld::Body* PhysicsWorld::Find(BodyId id, Error& error) {
  return const_cast<Body*>(static_cast<const PhysicsWorld*>(this)->Find(id, error));
}

const PhysicsWorld::Body* PhysicsWorld::Find(BodyId id, Error& error) const {
  if (id >= _bodies.size()) {
    KELVO_SET_ERROR(error, "The body does not exist.");
    return nullptr;
  }
  if (!_bodies[id].alive) {
    KELVO_SET_ERROR(error, "The body has been destroyed.");
    return nullptr;
  }
  return &_bodies[id];
}

PhysicsWorld::Body* PhysicsWorld::FindDynamic(BodyId id, Error& error) {
  return const_cast<Body*>(static_cast<const PhysicsWorld*>(this)->FindDynamic(id, error));
}

const PhysicsWorld::Body* PhysicsWorld::FindDynamic(BodyId id, Error& error) const {
  const Body* b = Find(id, error);
  if (b && b->isStatic) {
    KELVO_SET_ERROR(error, "The operation is not supported for static bodies.");
    return nullptr;
  }
  return b;
}

namespace {
template <typename Cache>
void DropCachedImpulses(Cache& cache, uint32_t body) {
  cache.erase(std::remove_if(cache.begin(), cache.end(),
                             [body](const auto& c) { return c.bodyA == body || c.bodyB == body; }),
              cache.end());
}
}  // namespace

void PhysicsWorld::DestroyBody(BodyId id, Error& error) {
  Body* b = Find(id, error);
  if (!b) return;
  // The slot stays as a tombstone: indices are never reused.
  b->alive = false;
  b->shape.reset();
  DropCachedImpulses(_cache, id);
}

bool PhysicsWorld::IsAlive(BodyId id) const { return id < _bodies.size() && _bodies[id].alive; }

bool PhysicsWorld::IsStatic(BodyId id, Error& error) const {
  const Body* b = Find(id, error);
  return b && b->isStatic;
}

TransformRT PhysicsWorld::GetRootTransform(BodyId id, Error& error) const {
  const Body* b = Find(id, error);
  if (!b) return TransformRT{};
  return TransformRT{b->rotation, b->position - Rotate(b->rotation, b->comLocal)};
}

void PhysicsWorld::SetRootTransform(BodyId id, const TransformRT& t, Error& error) {
  Body* b = Find(id, error);
  Quaternion q;
  if (!b || !ReadRotation(t.rotation, q, error)) return;
  if (!IsFinite(t.translation)) {
    KELVO_SET_ERROR(error, "The body transform must be finite.");
    return;
  }
  b->rotation = q;
  b->position = t.translation + Rotate(q, b->comLocal);
  DropCachedImpulses(_cache, id);
}

TransformRT PhysicsWorld::GetCenterOfMassTransform(BodyId id, Error& error) const {
  const Body* b = FindDynamic(id, error);
  if (!b) return TransformRT{};
  return TransformRT{b->rotation, b->position};
}

void PhysicsWorld::SetCenterOfMassTransform(BodyId id, const TransformRT& t, Error& error) {
  Body* b = FindDynamic(id, error);
  Quaternion q;
  if (!b || !ReadRotation(t.rotation, q, error)) return;
  if (!IsFinite(t.translation)) {
    KELVO_SET_ERROR(error, "The body transform must be finite.");
    return;
  }
  b->rotation = q;
  b->position = t.translation;
  DropCachedImpulses(_cache, id);
}

void PhysicsWorld::SetVelocity(BodyId id, const Real3& linear, const Real3& angular, Error& error) {
  Body* b = Find(id, error);
  if (!b) return;
  if (!IsFinite(linear) || !IsFinite(angular)) {
    KELVO_SET_ERROR(error, "The velocities must be finite.");
    return;
  }
  if (b->isStatic) {
    if (!IsZero(linear) || !IsZero(angular)) KELVO_SET_ERROR(error, "A static body only takes a zero velocity.");
    return;
  }
  b->linearVelocity = linear;
  b->angularVelocity = angular;
}

Real3 PhysicsWorld::GetLinearVelocity(BodyId id, Error& error) const {
  const Body* b = Find(id, error);
  return b ? b->linearVelocity : kZero3;
}

Real3 PhysicsWorld::GetAngularVelocity(BodyId id, Error& error) const {
  const Body* b = Find(id, error);
  return b ? b->angularVelocity : kZero3;
}

double PhysicsWorld::GetMass(BodyId id, Error& error) const {
  const Body* b = FindDynamic(id, error);
  return b ? b->mass : 0.0;
}

double PhysicsWorld::GetDensity(BodyId id, Error& error) const {
  const Body* b = FindDynamic(id, error);
  return b ? b->mass / b->shape->GetUnitMassProperties().volume : 0.0;
}

void PhysicsWorld::SetDensity(BodyId id, double density, Error& error) {
  Body* b = FindDynamic(id, error);
  if (!b) return;
  if (!IsPositiveFinite(density)) {
    KELVO_SET_ERROR(error, "The density must be positive and finite.");
    return;
  }
  // Mass and inertia scale with the density; the centre of mass stays.
  const double scale = density * b->shape->GetUnitMassProperties().volume / b->mass;
  const double mass = b->mass * scale;
  const Mat3 inertia = b->inertiaLocal * scale;
  if (!IsPositiveFinite(mass) || !inertia.IsFinite()) {
    KELVO_SET_ERROR(error, "The density gives a mass that is not positive and finite.");
    return;
  }
  b->mass = mass;
  b->invMass = 1.0 / mass;
  b->inertiaLocal = inertia;
  b->invInertiaLocal = inertia.Inverse();
}

Real3 PhysicsWorld::GetCenterOfMassLocal(BodyId id, Error& error) const {
  const Body* b = FindDynamic(id, error);
  return b ? b->comLocal : kZero3;
}

Real6 PhysicsWorld::GetMomentOfInertiaLocal(BodyId id, Error& error) const {
  const Body* b = FindDynamic(id, error);
  return b ? b->inertiaLocal.UpperTriangle() : Real6{};
}

void PhysicsWorld::SetInertiaProperties(BodyId id, double mass, const Real3& com, const Real6& inertia,
                                        Error& error) {
  Body* b = FindDynamic(id, error);
  if (!b) return;
  if (!IsPositiveFinite(mass)) {
    KELVO_SET_ERROR(error, "The mass must be positive and finite.");
    return;
  }
  if (!IsFinite(com) || !IsFinite(inertia)) {
    KELVO_SET_ERROR(error, "The centre of mass and the moment of inertia must be finite.");
    return;
  }
  const Mat3 tensor = Mat3::FromUpperTriangle(inertia);
  if (!IsPlausibleInertia(tensor)) {
    KELVO_LOG_WARNING("The moment of inertia is not physically valid; it is used as given.");
  }
  // The root frame stays where it is; the centre of mass moves within it.
  const Real3 root = b->position - Rotate(b->rotation, b->comLocal);
  b->mass = mass;
  b->invMass = 1.0 / mass;
  b->comLocal = com;
  b->inertiaLocal = tensor;
  b->invInertiaLocal = tensor.Inverse();
  b->position = root + Rotate(b->rotation, com);
}

bool PhysicsWorld::GetHasGravity(BodyId id, Error& error) const {
  const Body* b = Find(id, error);
  return b && b->hasGravity;
}

void PhysicsWorld::SetHasGravity(BodyId id, bool hasGravity, Error& error) {
  if (Body* b = Find(id, error)) b->hasGravity = hasGravity;
}

double PhysicsWorld::GetFriction(BodyId id, Error& error) const {
  const Body* b = Find(id, error);
  return b ? b->friction : 0.0;
}

void PhysicsWorld::SetFriction(BodyId id, double friction, Error& error) {
  Body* b = Find(id, error);
  if (!b) return;
  if (!IsNonNegativeFinite(friction)) {
    KELVO_SET_ERROR(error, "The friction coefficient must be non-negative and finite.");
    return;
  }
  b->friction = friction;
}

void PhysicsWorld::SetExternalForce(BodyId id, const Real3& force, const Real3& torque, Error& error) {
  Body* b = FindDynamic(id, error);
  if (!b) return;
  if (!IsFinite(force) || !IsFinite(torque)) {
    KELVO_SET_ERROR(error, "External forces must be finite.");
    return;
  }
  b->force = force;
  b->torque = torque;
}

void PhysicsWorld::AddExternalForce(BodyId id, const Real3& force, const Real3& torque, Error& error) {
  Body* b = FindDynamic(id, error);
  if (!b) return;
  const Real3 f = b->force + force, t = b->torque + torque;
  if (!IsFinite(f) || !IsFinite(t)) {
    KELVO_SET_ERROR(error, "External forces must be finite.");
    return;
  }
  b->force = f;
  b->torque = t;
}

void PhysicsWorld::ClearExternalForces(BodyId id, Error& error) {
  if (Body* b = Find(id, error)) {
    b->force = kZero3;
    b->torque = kZero3;
  }
}

Real3 PhysicsWorld::GetExternalForce(BodyId id, Error& error) const {
  const Body* b = Find(id, error);
  return b ? b->force : kZero3;
}

Real3 PhysicsWorld::GetExternalTorque(BodyId id, Error& error) const {
  const Body* b = Find(id, error);
  return b ? b->torque : kZero3;
}

// ---------------------------------------------------------------------------------------------
// Contact filtering
// ---------------------------------------------------------------------------------------------

uint32_t PhysicsWorld::GetLayer(BodyId id, Error& error) const {
  const Body* b = Find(id, error);
  return b ? b->layer : 0;
}

void PhysicsWorld::SetLayer(BodyId id, uint32_t layer, Error& error) {
  Body* b = Find(id, error);
  if (!b) return;
  if (layer >= uint32_t(kNumLayers)) {
    KELVO_SET_ERROR(error, "The contact layer index must be below 32.");
    return;
  }
  b->layer = layer;
}

void PhysicsWorld::EnableLayerContact(uint32_t colliding, uint32_t collider, bool enable, bool symmetric,
                                      Error& error) {
  if (colliding >= uint32_t(kNumLayers) || collider >= uint32_t(kNumLayers)) {
    KELVO_SET_ERROR(error, "The contact layer index must be below 32.");
    return;
  }
  auto apply = [&](uint32_t a, uint32_t b) {
    if (enable) {
      _layerMask[a] |= 1u << b;
    } else {
      _layerMask[a] &= ~(1u << b);
    }
  };
  apply(colliding, collider);
  if (symmetric) apply(collider, colliding);
}

bool PhysicsWorld::IsLayerContactEnabled(uint32_t colliding, uint32_t collider) const {
  if (colliding >= uint32_t(kNumLayers) || collider >= uint32_t(kNumLayers)) return false;
  return (_layerMask[colliding] >> collider) & 1u;
}

void PhysicsWorld::EnableBodyContact(BodyId colliding, BodyId collider, bool enable, bool symmetric,
                                     Error& error) {
  if (!Find(colliding, error) || !Find(collider, error)) return;
  auto apply = [&](uint32_t a, uint32_t b) {
    const uint64_t key = PairKey(a, b);
    auto it = std::lower_bound(_disabledPairs.begin(), _disabledPairs.end(), key);
    const bool present = it != _disabledPairs.end() && *it == key;
    if (enable && present) _disabledPairs.erase(it);
    if (!enable && !present) _disabledPairs.insert(it, key);
  };
  apply(colliding, collider);
  if (symmetric) apply(collider, colliding);
}

bool PhysicsWorld::IsBodyContactEnabled(BodyId colliding, BodyId collider) const {
  return !std::binary_search(_disabledPairs.begin(), _disabledPairs.end(), PairKey(colliding, collider));
}

// ---------------------------------------------------------------------------------------------
// Springs
// ---------------------------------------------------------------------------------------------

ConstraintId PhysicsWorld::CreateSpring(const SpringDesc& d, Error& error) {
  auto checkEnd = [&](BodyId id) { return id == kWorldBody || Find(id, error) != nullptr; };
  if (!checkEnd(d.bodyA) || !checkEnd(d.bodyB)) return kWorldBody;
  if (d.bodyA == d.bodyB) {
    KELVO_SET_ERROR(error, "A spring needs two different ends.");
    return kWorldBody;
  }
  if (!IsFinite(d.anchorA) || !IsFinite(d.anchorB)) {
    KELVO_SET_ERROR(error, "The spring anchors must be finite.");
    return kWorldBody;
  }
  if (!IsNonNegativeFinite(d.stiffness) || !IsNonNegativeFinite(d.damping)) {
    KELVO_SET_ERROR(error, "The spring stiffness and damping must be non-negative and finite.");
    return kWorldBody;
  }
  if (_springs.size() >= size_t(kWorldBody)) {
    KELVO_SET_ERROR(error, "Too many constraints.");
    return kWorldBody;
  }
  _springs.push_back(Spring{d, true});
  return ConstraintId(_springs.size() - 1);
}

void PhysicsWorld::DestroyConstraint(ConstraintId id, Error& error) {
  if (id >= _springs.size()) {
    KELVO_SET_ERROR(error, "The constraint does not exist.");
  } else if (!_springs[id].alive) {
    KELVO_SET_ERROR(error, "The constraint has been destroyed.");
  } else {
    _springs[id].alive = false;
  }
}

bool PhysicsWorld::IsConstraintAlive(ConstraintId id) const { return id < _springs.size() && _springs[id].alive; }

// ---------------------------------------------------------------------------------------------
// Stepping
// ---------------------------------------------------------------------------------------------

void PhysicsWorld::Step(double dt, Error& error) {
  if (!std::isfinite(dt) || !(dt > 0.0) || !std::isfinite(1.0 / dt)) {
    KELVO_SET_ERROR(error, "The time step must be positive and finite.");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  _stats = StepStatistics{};

  // What the step changes, kept so that a step ending in non-finite numbers (an absurd time
  // step or force) can be undone instead of poisoning the world.
  struct Saved {
    Real3 position, linearVelocity, angularVelocity;
    Quaternion rotation;
  };
  std::vector<Saved> saved;
  saved.reserve(_bodies.size());
  for (const Body& b : _bodies) saved.push_back(Saved{b.position, b.linearVelocity, b.angularVelocity, b.rotation});

  // Derived quantities of the current state, then semi-implicit Euler on the velocities:
  // v += dt (g + F / m); angular with the world inertia and an implicit gyroscopic term.
  for (Body& b : _bodies) {
    if (!b.alive) continue;
    b.rotationMatrix = RotationMatrix(b.rotation);
    b.rootPosition = b.position - b.rotationMatrix * b.comLocal;
    b.pseudoLinear = kZero3;
    b.pseudoAngular = kZero3;
    if (b.isStatic) {
      b.invInertiaWorld = Mat3{};
      continue;
    }
    b.invInertiaWorld = RotateTensor(b.rotationMatrix, b.invInertiaLocal);
    Real3 acceleration = b.force * b.invMass;
    if (b.hasGravity) acceleration = _settings.gravity + acceleration;
    b.linearVelocity = b.linearVelocity + acceleration * dt;
    if (!IsZero(b.torque)) b.angularVelocity = b.angularVelocity + (b.invInertiaWorld * b.torque) * dt;
    if (!IsZero(b.angularVelocity)) {
      // One Newton step of the implicit gyroscopic equation in body axes.
      const Mat3 rt = b.rotationMatrix.Transposed();
      const Real3 w = rt * b.angularVelocity;
      const Mat3& inertia = b.inertiaLocal;
      const Real3 f = Cross(w, inertia * w) * dt;
      const Mat3 jacobian = inertia + (Mat3::Skew(w) * inertia - Mat3::Skew(inertia * w)) * dt;
      const Mat3 jInv = jacobian.Inverse();
      if (jInv.IsFinite() && jacobian.Determinant() != 0.0) {
        b.angularVelocity = b.rotationMatrix * (w - jInv * f);
      }
    }
  }

  DetectContacts(dt);
  SolveVelocities(dt);
  SolvePositions(dt);

  // x += dt v (plus the penetration correction, which leaves no velocity behind).
  for (Body& b : _bodies) {
    if (!b.IsDynamic()) continue;
    Real3 v = b.linearVelocity;
    Real3 w = b.angularVelocity;
    if (!IsZero(b.pseudoLinear) || !IsZero(b.pseudoAngular)) {
      v = v + b.pseudoLinear;
      w = w + b.pseudoAngular;
    }
    b.position = b.position + v * dt;
    if (!IsZero(w)) b.rotation = Normalize(FromRotationVector(w * dt) * b.rotation);
  }

  bool finite = true;
  for (const Body& b : _bodies) {
    if (b.IsDynamic()) {
      finite = finite && IsFinite(b.position) && IsFinite(b.rotation) && IsFinite(b.linearVelocity) &&
               IsFinite(b.angularVelocity);
    }
  }
  if (!finite) {
    for (size_t i = 0; i < _bodies.size(); ++i) {
      Body& b = _bodies[i];
      b.position = saved[i].position;
      b.linearVelocity = saved[i].linearVelocity;
      b.angularVelocity = saved[i].angularVelocity;
      b.rotation = saved[i].rotation;
    }
    _contacts.clear();
    _stats = StepStatistics{};
    KELVO_SET_ERROR(error, "The step gave non-finite values; the world is left as it was.");
    return;
  }

  // Keep this step's impulses for warm starting the next one.
  _cache.clear();
  if (_settings.warmStarting) {
    _cache.reserve(_contacts.size());
    for (const Contact& c : _contacts) {
      CachedImpulse e;
      e.bodyA = c.bodyA;
      e.bodyB = c.bodyB;
      e.sample = c.sample;
      for (int k = 0; k < 3; ++k) e.impulse[k] = c.rows[k].impulse;
      _cache.push_back(e);
    }
    std::sort(_cache.begin(), _cache.end());
  }

  _lastTimeStep = dt;
  _totalTime += dt;
  _stats.numContacts = int(_contacts.size());
  _stats.stepSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---------------------------------------------------------------------------------------------
// Collision detection: samples of one body against the signed distance of the other.
// ---------------------------------------------------------------------------------------------

void PhysicsWorld::DetectContacts(double dt) {
  _contacts.clear();
  const double margin = _settings.contactMargin;

  struct Bounds {
    Real3 lo, hi;
    uint32_t body;
  };
  std::vector<Bounds> bounded;
  std::vector<uint32_t> planes;
  for (uint32_t i = 0; i < _bodies.size(); ++i) {
    Body& b = _bodies[i];
    if (!b.alive) continue;
    const Shape& s = *b.shape;
    if (s.IsPlane()) {
      planes.push_back(i);
      b.speedBound = 0.0;
      continue;
    }
    const Real3 center = b.rotationMatrix * s.GetBoundsCenter() + b.rootPosition;
    Real3 half = s.GetBoundsHalfExtents();
    if (s.GetType() != ShapeType::eSphere) {
      Real3 h;
      for (int r = 0; r < 3; ++r) {
        h[r] = std::fabs(b.rotationMatrix(r, 0)) * half[0] + std::fabs(b.rotationMatrix(r, 1)) * half[1] +
               std::fabs(b.rotationMatrix(r, 2)) * half[2];
      }
      half = h;
    }
    b.speedBound = 0.0;
    if (!b.isStatic) {
      const double reach = Length(s.GetBoundsCenter() - b.comLocal) + Length(s.GetBoundsHalfExtents());
      b.speedBound = Length(b.linearVelocity) + Length(b.angularVelocity) * reach;
    }
    const double fatten = margin + dt * b.speedBound;
    half = half + fatten;
    Bounds bb{center - half, center + half, i};
    for (int k = 0; k < 3; ++k) {  // overflowing bounds must still sort
      if (std::isnan(bb.lo[k])) bb.lo[k] = -std::numeric_limits<double>::infinity();
      if (std::isnan(bb.hi[k])) bb.hi[k] = std::numeric_limits<double>::infinity();
    }
    bounded.push_back(bb);
  }

  // Sweep and prune along the axis on which the bodies spread most.
  int axis = 0;
  if (!bounded.empty()) {
    Real3 mean = kZero3, var = kZero3;
    for (const Bounds& bb : bounded) mean = mean + (bb.lo + bb.hi) * 0.5;
    mean = mean / double(bounded.size());
    for (const Bounds& bb : bounded) {
      const Real3 d = (bb.lo + bb.hi) * 0.5 - mean;
      var = var + d * d;
    }
    if (var[1] > var[axis]) axis = 1;
    if (var[2] > var[axis]) axis = 2;
  }
  std::sort(bounded.begin(), bounded.end(), [axis](const Bounds& a, const Bounds& b) {
    return a.lo[axis] != b.lo[axis] ? a.lo[axis] < b.lo[axis] : a.body < b.body;
  });
  std::vector<uint64_t> pairs;
  for (size_t i = 0; i < bounded.size(); ++i) {
    const Bounds& a = bounded[i];
    for (size_t j = i + 1; j < bounded.size() && bounded[j].lo[axis] <= a.hi[axis]; ++j) {
      const Bounds& b = bounded[j];
      if (_bodies[a.body].isStatic && _bodies[b.body].isStatic) continue;
      bool overlap = true;
      for (int k = 0; k < 3; ++k) overlap = overlap && a.lo[k] <= b.hi[k] && b.lo[k] <= a.hi[k];
      if (overlap) pairs.push_back(PairKey(std::min(a.body, b.body), std::max(a.body, b.body)));
    }
  }
  for (uint32_t p : planes) {
    for (const Bounds& bb : bounded) {
      if (!_bodies[bb.body].isStatic) pairs.push_back(PairKey(std::min(p, bb.body), std::max(p, bb.body)));
    }
  }
  std::sort(pairs.begin(), pairs.end());
  _stats.numBodyPairs = int(pairs.size());

  auto enabled = [this](uint32_t src, uint32_t dst) {
    const Body& s = _bodies[src];
    const Body& d = _bodies[dst];
    return !s.shape->IsPlane() && ((_layerMask[s.layer] >> d.layer) & 1u) && IsBodyContactEnabled(src, dst);
  };
  auto generate = [this, dt, margin](uint32_t src, uint32_t dst) {
    const Body& s = _bodies[src];
    const Body& d = _bodies[dst];
    const Shape& ss = *s.shape;
    const Shape& ds = *d.shape;
    const Span<const Real3> samples = ss.GetSamplePoints();
    const size_t count = ds.IsPlane() ? ss.GetNumPlaneSamples() : samples.size;
    const double radius = ss.GetSampleRadius();
    const double threshold = margin + dt * (s.speedBound + d.speedBound);
    const Mat3 dstInv = d.rotationMatrix.Transposed();
    for (size_t k = 0; k < count; ++k) {
      const Real3 pw = s.rotationMatrix * samples[k] + s.rootPosition;
      Real3 gradient;
      const double distance = ds.SignedDistance(dstInv * (pw - d.rootPosition), gradient) - radius;
      if (!(distance < threshold)) continue;
      Contact c;
      c.bodyA = src;
      c.bodyB = dst;
      c.sample = uint32_t(k);
      c.normal = d.rotationMatrix * gradient;
      c.point = pw - c.normal * radius;
      c.distance = distance;
      c.friction = std::sqrt(s.friction * d.friction);
      _contacts.push_back(c);
    }
  };

  for (uint64_t key : pairs) {
    const uint32_t a = uint32_t(key >> 32), b = uint32_t(key & 0xffffffffu);
    const ShapeType ta = _bodies[a].shape->GetType(), tb = _bodies[b].shape->GetType();
    const bool ab = enabled(a, b), ba = enabled(b, a);
    const bool single = ta == ShapeType::eSphere || tb == ShapeType::eSphere || ta == ShapeType::ePlane ||
                        tb == ShapeType::ePlane;
    if (single) {
      // A sphere's centre or the non-plane body samples; the other way round only when that
      // direction is filtered out.
      const bool preferAB = ta == ShapeType::eSphere || (tb != ShapeType::eSphere && tb == ShapeType::ePlane);
      if (preferAB ? ab : ba) {
        preferAB ? generate(a, b) : generate(b, a);
      } else if (preferAB ? ba : ab) {
        preferAB ? generate(b, a) : generate(a, b);
      }
    } else {
      if (ab) generate(a, b);
      if (ba) generate(b, a);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Sequential impulses
// ---------------------------------------------------------------------------------------------

namespace {

using Body = PhysicsWorld::Body;

Real3 PointVelocity(const Real3& v, const Real3& w, const Real3& r) { return v + Cross(w, r); }

void PrepareRow(ContactRow& row, const Real3& direction, const Body& a, const Body& b, const Real3& ra,
                const Real3& rb) {
  row.direction = direction;
  row.angularA = Cross(ra, direction);
  row.angularB = Cross(rb, direction);
  row.invInertiaAngularA = a.invInertiaWorld * row.angularA;
  row.invInertiaAngularB = b.invInertiaWorld * row.angularB;
  const double k = a.invMass * (a.isStatic ? 0.0 : 1.0) + b.invMass * (b.isStatic ? 0.0 : 1.0) +
                   Dot(row.angularA, row.invInertiaAngularA) + Dot(row.angularB, row.invInertiaAngularB);
  row.mass = k > 0.0 ? 1.0 / k : 0.0;
}

// Velocity of A relative to B along the row.
double RowVelocity(const ContactRow& row, const Real3& va, const Real3& wa, const Real3& vb, const Real3& wb) {
  return Dot(row.direction, va - vb) + Dot(row.angularA, wa) - Dot(row.angularB, wb);
}

void ApplyRow(const ContactRow& row, double impulse, Body& a, Body& b, Real3& va, Real3& wa, Real3& vb, Real3& wb) {
  if (!a.isStatic) {
    va = va + row.direction * (impulse * a.invMass);
    wa = wa + row.invInertiaAngularA * impulse;
  }
  if (!b.isStatic) {
    vb = vb - row.direction * (impulse * b.invMass);
    wb = wb - row.invInertiaAngularB * impulse;
  }
}

}  // namespace

void PhysicsWorld::SolveVelocities(double dt) {
  const double invDt = 1.0 / dt;
  const double beta = _settings.positionCorrection;
  const double tolerance = _settings.contactTolerance;

  // Contact rows, warm started from the previous step's impulses of the same sample.
  for (Contact& c : _contacts) {
    Body& a = _bodies[c.bodyA];
    Body& b = _bodies[c.bodyB];
    const Real3 ra = c.point - a.position;
    const Real3 rb = c.point - b.position;
    Real3 t1, t2;
    TangentBasis(c.normal, t1, t2);
    PrepareRow(c.rows[0], c.normal, a, b, ra, rb);
    PrepareRow(c.rows[1], t1, a, b, ra, rb);
    PrepareRow(c.rows[2], t2, a, b, ra, rb);
    // A gap may close within the step (speculative contact); a penetration is removed by the
    // separate position pass, beyond the tolerance, so it adds no energy.
    c.velocityBias = c.distance > 0.0 ? c.distance * invDt : 0.0;
    c.pseudoBias = beta * std::max(-c.distance - tolerance, 0.0) * invDt;
    if (_settings.warmStarting && !_cache.empty()) {
      CachedImpulse key;
      key.bodyA = c.bodyA;
      key.bodyB = c.bodyB;
      key.sample = c.sample;
      auto it = std::lower_bound(_cache.begin(), _cache.end(), key);
      if (it != _cache.end() && !(key < *it)) {
        for (int k = 0; k < 3; ++k) {
          c.rows[k].impulse = it->impulse[k];
          ApplyRow(c.rows[k], it->impulse[k], a, b, a.linearVelocity, a.angularVelocity, b.linearVelocity,
                   b.angularVelocity);
        }
      }
    }
  }

  // Springs: soft point-to-point rows, an implicit spring-damper whatever the stiffness.
  struct SpringRow {
    Body* a;
    Body* b;
    Real3 ra, rb;
    Mat3 mass;  // (K + gamma E)^-1
    Real3 bias;
    double gamma;
    Real3 impulse;
  };
  std::vector<SpringRow> springRows;
  Body world;  // the fixed end of springs attached to the world
  world.isStatic = true;
  for (const Spring& s : _springs) {
    if (!s.alive) continue;
    const SpringDesc& d = s.desc;
    if ((d.bodyA != kWorldBody && !_bodies[d.bodyA].alive) || (d.bodyB != kWorldBody && !_bodies[d.bodyB].alive))
      continue;
    Body* a = d.bodyA == kWorldBody ? &world : &_bodies[d.bodyA];
    Body* b = d.bodyB == kWorldBody ? &world : &_bodies[d.bodyB];
    if (a->isStatic && b->isStatic) continue;
    const double denominator = d.damping + dt * d.stiffness;
    if (!(denominator > 0.0)) continue;
    SpringRow row;
    row.a = a;
    row.b = b;
    const Real3 pa = d.bodyA == kWorldBody ? d.anchorA : a->rotationMatrix * d.anchorA + a->rootPosition;
    const Real3 pb = d.bodyB == kWorldBody ? d.anchorB : b->rotationMatrix * d.anchorB + b->rootPosition;
    row.ra = d.bodyA == kWorldBody ? kZero3 : pa - a->position;
    row.rb = d.bodyB == kWorldBody ? kZero3 : pb - b->position;
    row.gamma = 1.0 / (dt * denominator);
    row.bias = (pa - pb) * (d.stiffness / denominator);
    Mat3 k = Mat3::Identity() * ((a->isStatic ? 0.0 : a->invMass) + (b->isStatic ? 0.0 : b->invMass));
    const Mat3 sa = Mat3::Skew(row.ra), sb = Mat3::Skew(row.rb);
    k = k - sa * a->invInertiaWorld * sa - sb * b->invInertiaWorld * sb;
    row.mass = (k + Mat3::Identity() * row.gamma).Inverse();
    row.impulse = kZero3;
    springRows.push_back(row);
  }
  _stats.numSprings = int(springRows.size());

  int iteration = 0;
  double residual = 0.0;
  for (; iteration < _settings.velocityIterations;) {
    residual = 0.0;
    for (SpringRow& s : springRows) {
      Body& a = *s.a;
      Body& b = *s.b;
      const Real3 jv = PointVelocity(a.linearVelocity, a.angularVelocity, s.ra) -
                       PointVelocity(b.linearVelocity, b.angularVelocity, s.rb);
      const Real3 rhs = jv + s.bias + s.impulse * s.gamma;
      const Real3 delta = -(s.mass * rhs);
      s.impulse = s.impulse + delta;
      if (!a.isStatic) {
        a.linearVelocity = a.linearVelocity + delta * a.invMass;
        a.angularVelocity = a.angularVelocity + a.invInertiaWorld * Cross(s.ra, delta);
      }
      if (!b.isStatic) {
        b.linearVelocity = b.linearVelocity - delta * b.invMass;
        b.angularVelocity = b.angularVelocity - b.invInertiaWorld * Cross(s.rb, delta);
      }
      residual = std::max(residual, Length(rhs));
    }
    for (Contact& c : _contacts) {
      Body& a = _bodies[c.bodyA];
      Body& b = _bodies[c.bodyB];
      // Friction first, bounded by the current normal impulse (Coulomb cone).
      ContactRow& n = c.rows[0];
      ContactRow& f1 = c.rows[1];
      ContactRow& f2 = c.rows[2];
      const double limit = c.friction * n.impulse;
      const double v1 = RowVelocity(f1, a.linearVelocity, a.angularVelocity, b.linearVelocity, b.angularVelocity);
      const double v2 = RowVelocity(f2, a.linearVelocity, a.angularVelocity, b.linearVelocity, b.angularVelocity);
      double l1 = f1.impulse - f1.mass * v1;
      double l2 = f2.impulse - f2.mass * v2;
      const double len = std::hypot(l1, l2);
      if (len > limit) {
        const double scale = len > 0.0 ? limit / len : 0.0;
        l1 *= scale;
        l2 *= scale;
      }
      const double d1 = l1 - f1.impulse, d2 = l2 - f2.impulse;
      f1.impulse = l1;
      f2.impulse = l2;
      ApplyRow(f1, d1, a, b, a.linearVelocity, a.angularVelocity, b.linearVelocity, b.angularVelocity);
      ApplyRow(f2, d2, a, b, a.linearVelocity, a.angularVelocity, b.linearVelocity, b.angularVelocity);
      if (f1.mass > 0.0) residual = std::max(residual, std::fabs(d1) / f1.mass);
      if (f2.mass > 0.0) residual = std::max(residual, std::fabs(d2) / f2.mass);

      const double vn = RowVelocity(n, a.linearVelocity, a.angularVelocity, b.linearVelocity, b.angularVelocity);
      const double ln = std::max(n.impulse - n.mass * (vn + c.velocityBias), 0.0);
      const double dn = ln - n.impulse;
      n.impulse = ln;
      ApplyRow(n, dn, a, b, a.linearVelocity, a.angularVelocity, b.linearVelocity, b.angularVelocity);
      if (n.mass > 0.0) residual = std::max(residual, std::fabs(dn) / n.mass);
    }
    ++iteration;
    if (residual <= _settings.velocityTolerance) break;
  }
  _stats.velocityIterations = iteration;
  _stats.velocityResidual = residual;
  _stats.converged = residual <= _settings.velocityTolerance;
}

void PhysicsWorld::SolvePositions(double dt) {
  bool any = false;
  for (const Contact& c : _contacts) any = any || c.pseudoBias > 0.0;
  if (!any) return;
  int iteration = 0;
  for (; iteration < _settings.positionIterations;) {
    double residual = 0.0;
    for (Contact& c : _contacts) {
      Body& a = _bodies[c.bodyA];
      Body& b = _bodies[c.bodyB];
      const ContactRow& n = c.rows[0];
      const double vn = RowVelocity(n, a.pseudoLinear, a.pseudoAngular, b.pseudoLinear, b.pseudoAngular);
      const double l = std::max(c.pseudoImpulse - n.mass * (vn - c.pseudoBias), 0.0);
      const double d = l - c.pseudoImpulse;
      c.pseudoImpulse = l;
      ApplyRow(n, d, a, b, a.pseudoLinear, a.pseudoAngular, b.pseudoLinear, b.pseudoAngular);
      if (n.mass > 0.0) residual = std::max(residual, std::fabs(d) / n.mass);
    }
    ++iteration;
    if (residual <= _settings.velocityTolerance) break;
  }
  _stats.positionIterations = iteration;
  (void)dt;
}

}  // namespace kelvo::physics
