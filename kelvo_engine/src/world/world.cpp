/*
 * Holds the rigid-body side of PhysicsWorld apart from the step itself: settings, bodies and their
 * slots, poses, velocities, mass, forces, contact filtering and springs. A call turns its id into
 * a body through Find or FindDynamic, which set the error and return null on failure; setters
 * check their arguments before the first write, and getters fall back to zeros or defaults. A pose
 * is stored as a rotation and the world centre of mass, and the root frame is derived from them
 * through comLocal. Destroying a body leaves the springs and constraints that name its slot;
 * ReleaseSlot drops them once CreateBody takes that slot again.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "kelvo_core/utils/log.h"
#include "solver/linear_solver.h"
#include "energies/constraint.h"
#include "world/body_store.h"
#include "world/world_internal.h"

namespace kelvo::physics {

namespace {

bool IsNonNegativeFinite(double v) { return std::isfinite(v) && v >= 0.0; }

}  // namespace

// Normalises q into `out`, which stays untouched on failure. The test is on the computed norm, so
// finite quaternions can fail too: components near 1e200 overflow to infinity when squared, and
// components near 1e-200 underflow to a norm of 0.
bool ReadRotation(const Quaternion& q, Quaternion& out, Error& error) {
  const double n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  if (!IsFinite(q) || !(n > 0.0) || !std::isfinite(n)) {
    KELVO_SET_ERROR(error, "The rotation must be a finite non-zero quaternion.");
    return false;
  }
  out = Normalize(q);
  return true;
}

// The bound is inclusive and applies to the magnitude. NaN fails the comparison, so it counts as
// out of bound.
bool InBound(double v) { return std::fabs(v) <= kMaxStateValue; }
bool InBound(const Real3& v) { return IsWithinStateBound(v); }
bool InBound(const Real6& v) { return std::all_of(v.begin(), v.end(), [](double x) { return InBound(x); }); }
bool InBound(const Mat3& m) { return InBound(m.r[0]) && InBound(m.r[1]) && InBound(m.r[2]); }

// Finiteness is tested first so that NaN or infinity gets its own message instead of the one for
// values that are too large.
bool CheckTranslation(const Real3& t, Error& error) {
  if (!IsFinite(t)) {
    KELVO_SET_ERROR(error, "The body transform must be finite.");
    return false;
  }
  if (!InBound(t)) {
    KELVO_SET_ERROR(error, kStateTooLarge);
    return false;
  }
  return true;
}

// Positive leading minors make the symmetric tensor positive definite (Sylvester's criterion). A
// real mass distribution also has no diagonal moment above the sum of the other two: diag(1, 1, 3)
// passes the minors but fails here because 3 > 1 + 1. A NaN on the diagonal makes the comparisons
// false and so fails as well.
bool IsPlausibleInertia(const Mat3& m) {
  const double d1 = m(0, 0);
  const double d2 = m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0);
  if (!(d1 > 0.0 && d2 > 0.0 && m.Determinant() > 0.0)) return false;
  return m(0, 0) <= m(1, 1) + m(2, 2) && m(1, 1) <= m(0, 0) + m(2, 2) && m(2, 2) <= m(0, 0) + m(1, 1);
}

// The tests run in order and the first failure decides the message; only the branch where none
// fails returns true. The threshold default and objScale need only be finite, so they may be
// negative. The alignment range is written as a negated conjunction so that NaN is refused too.
bool ValidContactParams(const ContactParams& c, Error& error) {
  if (!IsPositiveFinite(c.penaltyCoefficient)) {
    KELVO_SET_ERROR(error, "The penalty coefficient must be positive and finite.");
  } else if (!IsNonNegativeFinite(c.coulombFrictionCoefficient)) {
    KELVO_SET_ERROR(error, "The friction coefficient must be non-negative and finite.");
  } else if (!IsNonNegativeFinite(c.penaltySmoothingHalfDistance) || !IsNonNegativeFinite(c.penaltyThresholdExtraPadding) ||
             !std::isfinite(c.penaltyThresholdDefault) || !IsNonNegativeFinite(c.viscousFrictionCoefficient) ||
             !IsNonNegativeFinite(c.frictionFalloffVel) || !IsNonNegativeFinite(c.normalViscousDampingCoefficient) ||
             !IsNonNegativeFinite(c.distanceErrorBound) || !std::isfinite(c.objScale) ||
             !IsPositiveFinite(c.collidingPenaltyLengthScale) ||
             !(c.maxAlignmentNormals >= -1.0 && c.maxAlignmentNormals <= 1.0)) {
    KELVO_SET_ERROR(error,
                    "Contact parameters must be finite, the penalty threshold aside non-negative, the colliding "
                    "penalty length scale positive and the maximum normal alignment in [-1, 1].");
  } else {
    return true;
  }
  return false;
}

// _bodies is a reference into the store, so _store must stay declared before it in the class:
// members are initialised in declaration order, and the reference would otherwise bind through a
// null pointer.
PhysicsWorld::PhysicsWorld()
    : _store(std::make_unique<BodyStore>()),
      _bodies(_store->rigid),
      _linearSolver(std::make_unique<solver::LinearSolver>()) {}

// Defaulted here and not in the header, where BodyStore and LinearSolver are only forward-declared
// and unique_ptr could not delete them.
PhysicsWorld::~PhysicsWorld() = default;

// Counts destroyed slots too, so this is the upper limit for ids and not the number of bodies.
size_t PhysicsWorld::GetNumBodySlots() const { return _bodies.size(); }

size_t PhysicsWorld::GetNumLiveBodies() const {
  return size_t(std::count_if(_bodies.begin(), _bodies.end(), [](const Body& b) { return b.alive; }));
}

// ---------------------------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------------------------

void PhysicsWorld::SetSettings(const WorldSettings& s, Error& error) {
  // The whole record is checked before it is assigned, so one bad field leaves all the previous
  // settings in force.
  const NonLinearSolverParams& n = s.nonLinearSolver;
  // An enum may carry any integer cast to it; negative values are refused, and so is COUNT itself,
  // since the upper limit is exclusive.
  auto inRange = [](auto e, auto count) { return static_cast<int32_t>(e) >= 0 && e < count; };
  if (!IsFinite(s.gravity)) {
    // The two divergence tolerances are tested only with >= 0, which lets infinity through but
    // stops NaN, while the convergence tolerances and the time limit must be finite. Zero line
    // search iterations are allowed; zero Newton iterations are not.
    KELVO_SET_ERROR(error, "The gravity must be finite.");
  } else if (n.maxIter < 1 || n.dResidualAssemblyPeriod < 1 || n.lineSearchMaxIter < 0 ||
             !(n.lineSearchAlpha > 0.0 && n.lineSearchAlpha < 1.0) || !IsNonNegativeFinite(n.absTol) ||
             !IsNonNegativeFinite(n.relTol) || !IsNonNegativeFinite(n.relStepTol) ||
             !IsNonNegativeFinite(n.maxElapsedTimeSeconds) || !(n.absDivTol >= 0.0) || !(n.relDivTol >= 0.0) ||
             !inRange(n.solverType, NonLinearSolverType::COUNT) ||
             !inRange(n.convergenceMode, NonLinearSolverConvergenceMode::COUNT) ||
             !inRange(n.psdProjMode, PsdProjectionMode::COUNT) ||
             !inRange(n.lineSearchType, LineSearchType::COUNT) ||
             !inRange(n.linearToleranceStrategy, LinearToleranceStrategy::COUNT) ||
             !inRange(s.integrationMethod, IntegrationMethod::COUNT) ||
             !inRange(s.experimentalEval.frictionModel, CoulombFrictionModel::COUNT)) {
    KELVO_SET_ERROR(error, "Invalid solver settings.");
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

BodyId PhysicsWorld::CreateBody(const RigidBodyDesc& desc, Error& error) {
  // The new body already sits in the slot when the leftovers of the old one are released, so
  // ReleaseSlot must go by id alone and must not touch the body itself.
  bool reused = false;
  const BodyId id = _store->CreateRigid(desc, reused, error);
  if (reused) ReleaseSlot(SlotKind::kRigid, id);
  return id;
}

namespace {

// What names a body slot of each kind besides a side of a contact sample (BodyStore::SideInSlot): the
// end of a constraint and, for the kinds that have them, an end of a spring or of a skin tie.
struct SlotNames {
  // Ends of this kind whose `body` equals the slot id refer to the slot. The same number under
  // another kind is a different body.
  energies::ConstraintEnd::Kind constraintEnd;
  bool springEnd;
  // A pointer to member, so one comparison in ReleaseSlot serves both the soft and the articulated
  // side of a tie.
  uint32_t PhysicsWorld::SkinTie::*skinEnd;  // null: none
};

// Indexed by SlotKind, so the rows must keep the order of that enum: rigid, soft, articulated, rod
// or shell. A new kind needs a row here as well as a larger kNumSlotKinds.
constexpr SlotNames kSlotNames[PhysicsWorld::kNumSlotKinds] = {
    {energies::ConstraintEnd::Kind::kRigid, true, nullptr},
    {energies::ConstraintEnd::Kind::kSoftNode, false, &PhysicsWorld::SkinTie::soft},
    {energies::ConstraintEnd::Kind::kJoint, false, &PhysicsWorld::SkinTie::articulated},
    {energies::ConstraintEnd::Kind::kRodElement, false, nullptr},
};

}  // namespace

void PhysicsWorld::ReleaseSlot(SlotKind kind, uint32_t id) {
  const SlotNames& names = kSlotNames[size_t(kind)];
  // The count grows even when nothing named the old body, because a reused slot leaves the slot
  // count unchanged and this number is then what shows that the bodies changed.
  ++_slotReuses[size_t(kind)];
  if (names.springEnd) {
    // Springs are marked dead and not erased, because a ConstraintId is an index into this vector
    // and erasing one would shift the ids after it.
    for (Spring& s : _springs) {
      if (s.desc.bodyA == id || s.desc.bodyB == id) s.alive = false;
    }
  }
  if (names.skinEnd != nullptr) {
    // Ties have no ids handed out, so they can be erased outright.
    std::erase_if(_skinTies, [&](const SkinTie& tie) { return tie.*names.skinEnd == id; });
  }
  const energies::ConstraintEnd::Kind endKind = names.constraintEnd;
  for (size_t c = 0; c < _constraints.size(); ++c) {
    if (!_constraints[c].alive) continue;
    const energies::ConstraintModel& model = *_constraints[c].model;
    // One end on the slot is enough to remove the constraint. The loop stops there, so a
    // constraint with both ends on the slot is removed once and `model` is not read after the
    // removal.
    for (int k = 0; k < model.numEnds; ++k) {
      if (model.ends[k].kind == endKind && model.ends[k].body == id) {
        RemoveConstraint(ConstraintId(c));
        break;
      }
    }
  }
  // Samples the last step left unmade must exist before the filter below runs. Made later, they
  // would bring back entries that name the old body under an id now held by the new one.
  MakeReportedSamples();
  std::erase_if(_contactSamples,
                [&](const ContactSample& s) {
                  return BodyStore::SideInSlot(s, false, kind, id) || BodyStore::SideInSlot(s, true, kind, id);
                });
}

// Runs the const lookup and takes back the const added for the call, so both overloads share one
// set of checks and errors.
PhysicsWorld::Body* PhysicsWorld::Find(BodyId id, Error& error) {
  return const_cast<Body*>(static_cast<const PhysicsWorld*>(this)->Find(id, error));
}

const PhysicsWorld::Body* PhysicsWorld::Find(BodyId id, Error& error) const { return _store->FindRigid(id, error); }

PhysicsWorld::Body* PhysicsWorld::FindDynamic(BodyId id, Error& error) {
  return const_cast<Body*>(static_cast<const PhysicsWorld*>(this)->FindDynamic(id, error));
}

// Null has two causes with different messages: Find's own error for an id it refuses, or the
// static-body error set here. Callers just return on null, as the error is already in place.
const PhysicsWorld::Body* PhysicsWorld::FindDynamic(BodyId id, Error& error) const {
  const Body* b = Find(id, error);
  if (b && b->isStatic) {
    KELVO_SET_ERROR(error, "The operation is not supported for static bodies.");
    return nullptr;
  }
  return b;
}


void PhysicsWorld::DestroyBody(BodyId id, Error& error) {
  Body* b = Find(id, error);
  if (!b) return;
  // The slot reads as a dead body that keeps only the static flag a captured state checks, until
  // a new body takes it (ReleaseSlot); the body itself goes now, after the last step's samples that its
  // samples name are made.
  MakeReportedSamples();
  // The static flag is read from the body before Free replaces it; `b` must not be used after this
  // call. Springs and constraints on the body are left as they are until the slot is reused, so a
  // spring to it still reads as alive.
  _bodies.Free(id, b->isStatic ? 1 : 0);
  _contactFilter.Forget(id);
}

// Takes any id and sets no error: an id past the last slot is simply not alive.
bool PhysicsWorld::IsAlive(BodyId id) const { return id < _bodies.size() && _bodies[id].alive; }

bool PhysicsWorld::IsStatic(BodyId id, Error& error) const {
  const Body* b = Find(id, error);
  return b && b->isStatic;
}

// The root origin is the centre of mass minus the rotated local offset: with no rotation, position
// (1, 2, 3) and comLocal (0, 0.5, 0) give a root at (1, 1.5, 3).
TransformRT PhysicsWorld::GetRootTransform(BodyId id, Error& error) const {
  const Body* b = Find(id, error);
  if (!b) return TransformRT{};
  return TransformRT{b->rotation, b->position - Rotate(b->rotation, b->comLocal)};
}

// The inverse of GetRootTransform, and open to static bodies. The offset must be turned by the new
// rotation: with a root at the origin, a quarter turn about z and comLocal (1, 0, 0), the centre
// of mass lands at (0, 1, 0). Velocities are kept.
void PhysicsWorld::SetRootTransform(BodyId id, const TransformRT& t, Error& error) {
  Body* b = Find(id, error);
  Quaternion q;
  if (!b || !ReadRotation(t.rotation, q, error)) return;
  if (!CheckTranslation(t.translation, error)) return;
  b->rotation = q;
  b->numPast = 0;  // a teleported body starts its history anew
  b->position = t.translation + Rotate(q, b->comLocal);
}

TransformRT PhysicsWorld::GetCenterOfMassTransform(BodyId id, Error& error) const {
  const Body* b = FindDynamic(id, error);
  if (!b) return TransformRT{};
  return TransformRT{b->rotation, b->position};
}

// Sets the stored position directly, without the comLocal offset, so the root frame follows from
// it. Unlike SetRootTransform it refuses static bodies.
void PhysicsWorld::SetCenterOfMassTransform(BodyId id, const TransformRT& t, Error& error) {
  Body* b = FindDynamic(id, error);
  Quaternion q;
  if (!b || !ReadRotation(t.rotation, q, error)) return;
  if (!CheckTranslation(t.translation, error)) return;
  b->rotation = q;
  b->numPast = 0;  // a teleported body starts its history anew
  b->position = t.translation;
}

void PhysicsWorld::HoldDofs(BodyId id, uint8_t mask, const Real3& position, const Quaternion& rotation,
                            Error& error) {
  Body* b = FindDynamic(id, error);
  Quaternion q = rotation;
  // The rotation is validated only when its bit is set; otherwise the caller may pass anything for
  // it, since it is not applied. The position, by contrast, must be finite even when no
  // translation bit is set.
  if (!b || ((mask & kHeldRotation) && !ReadRotation(rotation, q, error))) return;
  if (!IsFinite(position)) {
    KELVO_SET_ERROR(error, "The held position must be finite.");
    return;
  }
  // Bits above the fourth are dropped: a mask of 26 (16 + 8 + 2) is stored as 10, which holds y
  // and the rotation.
  b->heldMask = uint8_t(mask & 15u);
  b->heldPosition = position;
  b->heldRotation = q;
  // A release ends here, so the body keeps its current pose, velocity and history and moves on
  // from them.
  if (b->heldMask == 0) return;
  for (int k = 0; k < 3; ++k) {
    // Bit k stands for world axis k: a mask of 5 moves and stops x and z and leaves y with its
    // position and velocity.
    if (!(mask & (1u << k))) continue;
    b->position[k] = position[k];
    b->linearVelocity[k] = 0.0;
  }
  if (mask & kHeldRotation) {
    b->rotation = q;
    b->angularVelocity = Real3{{0.0, 0.0, 0.0}};
  }
  b->numPast = 0;  // a teleported body starts its history anew
}

uint8_t PhysicsWorld::GetHeldDofs(BodyId id) const {
  return id < _bodies.size() && _bodies[id].IsDynamic() ? _bodies[id].heldMask : 0;
}

void PhysicsWorld::SetVelocity(BodyId id, const Real3& linear, const Real3& angular, Error& error) {
  Body* b = Find(id, error);
  if (!b) return;
  if (!IsFinite(linear) || !IsFinite(angular)) {
    KELVO_SET_ERROR(error, "The velocities must be finite.");
    return;
  }
  if (!InBound(linear) || !InBound(angular)) {
    KELVO_SET_ERROR(error, kStateTooLarge);
    return;
  }
  // A zero velocity on a static body is accepted without an error and nothing is written, so
  // callers can reset all bodies alike.
  if (b->isStatic) {
    if (!IsZero(linear) || !IsZero(angular)) KELVO_SET_ERROR(error, "A static body only takes a zero velocity.");
    return;
  }
  b->linearVelocity = linear;
  // A velocity set from outside does not follow from the past states, so the history restarts as
  // it does for a new pose.
  b->numPast = 0;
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

// A mean density from the current mass and the shape's volume, so it also reflects a mass set
// directly: 500 kg over 0.25 m^3 reads as 2000.
double PhysicsWorld::GetDensity(BodyId id, Error& error) const {
  const Body* b = FindDynamic(id, error);
  return b ? b->mass / b->shape->GetUnitMassProperties().volume : 0.0;
}

// Rescales the current mass and inertia instead of recomputing them from the shape, so an inertia
// given by the caller keeps its proportions. For 500 kg, a volume of 0.25 and a new density of
// 4000, the scale is 4000 * 0.25 / 500 = 2, which gives 1000 kg and twice the inertia.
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
  // A finite positive density can still overflow the products or underflow the mass to zero, so
  // the results are checked again before anything is stored.
  if (!IsPositiveFinite(mass) || !inertia.IsFinite()) {
    KELVO_SET_ERROR(error, "The density gives a mass that is not positive and finite.");
    return;
  }
  if (!InBound(mass) || !InBound(inertia)) {
    KELVO_SET_ERROR(error, kStateTooLarge);
    return;
  }
  b->mass = mass;
  b->invMass = 1.0 / mass;
  b->inertiaLocal = inertia;
  // The inverses are stored alongside the values and must change together with them.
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
  if (!InBound(mass) || !InBound(com) || !InBound(inertia)) {
    KELVO_SET_ERROR(error, kStateTooLarge);
    return;
  }
  // The six numbers are xx, xy, xz, yy, yz, zz; the lower triangle mirrors them.
  const Mat3 tensor = Mat3::FromUpperTriangle(inertia);
  // An implausible tensor only causes a warning, and the call goes on to store it.
  if (!IsPlausibleInertia(tensor)) {
    KELVO_LOG_WARNING("The moment of inertia is not physically valid; it is used as given.");
  }
  // The root frame stays where it is; the centre of mass moves within it.
  const Real3 root = b->position - Rotate(b->rotation, b->comLocal);
  b->mass = mass;
  b->invMass = 1.0 / mass;
  b->comLocal = com;
  b->SetBoundsReach();
  b->ContactDefinitionChanged();
  b->inertiaLocal = tensor;
  b->invInertiaLocal = tensor.Inverse();
  // Uses the root taken before comLocal changed. If the local centre moves from the origin to (0,
  // 0.1, 0) on an unrotated body, the stored position rises by 0.1 and the root stays put.
  b->position = root + Rotate(b->rotation, com);
}

bool PhysicsWorld::GetHasGravity(BodyId id, Error& error) const {
  const Body* b = Find(id, error);
  return b && b->hasGravity;
}

void PhysicsWorld::SetHasGravity(BodyId id, bool hasGravity, Error& error) {
  if (Body* b = Find(id, error)) b->hasGravity = hasGravity;
}

// The 0 returned on failure looks the same as a frictionless body; only `error` tells them apart.
double PhysicsWorld::GetFriction(BodyId id, Error& error) const {
  const Body* b = Find(id, error);
  return b ? b->contact.coulombFrictionCoefficient : 0.0;
}

ContactParams PhysicsWorld::GetContactParams(BodyId id, Error& error) const {
  const Body* b = Find(id, error);
  return b ? b->contact : ContactParams{};
}

void PhysicsWorld::SetContactParams(BodyId id, const ContactParams& params, Error& error) {
  Body* b = Find(id, error);
  if (b && ValidContactParams(params, error)) {
    b->contact = params;
    // Each change of the contact parameters in these setters is followed by this call, and so is a
    // change of the centre of mass. A new setter for them has to do the same.
    b->ContactDefinitionChanged();
  }
}

void PhysicsWorld::SetFriction(BodyId id, double friction, Error& error) {
  Body* b = Find(id, error);
  if (!b) return;
  if (!IsNonNegativeFinite(friction)) {
    KELVO_SET_ERROR(error, "The friction coefficient must be non-negative and finite.");
    return;
  }
  b->contact.coulombFrictionCoefficient = friction;
  b->ContactDefinitionChanged();
}

// Replaces the stored force and torque; both are checked first, so a bad torque does not leave a
// new force behind.
void PhysicsWorld::SetExternalForce(BodyId id, const Real3& force, const Real3& torque, Error& error) {
  Body* b = FindDynamic(id, error);
  if (!b) return;
  if (!IsFinite(force) || !IsFinite(torque)) {
    KELVO_SET_ERROR(error, "External forces must be finite.");
    return;
  }
  if (!InBound(force) || !InBound(torque)) {
    KELVO_SET_ERROR(error, kStateTooLarge);
    return;
  }
  b->force = force;
  b->torque = torque;
}

void PhysicsWorld::AddExternalForce(BodyId id, const Real3& force, const Real3& torque, Error& error) {
  Body* b = FindDynamic(id, error);
  if (!b) return;
  // The sums are checked, not the increments: two forces that are each within the bound may exceed
  // it together. A non-finite increment makes its sum non-finite, so it is caught as well, and the
  // earlier force and torque stay.
  const Real3 f = b->force + force, t = b->torque + torque;
  if (!IsFinite(f) || !IsFinite(t)) {
    KELVO_SET_ERROR(error, "External forces must be finite.");
    return;
  }
  if (!InBound(f) || !InBound(t)) {
    KELVO_SET_ERROR(error, kStateTooLarge);
    return;
  }
  b->force = f;
  b->torque = t;
}

// Looks up with Find, so clearing a static body is no error, although setting or adding a force on
// one is.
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
  // Valid layers are 0 to 31.
  if (layer >= uint32_t(kNumLayers)) {
    KELVO_SET_ERROR(error, "The contact layer index must be below 32.");
    return;
  }
  b->layer = layer;
}

void PhysicsWorld::EnableLayerContact(uint32_t colliding, uint32_t collider, bool enable, bool symmetric,
                                      Error& error) {
  _contactFilter.EnableLayerContact(colliding, collider, enable, symmetric, error);
}

void PhysicsWorld::EnableBodyContact(uint32_t colliding, uint32_t collider, bool enable, bool symmetric,
                                     Error& error) {
  // These are contact ids, which may also name soft bodies, links, rods or shells, so the store
  // checks them and not Find, which knows only rigid ids. The filter call below takes no error, so
  // both ids must be checked before it.
  if (!_store->NamesLive(colliding, error) || !_store->NamesLive(collider, error)) return;
  _contactFilter.EnableBodyContact(colliding, collider, enable, symmetric);
}

// ---------------------------------------------------------------------------------------------
// Springs
// ---------------------------------------------------------------------------------------------

ConstraintId PhysicsWorld::CreateSpring(const SpringDesc& d, Error& error) {
  // The world end has no body to look up and passes at once; for other ids Find sets the error.
  auto checkEnd = [&](BodyId id) { return id == kWorldBody || Find(id, error) != nullptr; };
  // kWorldBody doubles as the id that means no spring was made.
  if (!checkEnd(d.bodyA) || !checkEnd(d.bodyB)) return kWorldBody;
  // Also refuses a spring with both ends on the world.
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
  // The new id is the current size, so it has to stay below kWorldBody, which would read as a
  // failure.
  if (_springs.size() >= size_t(kWorldBody)) {
    KELVO_SET_ERROR(error, "Too many constraints.");
    return kWorldBody;
  }
  _springs.push_back(Spring{d, true});
  return ConstraintId(_springs.size() - 1);
}

// Handles springs only; constraints from AddConstraint have ids of their own and go through
// RemoveConstraint. The entry stays as a dead one, so destroying it twice is an error and later
// springs keep their ids.
void PhysicsWorld::DestroyConstraint(ConstraintId id, Error& error) {
  if (id >= _springs.size()) {
    KELVO_SET_ERROR(error, "The constraint does not exist.");
  } else if (!_springs[id].alive) {
    KELVO_SET_ERROR(error, "The constraint has been destroyed.");
  } else {
    _springs[id].alive = false;
  }
}

// Looks at springs only, and an id past the end reads as not alive. A spring that ReleaseSlot
// dropped also reads as dead, though nobody destroyed it by id.
bool PhysicsWorld::IsConstraintAlive(ConstraintId id) const { return id < _springs.size() && _springs[id].alive; }

}  // namespace kelvo::physics
