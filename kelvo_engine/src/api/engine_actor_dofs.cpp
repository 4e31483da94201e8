// EngineActor: the rigid actor's DoFs (center of mass position, then the rotation vector of its
// world-from-local rotation), external forces on them (force at the center of mass, torque; world
// frame) and its bounding boxes.
#include <algorithm>
#include <cmath>
#include <limits>

#include "api/scene_impl.h"
#include "api/shape_builder.h"
#include "kelvo_core/geometry/vec3.h"

namespace kelvo::engine {

namespace {
// Also the length of the force array below, where entries 0-2 are linear and 3-5 angular.
constexpr int32_t kRigidDofs = 6;
using geo::kInf;

// The checks of a call with values on rigid DoFs: one value per index, indices in range and strictly
// increasing, finite values.
bool CheckDofValues(PySpan<const int> dofIndices, PySpan<const double> values, const char* sizeMessage,
                    const char* finiteMessage, Error& error) {
  // Must come first: the loop reads values[i] for each index and relies on equal lengths. Two
  // empty spans pass.
  if (!KELVO_CHECK_COUNT(error, values.size, dofIndices.size, sizeMessage)) return false;
  for (size_t i = 0; i < dofIndices.size; ++i) {
    if (dofIndices[i] < 0 || dofIndices[i] >= kRigidDofs) {
      KELVO_SET_ERROR(error, "A DoF index is out of range.");
      return false;
    }
    // Strict order also rules out duplicates: {0, 2, 2} fails at its third entry. AddDofConditions
    // relies on this when it counts rotation DoFs.
    if (i > 0 && dofIndices[i] <= dofIndices[i - 1]) {
      KELVO_SET_ERROR(error, "The DoF indices must be strictly increasing.");
      return false;
    }
    if (!std::isfinite(values[i])) {
      KELVO_SET_ERROR(error, finiteMessage);
      return false;
    }
  }
  return true;
}
}  // namespace

// For calls this actor type lacks; a destroyed actor keeps the error set by World.
void EngineActor::RefuseOperation(Error& error) const {
  if (World(error) != nullptr) KELVO_SET_ERROR(error, "The operation is not supported by this actor type.");
}

int32_t EngineActor::GetNumDofs() const { return IsDestroyed() || _kept.isStatic ? 0 : kRigidDofs; }

// An empty index list means the 6 DoFs in order. Unlike the setters, indices here may repeat or
// come in any order: {4, 1} gives the rotation vector's y, then the center of mass's y.
void EngineActor::GetDofValues(PySpan<const int> dofIndices, PySpan<double> outDofValues, Error& error) {
  physics::PhysicsWorld* world = DynamicWorld(error);
  if (world == nullptr) return;
  const size_t wanted = dofIndices.size == 0 ? size_t(kRigidDofs) : dofIndices.size;
  if (!KELVO_CHECK_COUNT(error, outDofValues.size, wanted,
                         "The output array must hold one value per DoF index (all DoFs when no index is given)")) {
    return;
  }
  // Indices are checked in a pass of their own, so a bad one leaves the output array untouched.
  for (size_t i = 0; i < dofIndices.size; ++i) {
    if (dofIndices[i] < 0 || dofIndices[i] >= kRigidDofs) {
      KELVO_SET_ERROR(error, "A DoF index is out of range.");
      return;
    }
  }
  const TransformRT com = world->GetCenterOfMassTransform(_kept.body, error);
  if (!error.IsOK()) return;
  // Uses the actor's rotation, not the body's, to match the rotation vectors that boundary
  // conditions take.
  const Real3 rotation = ToRotationVector(GetRootTransform().rotation);
  for (size_t i = 0; i < wanted; ++i) {
    const int dof = dofIndices.size == 0 ? int(i) : dofIndices[i];
    outDofValues[i] = dof < 3 ? com.translation[size_t(dof)] : rotation[size_t(dof - 3)];
  }
}

void EngineActor::SetExternalForcesOnDofs(PySpan<const int> dofIndices, PySpan<const double> forceValues,
                                          Error& error) {
  physics::PhysicsWorld* world = DynamicWorld(error);
  if (world == nullptr) return;
  if (!CheckDofValues(dofIndices, forceValues, "The force values must hold one value per DoF index",
                      "The force values must be finite.", error)) {
    return;
  }
  // DoFs missing from the list are passed as zero, not as their earlier value: indices {2} with
  // value {9} give force (0, 0, 9) and zero torque.
  double values[kRigidDofs] = {};
  for (size_t i = 0; i < dofIndices.size; ++i) values[dofIndices[i]] = forceValues[i];
  world->SetExternalForce(_kept.body, Real3{{values[0], values[1], values[2]}}, Real3{{values[3], values[4], values[5]}},
                          error);
}

void EngineActor::ClearExternalForces() {
  Error error;
  if (physics::PhysicsWorld* world = DynamicWorld(error)) world->ClearExternalForces(_kept.body, error);
}

void EngineActor::GetExternalForces(PySpan<double> outForces, Error& error) {
  physics::PhysicsWorld* world = DynamicWorld(error);
  if (world == nullptr) return;
  if (!KELVO_CHECK_COUNT(error, outForces.size, size_t(kRigidDofs),
                         "The output array must hold one value per DoF (see Actor.get_num_dofs)")) {
    return;
  }
  // Both reads finish before the output is written, so a failure leaves the caller's array
  // unchanged.
  const Real3 force = world->GetExternalForce(_kept.body, error);
  const Real3 torque = world->GetExternalTorque(_kept.body, error);
  if (!error.IsOK()) return;
  for (size_t k = 0; k < 3; ++k) {
    outForces[k] = force[k];
    outForces[k + 3] = torque[k];
  }
}

// ---- Boundary conditions: DoFs 0-2 hold the center of mass at a world position, DoFs 3-5 (all
// three together) the world-from-local rotation at a rotation vector.

PySpan<const int> EngineActor::GetBoundaryConditionDofIndices() const {
  // The check has to precede the access, since MarkDestroyed frees _live.
  return IsDestroyed() ? PySpan<const int>{} : _live->bc.DofView();
}

PySpan<const double> EngineActor::GetBoundaryConditionDofValuesWorld() const {
  return IsDestroyed() ? PySpan<const double>{} : _live->bc.ValueView();
}

// Every check runs before Append, so a refused call leaves the stored conditions as they were.
void EngineActor::AddDofConditions(PySpan<const int> dofIndices, PySpan<const double> dofValuesWorld, bool permanent,
                                   Error& error) {
  physics::PhysicsWorld* world = DynamicWorld(error);
  if (world == nullptr) return;
  if (_scene.backPropagation) {
    KELVO_SET_ERROR(error, "Boundary conditions are not supported in differentiable scenes.");
    return;
  }
  if (!CheckDofValues(dofIndices, dofValuesWorld, "The target values must hold one value per DoF index",
                      "The target values must be finite.", error)) {
    return;
  }
  int rotationDofs = 0;
  // Indices are distinct and below 6, so a count of 3 can only mean 3, 4 and 5. {0, 3, 4, 5}
  // passes; {2, 3} counts 1 and is refused, because a rotation vector has no meaning in part.
  for (size_t i = 0; i < dofIndices.size; ++i) rotationDofs += dofIndices[i] >= 3 ? 1 : 0;
  if (rotationDofs != 0 && rotationDofs != 3) {
    KELVO_SET_ERROR(error, "The 3 rotation DoFs of a rigid actor must be given together.");
    return;
  }
  _live->bc.Append(dofIndices, dofValuesWorld, permanent);
  ApplyBoundaryConditions(*world, error);
}

// Rebuilds the whole hold from the stored conditions and sends it in one HoldDofs call, so it must
// run after any change to them. If nothing is held, the mask is 0.
void EngineActor::ApplyBoundaryConditions(physics::PhysicsWorld& world, Error& error) {
  std::vector<uint8_t> held;
  std::vector<double> target;
  _live->bc.Effective(size_t(kRigidDofs), held, target);
  uint8_t mask = 0;
  // Starts from the current center of mass so that free axes carry their present value. With the
  // center at (5, 0, 3) and DoF 1 held at 2, the mask is 2 and the position (5, 2, 3).
  Real3 position = world.GetCenterOfMassTransform(_kept.body, error).translation;
  for (int k = 0; k < 3; ++k) {
    if (!held[size_t(k)]) continue;
    mask |= uint8_t(1u << k);
    position[size_t(k)] = target[size_t(k)];
  }
  Quaternion rotation;
  // Testing DoF 3 is enough, because AddDofConditions accepts the rotation DoFs only as a group of
  // three.
  if (held[3]) {
    mask |= physics::PhysicsWorld::kHeldRotation;
    // The body's frame is the collider's, at the collider pose in the actor's frame.
    const Real3 root{{target[3], target[4], target[5]}};
    rotation = Normalize(FromRotationVector(root) * _live->setup.colliderPose.rotation);
  }
  world.HoldDofs(_kept.body, mask, position, rotation, error);
}

void EngineActor::AddBoundaryConditionDofsWorld(PySpan<const int> dofIndices, PySpan<const double> dofValuesWorld,
                                                Error& error) {
  AddDofConditions(dofIndices, dofValuesWorld, false, error);
}

void EngineActor::AddBoundaryConditionDofsWorldPermanent(PySpan<const int> dofIndices,
                                                         PySpan<const double> dofValuesWorld, Error& error) {
  AddDofConditions(dofIndices, dofValuesWorld, true, error);
}

void EngineActor::ClearBoundaryConditions() {
  Error error;
  physics::PhysicsWorld* world = DynamicWorld(error);
  if (world == nullptr) return;
  // Clearing the list alone would not reach the world; the call after it sends the new mask.
  _live->bc.Clear();
  ApplyBoundaryConditions(*world, error);
}

// These bounds are in the actor's frame, which is why GetAabbWorld can map them with
// GetRootTransform.
Aabb EngineActor::GetAabbLocal(Error& error) const {
  if (World(error) == nullptr) return {};
  return _live->setup.shape->bounds;
}

// Bounds the eight transformed corners of the local box, not the shape itself, so the result can
// be loose. A box from -1 to 1 turned 45 degrees about z spans about -1.414 to 1.414 in x and y,
// even if it holds a sphere of radius 1.
Aabb EngineActor::GetAabbWorld(Error& error) const {
  const Aabb local = GetAabbLocal(error);
  if (!error.IsOK()) return {};
  const TransformRT t = GetRootTransform();
  // Inverted infinite bounds let the first corner set both ends.
  Real3 lo{{kInf, kInf, kInf}}, hi{{-kInf, -kInf, -kInf}};
  for (int corner = 0; corner < 8; ++corner) {
    Real3 p;
    // Bit k of the corner number picks max or min on axis k: corner 5 (binary 101) is max x, min
    // y, max z.
    for (int k = 0; k < 3; ++k) p[size_t(k)] = (corner >> k) & 1 ? local.max[size_t(k)] : local.min[size_t(k)];
    const Real3 w = TransformPoint(t, p);
    for (size_t k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], w[k]);
      hi[k] = std::max(hi[k], w[k]);
    }
  }
  return MakeAabb(lo, hi);
}

// A rigid actor's simulation mesh is its shape's compact surface (none for implicit shapes).
MeshDataView EngineActor::GetMesh() const { return GetSurfaceMesh(); }
// A destroyed actor gives an empty view, since its shape is reached through _live.
MeshDataView EngineActor::GetSurfaceMesh() const { return IsDestroyed() ? MeshDataView{} : SurfaceMeshView(*_live->setup.shape); }
MeshDataView EngineActor::GetVisualMesh() const { return IsDestroyed() ? MeshDataView{} : VisualMeshView(*_live->setup.shape); }

}  // namespace kelvo::engine
