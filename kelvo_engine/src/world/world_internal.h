#pragma once

// Records behind PhysicsWorld, shared by its source files.

#include "bodies/rigid/rigid_body.h"
#include "collision/contact_candidate.h"
#include "collision/sample_search_memory.h"
#include "solver/assembly.h"
#include "solver/chunks.h"
#include "world/world.h"

namespace kelvo::physics {

using solver::kBodyChunk;

static_assert(PhysicsWorld::kHeldRotation == PhysicsWorld::Body::kHeldRotation);

// Checks of a rigid body's values from user input, shared by the world's setters and the factory
// that makes the body (world/body_store.cpp); each sets `error` when it fails.
// A rotation quaternion: finite and not zero; returned normalized.
bool ReadRotation(const Quaternion& q, Quaternion& out, Error& error);
// A body position: finite, and within the bound a step can keep finite.
bool CheckTranslation(const Real3& t, Error& error);
// Values handed in beyond kMaxStateValue are refused (kStateTooLarge): the step could not keep the
// body finite. False for NaN.
bool InBound(double v);
bool InBound(const Real3& v);
bool InBound(const Real6& v);
bool InBound(const Mat3& m);
// Sylvester's criterion and the triangle inequality of the principal moments (on the diagonal,
// which bounds the principal ones for a positive definite tensor).
bool IsPlausibleInertia(const Mat3& m);

struct StageDerivatives;

struct PhysicsWorld::Spring {
  SpringDesc desc;
  bool alive = true;
};

struct PhysicsWorld::ModelConstraint {
  std::shared_ptr<energies::ConstraintModel> model;
  bool alive = true;
  ConstraintForceValues forces{};  // of the last successful step (ConstraintForces)
};

// What PhysicsWorld::ProbeImplicitStage gives: the step's stationarity residual and new state at a
// given solution (6 coordinates per dynamic body, in body order), the contact forces there and
// which bodies share a term of the incremental potential.
struct PhysicsWorld::StageProbe {
  std::vector<double> solution;  // in
  bool wantCouplings = true;     // in: fill `couplings` (assembles the Hessian)
  bool wantContactForces = true; // in: fill `contactForce` and `pairForces` (else zero and empty)
  bool wantGradient = true;      // in: fill `gradient` (else empty; assembled anyway with `wantCouplings`)
  bool wantDerivatives = false;  // in: fill `derivatives`
  // in: give the new state as a converged solve ending at the solution gives it, its residual there
  // taken off the rigid bodies' momenta (else the map of the solution alone)
  bool asSolved = false;
  // The exact derivatives of the stage at the solution (world/rigid_step_derivatives.h); null when
  // not wanted or when a term of the stage has none (articulated, soft, rod and shell bodies,
  // constraints, a normal force lagged at the iterate).
  std::shared_ptr<StageDerivatives> derivatives;
  // in: derivatives of an earlier probe that no one reads any more, whose storage `derivatives` takes
  // over (else it is made anew)
  std::shared_ptr<StageDerivatives> spentDerivatives;
  std::vector<int> offsets;      // per body slot: its first coordinate, -1 when not dynamic
  std::vector<double> gradient;
  using Next = RigidState;
  std::vector<Next> next;                // per body slot
  std::vector<Real3> contactForce;       // per body slot: total contact force on it [N], world
  struct PairForce {
    BodyId body, other;  // the force `other` exerts on `body` [N], world
    Real3 force;
  };
  std::vector<PairForce> pairForces;
  std::vector<std::pair<BodyId, BodyId>> couplings;  // dynamic body pairs sharing a term
  // With `wantCouplings`: the (row, column) coordinate pairs of the Hessian's entries (the terms'
  // stencils, whatever their values), unsorted and possibly repeated.
  std::vector<std::pair<int, int>> entries;
  // Per articulated slot: its first coordinate (-1 when destroyed) and its new pose, joint and link
  // velocities.
  struct ArticulatedNext {
    int offset = -1;
    std::vector<double> pose, velocities, linkVelocities;
  };
  std::vector<ArticulatedNext> articulated;
  // Per rod or shell slot: the first coordinate of each node and a rod's twist coordinate per element
  // (-1 when held; both empty when the body is not in the stage) and its new state, laid out as
  // RodShellStates reads it (positions, a rod's material axes, velocities, twist rates).
  struct NodeBodyNext {
    std::vector<int> nodeOffsets, twistOffsets;
    std::vector<double> state;
  };
  std::vector<NodeBodyNext> rodShell;
};

}  // namespace kelvo::physics
