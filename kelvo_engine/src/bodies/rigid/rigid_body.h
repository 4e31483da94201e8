#pragma once

// A rigid body of the world: its shape, dynamic state, mass properties, contact surface and the DoFs
// boundary conditions hold, and its slot in a captured state. Bodies are addressed by index and never
// move; a destroyed one stays as a tombstone (alive = false).

#include <memory>

#include "collision/boundary_samples.h"
#include "base/slot_list.h"
#include "collision/shape.h"
#include "kelvo_core/records/contact_params.h"
#include "solver/physics_math.h"
#include "world/body.h"

namespace kelvo::physics {

// A rigid body's dynamic state at the end of a stage.
struct RigidState {
  Real3 position, linearVelocity, angularVelocity;
  Quaternion rotation;
};

// A new value, larger than every one given before (from 1; thread-safe): a rigid body's contact revision.
uint64_t NextContactRevision();

// The members are grouped by the step's passes over the bodies, on 64-byte lines from the body's start (the body is
// allocated on a line's start): the flags, position and rotation first, which nearly every pass reads; then what the
// stage's layout writes (the rotation matrix and root position) with the shape and collider, which the contact
// search reads beside them; then the velocities, forces and mass properties, which the stage start reads together
// (four lines); then the contact parameters, and last what the step reads only when it is used (held DoFs, the
// multistep history): the step's passes over resting bodies read the first ten of its fifteen lines.
struct alignas(64) RigidBody : CapturedBody {
  bool alive = true;
  bool isStatic = false;
  bool hasGravity = true;
  // DoFs held by boundary conditions (PhysicsWorld::HoldDofs): bits 0-2 the centre of mass's world
  // x, y, z at heldPosition, bit 3 (kHeldRotation) the rotation at heldRotation.
  static constexpr uint8_t kHeldRotation = 8;
  uint8_t heldMask = 0;
  // A point cloud: its collider meets the samples of point clouds only (rods, shells and other point
  // clouds); its samples are its shape's nodes.
  bool pointCloud = false;
  // Its samples take the colliders' penaltyThresholdExtraPadding (it has no collider, or a point cloud).
  bool padThreshold = false;
  uint32_t layer = 0;
  uint32_t numPast = 0;  // (of past, below)

  // Dynamic state (captured); force and torque with the mass properties below.
  Real3 position{{0.0, 0.0, 0.0}};  // centre of mass, world

  // The distance from the centre of mass within which the shape's bounds lie, |bounds centre - comLocal| +
  // |bounds half extents|: the lever of a turn's sweep of the bounds. Kept (SetBoundsReach) wherever the
  // shape or the centre of mass is set, since the contact search and the stage start read it for every body
  // several times a step.
  double boundsReach = 0.0;
  void SetBoundsReach() {
    boundsReach = Length(shape->GetBoundsCenter() - comLocal) + Length(shape->GetBoundsHalfExtents());
  }
  double speedBound = 0.0;  // (per-step scratch, as rotationMatrix and rootPosition below)

  Quaternion rotation;  // world from local, unit
  Real3 comLocal{{0.0, 0.0, 0.0}};  // (configuration, as the mass properties below)

  // Changes (ContactDefinitionChanged) whenever something that defines its contact terms changes: its contact
  // parameters or centre of mass (its shape, collider, samples and whether it is static are fixed for its life;
  // a new body in a slot has a revision of its own). A term defined at the same revisions of its two bodies, from
  // the same candidate and stage settings, is defined alike (RigidStage::AddContactTerms).
  uint64_t contactRevision = NextContactRevision();
  void ContactDefinitionChanged() { contactRevision = NextContactRevision(); }

  // Per-step scratch, recomputed from the state at the start of every step.
  Mat3 rotationMatrix;
  Real3 rootPosition{{0.0, 0.0, 0.0}};

  std::shared_ptr<const Shape> shape;
  // What other bodies' samples meet: the shape, or a stand-in for it; null when nothing collides
  // with the body (its own samples still meet the others).
  std::shared_ptr<const Shape> collider;

  Real3 linearVelocity{{0.0, 0.0, 0.0}};
  Real3 angularVelocity{{0.0, 0.0, 0.0}};
  Real3 force{{0.0, 0.0, 0.0}};
  Real3 torque{{0.0, 0.0, 0.0}};
  double invMass = 0.0;
  double mass = 0.0;
  Mat3 inertiaLocal;  // about the centre of mass, local axes
  Mat3 invInertiaLocal;

  ContactParams contact;
  std::shared_ptr<const BoundarySamples> samples;  // the contact samples of the boundary
  Real3 heldPosition{{0.0, 0.0, 0.0}};
  Quaternion heldRotation;

  // The states of the previous steps the multistep methods use (newest first), and how many of
  // them are valid (taken with the last time step).
  struct Past {
    Real3 position{{0.0, 0.0, 0.0}};
    Quaternion rotation{0.0, 0.0, 0.0, 0.0};
    Real3 linearVelocity{{0.0, 0.0, 0.0}};
    Real3 angularVelocity{{0.0, 0.0, 0.0}};
  };
  Past past[2];

  bool IsDynamic() const { return alive && !isStatic; }

  // The slot in a captured state: flags u32 (1 alive, 2 static), shape type u32, then 19 f64:
  // position, rotation (x, y, z, w), linear velocity, angular velocity, force, torque; then the
  // multistep history: count u32 (0..2), reserved u32 (0), and two past states of 13 f64 (position,
  // rotation, linear and angular velocity), newest first. A destroyed body writes zeros for all of
  // it but its flags.
  size_t StateBytes() const override;
  void CaptureState(StateWriter& w) const override;
  bool ReadState(StateReader& r, bool apply, Error& error) override;
};

// The rigid bodies of a world by index (two dead bodies: dynamic and static); a new body takes the
// slot freed last.
using RigidBodyList = SlotList<RigidBody, 2>;

}  // namespace kelvo::physics
