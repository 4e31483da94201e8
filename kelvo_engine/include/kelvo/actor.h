#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "kelvo/articulated_shape_info.h"
#include "kelvo/counted_record.h"
#include "kelvo/contact_records.h"
#include "kelvo/pose_controller_records.h"
#include "kelvo_core/records/articulated_records.h"
#include "kelvo/scene_records.h"
#include "kelvo_core/records/data_records.h"
#include "kelvo_core/records/material_params.h"
#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/span.h"

namespace kelvo {

class Scene;
class Constraint;

// A simulated body of a scene. Actors are created and destroyed by their scene. A destroyed
// actor is an inert tombstone while anything still refers to it: its handle, name and scene still
// read back, the other getters return neutral values (identity transforms, zeros, NONE), and every
// operation that reports through Error fails with "The actor has been destroyed.".
//
// Lifetime: an actor counts references (ActorRef, counted_record.h). Its scene holds one while the
// actor lives; a holder that must reach the actor after it may be destroyed (a binding object)
// holds another. The record of a destroyed actor (a link actor too) is freed when the last
// reference goes (not while raw record pointers are held, see HoldRecordPointers); a raw pointer
// without a reference is valid until the actor (for a link, its owner) is destroyed.
class Actor : public CountedRecord {
 public:

  virtual ActorHandle GetHandle() const = 0;
  virtual Scene* GetScene() const = 0;
  // The UTF-8 name given at creation (never null).
  virtual const char* GetName() const = 0;
  virtual ActorType GetType() const = 0;
  virtual ConvergenceStatus GetConvergenceStatus() const = 0;
  virtual bool IsStatic() const = 0;
  virtual ContactParams GetContactParams(Error& error) const = 0;
  virtual void SetContactParams(const ContactParams& params, Error& error) = 0;
  virtual ColliderType GetColliderType() const = 0;
  virtual bool HasRootTransform() const = 0;
  virtual TransformRT GetRootTransform() const = 0;
  virtual void SetRootTransform(const TransformRT& worldFromLocal, Error& error) = 0;
  virtual Real3 GetRigidCenterOfMassLocal(Error& error) const = 0;
  virtual TransformRT GetCenterOfMassTransform(Error& error) const = 0;
  virtual void SetCenterOfMassTransform(const TransformRT& worldFromCom, Error& error) = 0;
  virtual Real6 GetRigidMomentOfInertiaLocal(Error& error) const = 0;
  virtual void SetVelocity(const Real3& linearVel, const Real3& angularVel, Error& error) = 0;
  virtual Real3 GetLinearVelocity(Error& error) const = 0;
  virtual Real3 GetAngularVelocity(Error& error) const = 0;
  virtual double GetMass(Error& error) const = 0;
  virtual double GetDensity(Error& error) const = 0;
  virtual void SetDensity(double density, Error& error) = 0;
  virtual void SetInertiaProperties(double mass, const Real3& centerOfMass, const Real6& momentOfInertia,
                                    Error& error) = 0;
  virtual double GetElasticEnergy(Error& error) const = 0;

  // Queries: a registered query makes every later step (a zero-length one included) compute its
  // data for the actor; registrations are counted per type and the data stays available while one
  // of them is outstanding.
  virtual QueryHandle RegisterQuery(QueryType type, Error& error) = 0;
  virtual QueryHandle RegisterQueryAndCompute(QueryType type, Error& error) = 0;
  virtual void CancelQuery(QueryHandle handle) = 0;
  virtual bool IsQuerySupported(QueryType type) const = 0;

  // Contact results of the last step (CONTACT_POINTS, TOTAL_CONTACT_FORCE), world frame. The span
  // stays readable while the actor lives; its contents change with the next step.
  virtual Span<const ContactPoint> GetContactPointsWorld(Error& error) const = 0;
  virtual Span<const NodeContactForce> GetNodeContactForcesWorld(Error& error) const = 0;
  virtual Real3 GetContactForceWorld(Error& error) const = 0;
  virtual Real3 GetContactTorqueWorld(Error& error) const = 0;
  virtual Real3 GetContactForceFromActorWorld(const Actor* other, Error& error) const = 0;
  // SDF_DISTANCES: the active contact samples' distances and gradients of the last step. The arrays
  // stay readable while the actor lives; their contents change with the next step. Kinds without
  // contact samples of their own report that the query is not supported.
  virtual SdfDistances GetSdfDistances(Error& error) const {
    KELVO_SET_ERROR(error, "The query type is not supported by this actor (see Actor.is_query_supported).");
    return {};
  }
  // Deformable state (soft actors; the others report an error). The spans view arrays of the actor
  // that keep their address until the actor is destroyed; their values change with every step.
  virtual PySpan<const double> GetDisplacements(Error& error) = 0;
  virtual PySpan<const double> GetNodePositionsLocal(Error& error) = 0;
  // Holds the given nodes at the given world positions (3 values per node) from now on.
  virtual void AddBoundaryConditionNodesWorld(PySpan<const int> nodeIndices, PySpan<const double> nodePositionsWorld,
                                              Error& error) = 0;
  // ---- Deformable state, meshes, node data, boundary conditions and external forces. Actor
  // kinds override what they support; the defaults refuse the operation (RefuseOperation) or
  // return neutral values. Spans returned here view arrays of the actor (see each override).
  virtual RecenteringParams GetRecenteringParams() const { return RecenteringParams{false}; }
  virtual void SetRecenteringParams(const RecenteringParams& params, Error& error);
  virtual void SetDisplacements(PySpan<const double> displacements, Error& error);
  virtual SoftMaterialParams GetSoftMaterialParams(Error& error) const;
  virtual void SetSoftMaterialParams(const SoftMaterialParams& params, Error& error);
  // Reference meshes in the local frame; empty views when the actor has none.
  virtual MeshDataView GetMesh() const { return {}; }
  virtual MeshDataView GetSurfaceMesh() const { return {}; }
  virtual MeshDataView GetVisualMesh() const { return {}; }
  virtual PySpan<const double> GetSurfaceMeshNodePositionsLocal(Error& error);
  virtual PySpan<const double> GetSurfaceMeshNodeNormalsLocal(Error& error);
  // A new handle (a new value, one more share) of the shape data the actor was made from.
  virtual ShapeHandle GetReferenceShape(Error& error) const;
  // The name of the actor's contact layer ("" for the default layer and for kinds without one).
  // Setting it cannot report failure: a new name past the scene's 32 layers is logged and the layer
  // stays. The engine keeps its own copy of the name.
  virtual std::string_view GetContactLayer() const { return {}; }
  virtual void SetContactLayer(std::string_view layer) {}
  virtual PySpan<const double> GetVisualMeshNodePositionsLocal(Error& error);
  virtual PySpan<const double> GetVisualMeshNodeNormalsLocal(Error& error);
  virtual int32_t GetNumDofs() const { return 0; }
  virtual void GetDofValues(PySpan<const int> dofIndices, PySpan<double> outDofValues, Error& error);
  // Calls `callback` with each node (index, local position) inside the volume (local frame).
  using NodeCallback = std::function<void(int, const NdArray<double, 3>&)>;
  virtual void QueryNodesInVolumeLocal(const Sphere& volume, bool boundaryOnly, const NodeCallback& callback,
                                       Error& error);
  virtual void QueryNodesInVolumeLocal(const Obb& volume, bool boundaryOnly, const NodeCallback& callback,
                                       Error& error);
  virtual void QueryNodesInVolumeLocal(const Aabb& volume, bool boundaryOnly, const NodeCallback& callback,
                                       Error& error);
  // Signed distances [m] of world points to the actor's surface (negative inside), one per point.
  virtual void GetPointsDistanceToSurface(PySpan<const Real3> pointsWorld, PySpan<double> outDistances, Error& error);
  virtual Aabb GetAabbLocal(Error& error) const;
  virtual Aabb GetAabbWorld(Error& error) const;
  virtual void SetZeroDisplacementsAndVelocities(Error& error);
  virtual PySpan<const double> GetElementsDeformationGradient(Error& error);
  virtual void SetNodePositionsLocal(PySpan<const double> positionsLocal, Error& error);
  virtual void SetNodeVelocitiesLocal(PySpan<const double> velocitiesLocal, Error& error);
  // Boundary conditions: entries (DoF, world target) in the order added; clearable or permanent.
  virtual PySpan<const int> GetBoundaryConditionDofIndices() const { return {}; }
  virtual PySpan<const double> GetBoundaryConditionDofValuesWorld() const { return {}; }
  virtual void AddBoundaryConditionDofsWorld(PySpan<const int> dofIndices, PySpan<const double> dofValuesWorld,
                                             Error& error);
  virtual void AddBoundaryConditionDofsWorldPermanent(PySpan<const int> dofIndices,
                                                      PySpan<const double> dofValuesWorld, Error& error);
  virtual void AddBoundaryConditionNodesWorldPermanent(PySpan<const int> nodeIndices,
                                                       PySpan<const double> nodePositionsWorld, Error& error);
  virtual void AddBoundaryConditionConstrainedNodesAtRest(Error& error);
  virtual void AddBoundaryConditionConstrainedNodesAtRestPermanent(Error& error);
  virtual void ClearBoundaryConditions() {}
  // External forces: one dense array over the DoFs, replaced as a whole.
  virtual void SetExternalForcesOnDofs(PySpan<const int> dofIndices, PySpan<const double> forceValues,
                                       Error& error);
  virtual void ClearExternalForces() {}
  virtual void GetExternalForces(PySpan<double> outForces, Error& error);

  // Articulated actors; every other kind reports "Only applicable to articulated actors.". Per-DoF
  // arrays follow the joints' DoF layout (a joint's translational DoFs, then its rotational ones),
  // per-joint arrays the joint order, per-link arrays hold world-from-link transforms. Every size is
  // checked before anything is read or written.
  // The structure (never changes; its views stay valid while the actor exists), the implicit
  // joint-limit constraints and the joint friction (a view the actor refreshes on each call).
  virtual ArticulatedShapeInfo GetArticulatedShapeInfo(Error& error) {
    NotArticulated(error);
    return {};
  }
  virtual Span<Constraint* const> GetArticulatedJointLimitConstraints(Error& error) {
    NotArticulated(error);
    return {};
  }
  virtual PySpan<const ArticulatedJointFrictionParams> GetArticulatedJointFrictionParams(Error& error) {
    NotArticulated(error);
    return {};
  }
  virtual void SetArticulatedJointFrictionParams(PySpan<const ArticulatedJointFrictionParams> friction, Error& error) {
    NotArticulated(error);
  }
  virtual PySpan<const double> GetArticulatedJointInertiaParams(Error& error) { return NotArticulated(error); }
  virtual void SetArticulatedJointInertiaParams(PySpan<const double> inertia, Error& error) { NotArticulated(error); }
  virtual void GetArticulatedDofLimits(PySpan<Real2> outDofLimits, Error& error) { NotArticulated(error); }
  virtual void GetArticulatedPose(PySpan<double> outPose, Error& error) { NotArticulated(error); }
  virtual void GetArticulatedLinkTransforms(PySpan<TransformRT> outWorldFromLinks, Error& error) {
    NotArticulated(error);
  }
  virtual void GetArticulatedJointVelocities(PySpan<double> outVelocities, Error& error) { NotArticulated(error); }
  virtual void SetArticulatedPoseFromLinks(PySpan<const TransformRT> worldFromLinks, Error& error) {
    NotArticulated(error);
  }
  virtual void SetArticulatedPoseFromJoints(PySpan<const double> pose, Error& error) { NotArticulated(error); }
  virtual void SetArticulatedJointVelocities(PySpan<const double> velocities, Error& error) { NotArticulated(error); }
  virtual void AddArticulatedDeltaToPose(PySpan<const double> pose, PySpan<const double> deltaDofs,
                                         PySpan<double> outPose, Error& error) {
    NotArticulated(error);
  }
  virtual void ComputeArticulatedPoseDelta(PySpan<const double> poseBase, PySpan<const double> poseTarget,
                                           PySpan<double> outDeltaDofs, Error& error) {
    NotArticulated(error);
  }
  virtual void GetArticulatedPoseDistance(PySpan<const double> poseA, PySpan<const double> poseB,
                                          PySpan<double> outTransDistances, PySpan<double> outRotDistances,
                                          Error& error) {
    NotArticulated(error);
  }
  // Nested actors: the link actors of an articulated actor and the soft actors of a soft-skinned
  // one (the handles stay readable while the owner exists).
  virtual Span<const ActorHandle> GetNestedLinkActors(Error& error) {
    NotArticulated(error);
    return {};
  }
  virtual Span<const ActorHandle> GetNestedSoftActors(Error& error) {
    NotArticulated(error);
    return {};
  }
  virtual bool IsNestedLinkActor() const { return false; }
  virtual bool IsNestedSoftActor() const { return false; }
  virtual ActorHandle GetArticulatedActor(Error& error) {
    KELVO_SET_ERROR(error, "Only applicable to nested link or nested soft actors within articulated actors.");
    return {};
  }
  // A nested link actor's 6 x numDofs (owner) world Jacobian, row-major: its centre of mass
  // velocity, then its angular velocity, per joint velocity of the owner.
  virtual PySpan<const double> GetArticulatedJacobian(Error& error) {
    KELVO_SET_ERROR(error, "Only applicable to nested link actors within articulated actors.");
    return {};
  }

  // The pose controller of an articulated actor (at most one).
  virtual bool HasArticulatedPoseController(Error& error) {
    NotArticulated(error);
    return false;
  }
  virtual void AddArticulatedPoseController(const PoseControllerParams& params, Error& error) { NotArticulated(error); }
  virtual void RemoveArticulatedPoseController(Error& error) { NotArticulated(error); }
  virtual void SetArticulatedTargetPose(PySpan<const double> pose, Error& error) { NotArticulated(error); }
  virtual void ResetArticulatedTargetPose(PySpan<const double> pose, Error& error) { NotArticulated(error); }
  virtual void SetArticulatedTargetVelocity(PySpan<const double> velocity, Error& error) { NotArticulated(error); }
  virtual void GetArticulatedPoseControllerParams(PoseControllerParams& outParams, Error& error) {
    NotArticulated(error);
  }
  virtual void SetArticulatedPoseControllerParams(const PoseControllerParams& params, Error& error) {
    NotArticulated(error);
  }
  virtual void GetArticulatedTargetPose(PySpan<double> outPose, Error& error) { NotArticulated(error); }
  virtual PySpan<const double> GetArticulatedControllerForce(Error& error) { return NotArticulated(error); }
  // The constraints the pose controller drives (views valid while the actor exists).
  virtual Span<const PoseConstraintInfo> GetArticulatedPoseConstraints(Error& error) {
    NotArticulated(error);
    return {};
  }
  virtual void SetArticulatedTargetLinkTransforms(PySpan<const TransformRT> worldFromTargets, Error& error) {
    NotArticulated(error);
  }
  virtual void ResetArticulatedTargetLinkTransforms(PySpan<const TransformRT> worldFromTargets, Error& error) {
    NotArticulated(error);
  }
  virtual void GetArticulatedTargetLinkTransforms(PySpan<TransformRT> outWorldFromTargets, Error& error) {
    NotArticulated(error);
  }

 protected:
  // Sets the error of an operation this actor does not support ("The actor has been destroyed."
  // for a destroyed actor).
  virtual void RefuseOperation(Error& error) const;
  static PySpan<const double> NotArticulated(Error& error) {
    KELVO_SET_ERROR(error, "Only applicable to articulated actors.");
    return {};
  }
};

// A counted reference to an actor.
template <typename T>
using ActorRef = CountedRef<T>;

}  // namespace kelvo
