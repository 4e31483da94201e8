#pragma once

// Records behind PhysicsWorld, shared by its source files.

#include "world.h"

namespace kelvo::physics {

struct PhysicsWorld::Body {
  std::shared_ptr<const Shape> shape;

  // Dynamic state (captured).
  Real3 position{{0.0, 0.0, 0.0}};  // centre of mass, world
  Quaternion rotation;              // world from local, unit
  Real3 linearVelocity{{0.0, 0.0, 0.0}};
  Real3 angularVelocity{{0.0, 0.0, 0.0}};
  Real3 force{{0.0, 0.0, 0.0}};
  Real3 torque{{0.0, 0.0, 0.0}};

  // Configuration.
  Real3 comLocal{{0.0, 0.0, 0.0}};
  double mass = 0.0;
  double invMass = 0.0;
  Mat3 inertiaLocal;     // about the centre of mass, local axes
  Mat3 invInertiaLocal;
  uint32_t layer = 0;
  double friction = 0.5;
  bool isStatic = false;
  bool hasGravity = true;
  bool alive = true;

  // Per-step scratch, recomputed from the state at the start of every step.
  Mat3 rotationMatrix;
  Mat3 invInertiaWorld;
  Real3 rootPosition{{0.0, 0.0, 0.0}};
  Real3 pseudoLinear{{0.0, 0.0, 0.0}};
  Real3 pseudoAngular{{0.0, 0.0, 0.0}};
  double speedBound = 0.0;

  bool IsDynamic() const { return alive && !isStatic; }
};

struct PhysicsWorld::Spring {
  SpringDesc desc;
  bool alive = true;
};

// One impulse row of a contact: direction, lever-arm terms and effective mass.
struct ContactRow {
  Real3 direction{{0.0, 0.0, 0.0}};
  Real3 angularA{{0.0, 0.0, 0.0}};  // rA x direction
  Real3 angularB{{0.0, 0.0, 0.0}};  // rB x direction
  Real3 invInertiaAngularA{{0.0, 0.0, 0.0}};
  Real3 invInertiaAngularB{{0.0, 0.0, 0.0}};
  double mass = 0.0;  // 1 / (row's inverse effective mass)
  double impulse = 0.0;
};

// Sample of body A (sample source) against the distance field of body B. The normal points from
// B towards A; the distance is negative when penetrating.
struct PhysicsWorld::Contact {
  uint32_t bodyA = 0;
  uint32_t bodyB = 0;
  uint32_t sample = 0;
  Real3 point{{0.0, 0.0, 0.0}};
  Real3 normal{{0.0, 1.0, 0.0}};
  double distance = 0.0;
  double friction = 0.0;
  double velocityBias = 0.0;
  double pseudoBias = 0.0;
  double pseudoImpulse = 0.0;
  ContactRow rows[3];  // normal, tangent 1, tangent 2
};

// Impulses of a contact kept from one step to the next for warm starting.
struct PhysicsWorld::CachedImpulse {
  uint32_t bodyA = 0;
  uint32_t bodyB = 0;
  uint32_t sample = 0;
  double impulse[3] = {0.0, 0.0, 0.0};

  uint64_t PairKey() const { return (uint64_t(bodyA) << 32) | bodyB; }
  friend bool operator<(const CachedImpulse& a, const CachedImpulse& b) {
    if (a.PairKey() != b.PairKey()) return a.PairKey() < b.PairKey();
    return a.sample < b.sample;
  }
};

}  // namespace kelvo::physics
