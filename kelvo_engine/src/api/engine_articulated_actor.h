#pragma once
// EngineArticulatedActor: an articulated actor, one articulated body of its scene's world
// (bodies/articulated/articulated_body.h). Its local frame is the articulation's root frame.

#include <atomic>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "api/actor_capabilities.h"
#include "api/dof_actor.h"
#include "api/engine_actor_operations.h"
#include "bodies/articulated/articulated_body.h"
#include "api/engine_articulated_constraint.h"
#include "api/engine_link_actor.h"
#include "kelvo/actor.h"
#include "kelvo/actor_records.h"
#include "kelvo_core/utils/memory_holds.h"
#include "world/world.h"

namespace kelvo::engine {

class EngineScene;
struct ShapeData;

// Conversions between the records' values and the articulated bodies' vectors and rotations.
namespace articulated {
inline Real3 ToReal3(const bodies::Vec3& v) { return Real3{{v.x(), v.y(), v.z()}}; }
inline bodies::Mat3d ToRot(const Quaternion& q) {
  return Eigen::Quaterniond(q.w, q.x, q.y, q.z).normalized().toRotationMatrix();
}
inline TransformRT ToTransform(const bodies::Mat3d& R, const bodies::Vec3& p) {
  const Eigen::Quaterniond q(R);
  return TransformRT{Quaternion{q.x(), q.y(), q.z(), q.w()}, ToReal3(p)};
}
}  // namespace articulated

class EngineArticulatedActor final : public DofActor<EngineArticulatedActor>, public ActorCapabilities {
 public:
  struct Setup {
    ActorHandle handle;
    std::string name;
    physics::ArticulatedBodyId body = 0;
    size_t numDofs = 0;
    size_t numLinks = 0;
    // What the actor was created from and its link shapes (null for dummy links): kept for export.
    ArticulatedActorParams creation;
    std::vector<std::shared_ptr<const ShapeData>> linkShapes;
    std::vector<ColliderType> linkColliderTypes;  // per link, the type chosen (NONE without a shape)
    std::shared_ptr<const ShapeData> skinShape;   // null without a skin
  };
  EngineArticulatedActor(EngineScene& scene, Setup setup);

  KELVO_ENGINE_ACTOR_OPERATIONS
  ActorType GetType() const override { return ActorType::ARTICULATED; }
  void Accept(ActorKindVisitor& visitor) const override { visitor.ArticulatedActor(*this); }
  bool HasAdjointUnit() const override { return true; }
  bool IsExported() const override { return true; }
  bool SupportsInverseKinematics() const override { return true; }
  // Its joints' friction and armature.
  void DropFrictionForInverseKinematics() override;
  EngineArticulatedActor* ArticulationOwner(int& link) const override {
    link = -1;
    return const_cast<EngineArticulatedActor*>(this);
  }
  // Its creation, joint state and targets (its links record their contacts).
  void Record(ActorRecorder& recorder) override;
  bool IsStatic() const override;
  ColliderType GetColliderType() const override { return ColliderType::NONE; }
  bool HasRootTransform() const override { return !IsDestroyed(); }
  // Query types: ARTICULATED_CONTROLLER_FORCE (while registered, steps compute the controller's
  // forces) and, with a skin, SURFACE_NODE_POSITIONS (the skin's nodes).
  void CancelQuery(QueryHandle handle) override;
  bool IsQuerySupported(QueryType type) const override;
  // The skin's mesh and surface (empty views without a skin), and its nodes at the current pose.
  MeshDataView GetMesh() const override;
  MeshDataView GetSurfaceMesh() const override;
  PySpan<const double> GetSurfaceMeshNodePositionsLocal(Error& error) override;
  // The skin's surface nodes (boundary_only true; indices of the skin's mesh).
  void QueryNodesInVolumeLocal(const Sphere& volume, bool boundaryOnly, const NodeCallback& callback,
                               Error& error) override;
  void QueryNodesInVolumeLocal(const Obb& volume, bool boundaryOnly, const NodeCallback& callback,
                               Error& error) override;
  void QueryNodesInVolumeLocal(const Aabb& volume, bool boundaryOnly, const NodeCallback& callback,
                               Error& error) override;

  // Structure, joint-limit constraints, friction view and nested actors
  // (engine_articulated_structure.cpp).
  ArticulatedShapeInfo GetArticulatedShapeInfo(Error& error) override;
  Span<Constraint* const> GetArticulatedJointLimitConstraints(Error& error) override;
  PySpan<const ArticulatedJointFrictionParams> GetArticulatedJointFrictionParams(Error& error) override;
  Span<const PoseConstraintInfo> GetArticulatedPoseConstraints(Error& error) override;
  Span<const ActorHandle> GetNestedLinkActors(Error& error) override;
  Span<const ActorHandle> GetNestedSoftActors(Error& error) override;
  void SetArticulatedJointFrictionParams(PySpan<const ArticulatedJointFrictionParams> friction, Error& error) override;
  PySpan<const double> GetArticulatedJointInertiaParams(Error& error) override;
  void SetArticulatedJointInertiaParams(PySpan<const double> inertia, Error& error) override;
  void GetArticulatedDofLimits(PySpan<Real2> outDofLimits, Error& error) override;
  void GetArticulatedPose(PySpan<double> outPose, Error& error) override;
  void GetArticulatedLinkTransforms(PySpan<TransformRT> outWorldFromLinks, Error& error) override;
  void GetArticulatedJointVelocities(PySpan<double> outVelocities, Error& error) override;
  void SetArticulatedPoseFromLinks(PySpan<const TransformRT> worldFromLinks, Error& error) override;
  void SetArticulatedPoseFromJoints(PySpan<const double> pose, Error& error) override;
  void SetArticulatedJointVelocities(PySpan<const double> velocities, Error& error) override;
  void AddArticulatedDeltaToPose(PySpan<const double> pose, PySpan<const double> deltaDofs, PySpan<double> outPose,
                                 Error& error) override;
  void ComputeArticulatedPoseDelta(PySpan<const double> poseBase, PySpan<const double> poseTarget,
                                   PySpan<double> outDeltaDofs, Error& error) override;
  void GetArticulatedPoseDistance(PySpan<const double> poseA, PySpan<const double> poseB,
                                  PySpan<double> outTransDistances, PySpan<double> outRotDistances,
                                  Error& error) override;

  bool HasArticulatedPoseController(Error& error) override;
  void AddArticulatedPoseController(const PoseControllerParams& params, Error& error) override;
  void RemoveArticulatedPoseController(Error& error) override;
  void SetArticulatedTargetPose(PySpan<const double> pose, Error& error) override;
  void ResetArticulatedTargetPose(PySpan<const double> pose, Error& error) override;
  void SetArticulatedTargetVelocity(PySpan<const double> velocity, Error& error) override;
  void GetArticulatedPoseControllerParams(PoseControllerParams& outParams, Error& error) override;
  void SetArticulatedPoseControllerParams(const PoseControllerParams& params, Error& error) override;
  void GetArticulatedTargetPose(PySpan<double> outPose, Error& error) override;
  PySpan<const double> GetArticulatedControllerForce(Error& error) override;
  void SetArticulatedTargetLinkTransforms(PySpan<const TransformRT> worldFromTargets, Error& error) override;
  void ResetArticulatedTargetLinkTransforms(PySpan<const TransformRT> worldFromTargets, Error& error) override;
  void GetArticulatedTargetLinkTransforms(PySpan<TransformRT> outWorldFromTargets, Error& error) override;

  bool IsDestroyed() const override;
  bool ReleaseFromScene(EngineScene& scene) override;
  // Marks the actor, its links and its constraints destroyed and frees everything but its handle,
  // name, body id and nested soft actors' handles: its creation records, link shapes, structure,
  // views and queries, and its references to its links and constraints (each is freed when nothing
  // else refers to it; the scene's reference to the actor goes as for the other kinds).
  void MarkDestroyed();
  physics::ArticulatedBodyId GetBody() const { return _setup.body; }
  // The soft actors nested in a soft-skinned actor (engine_soft_skinned_actor.cpp); empty otherwise.
  const ViewVector<ActorHandle>& NestedSoftActors() const { return _nestedSoft; }
  void SetNestedSoftActors(const std::vector<ActorHandle>& actors) { _nestedSoft.assign(actors.begin(), actors.end()); }
  // What a soft-skinned actor was created from beside its skeleton and soft actors (the attach
  // links and the flags; both arrays of records left empty): kept for export.
  const SoftSkinnedActorParams& GetSkinnedCreationParams() const { return _skinnedCreation; }
  void SetSkinnedCreationParams(SoftSkinnedActorParams params) { _skinnedCreation = std::move(params); }
  // Builds the structure's arrays, the link actors (with the given handles) and the joint-limit
  // constraints, once, right after creation.
  void BuildStructure(const std::vector<ActorHandle>& linkHandles);
  // The link actors (none once destroyed).
  const std::vector<ActorRef<EngineLinkActor>>& Links() const { return _links; }
  // Refreshes its links' registered contact queries after a step.
  void UpdateQueries();
  // The joint-limit or pose constraint with this handle, or null.
  Constraint* FindOwnConstraint(ConstraintHandle handle) const;
  // The body when the actor and its scene are alive; else null with `error` set.
  const physics::Articulation* LiveBody(Error& error) const { return Body(error); }
  physics::Articulation* LiveBody(Error& error) { return Body(error); }
  const ArticulatedActorParams& GetCreationParams() const { return _setup.creation; }
  const std::vector<std::shared_ptr<const ShapeData>>& GetLinkShapes() const { return _setup.linkShapes; }

 private:
  friend class DofActor<EngineArticulatedActor>;
  // The body when the actor and its scene are alive; else null with `error` set.
  physics::Articulation* Body(Error& error) const;
  // The joint DoFs (values, boundary conditions, external forces) of the live body.
  physics::DofAccess* Dofs(Error& error) const;
  bool InDifferentiableScene() const;
  // Whether every size is `expected`; else `error` is set to `message`.
  static bool Sized(std::initializer_list<size_t> sizes, size_t expected, const char* message, Error& error);
  // A new pose: the controller's target follows it (without a velocity kick).
  void SetPose(physics::Articulation& body, const std::vector<double>& pose);

  // The controller when there is one; else null with `error` set.
  physics::ArticulatedController* Controller(physics::Articulation& body, Error& error) const;
  // The pose of target link transforms, when the actor has a controller; else false with `error` set.
  bool TargetFromLinks(PySpan<const TransformRT> worldFromLinks, std::vector<double>& pose, Error& error) const;
  // The controller for a per-DoF array of finite values; else null with `error` set.
  physics::ArticulatedController* TargetController(PySpan<const double> values, Error& error) const;

  // The pose controller's constraints: made when a controller is added, destroyed (kept as
  // tombstones, their info arrays too) when it is removed.
  void MakePoseConstraints(const physics::Articulation& body);
  void RetirePoseConstraints();

  EngineScene& _scene;
  const CountedRef<Scene> _sceneRef;  // keeps the scene's record while this one lives
  Setup _setup;
  ViewVector<ActorHandle> _nestedSoft;
  SoftSkinnedActorParams _skinnedCreation;
  // The structure: arrays viewed by ArticulatedShapeInfo, set once (views keep them readable after
  // the actor is destroyed, kelvo_core/utils/memory_holds.h).
  struct Structure {
    ViewVector<TransformRT> rootFromLinks, jointFromChild, parentFromJoint;
    ViewVector<DynamicString> linkNames, jointNames;
    ViewVector<int> parents;
    ViewVector<ArticulatedJointType> jointTypes;
    ViewVector<ArticulatedCycleJoint> cycles;
    ViewVector<Real3> axes, minLimits, maxLimits;
    ViewVector<ArticulatedDofInfo> dofInfo;
  } _structure;
  std::vector<ActorRef<EngineLinkActor>> _links;
  ViewVector<ActorHandle> _linkHandles;
  std::vector<CountedRef<EngineArticulatedConstraint>> _limitConstraints;
  // Handed out as a view: a Python view of it holds the records it points to (held_view.h).
  ViewVector<Constraint*> _limitConstraintViews;
  // The pose controller's constraints while it has one (removed ones are let go), and the info
  // arrays handed out (the last is the current one; earlier ones stay while views may read them).
  std::vector<CountedRef<EngineArticulatedConstraint>> _poseConstraints;
  std::vector<std::unique_ptr<ViewVector<PoseConstraintInfo>>> _poseInfos;
  std::atomic<bool> _destroyed{false};
  // Arrays handed out as views: sized once at creation, so their addresses hold while the actor
  // lives, refreshed by each call; views keep them readable after it is destroyed
  // (kelvo_core/utils/memory_holds.h).
  ViewVector<ArticulatedJointFrictionParams> _frictionView;
  ViewVector<double> _inertiaView;
  ViewVector<double> _forceView;
  ViewVector<double> _skinView;  // the skin's node positions
  std::map<uint64_t, QueryType> _queries;  // registered queries
  bool IsRegistered(QueryType type) const;
  // The body when it is alive and has a skin; else null with `error` set.
  const physics::Articulation* SkinnedBody(Error& error) const;
  // The skin's nodes at the body's pose, in the root frame (3 values per surface node).
  static void SkinPositionsLocal(const physics::Articulation& body, std::vector<double>& out);
  template <typename Volume>
  void SkinNodesInVolume(const Volume& volume, bool boundaryOnly, const NodeCallback& callback, Error& error);
};

}  // namespace kelvo::engine
