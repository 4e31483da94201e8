// The diffsim functions on scenes and actors: making a scene differentiable, the backward pass over
// captured states, the step Jacobian, and the output and input gradients of rigid actors. Every
// function checks all of its arguments and the order of the backward pass before it changes
// anything.

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>

#include "diffsim/back_propagation.h"
#include "bodies/articulated/articulated_model.h"
#include "world/body.h"
#include "api/actor_capabilities.h"
#include "api/engine_articulated_actor.h"
#include "api/engine_rod_actor.h"
#include "base/engine_log.h"
#include "kelvo/actor.h"
#include "kelvo/diffsim.h"
#include "kelvo_core/math/rotation_gradients.h"
#include "api/scene_impl.h"

namespace kelvo::diffsim {

namespace {

using engine::EngineActor;
using engine::EngineScene;
using physics::PhysicsWorld;

// Copies by row and column index, so the result does not depend on Eigen storing its matrices by
// columns.
Eigen::Matrix3d MatrixOf(const rotation_gradients::Mat3& m) {
  Eigen::Matrix3d r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r(i, j) = m.m[i][j];
  }
  return r;
}
// Eigen's constructor takes w first, unlike the x, y, z, w order used elsewhere here.
// toRotationMatrix does not normalise, so q must already have unit length.
Eigen::Matrix3d Matrix(const Quaternion& q) { return Eigen::Quaterniond(q.w, q.x, q.y, q.z).toRotationMatrix(); }
// Skew(v) * w equals the cross product v × w: v = (0, 0, 1) and w = (1, 0, 0) give (0, 1, 0). Its
// transpose is its negative, which the gradient formulas below use.
Eigen::Matrix3d Skew(const Eigen::Vector3d& v) {
  Eigen::Matrix3d s;
  s << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
  return s;
}

// Turns the public scene pointer into the engine's own, or returns null with `error` set. An error
// that is already set also gives null, so the result can go straight into Differentiable without a
// test in between.
EngineScene* LiveScene(const Scene* scene, Error& error) {
  if (!error.IsOK()) return nullptr;
  if (scene == nullptr) {
    KELVO_SET_ERROR(error, "The scene must not be None.");
    return nullptr;
  }
  // A scene of another implementation fails the cast and gets the same message as a destroyed one.
  // CheckAccess comes afterwards because it is called on a live scene.
  auto* s = dynamic_cast<EngineScene*>(const_cast<Scene*>(scene));
  if (s == nullptr || s->IsDestroyed() || s->GetWorld() == nullptr) {
    KELVO_SET_ERROR(error, "The scene has been destroyed.");
    return nullptr;
  }
  s->CheckAccess(error);
  return error.IsOK() ? s : nullptr;
}

// Accepts the null that LiveScene returns on failure, keeping the message already set. The scene
// owns the returned record, so callers must not keep the pointer past the scene's life.
BackPropagation* Differentiable(EngineScene* scene, Error& error) {
  if (scene == nullptr || !error.IsOK()) return nullptr;
  if (!scene->backPropagation) {
    KELVO_SET_ERROR(error, "The scene is not differentiable: call make_scene_differentiable first.");
    return nullptr;
  }
  return scene->backPropagation.get();
}

// Scenes without soft actors only: the message for a scene with them.
const char* UnsupportedActors(const PhysicsWorld& world) {
  if (world.HasSoftBodies()) {
    return "Back-propagation supports rigid, articulated, rod and shell actors; the scene has soft actors.";
  }
  return nullptr;
}

// How many times a new body took a destroyed one's slot in `world`, by kind.
std::array<uint32_t, PhysicsWorld::kNumSlotKinds> SlotReuses(const PhysicsWorld& world) {
  std::array<uint32_t, PhysicsWorld::kNumSlotKinds> reuses{};
  for (size_t k = 0; k < reuses.size(); ++k) reuses[k] = world.GetNumSlotReuses(PhysicsWorld::SlotKind(k));
  return reuses;
}

// Whether the rods and shells of `world` are those of the reset (slot by slot, with their sizes).
bool SameRodShells(PhysicsWorld& world, const BackPropagation& bp) {
  if (world.GetNumRodShellSlots() != bp.rodShell.size()) return false;
  const std::unique_ptr<physics::BodyStates> states = world.RodShellKindStates();
  for (size_t k = 0; k < bp.rodShell.size(); ++k) {
    // The recorded body pointer is only compared, not followed, so it may refer to a body that is
    // gone. The size comparison also catches a body whose number of coordinates changed, for which
    // the stored adjoint would have the wrong length.
    const physics::NodeBody* body = world.RodShellSlot(k);
    const size_t size = body != nullptr ? states->TangentSize(k) + states->VelocitySize(k) : 0;
    if (body != bp.rodShell[k].body || size != bp.rodShell[k].state.size()) return false;
  }
  return true;
}

// The checks every backward pass function makes on the scene: no soft actors, backward Euler, the
// same actors as when the pass was reset.
bool CheckBackwardScene(EngineScene* scene, const BackPropagation& bp, Error& error) {
  // The chain reports the first failing condition. The slot counts alone would miss an actor
  // destroyed and replaced: with 5 slots before and after, the count still matches, but the slot's
  // reuse counter has gone up.
  PhysicsWorld& world = *scene->GetWorld();
  if (const char* message = UnsupportedActors(world)) {
    KELVO_SET_ERROR(error, message);
  } else if (world.GetSettings().integrationMethod != IntegrationMethod::BACKWARD_EULER) {
    KELVO_SET_ERROR(error, "Back-propagation needs backward-Euler steps (SolverParams.integration_method).");
  } else if (!bp.reset) {
    KELVO_SET_ERROR(error, "reset_back_propagation must be called before the backward pass.");
  } else if (world.GetNumBodySlots() != bp.numBodySlots || SlotReuses(world) != bp.slotReuses ||
             world.GetNumArticulatedSlots() != bp.articulated.size() || !SameRodShells(world, bp)) {
    KELVO_SET_ERROR(error, "The scene's actors changed since reset_back_propagation.");
  }
  return error.IsOK();
}

// A dynamic rigid actor of a differentiable scene, with its body and the rotation that turns the
// body's axes into the actor's (R_actor = R_body · offset⁻¹).
struct RigidTarget {
  // Filled by ResolveRigid for the length of one call. The pointers are borrowed, and `body` is
  // the slot that indexes the adjoint, the contact seeds and the start and end states of the step.
  EngineScene* scene = nullptr;
  BackPropagation* bp = nullptr;
  const EngineActor* actor = nullptr;
  physics::BodyId body = 0;
  Quaternion offset;
};

// Takes the whole message in `role`, so the same null test serves both the actor and the other
// actor of a contact pair.
bool ResolveActor(const Actor* actor, const char* role, Error& error) {
  if (!error.IsOK()) return false;
  if (actor == nullptr) {
    KELVO_SET_ERROR(error, role);
    return false;
  }
  return true;
}

// The actor whose adjoint unit is a rigid body slot (null: another unit or none).
struct RigidUnit final : engine::ActorKindVisitor {
  const EngineActor* actor = nullptr;
  void RigidActor(const EngineActor& a) override { actor = &a; }
};
const EngineActor* RigidActorOf(const Actor* actor) {
  RigidUnit unit;
  engine::VisitAdjointUnit(actor, unit);
  return unit.actor;
}

// Goes from the actor to its scene, the scene's backward record and the body slot, stopping at the
// first problem. The destroyed and static tests come before the body is looked up, because the
// later steps need a live body that moves.
bool ResolveRigid(const Actor* actor, RigidTarget& t, Error& error) {
  if (!ResolveActor(actor, "The actor must not be None.", error)) return false;
  t.actor = RigidActorOf(actor);
  if (t.actor == nullptr) {
    KELVO_SET_ERROR(error, "The actor must be a rigid actor (not an articulated link).");
    return false;
  }
  if (t.actor->IsDestroyed()) {
    KELVO_SET_ERROR(error, "The actor has been destroyed.");
    return false;
  }
  if (t.actor->IsStatic()) {
    KELVO_SET_ERROR(error, "The actor is static: it has no state to differentiate.");
    return false;
  }
  t.scene = LiveScene(actor->GetScene(), error);
  // LiveScene may have returned null; Differentiable passes that on, so the single test of t.bp
  // below covers both calls.
  t.bp = Differentiable(t.scene, error);
  if (t.bp == nullptr || !CheckBackwardScene(t.scene, *t.bp, error)) return false;
  t.body = t.actor->GetBody();
  const TransformRT actorCom = t.actor->GetCenterOfMassTransform(error);
  const TransformRT bodyCom = t.scene->GetWorld()->GetCenterOfMassTransform(t.body, error);
  if (!error.IsOK()) return false;
  // With offset = R_actor⁻¹ · R_body, the product R_body · offset⁻¹ gives R_actor back. About one
  // axis, a body at 90° and an actor at 30° have offset 60°, and 90° − 60° = 30°. It is taken from
  // the scene's current pose but applied to the step's rotations, so it relies on both frames
  // turning together.
  t.offset = Normalize(Conjugate(actorCom.rotation) * bodyCom.rotation);
  // The arrays indexed by this slot were sized to numBodySlots at the reset, so a larger index
  // must stop here.
  if (t.body >= t.bp->numBodySlots) KELVO_SET_ERROR(error, "The actor was created after reset_back_propagation.");
  return error.IsOK();
}

// Output functions feed the prepared step; input functions read the propagated one.
bool ResolveOutput(const Actor* actor, RigidTarget& t, Span<const double> grad, size_t size, const char* sizeMessage,
                   Error& error) {
  // Output gradients are accepted between preparing a step and propagating it, since they describe
  // the state at that step's end. The size is checked before the values, so the loop stays within
  // the span.
  if (!ResolveRigid(actor, t, error)) return false;
  if (!t.bp->prepared) {
    KELVO_SET_ERROR(error, "prepare_back_propagate must be called before the output backward functions.");
  } else if (!KELVO_CHECK_COUNT(error, grad.size, size, sizeMessage)) {
  } else {
    // The gradients are added to running sums, so one NaN or infinity would spread to the results
    // of this step and of the earlier ones.
    for (size_t k = 0; k < size; ++k) {
      if (!std::isfinite(grad[k])) KELVO_SET_ERROR(error, "The gradient must be finite.");
    }
  }
  return error.IsOK();
}

// Input gradients exist after the step was propagated. PrepareBackPropagate clears `propagated`,
// so a step's inputs must be read before the next step is prepared.
bool ResolveInput(const Actor* actor, RigidTarget& t, Error& error) {
  if (!ResolveRigid(actor, t, error)) return false;
  if (!t.bp->propagated) {
    KELVO_SET_ERROR(error, "back_propagate must be called before the input backward functions.");
    return false;
  }
  return true;
}

// Adds the gradient with respect to an actor transform (translation + quaternion, XYZW, in the
// actor's axes) at the step's end to the body's adjoint; `lever` is the transform's origin relative
// to the centre of mass, in the actor's axes.
void AddTransformGradient(const RigidTarget& t, Span<const double> grad, const Eigen::Vector3d& lever) {
  // An output belongs to the state after the step, so the rotation comes from the step's end and
  // not from the scene, which may be in another state by now.
  const Quaternion bodyRotation = t.bp->step.endRotation[t.body];
  const Quaternion actorRotation = Normalize(bodyRotation * Conjugate(t.offset));
  const Eigen::Vector3d gp(grad[0], grad[1], grad[2]);
  // The four quaternion derivatives become three along a local rotation increment. The lever then
  // adds lever × (Rᵀ gp): with no rotation, lever (1, 0, 0) and gp (0, 1, 0) add (0, 0, 1),
  // because turning about z moves that point along +y.
  Eigen::Vector3d gActor =
      ToEigen(rotation_gradients::QuaternionToLie(actorRotation, Quaternion{grad[3], grad[4], grad[5], grad[6]}));
  // p = x + R_a exp(δ) lever: ∂p/∂δ = −R_a [lever]×.
  gActor += -Skew(lever).transpose() * Matrix(actorRotation).transpose() * gp;
  // The twelve adjoint entries are position, local rotation, linear velocity and angular velocity,
  // three each. Adding instead of assigning lets several outputs, and the gradient carried back
  // from later steps, sum up.
  Vec12& a = t.bp->adjoint[t.body];
  a.segment<3>(0) += gp;
  a.segment<3>(3) += Matrix(t.offset).transpose() * gActor;  // δ_actor = offset δ_body
}

// Holds the scene for this thread (no step, teardown or other access from another thread meanwhile)
// and, with `save`, saves its state, which it puts back on destruction whatever happened in between.
class StateGuard {
 public:
  // The constructor can fail part way, so callers must test `error` right after it. `_ok` is set
  // only when the state was saved completely, which keeps the destructor from restoring partial
  // bytes.
  StateGuard(EngineScene* scene, Error& error, bool save = true) : _scene(scene) {
    if (!_scene->Claim(_owned, error)) return;
    _claimed = true;
    if (save) _scene->CaptureStateToBytes(_saved, error);
    _ok = save && error.IsOK();
  }
  // The state goes back before the claim ends, so no other thread can claim the scene while it
  // still holds a temporary state. A separate Error is used because the caller's may already be
  // set, and the restore must run in that case too.
  ~StateGuard() {
    if (_ok) {
      Error restore;
      _scene->RestoreStateFromBytes(Span<const unsigned char>(_saved.data(), _saved.size()), restore);
    }
    // `_owned` is filled by Claim. When it is set, this guard did not start the claim and leaves
    // it for its holder to end.
    if (_claimed && !_owned) _scene->EndClaim();
  }
  // A copy would restore the state and end the claim a second time.
  StateGuard(const StateGuard&) = delete;
  StateGuard& operator=(const StateGuard&) = delete;

 private:
  EngineScene* _scene;
  DynamicArray<unsigned char> _saved;
  bool _ok = false;
  bool _claimed = false;
  bool _owned = false;
};

// The poses of the dynamic bodies in the state `handle`, restored into the scene.
struct Poses {
  // Each vector has one entry per slot, so a body's index is its slot number. Slots without a
  // matching body keep default or empty entries.
  std::vector<Real3> position, linearVelocity, angularVelocity;
  std::vector<Quaternion> rotation;
  std::vector<std::vector<double>> jointPose, jointVelocities;  // per articulated slot
  std::vector<std::vector<double>> rodShell;  // per rod or shell slot, as RodShellStates reads it
  double lastTimeStep = 0.0;
};
// Leaves the world in the state it read, which callers use: the state read last is the one
// StepBetween and the probes work from. It must run under a StateGuard that saves, or the scene's
// own state is lost.
bool ReadState(EngineScene* scene, StateHandle handle, Poses& out, Error& error) {
  scene->RestoreState(handle, false, error);
  if (!error.IsOK()) return false;
  PhysicsWorld& world = *scene->GetWorld();
  const size_t n = world.GetNumBodySlots();
  // Sized by slot and not by the number of dynamic bodies, so that entry i matches body i even
  // when slots between them are empty or static.
  out.position.assign(n, Real3{});
  out.linearVelocity.assign(n, Real3{});
  out.angularVelocity.assign(n, Real3{});
  out.rotation.assign(n, Quaternion{});
  for (size_t i = 0; i < n; ++i) {
    if (const PhysicsWorld::Body* b = world.DynamicBody(physics::BodyId(i))) {
      out.position[i] = b->position;
      out.rotation[i] = b->rotation;
      out.linearVelocity[i] = b->linearVelocity;
      out.angularVelocity[i] = b->angularVelocity;
    }
  }
  out.jointPose.assign(world.GetNumArticulatedSlots(), {});
  out.jointVelocities.assign(world.GetNumArticulatedSlots(), {});
  for (size_t k = 0; k < out.jointPose.size(); ++k) {
    if (const physics::Articulation* b = world.ArticulatedSlot(k)) {
      // These are copies, because the next RestoreState overwrites the body's own values while the
      // caller still compares two states.
      out.jointPose[k] = *b->Values(physics::ArticulatedValues::kPose);
      out.jointVelocities[k] = *b->Values(physics::ArticulatedValues::kVelocities);
    }
  }
  const std::unique_ptr<physics::BodyStates> rodShells = world.RodShellKindStates();
  out.rodShell.assign(world.GetNumRodShellSlots(), {});
  for (size_t k = 0; k < out.rodShell.size(); ++k) {
    if (world.RodShellSlot(k) == nullptr) continue;
    out.rodShell[k].resize(rodShells->StateSize(k));
    rodShells->Read(k, out.rodShell[k].data());
  }
  // This is the length of the step that led to the captured state, which StepBetween takes as the
  // step size.
  out.lastTimeStep = world.GetLastTimeStep();
  return true;
}

// The step from the world's current state (`start`) to `end`: its start states and the solution
// that leads to `end`.
bool StepBetween(EngineScene* scene, const Poses& end, PreparedStep& step, Error& error) {
  // The world must be at the start state when this is called, since positions, velocities, forces
  // and torques are read from it directly. Only the end comes from the saved poses.
  PhysicsWorld& world = *scene->GetWorld();
  step.dt = end.lastTimeStep;
  // Written as a negated comparison so that NaN is refused as well. The step size is a divisor
  // later on, so zero must not get through.
  if (!(step.dt > 0.0)) {
    KELVO_SET_ERROR(error, "The state after the step was not captured after a step.");
    return false;
  }
  const size_t n = world.GetNumBodySlots();
  step.start.assign(n, BodyStart{});
  step.endRotation = end.rotation;
  step.solution.clear();
  for (size_t i = 0; i < n; ++i) {
    const PhysicsWorld::Body* b = world.DynamicBody(physics::BodyId(i));
    if (b == nullptr) continue;
    // The force and torque are part of the start: they are inputs that act over the step and are
    // read as they stand in the restored state.
    step.start[i] = BodyStart{b->position, b->linearVelocity, b->angularVelocity, b->force, b->torque, b->rotation};
    const Real3 dx = end.position[i] - b->position;
    // The rotation increment is measured in the start frame, as log(R_start⁻¹ · R_end). Turning
    // about z from 30° to 50° gives (0, 0, 0.349), which is 20° in radians.
    const Real3 dtheta = ToRotationVector(Conjugate(b->rotation) * end.rotation[i]);
    // Bodies are packed without gaps: with dynamic bodies in slots 0 and 2, slot 2 starts at
    // coordinate 6, not 12. The order must match the one the world's stage expects.
    step.solution.insert(step.solution.end(), {dx[0], dx[1], dx[2], dtheta[0], dtheta[1], dtheta[2]});
  }
  // The rods' and shells' coordinates follow, in slot order (the scene has no soft actors): per body
  // its free nodes' displacements, then a rod's free twists (the angle h times the new twist rate).
  const std::unique_ptr<physics::BodyStates> rodShells = world.RodShellKindStates();
  for (size_t k = 0; k < world.GetNumRodShellSlots(); ++k) {
    const physics::NodeBody* b = world.RodShellSlot(k);
    if (b == nullptr) continue;
    const std::vector<double>& next = end.rodShell[k];
    const std::vector<double>& positions = b->NodePositions();
    const size_t numTwists = size_t(b->NumTwists());
    // The size is checked before `next` is indexed, both by node from the front and by twist from
    // the back.
    if (next.size() != rodShells->StateSize(k)) {
      KELVO_SET_ERROR(error, "The two states hold different rod or shell actors.");
      return false;
    }
    // This `n` is a node index and hides the slot count of the same name. Held nodes are skipped
    // because they are not unknowns of the solve; node 2 takes entries 6, 7 and 8.
    for (int32_t n = 0; n < b->NumNodes(); ++n) {
      if (b->HeldNodes()[size_t(n)]) continue;
      for (size_t c = 3 * size_t(n); c < 3 * size_t(n) + 3; ++c) step.solution.push_back(next[c] - positions[c]);
    }
    for (size_t e = 0; e < numTwists; ++e) {
      // The new twist rates are the last numTwists entries of the state, hence the index from the
      // end. With dt = 0.01 and a rate of 2, the coordinate is 0.02.
      if (!b->TwistHeld(int32_t(e))) step.solution.push_back(step.dt * next[next.size() - numTwists + e]);
    }
  }
  // Articulated joint deltas follow, in slot order.
  for (size_t k = 0; k < world.GetNumArticulatedSlots(); ++k) {
    const physics::Articulation* b = world.ArticulatedSlot(k);
    if (b == nullptr) continue;
    const std::vector<double>& pose = *b->Values(physics::ArticulatedValues::kPose);
    // Difference gets raw pointers and no lengths, so both poses must have the same size first.
    if (end.jointPose[k].size() != pose.size()) {
      KELVO_SET_ERROR(error, "The two states hold different articulated actors.");
      return false;
    }
    std::vector<double> delta(pose.size());
    // The model computes the joint increment, because 3D rotation coordinates cannot simply be
    // subtracted the way plain joint coordinates can.
    b->Model().Difference(pose.data(), end.jointPose[k].data(), delta.data());
    step.solution.insert(step.solution.end(), delta.begin(), delta.end());
  }
  // Taken while the world is still at the start, so that BackPropagate can return to exactly this
  // state later.
  scene->CaptureStateToBytes(step.startBytes, error);
  return error.IsOK();
}

// Whether two states agree within 1e-6 of their largest magnitude (at least 1).
bool StatesAgree(const std::vector<double>& a, const std::vector<double>& b) {
  // Vectors of different length count as different. The tolerance follows the largest entry of
  // `a`: with a largest magnitude of 250 it is 2.5e-4, and with entries below 1 it stays at 1e-6.
  if (a.size() != b.size()) return false;
  double diff = 0.0, scale = 1.0;
  for (size_t d = 0; d < a.size(); ++d) {
    diff = std::max(diff, std::fabs(a[d] - b[d]));
    scale = std::max(scale, std::fabs(a[d]));
  }
  return diff <= 1e-6 * scale;
}

// Probes the stage of `step` (the world at its start) at its solution, taking the stage's exact
// derivatives into the step (in the storage of `spent`, derivatives no one reads any more, when given).
bool ProbeDerivatives(PhysicsWorld& world, PreparedStep& step, PhysicsWorld::StageProbe& probe, Error& error,
                      std::shared_ptr<physics::StageDerivatives> spent = nullptr) {
  // The probe evaluates the stage at a given solution, and the optional results this caller has no
  // use for are switched off. The probe stays with the caller, which reads the resulting
  // velocities from it.
  probe.solution = step.solution;
  probe.wantCouplings = probe.wantContactForces = probe.wantGradient = false;
  probe.wantDerivatives = true;
  probe.spentDerivatives = std::move(spent);
  // A true result does not promise derivatives: step.derivatives may be null, and GetStepJacobian
  // tests for that.
  if (!world.ProbeImplicitStage(step.dt, probe, error)) return false;
  step.derivatives = probe.derivatives;
  step.offsets = probe.offsets;
  return true;
}

// Checks the whole set and changes nothing, so a refused set leaves the current parameters in
// force. The tolerance tests are negated comparisons, which makes NaN fail; infinity needs the
// separate isfinite tests.
bool CheckParams(const BackPropagationSolverParams& p, Error& error) {
  // The enumerations are compared as integers, so a value outside the declared names is caught
  // before it is used.
  const int verbosity = int(p.verbosity), mode = int(p.outerSolverConvergenceMode);
  if (verbosity < 0 || verbosity >= int(VerbosityLevel::COUNT) || mode < 0 ||
      mode >= int(NonLinearSolverConvergenceMode::COUNT)) {
    KELVO_SET_ERROR(error, "The back-propagation solver parameters hold an invalid enumeration value.");
  } else if (p.outerSolverMaxIter < 1) {
    KELVO_SET_ERROR(error, "outer_solver_max_iter must be at least 1.");
  } else if (!(p.outerSolverAbsTol >= 0.0) || !(p.outerSolverRelTol >= 0.0) || !(p.innerSolverAbsTol >= 0.0) ||
             !std::isfinite(p.outerSolverAbsTol) || !std::isfinite(p.outerSolverRelTol) ||
             !std::isfinite(p.innerSolverAbsTol)) {
    KELVO_SET_ERROR(error, "The back-propagation solver tolerances must be finite and not negative.");
  } else if (!(p.epsFiniteDiff > 0.0) || !(p.epsFiniteDiff < 1.0)) {
    // Both ends are excluded: 0 would leave a finite difference without a perturbation, and NaN
    // fails the negated tests.
    KELVO_SET_ERROR(error, "eps_finite_diff must be in (0, 1).");
  }
  return error.IsOK();
}

// Returns false when an error is already set, so several size checks can be chained without
// replacing the first message.
bool CheckOutSize(Span<double> out, size_t size, const char* message, Error& error) {
  if (!error.IsOK()) return false;
  return KELVO_CHECK_COUNT(error, out.size, size, message);
}

void Store3(const Eigen::Vector3d& v, double* out) {
  for (int k = 0; k < 3; ++k) out[k] = v[k];
}

// An articulated actor of a differentiable scene and its slot's adjoint.
struct ArticulatedTarget {
  // `adjoint` points into bp->articulated, which ResetBackPropagation reassigns, so a target must
  // not outlive the call that resolved it.
  BackPropagation* bp = nullptr;
  ArticulatedAdjoint* adjoint = nullptr;
  const physics::Articulation* body = nullptr;
};

// The actor whose adjoint unit is an articulated slot (null: another unit or none).
struct ArticulatedUnit final : engine::ActorKindVisitor {
  const engine::EngineArticulatedActor* actor = nullptr;
  void ArticulatedActor(const engine::EngineArticulatedActor& a) override { actor = &a; }
};
const engine::EngineArticulatedActor* ArticulatedActorOf(const Actor* actor) {
  // The visitor calls the method for the actor's kind. For another kind the pointer stays null,
  // and the caller turns that into its own message.
  ArticulatedUnit unit;
  engine::VisitAdjointUnit(actor, unit);
  return unit.actor;
}

// The live articulated body of an articulated actor (no differentiable scene needed).
const physics::Articulation* ArticulatedOf(const Actor* actor, EngineScene*& scene, Error& error) {
  // `scene` is assigned once the actor's own checks have passed, so after an early failure it
  // still has the caller's initial value.
  if (!ResolveActor(actor, "The actor must not be None.", error)) return nullptr;
  const engine::EngineArticulatedActor* a = ArticulatedActorOf(actor);
  if (a == nullptr) {
    KELVO_SET_ERROR(error, "The actor must be an articulated actor.");
    return nullptr;
  }
  if (a->IsDestroyed()) {
    KELVO_SET_ERROR(error, "The actor has been destroyed.");
    return nullptr;
  }
  scene = LiveScene(actor->GetScene(), error);
  if (scene == nullptr) return nullptr;
  // The slot can be empty although the actor is not marked destroyed, so the lookup is tested too.
  const physics::Articulation* body = scene->GetWorld()->ArticulatedSlot(a->GetBody());
  if (body == nullptr) KELVO_SET_ERROR(error, "The actor has been destroyed.");
  return body;
}

bool ResolveArticulated(const Actor* actor, ArticulatedTarget& t, Error& error) {
  EngineScene* scene = nullptr;
  t.body = ArticulatedOf(actor, scene, error);
  if (t.body == nullptr) return false;
  t.bp = Differentiable(scene, error);
  if (t.bp == nullptr || !CheckBackwardScene(scene, *t.bp, error)) return false;
  const size_t slot = ArticulatedActorOf(actor)->GetBody();
  // The reset gives a live slot a state vector of its full length, so an empty one means that no
  // body was there at that time.
  if (slot >= t.bp->articulated.size() || t.bp->articulated[slot].state.empty()) {
    KELVO_SET_ERROR(error, "The actor was created after reset_back_propagation.");
    return false;
  }
  t.adjoint = &t.bp->articulated[slot];
  return true;
}

// Copies one input gradient of the propagated step of an articulated actor into `out` (one per DoF).
void ReadArticulatedInput(const Actor* actor, Span<double> out, std::vector<double> ArticulatedAdjoint::*member,
                          bool needsController, const char* sizeMessage, Error& error) {
  // Serves four public functions: `member` selects which gradient vector of the adjoint is copied,
  // and `needsController` is set for the two that concern controller targets.
  ArticulatedTarget t;
  if (!ResolveArticulated(actor, t, error)) return;
  const size_t n = size_t(t.body->NumDofs());
  if (!t.bp->propagated) {
    KELVO_SET_ERROR(error, "back_propagate must be called before the input backward functions.");
  } else if (needsController && t.body->Controller() == nullptr) {
    KELVO_SET_ERROR(error, "The actor has no pose controller.");
  } else if (CheckOutSize(out, n, sizeMessage, error)) {
    const std::vector<double>& g = (*t.adjoint).*member;
    // A different size means that the last propagation left no gradient for this actor. Copying
    // without the test could read past the vector's end.
    if (g.size() != n) {
      KELVO_SET_ERROR(error, "The actor took no part in the propagated step.");
      return;
    }
    std::copy(g.begin(), g.end(), out.data);
  }
}

// Maps a pose gradient between the tangent form (3D rotations composed on the right) and the
// rotation-vector form, joint by joint; other coordinates pass unchanged.
void ConvertArticulatedGradient(const Actor* actor, Span<const double> pose, Span<double> grad, bool toRotationVector,
                                Error& error) {
  // `grad` is both input and output, with `pose` giving the joint rotations at which the map is
  // taken. The scene need not be differentiable, since just the joint layout is used.
  EngineScene* scene = nullptr;
  const physics::Articulation* body = ArticulatedOf(actor, scene, error);
  if (body == nullptr) return;
  const size_t n = size_t(body->NumDofs());
  if (!KELVO_CHECK_COUNT(error, pose.size, n, "pose must have one value per DoF of the actor")) return;
  if (!CheckOutSize(grad, n, "outGrad must have one value per DoF of the actor", error)) return;
  // The values are checked in a loop of their own before the first write, so a bad entry near the
  // end cannot leave `grad` half converted.
  for (size_t k = 0; k < n; ++k) {
    if (!std::isfinite(pose[k]) || !std::isfinite(grad[k])) {
      KELVO_SET_ERROR(error, "The pose and the gradient must be finite.");
      return;
    }
  }
  for (const bodies::ArticulatedJoint& j : body->Model().Joints()) {
    if (!j.HasRotation3()) continue;
    // A joint's rotation coordinates follow its translation ones: offset 6 with three translation
    // coordinates puts the rotation at 9, 10 and 11.
    const size_t o = size_t(j.offset + j.transSize);
    const Real3 r{{pose[o], pose[o + 1], pose[o + 2]}};
    const Real3 g{{grad[o], grad[o + 1], grad[o + 2]}};
    const Real3 out =
        toRotationVector ? rotation_gradients::LieToRotationVector(r, g) : rotation_gradients::RotationVectorToLie(r, g);
    for (size_t k = 0; k < 3; ++k) grad[o + k] = out[k];
  }
}

}  // namespace

// The refusals for soft actors and boundary conditions come before the solver parameters are
// touched, so a refused scene is left as it was.
void MakeSceneDifferentiable(Scene* scene, Error& error) {
  EngineScene* s = LiveScene(scene, error);
  if (s == nullptr) return;
  if (const char* message = UnsupportedActors(*s->GetWorld())) {
    KELVO_SET_ERROR(error, message);
    return;
  }
  physics::PhysicsWorld& world = *s->GetWorld();
  bool held = false;
  // Boundary conditions on the three kinds of body are gathered into one flag, so the message is
  // the same whichever kind has them. Empty articulated and rod or shell slots are passed over.
  for (size_t body = 0; body < world.GetNumBodySlots(); ++body) held = held || world.GetHeldDofs(physics::BodyId(body)) != 0;
  for (size_t slot = 0; slot < world.GetNumArticulatedSlots(); ++slot) {
    const physics::Articulation* body = world.ArticulatedSlot(slot);
    held = held || (body != nullptr && body->HasBoundaryConditions());
  }
  for (size_t slot = 0; slot < world.GetNumRodShellSlots(); ++slot) {
    const physics::NodeBody* body = world.RodShellSlot(slot);
    held = held || (body != nullptr && body->HasBoundaryConditions());
  }
  if (held) {
    KELVO_SET_ERROR(error, "Boundary conditions are not supported in differentiable scenes; clear them first.");
    return;
  }
  // The whole set is read, one field changed and the set written back, which keeps the user's
  // other solver settings.
  SolverParams params = s->GetSolverParams();
  if (params.integrationMethod != IntegrationMethod::BACKWARD_EULER) {
    KELVO_ENGINE_LOG_WARNING(
        "make_scene_differentiable: the scene's integration method is set to BACKWARD_EULER (it was %d); set it "
        "so yourself to keep this behaviour elsewhere.",
        int(params.integrationMethod));
    params.integrationMethod = IntegrationMethod::BACKWARD_EULER;
    s->SetSolverParams(params, error);
    if (!error.IsOK()) return;
  }
  // Calling this again keeps the existing record with its parameters and accumulated gradients. A
  // new record still needs ResetBackPropagation before a backward pass.
  if (!s->backPropagation) s->backPropagation = std::make_shared<BackPropagation>();
}

// Returns default-constructed parameters on failure, so callers must look at `error` to tell them
// from the stored ones.
BackPropagationSolverParams GetBackPropagationSolverParams(const Scene* scene, Error& error) {
  BackPropagation* bp = Differentiable(LiveScene(scene, error), error);
  return bp != nullptr ? bp->params : BackPropagationSolverParams{};
}

// The set is stored as a whole after it passes the checks, so a partly applied set cannot occur.
void SetBackPropagationSolverParams(Scene* scene, const BackPropagationSolverParams& params, Error& error) {
  BackPropagation* bp = Differentiable(LiveScene(scene, error), error);
  if (bp != nullptr && CheckParams(params, error)) bp->params = params;
}

// As with the parameters, a failure yields a default-constructed value and the reason is in
// `error`.
BackPropagationSceneStats GetBackPropagationSceneStats(const Scene* scene, Error& error) {
  BackPropagation* bp = Differentiable(LiveScene(scene, error), error);
  return bp != nullptr ? bp->stats : BackPropagationSceneStats{};
}

// Starts a backward pass: it records which bodies exist and sets their gradients to zero. It must
// be called again after actors were created or replaced, because the later calls compare the scene
// with this record. The solver parameters and statistics are left alone.
void ResetBackPropagation(Scene* scene, Error& error) {
  EngineScene* s = LiveScene(scene, error);
  BackPropagation* bp = Differentiable(s, error);
  if (bp == nullptr) return;
  const size_t n = s->GetWorld()->GetNumBodySlots();
  bp->reset = true;
  bp->prepared = false;
  bp->propagated = false;
  bp->numBodySlots = n;
  // Recorded together with the slot counts; CheckBackwardScene needs both to notice a replaced
  // body.
  bp->slotReuses = SlotReuses(*s->GetWorld());
  bp->adjoint.assign(n, Vec12::Zero());
  bp->forceAdjoint.assign(n, Vec6::Zero());
  bp->contactSeed.assign(n, Eigen::Vector3d::Zero());
  bp->pairSeed.clear();
  // Replacing the step also drops its hold on the old derivatives, so their storage can be freed.
  bp->step = PreparedStep{};
  bp->articulated.assign(s->GetWorld()->GetNumArticulatedSlots(), ArticulatedAdjoint{});
  for (size_t k = 0; k < bp->articulated.size(); ++k) {
    if (const physics::Articulation* b = s->GetWorld()->ArticulatedSlot(k)) {
      // Room for pose and velocity gradients per DoF and six values per link: 7 DoFs and 8 links
      // give 14 + 48 = 62 entries. The pose gradients come first, which GetArticulatedPoseBackward
      // relies on.
      bp->articulated[k].state.assign(size_t(2 * b->NumDofs() + 6 * b->NumLinks()), 0.0);
      bp->articulated[k].previousTarget.assign(size_t(b->NumDofs()), 0.0);
    }
  }
  const std::unique_ptr<physics::BodyStates> rodShells = s->GetWorld()->RodShellKindStates();
  bp->rodShell.assign(s->GetWorld()->GetNumRodShellSlots(), NodeBodyAdjoint{});
  for (size_t k = 0; k < bp->rodShell.size(); ++k) {
    if (const physics::NodeBody* b = s->GetWorld()->RodShellSlot(k)) {
      bp->rodShell[k].body = b;
      // The length is the same sum of tangent and velocity sizes that SameRodShells compares
      // later, so both places must change together.
      bp->rodShell[k].state.assign(rodShells->TangentSize(k) + rodShells->VelocitySize(k), 0.0);
    }
  }
}

// Finds the solution that joins the two states, checks that they really are one step apart, and
// keeps the step for BackPropagate. The result is built in local variables and handed over at the
// end, so a refused pair leaves a step that is already prepared in place.
void PrepareBackPropagate(Scene* scene, StateHandle stateNew, StateHandle stateOld, Error& error) {
  EngineScene* s = LiveScene(scene, error);
  BackPropagation* bp = Differentiable(s, error);
  if (bp == nullptr || !CheckBackwardScene(s, *bp, error)) return;
  PreparedStep step;
  Poses end;
  {
    // The inner scope ends the guard before the new step is stored, so the scene is back in its
    // own state by then.
    StateGuard guard(s, error);
    if (!error.IsOK()) return;
    if (!ReadState(s, stateNew, end, error)) return;
    Poses start;
    // The old state is read last on purpose: StepBetween and the probe below need the world to
    // stand at the step's start. Swapping the two reads would measure the step from its end.
    if (!ReadState(s, stateOld, start, error) ||
        !StepBetween(s, end, step, error)) {
      return;
    }
    // The pair must be one step: the velocities the step gives from state_old at the solution that
    // leads to state_new's poses are state_new's. A solve that converged took the residual left within
    // its tolerance off the momenta; one that stopped short kept the map of its solution alone: the
    // pair is one step when it is either.
    // (the derivatives of a step no longer prepared are read no more: the new ones take their storage)
    std::shared_ptr<physics::StageDerivatives> spent;
    // The storage is reused if no other owner is left and the old step is no longer prepared. A
    // prepared step keeps its derivatives, because this call may still fail and that step must
    // stay usable.
    if (!bp->prepared && bp->step.derivatives.use_count() == 1) spent = std::move(bp->step.derivatives);
    PhysicsWorld::StageProbe probe;
    if (!ProbeDerivatives(*s->GetWorld(), step, probe, error, std::move(spent))) return;
    const auto rigidAgree = [&](const PhysicsWorld::StageProbe& p) {
      for (size_t i = 0; i < p.offsets.size(); ++i) {
        // A negative offset marks a slot without coordinates in the stage, for which there is no
        // velocity to compare.
        if (p.offsets[i] < 0) continue;
        const auto close = [](const Real3& a, const Real3& b) {
          // The tolerance is relative for fast bodies and absolute for slow ones: velocities of
          // length 9 may differ by 1e-5, those near zero by 1e-6.
          return Length(a - b) <= 1e-6 * (1.0 + std::max(Length(a), Length(b)));
        };
        if (!close(p.next[i].linearVelocity, end.linearVelocity[i]) ||
            !close(p.next[i].angularVelocity, end.angularVelocity[i])) {
          return false;
        }
      }
      return true;
    };
    if (!rigidAgree(probe)) {
      PhysicsWorld::StageProbe solved;
      solved.solution = step.solution;
      solved.wantCouplings = solved.wantContactForces = solved.wantGradient = false;
      // The second probe evaluates the same solution with asSolved and asks for no derivatives;
      // those already in `step` stay. It runs only when the first comparison failed, so the usual
      // case costs one probe.
      solved.asSolved = true;
      if (!s->GetWorld()->ProbeImplicitStage(step.dt, solved, error)) return;
      if (!rigidAgree(solved)) {
        KELVO_SET_ERROR(error,
                        "state_new is not the state one step after state_old (or an input was set between the two "
                        "captures).");
        return;
      }
    }
    // Joint velocities and rod or shell states are compared with the first probe. Bodies without a
    // joint offset or without a probed state took no part and are skipped.
    bool same = true;
    for (size_t k = 0; k < probe.articulated.size(); ++k) {
      if (probe.articulated[k].offset >= 0) same = same && StatesAgree(probe.articulated[k].velocities, end.jointVelocities[k]);
    }
    for (size_t k = 0; k < probe.rodShell.size(); ++k) {
      if (!probe.rodShell[k].state.empty()) same = same && StatesAgree(probe.rodShell[k].state, end.rodShell[k]);
    }
    if (!same) {
      KELVO_SET_ERROR(error,
                      "state_new is not the state one step after state_old (or an input was set between the two "
                      "captures).");
      return;
    }
  }
  // From here nothing can fail. The step replaces the old one, and clearing `propagated` closes
  // the input functions until BackPropagate has run for it.
  bp->step = std::move(step);
  bp->prepared = true;
  bp->propagated = false;
  // Contact forces belong to one step, so their seeds start from zero. The state adjoint is kept,
  // because it carries the gradient from the later steps into the end of this one.
  std::fill(bp->contactSeed.begin(), bp->contactSeed.end(), Eigen::Vector3d::Zero());
  bp->pairSeed.clear();
}

// Takes the adjoint from the end of the prepared step to its start. In a pass this comes after the
// output functions have added their gradients and before the input functions read theirs.
void BackPropagate(Scene* scene, Error& error) {
  EngineScene* s = LiveScene(scene, error);
  BackPropagation* bp = Differentiable(s, error);
  if (bp == nullptr || !CheckBackwardScene(s, *bp, error)) return;
  if (!bp->prepared) {
    KELVO_SET_ERROR(error, "prepare_back_propagate must be called before back_propagate.");
    return;
  }
  const bool needsWorld = bp->NeedsWorld();
  // The scene is claimed in either case, but saving and restoring its state is skipped when the
  // propagation does not need the world.
  StateGuard guard(s, error, needsWorld);
  if (!error.IsOK()) return;
  if (needsWorld) {
    // The derivatives belong to the start of the step, while the scene may have moved on since it
    // was prepared. The guard undoes this restore on return.
    s->RestoreStateFromBytes(Span<const unsigned char>(bp->step.startBytes.data(), bp->step.startBytes.size()),
                             error);
  }
  bp->Propagate(*s->GetWorld(), error);
}

// Gives the derivative of the new pose by the current and by the old pose, treating the current
// velocity as the difference of the two divided by the step size. It works apart from the backward
// pass: no reset is needed and the accumulated gradients are not touched.
void GetStepJacobian(Scene* scene, StateHandle stateNew, StateHandle stateCurr, StateHandle stateOld,
                     Span<double> outJacCurr, Span<double> outJacOld, Error& error) {
  EngineScene* s = LiveScene(scene, error);
  BackPropagation* bp = Differentiable(s, error);
  if (bp == nullptr) return;
  PhysicsWorld& world = *s->GetWorld();
  if (world.HasSoftBodies() || world.HasArticulatedBodies() || world.HasRodShellBodies() ||
      world.GetSettings().integrationMethod != IntegrationMethod::BACKWARD_EULER) {
    KELVO_SET_ERROR(error, "Step Jacobians need a scene of rigid actors with backward-Euler steps.");
    return;
  }
  size_t nq = 0;
  // Six coordinates per dynamic body: 3 such bodies give nq = 18, and each output needs 18 × 18 =
  // 324 elements.
  for (size_t i = 0; i < world.GetNumBodySlots(); ++i) nq += world.DynamicBody(physics::BodyId(i)) ? 6 : 0;
  if (!CheckOutSize(outJacCurr, nq * nq, "outJacCurr must have |q| x |q| elements", error) ||
      !CheckOutSize(outJacOld, nq * nq, "outJacOld must have |q| x |q| elements", error)) {
    return;
  }
  PreparedStep step;
  StepJacobians jac;
  Poses end, old;
  {
    StateGuard guard(s, error);
    if (!error.IsOK()) return;
    Poses curr;
    // stateCurr is read last because the step starts there and StepBetween reads its start from
    // the world. Of stateOld just the poses are used, further down.
    if (!ReadState(s, stateNew, end, error) ||
        !ReadState(s, stateOld, old, error) ||
        !ReadState(s, stateCurr, curr, error) ||
        !StepBetween(s, end, step, error)) {
      return;
    }
    PhysicsWorld::StageProbe probe;
    if (!ProbeDerivatives(world, step, probe, error)) return;
    // Exact derivatives are used when the probe supplied them; otherwise the blocks come from
    // finite differences. Those evaluate the world, so this has to stay inside the guard's scope.
    if (step.derivatives) {
      ExactStepJacobians(step, {}, false, jac);
    } else if (!StepJacobianBlocks(world, step, bp->params.epsFiniteDiff, {}, false, jac, error)) {
      return;
    }
  }
  // Dense blocks: K = ∂g/∂u, the new pose by the coordinates and by the start state.
  const Eigen::Index m = Eigen::Index(nq), ns = m * 3;
  Eigen::MatrixXd k = Eigen::MatrixXd::Zero(m, m), poseU = k, gS = Eigen::MatrixXd::Zero(m, ns), poseS = gS;
  // A block is keyed by a pair of body slots. Its first six rows belong to the stage equations and
  // the next six to the new pose; pairs without a block stay zero.
  for (const auto& [key, block] : jac.ju) {
    const int oi = jac.offsets[key.first], oj = jac.offsets[key.second];
    k.block<6, 6>(oi, oj) = block.topRows(6);
    poseU.block<6, 6>(oi, oj) = block.middleRows(6, 6);
  }
  for (const auto& [key, block] : jac.js) {
    // The start state has 18 columns per body against 6 coordinates, hence the factor 3: a body at
    // offset 6 starts at column 18.
    const int oi = jac.offsets[key.first], oj = jac.offsets[key.second] * 3;
    gS.block(oi, oj, 6, 18) = block.topRows(6);
    poseS.block(oi, oj, 6, 18) = block.middleRows(6, 6);
  }
  // The solution keeps g(u, s) = 0, so K du + gS ds = 0 and du = −K⁻¹ gS ds. Adding the direct
  // dependence gives poseS − poseU K⁻¹ gS. The equations are solved with an LU factorisation
  // rather than an explicit inverse.
  const Eigen::MatrixXd dPose = poseS - poseU * k.partialPivLu().solve(gS);  // d(new pose)/d(start state)
  // The start state's pose and velocity by the two earlier poses; the velocity is the derived step.
  Eigen::MatrixXd byCurr = Eigen::MatrixXd::Zero(ns, m), byOld = byCurr;
  const double h = step.dt;
  for (size_t i = 0; i < jac.offsets.size(); ++i) {
    const int o = jac.offsets[i];
    if (o < 0) continue;
    const Quaternion ra = old.rotation[i];
    // The rotation from the old to the current pose, in the old pose's axes. The angular velocity
    // it stands for is rA · phi / h.
    const Real3 phi = ToRotationVector(Conjugate(ra) * step.start[i].rotation);
    const Eigen::Matrix3d rA = Matrix(ra), jrInv = MatrixOf(rotation_gradients::InverseRightJacobian(phi));
    const Eigen::Index so = Eigen::Index(o) * 3;
    byCurr.block<6, 6>(so, o).setIdentity();
    // Linear velocity is (x_curr − x_old) / h, so it changes by 1/h with the current position and
    // by −1/h with the old one: ±100 at h = 0.01. The last six of the 18 rows stay zero, as they
    // do not depend on these poses.
    byCurr.block<3, 3>(so + 6, o) = Eigen::Matrix3d::Identity() / h;
    byCurr.block<3, 3>(so + 9, o + 3) = rA * jrInv / h;
    byOld.block<3, 3>(so + 6, o) = -Eigen::Matrix3d::Identity() / h;
    // Turning the old pose acts twice: it turns the axes in which phi is expressed, giving −rA
    // [phi]×, and it shortens phi itself, giving −rA times the inverse left Jacobian, which is the
    // transpose of the inverse right one.
    byOld.block<3, 3>(so + 9, o + 3) = rA * (-Skew(ToEigen(phi)) - jrInv.transpose()) / h;
  }
  // Chain rule through the start state: new pose by start state, times start state by earlier
  // pose.
  const Eigen::MatrixXd jCurr = dPose * byCurr, jOld = dPose * byOld;
  // The copy fits because both spans were checked to hold nq × nq values. Entry (row, column) is
  // at column · nq + row.
  std::copy(jCurr.data(), jCurr.data() + jCurr.size(), outJacCurr.data);  // column-major
  std::copy(jOld.data(), jOld.data() + jOld.size(), outJacOld.data);
}

void GetCenterOfMassTransformBackward(Actor* actor, Span<const double> gradOutput, Error& error) {
  RigidTarget t;
  if (!ResolveOutput(actor, t, gradOutput, 7, "gradOutput must have size 7 (3 translation + 4 quaternion)", error)) {
    return;
  }
  // The lever is zero because this transform's origin is the centre of mass itself, so turning the
  // body does not move it.
  AddTransformGradient(t, gradOutput, Eigen::Vector3d::Zero());
}

void GetRootTransformBackward(Actor* actor, Span<const double> gradOutput, Error& error) {
  RigidTarget t;
  if (!ResolveOutput(actor, t, gradOutput, 7, "gradOutput must have size 7 (3 translation + 4 quaternion)", error)) {
    return;
  }
  const Real3 com = t.actor->GetRigidCenterOfMassLocal(error);
  // The root lies at minus the local centre of mass, seen from that centre: with com = (0, 0, 0.5)
  // the lever is (0, 0, −0.5). A position gradient on the root therefore also adds to the rotation
  // gradient.
  if (error.IsOK()) AddTransformGradient(t, gradOutput, -ToEigen(com));
}

void GetContactForceWorldBackward(Actor* actor, Span<const double> gradOutput, Error& error) {
  RigidTarget t;
  if (!ResolveOutput(actor, t, gradOutput, 3, "gradOutput must have size 3 (a force in world frame)", error)) return;
  // A contact force is a result of the step and not part of its end state, so its gradient is kept
  // in a seed of its own instead of the state adjoint.
  t.bp->contactSeed[t.body] += Eigen::Vector3d(gradOutput[0], gradOutput[1], gradOutput[2]);
}

void GetContactForceFromActorWorldBackward(Actor* actor, const Actor* other, Span<const double> gradOutput,
                                           Error& error) {
  RigidTarget t;
  if (!ResolveOutput(actor, t, gradOutput, 3, "gradOutput must have size 3 (a force in world frame)", error) ||
      !ResolveActor(other, "The other actor must not be None.", error)) {
    return;
  }
  // The other actor may be static, unlike the first one, because just its slot is needed to name
  // the pair.
  const EngineActor* o = RigidActorOf(other);
  if (o == nullptr) {
    KELVO_SET_ERROR(error, "The other actor must be a rigid actor (not an articulated link).");
  } else if (o->IsDestroyed()) {
    KELVO_SET_ERROR(error, "The other actor has been destroyed.");
  } else if (other->GetScene() != actor->GetScene()) {
    // Slot numbers have a meaning within one scene only; an actor of another scene would select an
    // unrelated body.
    KELVO_SET_ERROR(error, "The other actor belongs to another scene.");
  } else if (o == t.actor) {
    KELVO_SET_ERROR(error, "An actor exerts no contact force on itself.");
  }
  if (!error.IsOK()) return;
  // The key is ordered, so the force on A from B and the force on B from A have separate entries.
  // A first call starts from zero and repeated calls add to it.
  auto [seed, added] = t.bp->pairSeed.try_emplace({t.body, o->GetBody()}, Eigen::Vector3d::Zero());
  seed->second += Eigen::Vector3d(gradOutput[0], gradOutput[1], gradOutput[2]);
}

void SetVelocityBackward(const Actor* actor, Span<double> outGradLinearVel, Span<double> outGradAngularVel,
                         Error& error) {
  RigidTarget t;
  if (!ResolveInput(actor, t, error) ||
      !CheckOutSize(outGradLinearVel, 3, "outGradLinearVel must have size 3", error) ||
      !CheckOutSize(outGradAngularVel, 3, "outGradAngularVel must have size 3", error)) {
    return;
  }
  // After the propagation the adjoint refers to the step's start, so entries 6 to 11 are the
  // gradients of the velocities set before the step.
  const Vec12& a = t.bp->adjoint[t.body];
  Store3(a.segment<3>(6), outGradLinearVel.data);
  Store3(a.segment<3>(9), outGradAngularVel.data);
}

void SetCenterOfMassTransformBackward(const Actor* actor, Span<double> outGradTransform, Error& error) {
  RigidTarget t;
  if (!ResolveInput(actor, t, error) ||
      !CheckOutSize(outGradTransform, 7, "outGradTransform must have size 7 (3 translation + 4 quaternion)", error)) {
    return;
  }
  const Vec12& a = t.bp->adjoint[t.body];
  // An input acts on the state before the step, so the start rotation is used here where the
  // output functions take the end rotation.
  const Quaternion actorRotation = Normalize(t.bp->step.start[t.body].rotation * Conjugate(t.offset));
  const Quaternion g =
      rotation_gradients::LieToQuaternion(actorRotation, FromEigen(Matrix(t.offset) * a.segment<3>(3)));
  Store3(a.segment<3>(0), outGradTransform.data);
  outGradTransform[3] = g.x;
  outGradTransform[4] = g.y;
  outGradTransform[5] = g.z;
  outGradTransform[6] = g.w;
}

namespace {
// Whether `dofIndices` are unique indices in [0, n) with one output each; else `error` is set.
bool CheckForceIndices(Span<const int> dofIndices, Span<double> out, size_t n, Error& error) {
  // Sizes are compared first so that one index pairs with one output. The indices may come in any
  // order, but with n = 6 the list 0, 2, 2 is refused at its third entry.
  if (dofIndices.size != out.size) {
    KELVO_SET_ERROR(error, "dofIndices and outGradForceValues must have the same size.");
    return false;
  }
  std::vector<uint8_t> seen(n, 0);
  for (size_t k = 0; k < dofIndices.size; ++k) {
    const int d = dofIndices[k];
    // The range test must come before the lookup in `seen`, which the short circuit ensures.
    if (d < 0 || size_t(d) >= n || seen[size_t(d)]) {
      KELVO_SET_ERROR(error, "dofIndices must be unique DoF indices of the actor, in [0, number of DoFs).");
      return false;
    }
    seen[size_t(d)] = 1;
  }
  return true;
}

// Reads the gradient of the external forces on an actor's DoFs over the propagated step from the
// actor's unit of the adjoint.
class ForceGradients final : public engine::ActorKindVisitor {
 public:
  ForceGradients(Span<const int> dofIndices, Span<double> out, Error& error)
      : _dofs(dofIndices), _out(out), _error(error) {}

  // A rigid body has six force DoFs. The index check is complete before the first write, so a
  // refused list leaves the output unchanged.
  void RigidActor(const EngineActor& actor) override {
    RigidTarget t;
    if (!ResolveInput(&actor, t, _error)) return;
    if (!CheckForceIndices(_dofs, _out, 6, _error)) return;
    for (size_t k = 0; k < _dofs.size; ++k) _out[k] = t.bp->forceAdjoint[t.body][_dofs[k]];
  }

  void ArticulatedActor(const engine::EngineArticulatedActor& actor) override {
    ArticulatedTarget t;
    if (!ResolveArticulated(&actor, t, _error)) return;
    if (!t.bp->propagated) {
      KELVO_SET_ERROR(_error, "back_propagate must be called before the input backward functions.");
      return;
    }
    // The index and length checks are left to Copy, which this method shares with the rod and
    // shell one.
    Copy(t.adjoint->force, size_t(t.body->NumDofs()));
  }

  void RodShellActor(const engine::EngineRodShellActor& a) override {
    if (a.IsDestroyed()) {
      KELVO_SET_ERROR(_error, "The actor has been destroyed.");
      return;
    }
    EngineScene* scene = LiveScene(a.GetScene(), _error);
    BackPropagation* bp = Differentiable(scene, _error);
    if (bp == nullptr || !CheckBackwardScene(scene, *bp, _error)) return;
    const physics::NodeBody* body = scene->GetWorld()->RodShellSlot(a.GetBody());
    // The slot must still hold the body recorded at the reset; comparing the pointers also covers
    // a slot that was empty then.
    if (body == nullptr || a.GetBody() >= bp->rodShell.size() || bp->rodShell[a.GetBody()].body != body) {
      KELVO_SET_ERROR(_error, "The actor was created after reset_back_propagation.");
      return;
    }
    if (!bp->propagated) {
      KELVO_SET_ERROR(_error, "back_propagate must be called before the input backward functions.");
      return;
    }
    // The length counts the DoFs of all nodes, held ones included: 10 nodes with 3 DoFs give 30
    // entries. Indices therefore follow the body's own numbering and not that of the solver's free
    // coordinates.
    Copy(bp->rodShell[a.GetBody()].force, size_t(body->NumNodes() * body->DofsPerNode()));
  }

 private:
  // Copies the chosen entries of `force`, the gradient of a body with `n` DoFs.
  void Copy(const std::vector<double>& force, size_t n) {
    if (!CheckForceIndices(_dofs, _out, n, _error)) return;
    // An unequal length means that the propagation stored no force gradient for this body.
    if (force.size() != n) {
      KELVO_SET_ERROR(_error, "The actor took no part in the propagated step.");
      return;
    }
    for (size_t k = 0; k < _dofs.size; ++k) _out[k] = force[size_t(_dofs[k])];
  }

  // The spans and the error reference belong to the caller, so the object must not outlive the
  // call that created it.
  Span<const int> _dofs;
  Span<double> _out;
  Error& _error;
};
}  // namespace

void SetExternalForcesOnDofsBackward(const Actor* actor, Span<const int> dofIndices, Span<double> outGradForceValues,
                                     Error& error) {
  if (!error.IsOK()) return;
  ForceGradients reader(dofIndices, outGradForceValues, error);
  // The visitor selects the reader for the actor's kind, and a false result means that none was
  // called.
  if (!engine::VisitAdjointUnit(actor, reader)) {
    // No unit (None, a soft actor, a link): the rigid input checks say why.
    RigidTarget t;
    ResolveInput(actor, t, error);
  }
}

// Adds the gradient on the joint pose at the step's end, in the tangent form, to the front of the
// actor's state adjoint. It needs a prepared step.
void GetArticulatedPoseBackward(Actor* actor, Span<const double> gradOutput, Error& error) {
  ArticulatedTarget t;
  if (!ResolveArticulated(actor, t, error)) return;
  const size_t n = size_t(t.body->NumDofs());
  if (!t.bp->prepared) {
    KELVO_SET_ERROR(error, "prepare_back_propagate must be called before the output backward functions.");
    return;
  }
  if (!KELVO_CHECK_COUNT(error, gradOutput.size, n, "gradOutput must have one value per DoF of the actor")) return;
  // The values are checked before the first addition, so a refused gradient leaves the adjoint
  // unchanged.
  for (size_t k = 0; k < n; ++k) {
    if (!std::isfinite(gradOutput[k])) {
      KELVO_SET_ERROR(error, "The gradient must be finite.");
      return;
    }
  }
  for (size_t k = 0; k < n; ++k) t.adjoint->state[k] += gradOutput[k];
}

// Needs a pose controller, because without one there is no target for the step to depend on.
void SetArticulatedTargetPoseBackward(const Actor* actor, Span<double> outGradTargetPose, Error& error) {
  ReadArticulatedInput(actor, outGradTargetPose, &ArticulatedAdjoint::target, true,
                       "outGradTargetPose must have one value per DoF of the actor", error);
}
// Reads setPose, which has no link to a controller, so uncontrolled actors are accepted.
void SetArticulatedPoseFromJointsBackward(const Actor* actor, Span<double> outGradPose, Error& error) {
  ReadArticulatedInput(actor, outGradPose, &ArticulatedAdjoint::setPose, false,
                       "outGradPose must have one value per DoF of the actor", error);
}
// Like the target pose, this is refused for an actor without a pose controller.
void SetArticulatedTargetVelocityBackward(const Actor* actor, Span<double> outGradTargetVelocity, Error& error) {
  ReadArticulatedInput(actor, outGradTargetVelocity, &ArticulatedAdjoint::targetVelocity, true,
                       "outGradTargetVelocity must have one value per DoF of the actor", error);
}
// Works without a controller, as the joint velocities belong to the state and not to a target.
void SetArticulatedJointVelocitiesBackward(const Actor* actor, Span<double> outGradVelocities, Error& error) {
  ReadArticulatedInput(actor, outGradVelocities, &ArticulatedAdjoint::setVelocities, false,
                       "outGradVelocities must have one value per DoF of the actor", error);
}

// `pose` must be the pose at which the gradient was taken, since the map depends on the joint
// rotations. `outGrad` holds the tangent form on entry and the rotation-vector form on return.
void ConvertArticulatedGradientLieToRotationVector(const Actor* actor, Span<const double> pose, Span<double> outGrad,
                                                   Error& error) {
  ConvertArticulatedGradient(actor, pose, outGrad, true, error);
}
// The opposite direction, also in place and with the same requirement on `pose`.
void ConvertArticulatedGradientRotationVectorToLie(const Actor* actor, Span<const double> pose, Span<double> outGrad,
                                                   Error& error) {
  ConvertArticulatedGradient(actor, pose, outGrad, false, error);
}

}  // namespace kelvo::diffsim
