#pragma once

// Back-propagation through the implicit step of a differentiable scene.
//
// A backward-Euler step solves g(u, s) = 0, the stationarity of the incremental potential over the
// coordinates u (6 per dynamic body) given the state s the step starts from, and then gives the new
// state Ψ(u, s). Per body the state is 18 numbers in tangent form: the centre of mass (world), a
// body-axis rotation increment (R' = R exp(δ)), linear and angular velocity (world), and the
// external force and torque (world) the body carries into the step. For a loss L of the new state
// (with the adjoint λ = dL/dΨ) and of the contact forces at the solution, the implicit function
// theorem gives
//   Kᵀ μ = (∂y/∂u)ᵀ ρ,   dL/ds = (∂y/∂s)ᵀ ρ − (∂g/∂s)ᵀ μ,
// with K = ∂g/∂u the exact Jacobian of the residual at the solution (the Hessian of the incremental
// potential) and y the step's outputs weighted by ρ. The Jacobians are the stage's exact derivatives
// (world/rigid_step_derivatives.h), taken when the step is prepared, block by block per pair of bodies
// sharing a term. Central differences of the stage (StepJacobianBlocks) validate them, and stand in
// for a stage with a term that has no exact derivatives.

#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <Eigen/SparseLU>
#include <array>
#include <map>
#include <memory>
#include <vector>

#include "kelvo/diffsim_records.h"
#include "kelvo_core/utils/dynamic_array.h"
#include "kelvo_core/utils/error.h"
#include "solver/eigen_convert.h"
#include "world/world_internal.h"
#include "world/rigid_step_derivatives.h"

namespace kelvo::diffsim {

using physics::FromEigen;
using physics::ToEigen;

using Vec6 = Eigen::Matrix<double, 6, 1>;
using Vec12 = Eigen::Matrix<double, 12, 1>;
using Vec18 = Eigen::Matrix<double, 18, 1>;

// The state one body starts a step from (the 18 numbers above, rotation as a quaternion).
struct BodyStart {
  Real3 position, linearVelocity, angularVelocity, force, torque;
  Quaternion rotation;
};

// The body-axis rotation vector from `base` to `q` (R_q = R_base exp(δ)).
Eigen::Vector3d RelativeRotation(const Quaternion& base, const Quaternion& q);
// Writes a start state into a body; moves start-state number c (0..17) of `s` by e (the rotation on
// the right); the magnitude of number c, which scales its difference step.
void WriteStart(physics::PhysicsWorld::Body& b, const BodyStart& s);
BodyStart Perturbed(BodyStart s, int c, double e);
double StartScale(const BodyStart& s, int c);

// The per-pair Jacobian blocks of one step: rows are the outputs of body i (residual 6, new state
// 12 in tangent form, contact force 3, weighted pair forces 1), columns the 6 coordinates (Ju) or
// the 18 start-state numbers (Js) of body j.
constexpr int kOutputs = 22;
using OutputBlock = Eigen::Matrix<double, kOutputs, Eigen::Dynamic>;
using Output = Eigen::Matrix<double, kOutputs, 1>;
// A probe's outputs per body slot (the rotation rows left zero: a caller takes the new rotations
// relative to a base) and the new rotations.
struct Evaluation {
  std::vector<Output> y;
  std::vector<Quaternion> rotation;
};
void ReadRigidOutputs(const physics::PhysicsWorld::StageProbe& probe,
                      const std::map<std::pair<uint32_t, uint32_t>, Eigen::Vector3d>& pairWeights, Evaluation& out);
struct StepJacobians {
  std::vector<int> offsets;  // per body slot, -1 when not dynamic
  // (blocks of 6 and of 18 columns; filled anew, they keep their storage)
  physics::KeptBlocks<OutputBlock> ju, js;
  int numDofs = 0;
};

// Everything a prepared step needs: its length, the state it starts from (as captured bytes and
// per body), the solution that led to the state after it and, when the stage has them, its exact
// derivatives there (with the bodies' coordinate offsets).
struct PreparedStep {
  double dt = 0.0;
  DynamicArray<unsigned char> startBytes;
  std::vector<BodyStart> start;      // per body slot
  std::vector<Quaternion> endRotation;  // per body slot
  std::vector<double> solution;
  std::shared_ptr<physics::StageDerivatives> derivatives;
  std::vector<int> offsets;  // per body slot, -1 when not dynamic
};

// Evaluates the Jacobian blocks of the step of `prepared` on `world`, which must hold the step's
// start state, by central differences of the stage; the bodies are left as they were. `pairWeights`
// (by (body, other)) weigh the pair contact forces in the last output row; without `contactForces`
// the contact rows stay zero.
bool StepJacobianBlocks(physics::PhysicsWorld& world, const PreparedStep& prepared, double eps,
                        const std::map<std::pair<uint32_t, uint32_t>, Eigen::Vector3d>& pairWeights,
                        bool contactForces, StepJacobians& out, Error& error);
// The same blocks from the prepared step's exact derivatives (which it must have).
void ExactStepJacobians(const PreparedStep& prepared,
                        const std::map<std::pair<uint32_t, uint32_t>, Eigen::Vector3d>& pairWeights,
                        bool contactForces, StepJacobians& out);

// Per articulated slot: the adjoint of its state (pose in tangent form, joint velocities, 6 link
// velocities per link) and, once a step is propagated, the gradients of the inputs set before it.
struct ArticulatedAdjoint {
  std::vector<double> state;
  std::vector<double> setPose, setVelocities;  // through the setters (which also set the link velocities)
  std::vector<double> target, targetVelocity;
  std::vector<double> previousTarget;  // of the propagated step: the target set before the step before it
  std::vector<double> force;           // the external generalized forces on the joint DoFs over the step
};

// Per rod or shell slot: the body at the reset, the adjoint of its state (as RodShellStates combines
// it in tangent form: node positions, a rod's twists, node velocities, a rod's twist rates) and, once
// a step is propagated, the gradient of the external forces on its DoFs over the step.
struct NodeBodyAdjoint {
  const physics::NodeBody* body = nullptr;
  std::vector<double> state;
  std::vector<double> force;
};

// The sparse LU of the adjoint matrix Kᵀ, kept from one propagated step to the next. Its symbolic
// analysis (column ordering and elimination structure) is redone only when the matrix's sparsity
// changes, which it seldom does between consecutive steps (the same bodies in contact); each step
// factors its own values once, and every solve of the step (the Krylov solver's preconditioner, the
// outer corrections) reuses that factorisation.
class AdjointFactorisation {
 public:
  using SparseMatrix = Eigen::SparseMatrix<double>;
  // Factors `a` (compressed), analysing its pattern first when it is not the kept one. False when the
  // matrix is singular; the analysis is then dropped.
  bool Factor(const SparseMatrix& a);
  const Eigen::SparseLU<SparseMatrix>& LU() const { return _lu; }
  // Drops the analysis: the next Factor starts afresh.
  void Clear() { _analysed = false; }
  uint64_t NumAnalyses() const { return _analyses; }
  uint64_t NumFactorisations() const { return _factorisations; }

 private:
  Eigen::SparseLU<SparseMatrix> _lu;
  std::vector<SparseMatrix::StorageIndex> _outer, _inner;  // the analysed pattern
  Eigen::Index _size = 0;
  bool _analysed = false;
  uint64_t _analyses = 0, _factorisations = 0;
};

struct BackPropagation;
// The adjoint of a step of a scene with articulated, rod or shell actors (and rigid ones): the
// Jacobians over every coordinate and start-state number are taken by central differences of the
// stage probe, columns that share no term moved together, and the adjoint system is solved by a
// sparse LU.
void PropagateDense(physics::PhysicsWorld& world, BackPropagation& bp, Error& error);

// The per-scene back-propagation state.
struct BackPropagation {
  BackPropagationSolverParams params;
  BackPropagationSceneStats stats;
  bool reset = false;       // adjoint buffers initialised
  bool prepared = false;    // a step is prepared and not yet propagated
  bool propagated = false;  // the last prepared step was propagated (input gradients readable)
  size_t numBodySlots = 0;
  // The world's slot reuses at the reset, by kind: a new body in a destroyed one's slot changes them.
  std::array<uint32_t, physics::PhysicsWorld::kNumSlotKinds> slotReuses{};
  std::vector<Vec12> adjoint;     // per body slot: dL/d(pose, velocity) at the prepared step's end,
                                  // at its start once propagated
  std::vector<Vec6> forceAdjoint; // per body slot: dL/d(force, torque) of the propagated step
  std::vector<Eigen::Vector3d> contactSeed;  // per body slot: dL/d(total contact force)
  std::map<std::pair<uint32_t, uint32_t>, Eigen::Vector3d> pairSeed;  // dL/d(force of other on body)
  PreparedStep step;
  std::vector<ArticulatedAdjoint> articulated;  // per articulated slot
  std::vector<NodeBodyAdjoint> rodShell;        // per rod or shell slot
  AdjointFactorisation factorisation;           // of the rigid adjoint's matrix, kept across steps
  StepJacobians jacobians;                      // of the propagated step (storage kept across steps)
  // What Propagate fills anew each step, its storage kept: the outputs' weights per body slot, the
  // adjoint matrix's entries, the start state's gradients per body slot.
  struct Scratch {
    std::vector<Output> rho;
    std::vector<Eigen::Triplet<double>> triplets;
    std::vector<Vec18> grad;
  } scratch;
  // PropagateDense moves one column per probe and solves with a dense full-pivot LU (the plain
  // reference its grouped columns and sparse solve are checked against).
  bool columnByColumn = false;

  // Whether Propagate needs the world at the step's start (it does not with exact derivatives and
  // no validation against central differences).
  bool NeedsWorld() const;
  // Solves the adjoint of the prepared step on `world` (holding the step's start state when
  // NeedsWorld) and moves the adjoint to the step's start. Nothing changes on failure.
  void Propagate(physics::PhysicsWorld& world, Error& error);
};

}  // namespace kelvo::diffsim
