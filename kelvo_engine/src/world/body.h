#pragma once

// The interface every actor kind implements for the step: its part of one implicit stage (the
// stage driver, world/rigid_step.cpp, runs every kind's part through it in a fixed order). A part lays
// out its bodies' poses and coordinates, gives their initial guess and residual weights, their own
// energy (inertia, gravity, elasticity, damping, drives), their samples against the rigid colliders,
// and from the solution their new state, which it writes only when the whole stage succeeded.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "solver/step_history.h"
#include "collision/broad_phase.h"
#include "base/slot_list.h"
#include "base/state_bytes.h"
#include "energies/contact.h"
#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/span.h"
#include "energies/energy.h"
#include "kelvo_core/records/solver_params.h"
#include "solver/linear_solver.h"
#include "solver/nonlinear_solver.h"
#include "kelvo_core/math/value_types.h"
#include "kelvo_core/records/contact_params.h"
#include "kelvo_core/records/data_records.h"
#include "kelvo_core/records/material_params.h"

namespace kelvo {
struct ArticulatedJointFrictionParams;
}

namespace kelvo::bodies {
class ArticulatedModel;
struct JointState;
struct LinkFrame;
struct JointSpaceDynamics;
}  // namespace kelvo::bodies

namespace kelvo::physics {

class Shape;
struct ArticulatedController;
struct ArticulatedDrives;
struct ArticulatedCycleDesc;
struct ArticulatedSkin;

// What a stage is: its length, the length rigid rotations advance over (a multistep stage turns them
// over the whole step), the world's settings every part reads and how articulated inertia is taken.
struct StageSetup {
  double h = 0.0;             // [s]
  double rotationStep = 0.0;  // [s]
  Real3 gravity{{0.0, 0.0, 0.0}};
  const ExperimentalEvalParams* eval = nullptr;
  // A stage of a higher-order method: articulated bodies take their inertia in joint space
  // (energies::ArticulatedTerm::jointSpace), so that their joint velocities are the state the stages combine.
  bool jointSpaceInertia = false;
  // The pairs of contact sides that may touch within the stage (set before the contact searches).
  const BroadPhase* broadPhase = nullptr;
};

// The solution of a stage as the parts read it: the coordinates, how the solve ended, the poses at
// zero displacement, and the forces between bodies at the solution (per pose: between movable bodies
// and the couples that put each reaction where its action is; on links from outside their bodies).
struct StageSolution {
  const solver::Vector& u;
  const solver::NonLinearSolveResult& result;
  const std::vector<bodies::RigidPose>& poses;
  const std::vector<solver::Vec3>& pairForces;
  const std::vector<solver::Vec3>& pairCouples;
  const std::vector<energies::LinkForce>& linkForces;
};

class BodyStage {
 public:
  virtual ~BodyStage() = default;
  // Whether any body of the kind takes part in the stage (has coordinates).
  virtual bool HasBodies() const = 0;
  // Appends the kind's poses (for bodies whose points the energies read) and coordinates.
  virtual void Layout(std::vector<bodies::RigidPose>& poses, int& numDofs, solver::LinearSystemLayout& layout) = 0;
  // Writes the initial guess and residual weights of the kind's coordinates (`poses` at the start).
  virtual void Start(const StageSetup& setup, const std::vector<bodies::RigidPose>& poses, solver::Vector& u,
                     solver::Vector& weights) = 0;
  // The kind's own energy (null when it has none).
  virtual std::unique_ptr<energies::Energy> MakeEnergy(const StageSetup& setup,
                                                       const std::vector<bodies::RigidPose>& poses) = 0;
  // Adds the kind's contact sides (bodies, links) to the stage's broad phase, before it runs; the
  // part may keep their numbers for its searches.
  virtual void AddContactSides(const StageSetup& setup, BroadPhase& broad) {
    (void)setup;
    (void)broad;
  }
  // Appends the contact terms of the kind's samples against rigid colliders (the pairs from
  // `setup.broadPhase`); a body with such samples may change its initial guess in u. (`terms` comes
  // holding the last stage's terms: the rigid stage, first, defines its own over them with
  // energies::Redefine and drops the rest; the other kinds append new terms.)
  virtual void AddContactTerms(const StageSetup& setup, const std::vector<bodies::RigidPose>& poses,
                               solver::Vector& u, std::vector<energies::ContactTerm>& terms) = 0;
  // Computes the new states from the solution; false when any is not finite.
  virtual bool Finish(const StageSetup& setup, const StageSolution& solution) = 0;
  // Writes the states computed by Finish.
  virtual void Commit() = 0;
  // Appends the kind's coordinates that boundary conditions hold where u has them (any order).
  virtual void AddHeldCoordinates(std::vector<int>& held) const { (void)held; }
};

struct BoundaryConditionEntries;

// One body's DoFs as the actor API lays them out, whatever its kind: their values, the boundary
// conditions holding them and the external (generalized) forces on them. world/dof_access.h checks
// the arguments every kind shares; a kind checks its own rules and acts.
class DofAccess {
 public:
  virtual ~DofAccess() = default;
  virtual int32_t NumDofs() const = 0;
  // The current value of DoF `dof` (in range).
  virtual double Value(int32_t dof) const = 0;
  // Whether the DoF indices of one call must be strictly increasing (else repeats are allowed for
  // boundary conditions).
  virtual bool OrderedIndices() const = 0;
  // The kind's rules on one call's boundary-condition targets (DoFs given together, allowed values;
  // indices in range, values finite); sets `error` when broken.
  virtual bool CheckTargets(Span<const int> dofs, Span<const double> values, Error& error) const = 0;
  // Whether the body can be held as `proposed` says (e.g. no element collapses); sets `error`.
  virtual bool CanHold(const BoundaryConditionEntries& proposed, Error& error) const = 0;
  virtual BoundaryConditionEntries& Conditions() = 0;
  // Holds every DoF with an effective target at it, at rest, and releases the others.
  virtual void ApplyConditions() = 0;
  // The kind's rules on the DoFs that may take an external force; sets `error`.
  virtual bool CheckForces(Span<const int> dofs, Error& error) const = 0;
  // The external forces, one per DoF (empty: none).
  virtual std::vector<double>& Forces() = 0;
  // The number of DoFs per node of a node body (its node n's position is DoFs stride n + 0..2);
  // 0 for a body without nodes.
  virtual int NodeStride() const = 0;
};

// A kind's bodies as the integration methods combine them over a step (world/integration.cpp): each
// body's state as flat values, its configuration then its velocities, the first TangentSize of which
// are the configuration's rate (its tangent per second); configurations combine as tangents in the
// chart of a base configuration (Retract and Difference are inverses), velocities as vectors.
class BodyStates {
 public:
  virtual ~BodyStates() = default;
  virtual size_t NumBodies() const = 0;
  // Whether body i takes part in a stage (alive, with coordinates).
  virtual bool Moves(size_t i) const = 0;
  virtual size_t ConfigSize(size_t i) const = 0;
  virtual size_t VelocitySize(size_t i) const = 0;
  virtual size_t TangentSize(size_t i) const = 0;
  size_t StateSize(size_t i) const { return ConfigSize(i) + VelocitySize(i); }
  virtual void Read(size_t i, double* state) const = 0;
  virtual void Write(size_t i, const double* state) = 0;
  // config = base (+) tangent, and tangent = config (-) base.
  virtual void Retract(size_t i, const double* base, const double* tangent, double* config) const = 0;
  virtual void Difference(size_t i, const double* base, const double* config, double* tangent) const = 0;
  // Whatever else of body i a stage changes (a pose controller's flags): kept when a step starts and
  // put back before each of its stages, so that every stage starts from the step's start.
  virtual void KeepRest(size_t, std::vector<double>&) const {}
  virtual void PutRest(size_t, const std::vector<double>&) {}
  // Brings what follows from the rest of body i's state in line after the state was combined (an
  // articulated body's link velocities from its pose and joint velocities).
  virtual void Settle(size_t) {}
  virtual solver::StepHistory& History(size_t i) = 0;
};

// The states of one kind's bodies held in a slot list: the count, liveness and history, which every
// kind reads alike; the kind gives the rest.
template <typename Body, typename List = SlotList<Body>>
class SlotBodyStates : public BodyStates {
 public:
  explicit SlotBodyStates(List& bodies) : _bodies(bodies) {}
  size_t NumBodies() const override { return _bodies.size(); }
  bool Moves(size_t i) const override { return _bodies[i].alive; }
  solver::StepHistory& History(size_t i) override { return _bodies[i].history; }

 protected:
  List& _bodies;
};

// ---- Bodies as the objects beside the step reach them -----------------------------------------
// The actor objects, recordings, constraints, back-propagation, inverse kinematics, the joint-space
// terms, drives and mixed control reach a body through these interfaces without naming its kind's
// class: a node body (soft bodies, rods, shells) and an articulated body. The world hands them out;
// the kinds implement them under bodies/.

// A body's slot in a captured state (world/world_state.cpp), a destroyed body's as well (its kind's
// header with nothing alive): the bytes it takes and writing them. Reading checks the bytes against
// the body and changes nothing; reading the same bytes again with `apply`, once a check passed,
// writes them into the body.
class CapturedBody {
 public:
  virtual ~CapturedBody() = default;
  virtual size_t StateBytes() const = 0;
  virtual void CaptureState(StateWriter& w) const = 0;
  virtual bool ReadState(StateReader& r, bool apply, Error& error) = 0;
};

// A body whose state is a set of nodes with lumped masses, its DoFs the nodes' 3 world coordinates
// and, for a rod, a twist per element. Node arrays hold 3 world values per node; their sizes are
// fixed at creation, so they never move while the body lives.
class NodeBody : public CapturedBody {
 public:
  virtual int32_t NumNodes() const = 0;
  virtual int32_t NumElements() const = 0;
  virtual std::vector<double>& NodePositions() = 0;
  virtual const std::vector<double>& NodePositions() const = 0;
  virtual std::vector<double>& NodeVelocities() = 0;
  virtual const std::vector<double>& NodeVelocities() const = 0;
  // The rest shape (world), the lumped masses [kg] and, per node, whether it is held in place (not a
  // coordinate of the solve).
  virtual const std::vector<double>& RestNodePositions() const = 0;
  virtual const std::vector<double>& NodeMasses() const = 0;
  virtual const std::vector<uint8_t>& HeldNodes() const = 0;
  virtual const ContactParams& Contact() const = 0;
  // The contact layer (an index of the world's layers).
  virtual uint32_t Layer() const = 0;
  virtual void SetLayer(uint32_t layer) = 0;
  // The elastic energy [J] at the current state.
  virtual double ElasticEnergy() const = 0;
  // Whether a boundary condition holds any DoF.
  virtual bool HasBoundaryConditions() const = 0;

  // The DoFs per node: node n's position is DoFs stride n + 0..2, and with 4 DoF stride n + 3 is the
  // twist of the element starting at n (padding where none starts).
  virtual int DofsPerNode() const = 0;
  // The twists (a rod's, one per element; none otherwise): their count, whether one is held (not a
  // coordinate), and the element starting at node n (-1: none).
  virtual int32_t NumTwists() const = 0;
  virtual bool TwistHeld(int32_t element) const = 0;
  virtual int32_t TwistAt(int32_t node) const = 0;
  // Calls `stencil` once per term of the body with the nodes and twists it reads (-1: none).
  using Stencil = std::function<void(std::initializer_list<int32_t> nodes, std::initializer_list<int32_t> twists)>;
  virtual void ForEachStencil(const Stencil& stencil) const = 0;
  // A contact sample of the body as the colliding side: whether its sphere touches at its surface
  // (the contact term's point is the sphere's centre: a rod's or shell's node), and the boundary
  // triangle it lies in (`sample` in range) with its barycentric coordinates there (false: it lies
  // in none).
  virtual bool SampleTouchesAtSurface() const = 0;
  virtual bool SampleTriangleOf(size_t sample, int32_t& triangle, Real3& parametric) const {
    (void)sample, (void)triangle, (void)parametric;
    return false;
  }

  // Takes `params` as the contact parameters once they are checked; false with `error` set.
  bool SetContact(const ContactParams& params, Error& error);
  double TotalMass() const;
  // The mass-weighted means of the node positions and velocities (zero without mass).
  Real3 CenterOfMass() const { return MassWeightedMean(NodePositions()); }
  Real3 MeanVelocity() const { return MassWeightedMean(NodeVelocities()); }

 protected:
  virtual ContactParams& MutableContact() = 0;
  // The nodes in a captured state: per node its position and velocity (6 f64) and its held flag
  // (u32, 0 or 1).
  static constexpr size_t kNodeStateBytes = 6 * 8 + 4;
  void CaptureNodes(StateWriter& w) const;
  // Reads `count` nodes as CaptureNodes writes them, up to the first that holds a number that is not
  // finite or a held flag other than 0 or 1, and tells which of these it found (each kind reports it
  // in its own words). Each node read is written to the arrays given (3 values, 1 flag per node), or
  // only checked when they are null.
  enum class NodeFault { kNone, kNotFinite, kHeldFlag };
  static NodeFault ReadNodes(StateReader& r, size_t count, double* positions, double* velocities, uint8_t* held);

 private:
  Real3 MassWeightedMean(const std::vector<double>& values) const;
};

// A soft body (a tetrahedral mesh) as its actor reaches it.
class SoftNodeBody : public NodeBody {
 public:
  virtual const SoftMaterialParams& Material() const = 0;
  // Replaces the material (and the node masses from its density); on failure nothing changes.
  virtual bool SetMaterial(const SoftMaterialParams& params, const PerElementSoftMaterialDataView* perElement,
                           Error& error) = 0;
  // Replaces the density of every element and the node masses; on failure nothing changes.
  virtual bool SetDensity(double density, Error& error) = 0;
  // The material record set on element `element` alone (in range); null when none was.
  virtual const SoftMaterialParams* ElementMaterial(int32_t element) const = 0;
  // Sets element `element`'s (in range) own material, which keeps the body's density and damping.
  virtual bool SetElementMaterial(const SoftMaterialParams& params, int32_t element, Error& error) = 0;
  // The deformation gradient of every element, 9 values each, row by row.
  virtual void DeformationGradients(double* out) const = 0;
  // The nodes on the boundary, ascending.
  virtual const std::vector<int32_t>& SurfaceNodes() const = 0;
  // Signed distances of `count` world points to the current surface.
  virtual void SurfaceDistances(const Real3* points, size_t count, double* out) = 0;
  // Boundary conditions: entries (DoF 3 n + k, world target), checked before anything is written;
  // every node with an effective target is held at it, at rest.
  virtual const BoundaryConditionEntries& Conditions() const = 0;
  virtual bool AddBoundaryConditions(Span<const int> dofs, Span<const double> values, bool permanent,
                                     Error& error) = 0;
  virtual void ClearBoundaryConditions() = 0;
};

// A rod or a shell as its actor and its constraints reach it.
class RodShellNodeBody : public NodeBody {
 public:
  virtual bool IsRod() const = 0;
  virtual DofAccess& Dofs() = 0;
  // The rest length of a rod [m], the rest area of a shell [m^2].
  virtual double RestMeasure() const = 0;
  // A rod element's material frame now, (t, m1, m2) as columns, and the actor DoFs it depends on:
  // its first node's position, its second node's, and its twist.
  virtual Eigen::Matrix3d ElementFrame(int32_t element) const = 0;
  virtual std::vector<int> ElementFrameDofs(int32_t element) const = 0;
};

// The parts of an articulated body's state: one value per DoF each, but the link velocities (6 per
// link: centre-of-mass velocity, angular velocity, world); the pose controller's parts exist only
// with a controller.
enum class ArticulatedValues { kPose, kVelocities, kLinkVelocities, kTarget, kPreviousTarget, kTargetVelocity, kCount };

// The terms of an articulated body that hold its pose by the body alone (joint limits without their
// dampers, cycle joints) as an energy of its joint deltas from the pose they were taken at.
class ArticulatedPoseTerms {
 public:
  virtual ~ArticulatedPoseTerms() = default;
  // The energy at deltas `du` (one per DoF); with `g` and `H` also its gradient and Gauss-Newton
  // Hessian (sized by the call).
  virtual double Evaluate(const double* du, Eigen::VectorXd* g, Eigen::MatrixXd* H) const = 0;
  // The joint states at deltas `du`.
  virtual void Advance(const double* du, std::vector<bodies::JointState>& states) const = 0;
};

// A joint's coordinates: `size` of them from `offset`, the first `translations` of which translate;
// `rotation3`: the others are a 3D rotation (a spherical or free joint).
struct JointCoordinates {
  int offset = 0;
  int size = 0;
  int translations = 0;
  bool rotation3 = false;
};

// An articulated body: a tree of links joined by joints, its DoFs the joint coordinates.
class Articulation : public CapturedBody {
 public:
  virtual int NumDofs() const = 0;
  virtual int NumLinks() const = 0;
  virtual const bodies::ArticulatedModel& Model() const = 0;
  // The coordinates of joint `joint` (the joint whose child is link `joint`; in range).
  virtual JointCoordinates JointLayout(int joint) const = 0;
  // The root frame (world).
  virtual const solver::Mat3d& RootRotation() const = 0;
  virtual const solver::Vec3& RootPosition() const = 0;
  virtual void SetRootFrame(const solver::Mat3d& rotation, const solver::Vec3& position) = 0;
  // A part of the state; null for a controller's part without a controller.
  virtual std::vector<double>* Values(ArticulatedValues part) = 0;
  virtual const std::vector<double>* Values(ArticulatedValues part) const = 0;
  std::vector<double>& Pose() { return *Values(ArticulatedValues::kPose); }
  const std::vector<double>& Pose() const { return *Values(ArticulatedValues::kPose); }
  std::vector<double>& Velocities() { return *Values(ArticulatedValues::kVelocities); }
  const std::vector<double>& Velocities() const { return *Values(ArticulatedValues::kVelocities); }
  // The joint DoFs as the actor API lays them out (values, boundary conditions, external forces).
  virtual DofAccess& Dofs() = 0;
  // The pose controller (null: none), and the drives (transmissions, actuators, mixed control,
  // Newton-Euler inertia).
  virtual ArticulatedController* Controller() = 0;
  virtual const ArticulatedController* Controller() const = 0;
  // Gives the body `controller` (replacing any), or takes its controller away.
  virtual ArticulatedController& SetController(ArticulatedController controller) = 0;
  virtual void RemoveController() = 0;
  virtual ArticulatedDrives& Drives() = 0;
  virtual const ArticulatedDrives& Drives() const = 0;
  // The links' frames at the current pose.
  virtual void Frames(std::vector<bodies::LinkFrame>& frames) const = 0;
  // Sets the link velocities from the joint velocities at the current pose.
  virtual void UpdateLinkVelocities() = 0;
  // Whether a boundary condition holds any DoF.
  virtual bool HasBoundaryConditions() const = 0;
  // Takes away the joints' friction and armature.
  virtual void DropJointFriction() = 0;
  // Per joint: its friction, its armature, its limits' stiffness and damping; per DoF its limits
  // (+-infinity without).
  virtual std::vector<ArticulatedJointFrictionParams>& JointFriction() = 0;
  virtual const std::vector<ArticulatedJointFrictionParams>& JointFriction() const = 0;
  virtual std::vector<double>& Armature() = 0;
  virtual const std::vector<double>& Armature() const = 0;
  virtual std::vector<double>& LimitStiffness() = 0;
  virtual std::vector<double>& LimitDamping() = 0;
  virtual const std::vector<double>& MinLimits() const = 0;
  virtual const std::vector<double>& MaxLimits() const = 0;
  // The loop closures, and each one's point in its parent link's frame.
  virtual const std::vector<ArticulatedCycleDesc>& Cycles() const = 0;
  virtual const std::vector<solver::Vec3>& CycleParentPoints() const = 0;
  // The skin (null without).
  virtual const ArticulatedSkin* Skin() const = 0;
  // The pose terms at the current pose.
  virtual std::unique_ptr<ArticulatedPoseTerms> PoseTerms() const = 0;
  // The joint-space dynamics at pose `q` and joint velocities `dq` (n finite values each) under
  // `gravity`; `withJacobians` also gives the link Jacobians.
  virtual void Dynamics(const double* q, const double* dq, const solver::Vec3& gravity, bodies::JointSpaceDynamics& out,
                        bool withJacobians) const = 0;

  // Link `link`'s shape (null without) and its pose in the link's frame.
  virtual const Shape* LinkShape(int link, Eigen::Matrix3d& linkFromShapeR, Eigen::Vector3d& linkFromShapeP) const = 0;
  // Whether the samples of link `colliding` meet link `collider` (two different links, in range).
  virtual void SetLinkContact(int colliding, int collider, bool enable) = 0;
  // Takes every link out of contact (shapes, colliders and samples go).
  virtual void RemoveLinkContacts() = 0;
  // Link `link`'s contact parameters (set once checked), mass [kg], moment of inertia about its centre
  // of mass (link axes) and centre of mass in the link's frame.
  virtual const ContactParams& LinkContact(int link) const = 0;
  virtual void SetLinkContactParams(int link, const ContactParams& params) = 0;
  virtual double LinkMass(int link) const = 0;
  virtual const Eigen::Matrix3d& LinkInertia(int link) const = 0;
  virtual const Eigen::Vector3d& LinkComLocal(int link) const = 0;
  // Scales link `link`'s mass and moment of inertia by `scale` (its centre of mass stays).
  virtual void ScaleLinkMass(int link, double scale) = 0;
  // Link `link`'s velocity: 6 values, its centre of mass velocity then its angular velocity (world).
  virtual const double* LinkVelocity(int link) const = 0;
  // Link `link`'s Jacobian at the current pose, 6 x NumDofs() row by row into `out` (rows 0-2 the
  // centre of mass velocity, rows 3-5 the angular velocity, per joint delta; world frame).
  virtual void LinkJacobian(int link, double* out) const = 0;
};

}  // namespace kelvo::physics
