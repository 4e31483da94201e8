#pragma once
// The engine's scenes, their rigid actors and their debug drawing.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Core>

#include "api/actor_capabilities.h"
#include "api/engine_actor_operations.h"
#include "api/contact_results.h"
#include "api/engine_constraint.h"
#include "api/engine_articulated_actor.h"
#include "api/query_registry.h"
#include "api/engine_rod_actor.h"
#include "kelvo/experimental_records.h"
#include "kelvo/scene.h"
#include "bodies/boundary_conditions.h"
#include "world/world.h"
#include "api/recording.h"
#include "api/shape_registry.h"
#include "api/stable_buffer.h"
#include "kelvo_core/utils/memory_holds.h"

namespace kelvo::diffsim {
struct BackPropagation;
}

namespace kelvo::engine {

class EngineScene;

// Messages shared by the actor kinds.
inline constexpr const char* kActorDestroyed = "The actor has been destroyed.";
inline constexpr const char* kRigidOnly = "The operation is only supported for rigid actors.";
inline constexpr const char* kNoQueries =
    "The query type is not supported by this actor (see Actor.is_query_supported).";
inline constexpr const char* kContactTorqueRigidOnly = "The contact torque is only available for rigid actors.";

inline Eigen::Vector3d ToVec(const Real3& v) { return Eigen::Vector3d(v[0], v[1], v[2]); }

inline bool AllFinite(PySpan<const double> values) {
  for (size_t i = 0; i < values.size; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

using physics::kMaxStateValue;

inline bool AllWithin(PySpan<const double> values, double bound) {
  for (size_t i = 0; i < values.size; ++i) {
    if (!(std::fabs(values[i]) <= bound)) return false;
  }
  return true;
}

// State values handed in (node positions, joint coordinates, velocities, targets) that the step can
// keep finite: finite, and within kMaxStateValue; else false with `error` set.
inline bool ValidStateValues(PySpan<const double> values, Error& error) {
  if (!AllFinite(values)) {
    KELVO_SET_ERROR(error, "The values must be finite.");
    return false;
  }
  if (!AllWithin(values, kMaxStateValue)) {
    KELVO_SET_ERROR(error, physics::kStateTooLarge);
    return false;
  }
  return true;
}

// The name a destroyed actor keeps: one allocation of its exact length (none when empty), a pointer
// in the actor. The text never moves, so GetName's pointer stays valid for the rest of the process.
class KeptName {
 public:
  explicit KeptName(std::string_view text) {
    if (text.empty()) return;
    _text = std::make_unique_for_overwrite<char[]>(text.size() + 1);
    std::copy(text.begin(), text.end(), _text.get());
    _text[text.size()] = '\0';
  }
  const char* c_str() const { return _text ? _text.get() : ""; }

 private:
  std::unique_ptr<char[]> _text;
};

class EngineDebugDraw final : public DebugDraw {
 public:
  explicit EngineDebugDraw(EngineScene& scene);

  bool IsEnabled() const override { return _enabled; }
  void Enable(bool enable) override;
  int GetNumFeatures() const override;
  int FindFeature(std::string_view name) const override;
  std::string_view GetFeatureName(int index) const override;
  std::string_view GetFeatureDescription(int index) const override;
  bool IsFeatureEnabled(int index) const override;
  void EnableFeature(int index, bool enable) override;
  DebugDrawData GatherData() override;
  void EnableActor(ActorHandle actor, bool enable, Error& error) override;

  // Primitive buffers, refilled by every GatherData.
  struct Buffers {
    std::vector<Real3> linePositions;
    std::vector<Color> lineColors;
    std::vector<Real3> spherePositions;
    std::vector<double> sphereRadii;
    std::vector<Color> sphereColors;
  };

  // Switches everything off and frees the buffers (the scene was destroyed).
  void Retire();
  // Whether the features draw this actor (EnableActor switched it off, or not).
  bool IsActorDrawn(ActorHandle actor) const { return _hiddenActors.count(actor.value) == 0; }
  // Forgets a destroyed actor.
  void ForgetActor(ActorHandle actor) { _hiddenActors.erase(actor.value); }

 private:
  EngineScene& _scene;
  bool _enabled = false;
  std::vector<bool> _features;
  std::set<uint64_t> _hiddenActors;  // handle values of the actors switched off
  Buffers _buffers;
};

// A rigid actor: one body of the scene's world. The body's frame is the collider's frame, which
// sits at the shape's collider pose in the actor's local frame (a sphere's centre, a box's centre
// and rotation): worldFromBody = worldFromLocal * colliderPose.
class EngineActor final : public Actor, public ActorCapabilities {
 public:
  struct Setup {
    ActorHandle handle;
    std::string name;
    physics::BodyId body = 0;
    bool isStatic = false;
    ColliderType colliderType = ColliderType::AUTO;
    ContactParams contact;
    TransformRT colliderPose;
    std::shared_ptr<const ShapeData> shape;
    RigidActorParams creation;  // the parameters as given, without the shape handle (for export)
  };
  EngineActor(EngineScene& scene, Setup setup);

  ActorHandle GetHandle() const override { return _kept.handle; }
  const char* GetName() const override { return _kept.name.c_str(); }
  KELVO_ENGINE_ACTOR_CALLS
  ActorType GetType() const override { return ActorType::RIGID; }
  void Accept(ActorKindVisitor& visitor) const override { visitor.RigidActor(*this); }
  bool HasAdjointUnit() const override { return true; }
  bool IsExported() const override { return true; }
  bool SupportsInverseKinematics() const override { return true; }
  void DropFrictionForInverseKinematics() override { DropContactFriction(*this); }
  bool IsContactSide() const override { return true; }
  bool FilterContactId(uint32_t& id) const override {
    id = GetBody();
    return true;
  }
  bool GetContactSide(ContactSide& side) const override {
    side = ContactSide(GetBody());
    return true;
  }
  void Record(ActorRecorder& recorder) override;
  bool IsStatic() const override { return _kept.isStatic; }
  ColliderType GetColliderType() const override { return _kept.colliderType; }
  bool HasRootTransform() const override { return !IsDestroyed(); }
  ShapeHandle GetReferenceShape(Error& error) const override;
  std::string_view GetContactLayer() const override;
  void SetContactLayer(std::string_view layer) override;
  // Signed distances of world points to the collider's surface.
  void GetPointsDistanceToSurface(PySpan<const Real3> pointsWorld, PySpan<double> outDistances, Error& error) override;

  // DoFs (center of mass position, rotation vector), external forces on them and the bounding box
  // (engine_actor_dofs.cpp).
  int32_t GetNumDofs() const override;
  void GetDofValues(PySpan<const int> dofIndices, PySpan<double> outDofValues, Error& error) override;
  void SetExternalForcesOnDofs(PySpan<const int> dofIndices, PySpan<const double> forceValues,
                               Error& error) override;
  void ClearExternalForces() override;
  void GetExternalForces(PySpan<double> outForces, Error& error) override;
  Aabb GetAabbLocal(Error& error) const override;
  Aabb GetAabbWorld(Error& error) const override;
  MeshDataView GetMesh() const override;
  MeshDataView GetSurfaceMesh() const override;
  MeshDataView GetVisualMesh() const override;
  // Boundary conditions on the DoFs; held DoFs do not move in the solve.
  PySpan<const int> GetBoundaryConditionDofIndices() const override;
  PySpan<const double> GetBoundaryConditionDofValuesWorld() const override;
  void AddBoundaryConditionDofsWorld(PySpan<const int> dofIndices, PySpan<const double> dofValuesWorld,
                                     Error& error) override;
  void AddBoundaryConditionDofsWorldPermanent(PySpan<const int> dofIndices, PySpan<const double> dofValuesWorld,
                                              Error& error) override;
  void ClearBoundaryConditions() override;

  // Queries and contact results (actor_contact.cpp).
  void CancelQuery(QueryHandle handle) override;
  bool IsQuerySupported(QueryType type) const override;
  SdfDistances GetSdfDistances(Error& error) const override;
  // A mesh shape's surface and visual nodes: their reference positions in the local frame (a rigid
  // actor does not deform) and area-weighted normals.
  PySpan<const double> GetSurfaceMeshNodePositionsLocal(Error& error) override;
  PySpan<const double> GetSurfaceMeshNodeNormalsLocal(Error& error) override;
  PySpan<const double> GetVisualMeshNodePositionsLocal(Error& error) override;
  PySpan<const double> GetVisualMeshNodeNormalsLocal(Error& error) override;
  // The surface nodes of a mesh shape within a local volume (boundary nodes only: it has no others).
  void QueryNodesInVolumeLocal(const Sphere& volume, bool boundaryOnly, const NodeCallback& callback,
                               Error& error) override;
  void QueryNodesInVolumeLocal(const Obb& volume, bool boundaryOnly, const NodeCallback& callback,
                               Error& error) override;
  void QueryNodesInVolumeLocal(const Aabb& volume, bool boundaryOnly, const NodeCallback& callback,
                               Error& error) override;
  // Refreshes the data of the registered queries from the world's last step.
  void UpdateQueries();
  // The shape and creation record of a live actor (a destroyed one has given them back).
  const ShapeData& GetShapeData() const { return *_live->setup.shape; }
  const RigidActorParams& GetCreationParams() const { return _live->setup.creation; }

  bool IsDestroyed() const override;
  bool ReleaseFromScene(EngineScene& scene) override;
  // Marks the actor destroyed and frees everything but its tombstone (_kept).
  void MarkDestroyed();
  physics::BodyId GetBody() const { return _kept.body; }

 private:
  // The world when the actor and its scene are alive; else null with `error` set.
  physics::PhysicsWorld* World(Error& error) const;
  // Dynamic-only operations report the static case themselves.
  physics::PhysicsWorld* DynamicWorld(Error& error) const;
  void RefuseOperation(Error& error) const override;
  // Checks and appends boundary-condition entries, then holds the effective targets.
  void AddDofConditions(PySpan<const int> dofIndices, PySpan<const double> dofValuesWorld, bool permanent,
                        Error& error);
  void ApplyBoundaryConditions(physics::PhysicsWorld& world, Error& error);

  // What a destroyed actor keeps: the answers a stale object still gets, and whether it is destroyed
  // (32 bytes; with the scene, the vtable and _live, the tombstone takes one 64-byte block).
  struct Kept {
    ActorHandle handle;
    KeptName name;
    physics::BodyId body = 0;
    ColliderType colliderType = ColliderType::AUTO;
    bool isStatic = false;
    std::atomic<bool> destroyed{false};
  };
  // What it gives back when destroyed.
  struct Live {
    Setup setup;
    physics::BoundaryConditionEntries bc;
    QueryRegistry queries;
    ContactResults contacts;  // of the last step
    // The node normals of the shape's surface and visual meshes (local frame), made when first asked for.
    std::vector<double> surfaceNormals, visualNormals;
  };
  // The query types the actor's shape allows beyond the contact queries of every rigid body.
  bool ShapeSupportsQuery(QueryType type) const;
  // A node array of the shape for a registered query type that a step has computed; else an Error.
  PySpan<const double> NodeQueryArray(QueryType type, Span<const double> values, const char* missing,
                                      Error& error) const;

  EngineScene& _scene;
  const CountedRef<Scene> _sceneRef;  // keeps the scene's record while this one lives
  Kept _kept;
  std::unique_ptr<Live> _live;  // null once destroyed
};

// A soft actor: one soft body of its scene's world (world/world_soft.cpp). The actor's local
// frame stays where it was created; node arrays are world positions inside the world and local
// ones at the actor boundary.
class EngineSoftActor final : public LayeredBodyActor<EngineSoftActor>, public ActorCapabilities {
 public:
  struct Setup {
    ActorHandle handle;
    std::string name;
    physics::SoftBodyId body = 0;
    ColliderType colliderType = ColliderType::NONE;
    TransformRT worldFromLocal;
    ContactParams contact;
    std::vector<double> restLocal;  // 3 per node, the shape's coordinates
    std::shared_ptr<const ShapeData> shape;
    SoftActorParams creation;  // the parameters as given, without the shape handle (for export)
  };
  EngineSoftActor(EngineScene& scene, Setup setup);

  ActorHandle GetHandle() const override { return _kept.handle; }
  const char* GetName() const override { return _kept.name.c_str(); }
  KELVO_ENGINE_ACTOR_CALLS
  ActorType GetType() const override { return ActorType::SOFT; }
  void Accept(ActorKindVisitor& visitor) const override { visitor.SoftActor(*this); }
  bool IsExported() const override { return true; }
  bool IsContactSide() const override { return true; }
  bool FilterContactId(uint32_t& id) const override {
    id = ContactId();
    return true;
  }
  bool GetContactSide(ContactSide& side) const override {
    side = ContactSide(ContactId());
    return true;
  }
  void Record(ActorRecorder& recorder) override;
  bool IsStatic() const override { return false; }
  ColliderType GetColliderType() const override { return _kept.colliderType; }
  bool HasRootTransform() const override { return !IsDestroyed(); }
  // Queries (engine_soft_actor.cpp): node data, deformation gradients, surface nodes, the elastic
  // energy and the contact results (contact_results.h).
  void CancelQuery(QueryHandle handle) override;
  bool IsQuerySupported(QueryType type) const override;
  SdfDistances GetSdfDistances(Error& error) const override;
  // Refreshes the data of the registered queries and follows the body (recentering) after a step.
  void UpdateQueries();
  // The body when the actor and its scene are alive, else null.
  const physics::SoftNodeBody* GetNodeBody() const {
    Error error;
    return Body(error);
  }
  // Places the local frame (a restored state): the rest positions it carries follow.
  void SetFrame(const TransformRT& worldFromLocal);
  // The body's contact id (world/world.h).
  uint32_t ContactId() const { return physics::SoftContactId(_kept.body); }
  // Signed distances of world points to the body's current surface.
  void GetPointsDistanceToSurface(PySpan<const Real3> pointsWorld, PySpan<double> outDistances, Error& error) override;

  // Deformable state, meshes, node data and boundary conditions (engine_soft_actor_nodes.cpp).
  RecenteringParams GetRecenteringParams() const override;
  void SetRecenteringParams(const RecenteringParams& params, Error& error) override;
  void SetDisplacements(PySpan<const double> displacements, Error& error) override;
  SoftMaterialParams GetSoftMaterialParams(Error& error) const override;
  void SetSoftMaterialParams(const SoftMaterialParams& params, Error& error) override;
  // One element's material (experimental::Get/SetSoftMaterialParamsField).
  SoftMaterialParams GetElementMaterialParams(int32_t element, Error& error) const;
  void SetElementMaterialParams(const SoftMaterialParams& params, int32_t element, Error& error);
  MeshDataView GetMesh() const override;
  MeshDataView GetSurfaceMesh() const override;
  MeshDataView GetVisualMesh() const override;
  PySpan<const double> GetSurfaceMeshNodePositionsLocal(Error& error) override;
  PySpan<const double> GetSurfaceMeshNodeNormalsLocal(Error& error) override;
  PySpan<const double> GetVisualMeshNodePositionsLocal(Error& error) override;
  PySpan<const double> GetVisualMeshNodeNormalsLocal(Error& error) override;
  int32_t GetNumDofs() const override;
  void GetDofValues(PySpan<const int> dofIndices, PySpan<double> outDofValues, Error& error) override;
  void QueryNodesInVolumeLocal(const Sphere& volume, bool boundaryOnly, const NodeCallback& callback,
                               Error& error) override;
  void QueryNodesInVolumeLocal(const Obb& volume, bool boundaryOnly, const NodeCallback& callback,
                               Error& error) override;
  void QueryNodesInVolumeLocal(const Aabb& volume, bool boundaryOnly, const NodeCallback& callback,
                               Error& error) override;
  Aabb GetAabbLocal(Error& error) const override;
  Aabb GetAabbWorld(Error& error) const override;
  void SetZeroDisplacementsAndVelocities(Error& error) override;
  PySpan<const double> GetElementsDeformationGradient(Error& error) override;
  void SetNodePositionsLocal(PySpan<const double> positionsLocal, Error& error) override;
  void SetNodeVelocitiesLocal(PySpan<const double> velocitiesLocal, Error& error) override;
  PySpan<const int> GetBoundaryConditionDofIndices() const override;
  PySpan<const double> GetBoundaryConditionDofValuesWorld() const override;
  void AddBoundaryConditionDofsWorld(PySpan<const int> dofIndices, PySpan<const double> dofValuesWorld,
                                     Error& error) override;
  void AddBoundaryConditionDofsWorldPermanent(PySpan<const int> dofIndices, PySpan<const double> dofValuesWorld,
                                              Error& error) override;
  void AddBoundaryConditionNodesWorldPermanent(PySpan<const int> nodeIndices, PySpan<const double> nodePositionsWorld,
                                               Error& error) override;
  void AddBoundaryConditionConstrainedNodesAtRest(Error& error) override;
  void AddBoundaryConditionConstrainedNodesAtRestPermanent(Error& error) override;
  void ClearBoundaryConditions() override;

  bool IsDestroyed() const override;
  bool ReleaseFromScene(EngineScene& scene) override;
  // Marks the actor destroyed and frees everything but its tombstone (_kept).
  void MarkDestroyed();
  physics::SoftBodyId GetBody() const { return _kept.body; }
  // A soft actor nested in a soft-skinned actor (engine_soft_skinned_actor.cpp) knows its owner.
  bool IsNestedSoftActor() const override { return _owner.value != 0; }
  ActorHandle GetArticulatedActor(Error& error) override;
  void SetOwner(ActorHandle owner) { _owner = owner; }
  // The shape and creation record of a live actor (a destroyed one has given them back).
  const ShapeData& GetShapeData() const { return *_live->setup.shape; }
  const SoftActorParams& GetCreationParams() const { return _live->setup.creation; }

 private:
  friend class LayeredBodyActor<EngineSoftActor>;
  const std::shared_ptr<const ShapeData>& ReferenceShape() const { return _live->setup.shape; }
  // The body when the actor and its scene are alive; else null with `error` set.
  physics::SoftNodeBody* Body(Error& error) const;
  // Refreshes the local node positions from the body.
  void UpdateLocalPositions(const physics::SoftNodeBody& body);
  struct Live;
  // The array `values` of a query type once its data has been computed; else the error `missing`.
  PySpan<const double> QueryArray(QueryType type, ViewVector<double> Live::*values, const char* missing,
                                  Error& error) const;
  // Computes the data of query `type` now.
  void ComputeQuery(QueryType type, const physics::SoftNodeBody& body);
  // Node n's world position from a position in the local frame, and back.
  Real3 LocalToWorld(const Real3& local) const;
  // Boundary conditions of whole nodes from (node, 3 world values) pairs.
  void AddNodeConditions(PySpan<const int> nodeIndices, PySpan<const double> nodePositionsWorld, bool permanent,
                         Error& error);
  void AddConstrainedNodesAtRest(bool permanent, Error& error);
  // Node arrays in the local frame written into the body's free nodes (3 values per node).
  enum class NodeArray { kPositions, kDisplacements, kVelocities };
  void SetNodeArrayLocal(PySpan<const double> values, NodeArray kind, Error& error);
  // Moves the local frame with the body when recentering asks for it.
  void Recenter(const physics::SoftNodeBody& body);
  // False, with `error` set, for a nested soft actor.
  bool NotNested(Error& error) const;
  void RefuseOperation(Error& error) const override;

  // What a destroyed actor keeps: the answers a stale object still gets (a few tens of bytes).
  struct Kept {
    ActorHandle handle;
    std::string name;
    physics::SoftBodyId body = 0;
    ColliderType colliderType = ColliderType::NONE;
  };
  // What it gives back when destroyed.
  struct Live {
    Setup setup;
    RecenteringParams recentering{false};
    TransformRT restFrame;  // the local frame at creation, where the rest shape stands
    // The rest positions in world frame for the current local frame (the body's own rest positions
    // until recentering moves the frame), so that displacements are exactly zero at rest.
    std::vector<double> frameRestWorld;
    // The displacements last given to SetDisplacements (local), and the world positions and frame they
    // made: a node still at that position in that frame reads back the very values it was given
    // (rest + u computed in the world and taken apart again would round). Held nodes, which the
    // call does not move, have NaN positions here and never match.
    std::vector<double> givenDisplacements;
    std::vector<double> givenPositions;
    TransformRT givenFrame;
    // Arrays handed out as spans: sized once, so their addresses never change while the actor
    // lives; views keep them readable after it is destroyed (kelvo_core/utils/memory_holds.h).
    ViewVector<double> positionsLocal;
    ViewVector<double> displacements;
    ViewVector<double> deformationGradients;  // 9 per element
    ViewVector<double> surfacePositions;      // 3 per surface node
    ViewVector<double> surfaceNormals;        // 3 per surface node
    ViewVector<double> visualPositions;       // 3 per visual mesh node
    ViewVector<double> visualNormals;         // 3 per visual mesh node
    // Queries: outstanding handles by value, registrations per type, and whether the data of a
    // type has been computed since it was first registered.
    QueryRegistry queries;
    ContactResults contacts;  // of the last step
  };

  EngineScene& _scene;
  const CountedRef<Scene> _sceneRef;  // keeps the scene's record while this one lives
  Kept _kept;
  std::atomic<bool> _destroyed{false};
  ActorHandle _owner{};  // the soft-skinned actor it is nested in (none when 0)
  std::unique_ptr<Live> _live;  // null once destroyed
};

// The per-element material data of a shape as views into it (none when it has none).
std::optional<PerElementSoftMaterialDataView> PerElementMaterialView(const ShapeData& shape);

class EngineScene final : public Scene {
 public:
  EngineScene(SceneHandle handle, std::string name);
  ~EngineScene() override;

  SceneHandle GetHandle() const override { return _handle; }
  const char* GetName() const override { return _name.c_str(); }
  void CheckAccess(Error& error) const override;

  Real3 GetGravity() const override;
  void SetGravity(const Real3& gravity) override;
  SolverParams GetSolverParams() const override { return _solverParams; }
  void SetSolverParams(const SolverParams& params, Error& error) override;
  void Step(double timeStepSec) override;
  double GetLastTimeStep() const override;
  double GetTotalSimulationTime() const override { return _totalTime; }
  SolverStats GetSolverStats() const override { return _solverStats; }
  PerformanceStats GetPerformanceStats() const override { return _performanceStats; }
  void SetForceSingleIsland(bool forceSingleIsland) override { _forceSingleIsland = forceSingleIsland; }
  bool GetForceSingleIsland() const override { return _forceSingleIsland; }

  StateHandle CaptureState(Error& error) override;
  void RestoreState(StateHandle handle, bool releaseImmediately, Error& error) override;
  void CaptureStateToBytes(DynamicArray<unsigned char>& outData, Error& error) override;
  void RestoreStateFromBytes(Span<const unsigned char> data, Error& error) override;
  void ReleaseState(StateHandle handle) override;
  void ReleaseAllStates() override;
  bool IsEqualState(StateHandle stateA, StateHandle stateB) override;
  void CaptureStateToFile(std::string_view filePath, Error& error) override;

  Actor* CreateRigidActor(const RigidActorParams& params, Error& error) override;
  Actor* CreateSoftActor(const SoftActorParams& params, Error& error) override;
  // A soft actor whose surface answers as the collider `colliderType` (NONE, AUTO, MESH or SDF; an
  // SDF baked with `sdf` unless the shape carries a grid).
  Actor* CreateSoftActor(const SoftActorParams& params, ColliderType colliderType, const GridSdfParams& sdf,
                         Error& error);
  Actor* CreateArticulatedActor(const ArticulatedActorParams& params, Error& error) override;  // engine_articulated_actor.cpp
  Actor* CreateSoftSkinnedActor(const SoftSkinnedActorParams& params,
                                Error& error) override;  // engine_soft_skinned_actor.cpp
  // Rod and shell actors (engine_rod_actor.cpp).
  Actor* CreateRodActor(const experimental::RodActorParams& params, Error& error);
  Actor* CreateShellActor(const experimental::ShellActorParams& params, Error& error);
  // A new actor handle value (from a process-wide counter, never reused).
  static uint64_t NextActorHandleValue();
  // The bytes of a state captured in this scene, or null.
  const std::vector<unsigned char>* FindState(StateHandle handle) const {
    auto it = _states.find(handle.value);
    return it == _states.end() ? nullptr : &it->second;
  }
  void DestroyActor(ActorHandle actor) override;
  // Destroys one actor (and what goes with it: an articulated actor's nested soft actors are
  // destroyed through here too); DestroyActor then drops the destroyed entries.
  void DestroyOneActor(ActorHandle handle);
  // For the actors' ReleaseFromScene: the body `body` no longer belongs to `actor` (its slot, if
  // still the actor's, names no actor), and a nested actor that went with its owner is dropped from
  // the live actors and the debug drawing.
  void ForgetActorOfBody(physics::SoftBodyId body, const EngineSoftActor* actor) {
    ForgetSlot(_softActorOfBody, body, actor);
  }
  // An actor's contact side names it from when the scene takes it (EnterContactSide: AddActor, an
  // articulated actor's links) until it is released (LeaveContactSide).
  void EnterContactSide(const Actor* actor);
  void LeaveContactSide(const Actor* actor);
  // What an actor with a body of its own does when released: the world destroys the body (`destroy`),
  // the actor leaves its contact side and is marked destroyed.
  template <typename A, typename Id>
  void ReleaseBody(A& actor, void (physics::PhysicsWorld::*destroy)(Id, Error&), Id body) {
    Error error;
    (GetWorld()->*destroy)(body, error);
    LeaveContactSide(&actor);
    actor.MarkDestroyed();
  }
  void ForgetNestedActor(ActorHandle handle);
  Actor* GetActor(ActorHandle actor) override;
  int GetNumActors() const override;
  void ForEachActor(const std::function<void(Actor*)>& callback) override;

  // Constraints (engine_constraint.cpp).
  Constraint* CreateArticulatedSingleDofRangeConstraint(const ArticulatedSingleDofRangeConstraintParams& params,
                                                        Error& error) override;
  Constraint* CreateArticulated3dRotationRangeConstraint(const Articulated3dRotationRangeConstraintParams& params,
                                                         Error& error) override;
  Constraint* CreateArticulatedSingleDofTargetConstraint(const ArticulatedSingleDofTargetConstraintParams& params,
                                                         Error& error) override;
  Constraint* CreateArticulated3dRotationTargetConstraint(const Articulated3dRotationTargetConstraintParams& params,
                                                          Error& error) override;
  Constraint* CreateJointRotationRangeConstraint(const JointRotationRangeConstraintParams& params,
                                                 Error& error) override;
  Constraint* CreateJointRotationTrackingConstraint(const JointRotationTrackingConstraintParams& params,
                                                    Error& error) override;
  Constraint* CreateRodElementRotationToRigidConstraint(const RodElementRotationToRigidConstraintParams& params,
                                                        Error& error) override;
  Constraint* CreateRigidPivotPositionConstraint(const RigidPivotPositionConstraintParams& params,
                                                 Error& error) override;
  Constraint* CreateRigidPivotToRigidTargetConstraint(const RigidPivotToRigidTargetConstraintParams& params,
                                                      Error& error) override;
  Constraint* CreateRigidPivotRotationConstraint(const RigidPivotRotationConstraintParams& params,
                                                 Error& error) override;
  Constraint* CreateRigidPrismaticJointConstraint(const RigidPrismaticJointConstraintParams& params,
                                                  Error& error) override;
  Constraint* CreateRigidSphericalJointConstraint(const RigidSphericalJointConstraintParams& params,
                                                  Error& error) override;
  Constraint* CreateDeformableNodePositionConstraint(const DeformableNodePositionConstraintParams& params,
                                                     Error& error) override;
  Constraint* CreateDeformableNodeToDeformableNodeConstraint(
      const DeformableNodeToDeformableNodeConstraintParams& params, Error& error) override;
  Constraint* CreateDeformableNodeToRigidConstraint(const DeformableNodeToRigidConstraintParams& params,
                                                    Error& error) override;
  Constraint* GetConstraint(ConstraintHandle constraint) override;
  void DestroyConstraint(ConstraintHandle constraint) override;
  void DestroyConstraint(Constraint* constraint) override;
  int GetNumConstraints() const override;
  void ForEachConstraint(const std::function<void(Constraint*)>& callback) override;
  // Destroys the constraints acting on an actor (the actor is being destroyed).
  void DestroyConstraintsOf(ActorHandle actor);
  // After the solve of every step: targets move on and the constraints' queries are refreshed.
  void AfterSolveConstraints(double dt);
  // The constraints' part of a captured state (between the header and the world's part), read and
  // checked whole before anything is written, then written.
  void CaptureConstraintState(DynamicArray<unsigned char>& out) const;
  bool ReadConstraintState(Span<const unsigned char> data, std::vector<double>* values, Error& error) const;
  void LoadConstraintState(const std::vector<double>& values);
  // The soft actors' local frames in a captured state (after the constraints' part), likewise.
  void CaptureSoftFrames(DynamicArray<unsigned char>& out) const;
  bool ReadSoftFrames(Span<const unsigned char> data, std::vector<double>& frames, Error& error) const;
  void LoadSoftFrames(const std::vector<double>& frames);

  DebugDraw& GetDebugDraw() override { return _debugDraw; }
  // The debug server answers no request that reads or writes scene state: nothing is pending.
  void UpdateDebugger() override {}

  CallbackHandle RegisterPreStepCallback(std::string_view debugName, StepCallback callback, int priority) override;
  CallbackHandle RegisterPostStepCallback(std::string_view debugName, StepCallback callback, int priority) override;
  void CancelCallback(CallbackHandle handle) override;

  // Contact filtering (scene_contact.cpp).
  void EnableLayerContactAsymmetric(std::string_view layerA, std::string_view layerB, bool enable,
                                    Error& error) override;
  void EnableLayerContactSymmetric(std::string_view layerA, std::string_view layerB, bool enable,
                                   Error& error) override;
  bool IsLayerContactEnabled(std::string_view layerA, std::string_view layerB) const override;
  int GetNumContactLayers() const override;
  void EnumerateContactLayerNames(const std::function<void(std::string_view)>& callback) override;
  void EnableActorContactAsymmetric(ActorHandle colliding, ActorHandle collider, bool enable,
                                    IncludeNestedActors includeNestedActors, Error& error) override;
  void EnableActorContactSymmetric(ActorHandle actorA, ActorHandle actorB, bool enable,
                                   IncludeNestedActors includeNestedActors, Error& error) override;

  // Contact layers of actors (scene_contact.cpp): the index of the layer `name` (added when new;
  // false, and logged, when all 32 layers are in use), and the name of a layer index.
  bool ActorLayerIndex(std::string_view name, uint32_t& index);
  std::string_view LayerName(uint32_t index) const;

  bool IsDestroyed() const { return _destroyed.load(); }
  // Frees the scene's contents and lets its actors and constraints go; the record stays as a tombstone
  // while something refers to it. While the scene is being stepped, the stepping thread frees them
  // when its step ends.
  void MarkDestroyed();

  // The rigid-body world, or null once destroyed.
  physics::PhysicsWorld* GetWorld() { return IsDestroyed() ? nullptr : _world.get(); }
  const physics::PhysicsWorld* GetWorld() const { return IsDestroyed() ? nullptr : _world.get(); }
  // The status of the last step for its dynamic actors.
  ConvergenceStatus GetLastConvergenceStatus() const { return _solverStats.convergenceStatus; }

  struct Registration;
  using Registrations = std::vector<std::shared_ptr<Registration>>;

 private:
  CallbackHandle Register(Registrations& list, std::string_view debugName, StepCallback callback, int priority);
  void RunCallbacks(const Registrations& list, const StepInfo& info);
  // Under _lifeMutex: frees the world and hands back the registrations, to be dropped unlocked.
  Registrations TearDownLocked();
  void EndStep();
  void CaptureBytes(DynamicArray<unsigned char>& out, Error& error) const;
  // Finds or adds the contact layer named `name`; false when all 32 are in use.
  bool LayerIndex(std::string_view name, uint32_t& index);
  // The index of a known layer, or -1.
  int FindLayer(std::string_view name) const;
  // Sets the layer filter of (a, b), and of (b, a) too when `symmetric`.
  void EnableLayerContact(std::string_view layerA, std::string_view layerB, bool enable, bool symmetric,
                          Error& error);
  // Sets the actor filter of every pair of the resolved handle sets, and of the swapped pairs too
  // when `symmetric`.
  void EnableActorContact(ActorHandle a, ActorHandle b, bool enable, IncludeNestedActors include, bool symmetric,
                          Error& error);
  // The checks every actor factory makes: a live scene and a shape; valid friction and a layer.
  std::shared_ptr<const ShapeData> FindActorShape(const ShapeHandle& handle, Error& error) const;
  bool CheckContactAndLayer(const ContactParams& contact, const DynamicString& layerName, uint32_t& layer,
                            Error& error);
  // The contact sampling of a rigid actor's or a link's boundary from its record's element type and
  // subsampling (none keeps every triangle); false with Error for a density outside [0, 1] or an
  // element type or strategy out of range.
  static bool BoundarySamplingOf(ActorBoundaryElementType elementType,
                                 const std::optional<BoundarySubsamplingParams>& subsampling,
                                 physics::BoundarySampling& out, Error& error);
  // The rod or shell of `desc` (its nodes and elements taken from the shape) as a new actor.
  Actor* AddRodShellActor(physics::RodShellBodyDesc& desc, const ContactParams& contact, const DynamicString& layerName,
                          const DynamicString& name, const TransformRT& worldFromLocal, const RodShellKindInfo& kind,
                          ColliderType colliderType, std::shared_ptr<const ShapeData> shape, Error& error);
  // Takes a new actor of kind A into the scene.
  template <typename A>
  A* AddActor(std::vector<std::unique_ptr<A>>& list, typename A::Setup setup) {
    list.push_back(std::make_unique<A>(*this, std::move(setup)));
    A* raw = list.back().get();
    _liveActors[raw->GetHandle().value] = raw;
    EnterContactSide(raw);
    return raw;
  }
  // The same for a kind whose destroyed records are freed: the list holds the actor's first reference.
  template <typename A>
  A* AddActor(std::vector<ActorRef<A>>& list, typename A::Setup setup) {
    list.reserve(list.size() + 1);  // first, so that the push cannot fail
    A* raw = new A(*this, std::move(setup));
    list.push_back(ActorRef<A>::Adopt(raw));
    _liveActors[raw->GetHandle().value] = raw;
    EnterContactSide(raw);
    return raw;
  }
  // Calls `f` with each kind's actor list in turn (rigid, soft, rod and shell, articulated).
  template <typename F>
  void ForEachActorList(F&& f) {
    f(_actors);
    f(_softActors);
    f(_rodShellActors);
    f(_articulatedActors);
  }
  template <typename A>
  static void ForgetSlot(std::vector<A*>& slots, uint32_t body, const A* actor) {
    if (body < slots.size() && slots[body] == actor) slots[body] = nullptr;
  }
  // Lets every actor of the lists go (a destroyed scene's), and ends a ForEachActor walk: the last
  // one over a destroyed scene's lists lets them go.
  void ClearActorLists();
  void EndActorWalk();
  // Drops the destroyed actors' entries from the lists (their references: a record nothing else
  // refers to is freed), once they are as many as 32 more than the live actors, and never while
  // ForEachActor walks the lists. Each drop is linear in the lists' length, so amortized constant.
  void DropDestroyedActors();
  // The same for the constraint list: once its destroyed entries are 32 more than the live
  // constraints, and never while ForEachConstraint walks it.
  void DropDestroyedConstraints();
  // Marks the constraint destroyed and takes it out of the world (its entry stays in the list).
  void DestroyOneConstraint(EngineConstraint* constraint);

  SceneHandle _handle;
  std::string _name;
  std::atomic<bool> _destroyed{false};
  std::unique_ptr<physics::PhysicsWorld> _world;
  EngineDebugDraw _debugDraw;

  SolverParams _solverParams;
  SolverStats _solverStats;
  PerformanceStats _performanceStats;
  bool _forceSingleIsland = false;
  double _totalTime = 0.0;

  // Actors by creation order. The lists hold a reference to each (Actor's lifetime; an articulated
  // actor holds its links'); DropDestroyedActors lets the destroyed ones go. An actor's body slot may be
  // one a destroyed actor had (world.h): _actorOfSide names the live actor of each contact side,
  // _softActorOfBody that of each soft body slot (a captured state's soft actor slots).
  std::vector<ActorRef<EngineActor>> _actors;
  std::vector<ActorRef<EngineSoftActor>> _softActors;
  std::vector<EngineSoftActor*> _softActorOfBody;
  std::vector<ActorRef<EngineArticulatedActor>> _articulatedActors;
  std::vector<ActorRef<EngineRodShellActor>> _rodShellActors;
  ActorsBySide _actorOfSide;
  std::map<uint64_t, Actor*> _liveActors;  // by handle value
  uint32_t _numRigidCreated = 0;  // rigid actors ever created (a captured state's header tells it)
  size_t _numDestroyedInLists = 0;  // destroyed entries of the lists DropDestroyedActors prunes
  int _actorWalks = 0;  // ForEachActor calls running (nested ones included)
  // Constraints by creation order. The list holds a reference to each (Constraint's lifetime) and
  // drops the destroyed ones (DropDestroyedConstraints) as DropDestroyedActors does actors'.
  std::vector<CountedRef<EngineConstraint>> _constraints;
  std::map<uint64_t, EngineConstraint*> _liveConstraints;  // by handle value
  uint32_t _numConstraintsCreated = 0;  // ever created (a captured state's constraint part tells it)
  size_t _numDestroyedConstraints = 0;  // destroyed entries of _constraints
  int _constraintWalks = 0;  // ForEachConstraint calls running (nested ones included)
  // Validates the gains, hands the model to the world and takes the new constraint into the scene;
  // `actors` pairs each actor with the model end it is.
  Constraint* AddConstraint(const ConstraintParams& gains, ConstraintType type,
                            std::shared_ptr<energies::ConstraintModel> model,
                            std::vector<std::pair<Actor*, int>> actors, EngineConstraint::Setup setup, Error& error);
  // The same, keeping the full creation record with the constraint.
  template <typename Params>
    requires(std::derived_from<Params, ConstraintParams> && !std::same_as<Params, ConstraintParams>)
  Constraint* AddConstraint(const Params& params, ConstraintType type, std::shared_ptr<energies::ConstraintModel> model,
                            std::vector<std::pair<Actor*, int>> actors, EngineConstraint::Setup setup, Error& error) {
    setup.creation = params;
    return AddConstraint(static_cast<const ConstraintParams&>(params), type, std::move(model), std::move(actors),
                         std::move(setup), error);
  }
  std::vector<std::string> _layers;              // index = layer; "" is layer 0
 public:
  // After the solve of every step (also a zero-length one): refreshes the actors' queries.
  void AfterSolve(double dt);

  // The back-propagation state of a differentiable scene (diffsim/); null until the scene is made
  // differentiable.
  std::shared_ptr<diffsim::BackPropagation> backPropagation;
  // Claims the scene for the calling thread as a step does, for work outside Step that changes the
  // world (back-propagation): false with `error` set when it is destroyed or another thread holds it;
  // `owned` tells that this thread held it already (a step callback), which then needs no EndClaim.
  bool Claim(bool& owned, Error& error);
  void EndClaim() { EndStep(); }

  // Recording (recording.cpp).
  bool IsRecording() const override { return _recorder != nullptr; }
  void StartRecording(std::string_view filePath, const RecordingParams& params, Error& error) override;
  void StopRecording() override;
  void TakeRecordingFailure(Error& error) override;
  // The actor of a contact id (world/world.h: a rigid body's id, a soft body's, a rod's or a shell's), or null.
  const Actor* ActorOfContactId(uint32_t id) const;
  // The contact id of a rigid or soft actor; false for the other kinds.
  static bool ContactIdOf(const Actor* actor, uint32_t& id);
  // The actor of one side of a contact sample (`collider` picks the side): the actor of its contact
  // id, or the link actor of a link side; null when it has none. Every contact report names actors
  // through it (actor_contact.cpp).
  const Actor* ActorOfSide(const physics::ContactSample& s, bool collider) const;

 private:

  std::map<uint64_t, std::vector<unsigned char>> _states;
  std::unique_ptr<SceneRecorder> _recorder;
  Error _recordingFailure;  // why the recording stopped during a step, until the step reports it
  // Records the step just taken; a failure stops the recording and waits in _recordingFailure.
  void RecordStep(double dt);

  Registrations _preStep;
  Registrations _postStep;

  mutable std::mutex _lifeMutex;  // guards the stepping thread and teardown
  std::atomic<std::thread::id> _stepThread{};
  bool _teardownPending = false;
};


// The inertia tensor [xx, xy, xz, yy, yz, zz] (products negated) of axes B expressed in axes A,
// where `aFromB` turns B into A: R I R^T.
Real6 RotateInertia(const Quaternion& aFromB, const Real6& inertia);

// A new actor handle value (never reused).
uint64_t NewActorValue();

// The checks of a point-distance query: one output per point, finite points.
inline bool CheckDistanceQuery(PySpan<const Real3> points, PySpan<double> out, Error& error) {
  if (out.size != points.size) {
    KELVO_SET_ERROR(error, "The output array must hold one distance per point.");
    return false;
  }
  for (size_t i = 0; i < points.size; ++i) {
    if (!std::isfinite(points[i][0]) || !std::isfinite(points[i][1]) || !std::isfinite(points[i][2])) {
      KELVO_SET_ERROR(error, "The points must be finite.");
      return false;
    }
  }
  return true;
}

// A message that lives for the rest of the process (kelvo::Error keeps only a pointer).
const char* PersistentMessage(std::string text);

}  // namespace kelvo::engine
