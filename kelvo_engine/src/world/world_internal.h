#pragma once

// Records behind PhysicsWorld, shared by its source files.

#include "collision/boundary_samples.h"
#include "solver/assembly.h"
#include "world/world.h"

namespace kelvo::physics {

struct StageDerivatives;

struct PhysicsWorld::Body {
  std::shared_ptr<const Shape> shape;

  // Dynamic state (captured).
  Real3 position{{0.0, 0.0, 0.0}};  // centre of mass, world
  Quaternion rotation;              // world from local, unit
  Real3 linearVelocity{{0.0, 0.0, 0.0}};
  Real3 angularVelocity{{0.0, 0.0, 0.0}};
  Real3 force{{0.0, 0.0, 0.0}};
  Real3 torque{{0.0, 0.0, 0.0}};
  // The states of the previous steps the multistep methods use (newest first), and how many of
  // them are valid (taken with the last time step).
  struct Past {
    Real3 position{{0.0, 0.0, 0.0}};
    Quaternion rotation{0.0, 0.0, 0.0, 0.0};
    Real3 linearVelocity{{0.0, 0.0, 0.0}};
    Real3 angularVelocity{{0.0, 0.0, 0.0}};
  };
  Past past[2];
  uint32_t numPast = 0;

  // Configuration.
  Real3 comLocal{{0.0, 0.0, 0.0}};
  double mass = 0.0;
  double invMass = 0.0;
  Mat3 inertiaLocal;     // about the centre of mass, local axes
  Mat3 invInertiaLocal;
  uint32_t layer = 0;
  ContactParams contact;
  std::shared_ptr<const BoundarySamples> samples;  // the contact samples of the boundary
  bool isStatic = false;
  bool hasGravity = true;
  bool alive = true;
  // DoFs held by boundary conditions (PhysicsWorld::HoldDofs): bits 0-2 the centre of mass's world
  // x, y, z at heldPosition, bit 3 the rotation at heldRotation.
  uint8_t heldMask = 0;
  Real3 heldPosition{{0.0, 0.0, 0.0}};
  Quaternion heldRotation;

  // Per-step scratch, recomputed from the state at the start of every step.
  Mat3 rotationMatrix;
  Real3 rootPosition{{0.0, 0.0, 0.0}};
  double speedBound = 0.0;

  bool IsDynamic() const { return alive && !isStatic; }
};

struct PhysicsWorld::Spring {
  SpringDesc desc;
  bool alive = true;
};

struct PhysicsWorld::ModelConstraint {
  std::shared_ptr<energies::ConstraintModel> model;
  bool alive = true;
  std::array<double, 12> forces{};  // of the last successful step (ConstraintForces)
};

// How far from a collider a sample starts to feel it (penalty threshold and smoothing layer;
// world/contact_candidates.cpp).
double Reach(const ContactParams& contact);

// A sample of body `colliding` (the sample source) that may touch the geometry of body
// `collider` during the step.
struct PhysicsWorld::ContactCandidate {
  uint32_t colliding = 0;
  uint32_t collider = 0;
  uint32_t sample = 0;  // index among the colliding body's samples
};

// What PhysicsWorld::ProbeImplicitStage gives: the step's stationarity residual and new state at a
// given solution (6 coordinates per dynamic body, in body order), the contact forces there and
// which bodies share a term of the incremental potential.
struct PhysicsWorld::StageProbe {
  std::vector<double> solution;  // in
  bool wantCouplings = true;     // in: fill `couplings` (assembles the Hessian)
  bool wantContactForces = true; // in: fill `contactForce` and `pairForces` (else zero and empty)
  bool wantDerivatives = false;  // in: fill `derivatives`
  // The exact derivatives of the stage at the solution (world/rigid_step_derivatives.h); null when
  // not wanted or when a term of the stage has none (articulated, soft, rod and shell bodies,
  // constraints, a normal force lagged at the iterate).
  std::shared_ptr<const StageDerivatives> derivatives;
  std::vector<int> offsets;      // per body slot: its first coordinate, -1 when not dynamic
  std::vector<double> gradient;
  struct Next {
    Real3 position, linearVelocity, angularVelocity;
    Quaternion rotation;
  };
  std::vector<Next> next;                // per body slot
  std::vector<Real3> contactForce;       // per body slot: total contact force on it [N], world
  struct PairForce {
    BodyId body, other;  // the force `other` exerts on `body` [N], world
    Real3 force;
  };
  std::vector<PairForce> pairForces;
  std::vector<std::pair<BodyId, BodyId>> couplings;  // dynamic body pairs sharing a term
  // Per articulated slot: its first coordinate (-1 when destroyed) and its new pose, joint and link
  // velocities.
  struct ArticulatedNext {
    int offset = -1;
    std::vector<double> pose, velocities, linkVelocities;
  };
  std::vector<ArticulatedNext> articulated;
};

}  // namespace kelvo::physics
