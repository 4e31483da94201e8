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
#include "base/slot_list.h"
#include "energies/contact.h"
#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/span.h"
#include "energies/energy.h"
#include "kelvo_core/records/solver_params.h"
#include "solver/linear_solver.h"
#include "solver/nonlinear_solver.h"

namespace kelvo::physics {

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
  // Appends the contact terms of the kind's samples against rigid colliders; a body with such
  // samples may change its initial guess in u.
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

// ---------------------------------------------------------------------------------------------
// Bodies as the tools beside the step reach them (back-propagation, inverse kinematics, the
// joint-space terms, drives and mixed control): an articulated body, and a body whose DoFs are its
// nodes. The world hands out these interfaces; the kinds implement them under bodies/.
// ---------------------------------------------------------------------------------------------

}  // namespace kelvo::physics

namespace kelvo::bodies {
class ArticulatedModel;
struct JointState;
struct LinkFrame;
struct JointSpaceDynamics;
}  // namespace kelvo::bodies

namespace kelvo::physics {

struct ArticulatedController;
struct ArticulatedDrives;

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

// An articulated body: links joined by joints, its DoFs the joint coordinates.
class Articulation {
 public:
  virtual ~Articulation() = default;
  virtual int NumDofs() const = 0;
  virtual int NumLinks() const = 0;
  virtual const bodies::ArticulatedModel& Model() const = 0;
  // The root frame (world).
  virtual const solver::Mat3d& RootRotation() const = 0;
  virtual const solver::Vec3& RootPosition() const = 0;
  // A part of the state; null for a controller's part without a controller.
  virtual std::vector<double>* Values(ArticulatedValues part) = 0;
  virtual const std::vector<double>* Values(ArticulatedValues part) const = 0;
  // The pose controller (null: none), and the drives (transmissions, actuators, mixed control,
  // Newton-Euler inertia).
  virtual ArticulatedController* Controller() = 0;
  virtual const ArticulatedController* Controller() const = 0;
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
  // The pose terms at the current pose.
  virtual std::unique_ptr<ArticulatedPoseTerms> PoseTerms() const = 0;
  // The joint-space dynamics at pose `q` and joint velocities `dq` (n finite values each) under
  // `gravity`; `withJacobians` also gives the link Jacobians.
  virtual void Dynamics(const double* q, const double* dq, const solver::Vec3& gravity, bodies::JointSpaceDynamics& out,
                        bool withJacobians) const = 0;
};

// A body whose DoFs are its nodes: 3 coordinates each, world, and for a rod a twist per element.
class NodeBody {
 public:
  virtual ~NodeBody() = default;
  virtual int32_t NumNodes() const = 0;
  // The DoFs per node: node n's position is DoFs stride n + 0..2, and with 4 DoF stride n + 3 is the
  // twist of the element starting at n (padding where none starts).
  virtual int DofsPerNode() const = 0;
  // The node positions, 3 per node (world).
  virtual const std::vector<double>& Positions() const = 0;
  // Whether node n is held in place (not a coordinate of the solve).
  virtual bool NodeHeld(int32_t node) const = 0;
  // The twists (a rod's, one per element; none otherwise): their count, whether one is held (not a
  // coordinate), and the element starting at node n (-1: none).
  virtual int32_t NumTwists() const = 0;
  virtual bool TwistHeld(int32_t element) const = 0;
  virtual int32_t TwistAt(int32_t node) const = 0;
  // Calls `stencil` once per term of the body with the nodes and twists it reads (-1: none).
  using Stencil = std::function<void(std::initializer_list<int32_t> nodes, std::initializer_list<int32_t> twists)>;
  virtual void ForEachStencil(const Stencil& stencil) const = 0;
  // Whether a boundary condition holds any DoF.
  virtual bool HasBoundaryConditions() const = 0;
};

}  // namespace kelvo::physics
