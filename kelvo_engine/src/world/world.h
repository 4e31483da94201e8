#pragma once

// The physics world: the bodies of every kind (owned by the body store, world/body_store.h; the rigid
// list reached directly, the soft, articulated, rods and shells through world/body.h), springs
// and constraints, contact filtering, the implicit step (one minimisation of the incremental
// potential per stage, world/rigid_step.cpp; the integration methods in world/integration.cpp) and
// state capture. Bodies and constraints are addressed by indices. A body's slot, of any kind, is
// taken by the next body of its kind created after its destruction (what still named it lets go
// then: ReleaseSlot), and a removed constraint's id by the next constraint; until then a destroyed
// slot reads as an inert tombstone. Spring indices are never reused. Every entry point validates its
// arguments and reports failures through kelvo::Error without changing anything.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "kelvo_core/records/contact_params.h"
#include "kelvo_core/records/core_enums.h"
#include "kelvo_core/records/solver_params.h"
#include "kelvo_core/utils/dynamic_array.h"
#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/span.h"
#include "kelvo/actor_enums.h"
#include "collision/contact_filter.h"
#include "solver/physics_math.h"
#include "collision/boundary_samples.h"
#include "collision/shape.h"
#include "base/slot_list.h"
#include "bodies/articulated/skin_influence.h"
#include "bodies/rigid/rigid_body.h"

namespace kelvo::solver {
class LinearSolver;
template <typename T>
struct ChunkParts;
}
namespace kelvo::bodies {
struct RigidPose;
struct LinkFrame;
class SoftStage;
class ArticulatedStage;
class RodShellStage;
}  // namespace kelvo::bodies
namespace kelvo::energies {
class ConstraintModel;
class Constraints;
class Energy;
class FrameEnd;
struct ConstraintEnd;
}  // namespace kelvo::energies

namespace kelvo::physics {

struct SoftBodyDesc;
struct ArticulatedBodyDesc;
struct RodShellBodyDesc;
class BodyStore;
class BodyStates;
class Articulation;
class NodeBody;
class SoftNodeBody;
class RodShellNodeBody;

struct ContactCandidate;
class BroadPhase;
struct SampleSearchMemory;
using SoftBodyId = uint32_t;
using ArticulatedBodyId = uint32_t;
using RodShellBodyId = uint32_t;
using ConstraintId = uint32_t;
// A constraint's forces per end (energies::kEndForceValues each): world force [N] and torque [N m]
// on a body or node, generalized forces on the coordinates of a joint or rod element.
using ConstraintForceValues = std::array<double, 14>;
constexpr double kDefaultDensity = 1000.0;

struct WorldSettings {
  Real3 gravity{{0.0, -9.8, 0.0}};
  IntegrationMethod integrationMethod = IntegrationMethod::BACKWARD_EULER;
  NonLinearSolverParams nonLinearSolver;
  LinearSolverParams linearSolver;
  ExperimentalEvalParams experimentalEval;
};

struct RigidBodyDesc {
  std::shared_ptr<const Shape> shape;
  // What other bodies' samples meet (null: the shape itself), and whether they meet anything of
  // this body at all.
  std::shared_ptr<const Shape> collider;
  bool isCollider = true;
  // A point cloud (ColliderType POINT_CLOUD): only the samples of point clouds meet its collider, and
  // its samples are its shape's nodes (`sampling.nodes`).
  bool pointCloud = false;
  // Its samples take the colliders' penaltyThresholdExtraPadding (collider type NONE or POINT_CLOUD).
  bool padThreshold = false;
  TransformRT worldFromLocal;  // root frame; the centre of mass need not be at its origin
  bool isStatic = false;
  bool hasGravity = true;
  std::optional<double> density;  // [kg/m^3]; ignored when a mass is given
  std::optional<double> mass;     // [kg]; wins over density
  std::optional<Real3> centerOfMass;      // local frame; computed from the shape when empty
  std::optional<Real6> momentOfInertia;   // [xx, xy, xz, yy, yz, zz] about the centre of mass, local axes
  std::optional<Real3> linearVelocity;    // world frame, of the centre of mass
  std::optional<Real3> angularVelocity;   // world frame
  uint32_t layer = 0;
  ContactParams contact;  // penalty, thresholds and friction of the body's surface
  // The contact samples: the corners and quadrature points of the boundary triangles
  // (collision/boundary_samples.h).
  BoundarySampling sampling;
};

// A point-to-point spring-damper between two bodies (or a body and the world), one term of the
// incremental potential. Anchors are in each body's root frame, or world
// coordinates for kWorldBody.
struct SpringDesc {
  BodyId bodyA = kWorldBody;
  BodyId bodyB = kWorldBody;
  Real3 anchorA{{0.0, 0.0, 0.0}};
  Real3 anchorB{{0.0, 0.0, 0.0}};
  double stiffness = 1e6;  // [N/m]
  double damping = 0.0;    // [N s/m]
};

struct StepStatistics {
  int iterations = 0;             // Newton (or quasi-Newton) iterations of the last step
  int lineSearchIterations = 0;   // most backtracking steps in one iteration
  int linearIterations = 0;
  double initialResidual = 0.0;   // [N, N m] L2 norm of the gradient at the initial guess
  double residual = 0.0;          // at the result
  ConvergenceStatus status = ConvergenceStatus::NONE;
  bool converged = false;
  int numContacts = 0;            // samples pressed by a normal force at the end of the step
  int numContactsAtStart = 0;     // ... and at its start
  int numContactCandidates = 0;   // samples close enough to be considered in the step
  int numSprings = 0;
  int numBodyPairs = 0;           // pairs whose bounds overlapped
  double stepSeconds = 0;         // wall-clock time of the last step
  double assemblySeconds = 0;     // ... of it in Hessian assemblies (evaluation and compressed matrix)
  double linearSolveSeconds = 0;  // ... of it in linear solves (setup and solve)
  double maxConsistencyError = 0; // largest relative error of the residual's consistency check
  int projectedHessians = 0;      // Hessian assemblies projected to positive semi-definite (PsdProjectionMode)
  int retriedIterations = 0;      // failed iterations done again with projected or fitted Hessians
};

// A contact sample on which the contact acted at the end of a step, as the solver evaluated it.
// Each side is a body by contact id (a rigid body's id, a soft body's SoftContactId or a rod's or
// shell's RodShellContactId) or a link of an articulated body (kLinkSide). A rod's or shell's sample
// is a node's sphere: its point is where the sphere meets the normal through its centre.
struct ContactSample {
  BodyId colliding = 0;  // the body the sample belongs to
  BodyId collider = 0;   // the body whose geometry it was tested against
  // A side that is the link of an articulated body has the body id kLinkSide and names the body's
  // slot and the link here.
  static constexpr BodyId kLinkSide = ~BodyId(0);
  uint32_t collidingArticulated = 0, colliderArticulated = 0;
  int32_t collidingLink = -1, colliderLink = -1;
  uint32_t sample = 0;   // index among the colliding body's samples (a node of a rod or shell)
  int32_t element = -1;  // the colliding body's boundary triangle the sample lies in (-1: none)
  Real3 parametric{{0.0, 0.0, 0.0}};  // the sample's barycentric coordinates in that triangle
  double area = 0.0;     // share of the colliding surface [m^2]
  double distance = 0.0; // signed distance to the collider's surface [m]
  Real3 position{{0.0, 0.0, 0.0}};  // the sample, world
  Real3 normal{{0.0, 0.0, 0.0}};    // the collider's outward unit normal, world
  Real3 force{{0.0, 0.0, 0.0}};     // on the colliding body [N], world; the collider gets its opposite
  Real3 velocityColliding{{0.0, 0.0, 0.0}};  // of the sample point on each body [m/s]
  Real3 velocityCollider{{0.0, 0.0, 0.0}};
  // A soft collider, or a rod's or shell's element: the nodes (its node indices) the reaction acts on,
  // with their weights (count 0 for a rigid collider).
  int colliderNodeCount = 0;
  int32_t colliderNodes[4] = {0, 0, 0, 0};
  double colliderWeights[4] = {0.0, 0.0, 0.0, 0.0};
  // A soft body's sample, or a rod's or shell's sample inside an element: the nodes it blends, with
  // their weights (count 0 for other bodies and for a rod's or shell's sample at its node `sample`).
  int collidingNodeCount = 0;
  int32_t collidingNodes[3] = {0, 0, 0};
  double collidingWeights[3] = {0.0, 0.0, 0.0};
};

// The ranges the contact terms need: coefficients and distances non-negative (the threshold may be
// negative), the colliding penalty length scale positive, everything finite. Sets `error` otherwise.
bool ValidContactParams(const ContactParams& c, Error& error);

class PhysicsWorld {
 public:
  PhysicsWorld();
  ~PhysicsWorld();
  PhysicsWorld(const PhysicsWorld&) = delete;
  PhysicsWorld& operator=(const PhysicsWorld&) = delete;

  // Settings and gravity.
  const WorldSettings& GetSettings() const { return _settings; }
  void SetSettings(const WorldSettings& settings, Error& error);
  void SetGravity(const Real3& gravity, Error& error);

  // Bodies.
  BodyId CreateBody(const RigidBodyDesc& desc, Error& error);
  void DestroyBody(BodyId body, Error& error);
  bool IsAlive(BodyId body) const;
  size_t GetNumBodySlots() const;
  size_t GetNumLiveBodies() const;
  // The kinds of body slot. How many times a new body of a kind took the slot of a destroyed one
  // (with the slot count, it tells whether the bodies of that kind changed; a captured state records
  // it; wraps after 2^32).
  enum class SlotKind : uint8_t { kRigid, kSoft, kArticulated, kRodShell };
  static constexpr size_t kNumSlotKinds = 4;
  uint32_t GetNumSlotReuses(SlotKind kind) const { return _slotReuses[size_t(kind)]; }

  bool IsStatic(BodyId body, Error& error) const;
  TransformRT GetRootTransform(BodyId body, Error& error) const;
  void SetRootTransform(BodyId body, const TransformRT& worldFromLocal, Error& error);
  TransformRT GetCenterOfMassTransform(BodyId body, Error& error) const;
  void SetCenterOfMassTransform(BodyId body, const TransformRT& worldFromCom, Error& error);
  void SetVelocity(BodyId body, const Real3& linear, const Real3& angular, Error& error);
  Real3 GetLinearVelocity(BodyId body, Error& error) const;
  Real3 GetAngularVelocity(BodyId body, Error& error) const;
  double GetMass(BodyId body, Error& error) const;
  double GetDensity(BodyId body, Error& error) const;
  void SetDensity(BodyId body, double density, Error& error);
  Real3 GetCenterOfMassLocal(BodyId body, Error& error) const;
  Real6 GetMomentOfInertiaLocal(BodyId body, Error& error) const;
  void SetInertiaProperties(BodyId body, double mass, const Real3& centerOfMass, const Real6& inertia,
                            Error& error);
  bool GetHasGravity(BodyId body, Error& error) const;
  void SetHasGravity(BodyId body, bool hasGravity, Error& error);
  double GetFriction(BodyId body, Error& error) const;
  void SetFriction(BodyId body, double friction, Error& error);
  ContactParams GetContactParams(BodyId body, Error& error) const;
  void SetContactParams(BodyId body, const ContactParams& params, Error& error);

  // External force [N] at the centre of mass and torque [N m], world frame; they persist across
  // steps until replaced or cleared.
  void SetExternalForce(BodyId body, const Real3& force, const Real3& torque, Error& error);
  void AddExternalForce(BodyId body, const Real3& force, const Real3& torque, Error& error);
  void ClearExternalForces(BodyId body, Error& error);
  Real3 GetExternalForce(BodyId body, Error& error) const;
  Real3 GetExternalTorque(BodyId body, Error& error) const;

  // DoFs of a dynamic body held by boundary conditions: bits 0-2 of `mask` hold the world x, y, z of
  // the centre of mass at `position`, bit 3 the rotation (all three of its DoFs) at `rotation`. The
  // body moves to the targets at once, those components of its velocity become zero, and every
  // later step keeps them there (their coordinates do not move in the solve). A mask of 0 releases
  // the body.
  static constexpr uint8_t kHeldRotation = 8;
  void HoldDofs(BodyId body, uint8_t mask, const Real3& position, const Quaternion& rotation, Error& error);
  uint8_t GetHeldDofs(BodyId body) const;

  // Contact filtering: samples of a body on layer `colliding` against the geometry of a body on
  // layer `collider`; a pair of bodies likewise, by body.
  uint32_t GetLayer(BodyId body, Error& error) const;
  void SetLayer(BodyId body, uint32_t layer, Error& error);
  void EnableLayerContact(uint32_t colliding, uint32_t collider, bool enable, bool symmetric, Error& error);
  bool IsLayerContactEnabled(uint32_t colliding, uint32_t collider) const {
    return _contactFilter.IsLayerContactEnabled(colliding, collider);
  }
  // Bodies by contact id: a rigid body's id, a soft body's SoftContactId, a link's LinkContactId or a
  // rod's or shell's RodShellContactId.
  void EnableBodyContact(uint32_t colliding, uint32_t collider, bool enable, bool symmetric, Error& error);
  bool IsBodyContactEnabled(uint32_t colliding, uint32_t collider) const {
    return _contactFilter.IsBodyContactEnabled(colliding, collider);
  }
  const ContactFilter& GetContactFilter() const { return _contactFilter; }

  // Soft bodies (bodies/soft/soft_body.h): a new body takes the slot of the last destroyed one, as
  // rigid bodies do (the constraints and skin ties of that slot's old body go then); a destroyed slot
  // costs one pointer until then. A world with soft bodies takes every step as one backward-Euler stage.
  SoftBodyId CreateSoftBody(const SoftBodyDesc& desc, Error& error);
  void DestroySoftBody(SoftBodyId id, Error& error);
  // The live body as the actor objects reach it (world/body.h); else null with `error` set.
  SoftNodeBody* FindSoftNodes(SoftBodyId id, Error& error);
  const SoftNodeBody* FindSoftNodes(SoftBodyId id, Error& error) const;
  bool HasSoftBodies() const;

  // Articulated bodies (bodies/articulated/articulated_body.h), likewise (the constraints on its joints, skin
  // ties and link contact samples of a slot's old body go when a new one takes it); a world with
  // articulated bodies also takes every step as one backward-Euler stage.
  ArticulatedBodyId CreateArticulatedBody(const ArticulatedBodyDesc& desc, Error& error);
  void DestroyArticulatedBody(ArticulatedBodyId id, Error& error);
  // The live body as the scene's objects reach it (world/body.h); else null with `error` set.
  Articulation* FindArticulation(ArticulatedBodyId id, Error& error);
  const Articulation* FindArticulation(ArticulatedBodyId id, Error& error) const;
  bool HasArticulatedBodies() const;
  size_t GetNumArticulatedSlots() const;
  // The live articulated body of slot k, or null.
  Articulation* ArticulatedSlot(size_t k);
  // Soft nodes tied to articulated links (soft-skinned actors, bodies/articulated/skin_attachment.h): node
  // `node` of `soft` to the blend of the points `influences` fixed in links of `articulated`, with a
  // stiffness of `factor` times the node's mass over h². Configuration, not state; a tie whose
  // bodies are gone drops out of the step.
  struct SkinTie {
    SoftBodyId soft = 0;
    ArticulatedBodyId articulated = 0;
    int node = 0;
    std::vector<energies::SkinInfluence> influences;
    double factor = 0.0;
  };
  // A soft body tied to an articulated body is its flesh: they do not collide.
  void AddSkinTies(const std::vector<SkinTie>& ties);
  // Rods and shells (bodies/rod_shell/rod_shell_body.h), kept like the soft bodies (the constraints on a
  // slot's old rod elements go when a new body takes it); they also make every step one backward-Euler
  // stage.
  RodShellBodyId CreateRodShellBody(const RodShellBodyDesc& desc, Error& error);
  void DestroyRodShellBody(RodShellBodyId id, Error& error);
  RodShellNodeBody* FindRodShellNodes(RodShellBodyId id, Error& error);
  const RodShellNodeBody* FindRodShellNodes(RodShellBodyId id, Error& error) const;
  bool HasRodShellBodies() const;
  size_t GetNumRodShellSlots() const;
  // The live rod or shell body of slot k, or null; the states of every slot as the integration
  // methods combine them (bodies/rod_shell/rod_shell_stage.h RodShellStates).
  NodeBody* RodShellSlot(size_t k);
  std::unique_ptr<BodyStates> RodShellKindStates() const;

  // A side of a contact sample (the collider's when `collider`) as one number: its contact id, or past
  // every contact id a link's (LinkSideKey, from its articulated slot and index).
  static uint64_t SideKey(const ContactSample& s, bool collider);
  static uint64_t LinkSideKey(uint32_t articulated, int32_t link);
  // The live node body (soft body, rod or shell) a side names, or null (a rigid body, a link, the world).
  const NodeBody* NodeBodyOfSide(uint64_t sideKey) const;

  // The owner of the bodies of every kind (world/body_store.h): their slot lists and the lookups by
  // their own classes, for code that works on one kind.
  BodyStore& Bodies() { return *_store; }
  const BodyStore& Bodies() const { return *_store; }

  // Springs.
  ConstraintId CreateSpring(const SpringDesc& desc, Error& error);
  void DestroyConstraint(ConstraintId constraint, Error& error);
  bool IsConstraintAlive(ConstraintId constraint) const;

  // Constraints between bodies, soft nodes, articulated joints, rod elements and the world
  // (energies/constraint.h; world_constraints.cpp).
  // A removed constraint's id is taken again by a later one. The model is shared with its owner,
  // which may change its gains and targets between steps.
  ConstraintId AddConstraint(std::shared_ptr<energies::ConstraintModel> model, Error& error);
  // Removes the constraint with this id; given a model, only while the id still holds that model (an
  // owner whose constraint the world removed with a body leaves the id's next holder alone).
  void RemoveConstraint(ConstraintId id, const energies::ConstraintModel* model = nullptr);
  // The residual of a live constraint at the current state (zeros for a removed one).
  Real3 ConstraintResidual(ConstraintId id) const;
  // The generalized forces of the last successful step on each end (ConstraintForceValues; zeros
  // where the constraint took no part).
  const ConstraintForceValues& ConstraintForces(ConstraintId id) const;
  // The length of the step about to be taken, against which targets moved since the last step give
  // the target velocity the dampers see.
  void SetConstraintStepLength(double dt) { _constraintStepLength = dt; }
  // Every target's previous value becomes its current one (after a successful step).
  void UpdateOldConstraintTargets();
  // A live body's frame, static bodies included: rotation and centre of mass (the origin constraint
  // anchors are measured from).
  TransformRT GetBodyFrame(BodyId body, Error& error) const;

  // Advances by `dt` seconds (> 0 and finite). A failure changes nothing.
  void Step(double dt, Error& error);
  const StepStatistics& GetStatistics() const { return _stats; }
  // The samples the contact acted on at the end of the last successful step (made on the first read
  // after it when all are between rigid bodies: the same samples, from the step's values).
  const std::vector<ContactSample>& GetContactSamples() const;
  double GetLastTimeStep() const { return _lastTimeStep; }
  double GetTotalTime() const { return _totalTime; }

  // The dynamic state as bytes, appended to `out`: body poses, velocities and external forces
  // and the last time step. Restoring validates the whole buffer (size,
  // version, composition, finite numbers) before anything changes.
  void CaptureState(DynamicArray<uint8_t>& out, Error& error) const;
  void RestoreState(Span<const uint8_t> data, Error& error);

  // A rigid body as the world keeps it (bodies/rigid/rigid_body.h).
  using Body = RigidBodyList::value_type;
  struct Spring;
  using ContactCandidate = physics::ContactCandidate;
  struct ModelConstraint;

  // The bodies of every kind but the rigid ones as the integration methods combine them (world/body.h),
  // one entry per kind.
  std::vector<std::unique_ptr<BodyStates>> KindStates() const;

  // Differentiation hooks (diffsim/): the backward-Euler step from the current state evaluated at a
  // given solution instead of solved (StageProbe in world_internal.h); nothing is written to the
  // world. A dynamic body, to perturb the state a probe starts from (null when not dynamic).
  struct StageProbe;
  bool ProbeImplicitStage(double dt, StageProbe& probe, Error& error);
  Body* DynamicBody(BodyId body);

 private:
  // A new body of `kind` took slot `body`, a destroyed one's: what still named the old body lets go
  // of the slot (springs, constraints with an end on it, skin ties, contact samples naming it) and
  // the kind's reuse count grows.
  void ReleaseSlot(SlotKind kind, uint32_t body);
  Body* Find(BodyId body, Error& error);
  const Body* Find(BodyId body, Error& error) const;
  Body* FindDynamic(BodyId body, Error& error);
  const Body* FindDynamic(BodyId body, Error& error) const;

  // A backward-Euler step of length dt from the current state (written only on success); the
  // rotations advance over rotationStep. `jointSpaceInertia`: a stage of a higher-order method (StageSetup).
  bool SolveImplicitStage(double dt, double rotationStep, Error& error, StageProbe* probe = nullptr,
                          bool jointSpaceInertia = false);
  // Its steps (world/rigid_step.cpp): the coordinates, initial guess and residual weights of every
  // kind; the energies; the contacts; the solve (or a probe's evaluation); the new states; the contact
  // samples; and what a probe reads or what the world keeps.
  struct ImplicitStage;
  void LayOutStage(ImplicitStage& stage);
  void AddStageEnergies(ImplicitStage& stage);
  void AddStageContacts(ImplicitStage& stage);
  bool SolveStage(ImplicitStage& stage, Error& error);
  bool FinishStage(ImplicitStage& stage, Error& error);
  void ReportStageContacts(ImplicitStage& stage);
  // The contact energy's acting terms as samples (or as the samples made when read: ContactReport).
  void ReportContactTerms(ImplicitStage& stage);
  void FillProbeResults(ImplicitStage& stage);
  void CommitStage(ImplicitStage& stage);
  // Hands the stage's storage (contact terms and records, candidates, pair forces, layout, iterate, poses) back to
  // the buffers for the next stage, a probe's too.
  void HandBackStageBuffers(ImplicitStage& stage);
  // Makes the last step's contact samples if it left them to be made when read.
  void MakeReportedSamples() const;
  // The rigid bodies' sides of the stage's broad phase (setting their speed bounds), before it runs.
  void AddRigidContactSides(double dt, BroadPhase& broad);
  // Samples that may touch during a step of dt (from the broad phase's pairs of rigid bodies: filters,
  // distance at the start), into `candidates`; `parts` holds what the parallel search gathers per
  // chunk (both keep their storage from an earlier search).
  // `memory`: what the last search found per pair, taken where it still holds (SampleSearchMemory).
  void FindContactCandidates(double dt, const BroadPhase& broad, std::vector<ContactCandidate>& candidates,
                             solver::ChunkParts<ContactCandidate>& parts, SampleSearchMemory& memory);
  // The stage's constraint energy over `poses` (null without live constraints), with the ids of its
  // terms in order; and the forces of those terms at the solution.
  std::unique_ptr<energies::Constraints> MakeConstraintEnergy(const std::vector<bodies::RigidPose>& poses,
                                                              const bodies::SoftStage& soft,
                                                              const bodies::RodShellStage& rods,
                                                              const bodies::ArticulatedStage& articulated, double dt,
                                                              std::vector<ConstraintId>& ids) const;
  // The stage's skin ties (null without live ones).
  std::unique_ptr<energies::Energy> MakeSkinEnergy(const bodies::SoftStage& soft,
                                                   const bodies::ArticulatedStage& articulated, double dt) const;
  void StoreConstraintForces(const energies::Constraints* energy, const Eigen::VectorXd& u,
                             const std::vector<bodies::RigidPose>& poses, const std::vector<ConstraintId>& ids);

  WorldSettings _settings;
  std::array<uint32_t, kNumSlotKinds> _slotReuses{};  // slots taken again, by SlotKind
  std::vector<Spring> _springs;
  std::vector<ModelConstraint> _constraints;
  std::vector<ConstraintId> _freeConstraintIds;  // removed constraints' ids, taken again
  double _constraintStepLength = 0.0;
  std::vector<SkinTie> _skinTies;
  std::unique_ptr<BodyStore> _store;  // the bodies of every kind
  RigidBodyList& _bodies;  // the store's rigid bodies (dead body 1 is a static one)
  ContactFilter _contactFilter;
  std::unique_ptr<solver::LinearSolver> _linearSolver;
  StepStatistics _stats;
  mutable std::vector<ContactSample> _contactSamples;  // (MakeReportedSamples)
  std::shared_ptr<void> _stageBuffers;  // storage one stage leaves to the next (world/rigid_step.cpp)
  std::shared_ptr<void> _stepStates;    // storage for the bodies' states at a step's start (world/integration.cpp)
  double _lastTimeStep = 0.0;
  double _totalTime = 0.0;
  size_t _largestStepLoop = ~size_t(0);  // chunks of the last step's largest loop (solver::LoopSizes); none yet
};


}  // namespace kelvo::physics
