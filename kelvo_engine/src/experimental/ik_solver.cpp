// The inverse-kinematics solver (kelvo/experimental.h): damped Gauss-Newton with a backtracking
// line search on the weighted target energy over the joint
// deltas of the articulated actors that have targets, plus their joint-limit and cycle-joint
// springs; targets are Constraint objects owned by the solver.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "bodies/articulated/articulated_drives.h"
#include "bodies/articulated/articulated_energy.h"
#include "api/actor_capabilities.h"
#include "api/engine_constraint.h"
#include "base/engine_log.h"
#include "experimental/engine_checks.h"
#include "experimental/usable_scene.h"
#include "kelvo/constraint.h"
#include "kelvo/context.h"
#include "kelvo/experimental.h"
#include "solver/physics_math.h"

namespace kelvo::experimental {

namespace {

using bodies::Mat3d;
using bodies::MatX;
using bodies::Vec3;
using engine::EngineArticulatedActor;
using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr const char* kDestroyedTarget = "The constraint has been destroyed.";
constexpr const char* kNotApplicable = "The operation is not applicable to this constraint type.";

// The Levenberg damping relative to the largest curvature, and the Armijo constant of the line search.
constexpr double kInitialDamping = 1e-8, kMinDamping = 1e-12, kMaxDamping = 1e12, kArmijo = 1e-4;

Vec3 ToVec(const Real3& v) { return Vec3(v[0], v[1], v[2]); }

// A target: a point (position target) or a frame (rotation target) fixed in the last link of an
// articulated actor, pulled to a world position or rotation with the weight as stiffness. Once
// replaced, cleared or ended with its solver it is an inert tombstone: its handle, type and scene
// still read back, the other getters return neutral values, and operations report Error.
class IKTarget final : public Constraint {
 public:
  enum class Kind { kPosition, kRotation };
  IKTarget(Kind kind, Scene* scene, EngineArticulatedActor* actor, int link, std::vector<int> dofs)
      : _kind(kind), _scene(scene), _actor(actor), _link(link), _dofs(std::move(dofs)) {
    _handle.value = engine::NewConstraintHandleValue();
  }

  void Kill() { _alive = false; }
  bool Alive() const { return _alive; }
  Kind GetKind() const { return _kind; }
  EngineArticulatedActor* GetArticulatedActor() const { return _actor.get(); }
  double Weight() const { return _weight; }
  void SetLocal(const Vec3& position, const Mat3d& rotation) {
    _localPosition = position;
    _localRotation = rotation;
  }
  void SetTarget(const Vec3& position, const Mat3d& rotation) {
    _targetPosition = position;
    _targetRotation = rotation;
  }

  // The target's error at the link frames `frames` (position: p - p_target, world; rotation:
  // log(R_targetᵀ R), target axes), with its Jacobian when `A` is given.
  Vec3 Error3(const std::vector<bodies::LinkFrame>& frames, const std::vector<MatX>& J, MatrixXd* A) const {
    static const MatX kNone;
    const bodies::LinkFrame& f = frames[size_t(_link)];
    const MatX& Jl = A != nullptr ? J[size_t(_link)] : kNone;
    if (_kind == Kind::kPosition) return physics::LinkPoint(f, _localPosition, Jl, A) - _targetPosition;
    return physics::LinkRotationError(f, _localRotation, _targetRotation, Jl, A);
  }
  // The error in world axes, as reported and compared with the thresholds.
  Vec3 WorldError(const std::vector<bodies::LinkFrame>& frames) const {
    const Vec3 e = Error3(frames, {}, nullptr);
    return _kind == Kind::kPosition ? e : Vec3(_targetRotation * e);
  }
  void AddEnergy(const std::vector<bodies::LinkFrame>& frames, const std::vector<MatX>& J,
                 energies::ResidualAccumulator& acc) const {
    MatrixXd A;
    const Vec3 e = Error3(frames, J, acc.WantsDerivatives() ? &A : nullptr);
    acc.Spring(_weight, _saturation, e, A);
  }

  ConstraintType GetType() const override {
    return _kind == Kind::kPosition ? ConstraintType::RIGID_PIVOT_POSITION : ConstraintType::RIGID_PIVOT_ROTATION;
  }
  ConstraintHandle GetHandle() const override { return _handle; }
  double GetStiffness() const override { return _alive ? _weight : 0.0; }
  void SetStiffness(double stiffness, Error& error) override {
    if (Usable(error) && CheckWeight(stiffness, error)) _weight = stiffness;
  }
  double GetDamping() const override { return 0.0; }
  void SetDamping(double damping, Error& error) override {
    if (Usable(error) && damping != 0.0) {
      KELVO_SET_ERROR(error, "IK targets have no damping: inverse kinematics is quasistatic.");
    }
  }
  double GetSaturation() const override { return _alive ? _saturation : 0.0; }
  void SetSaturation(double saturation, Error& error) override {
    if (Usable(error) && engine::CheckSaturation(saturation, error)) _saturation = saturation;
  }
  DynamicArray<double> GetDeviation() const override {
    DynamicArray<double> out;
    Error error;
    const physics::Articulation* body = _alive ? _actor->LiveBody(error) : nullptr;
    if (body == nullptr) return out;
    std::vector<bodies::LinkFrame> frames;
    body->Frames(frames);
    const Vec3 e = WorldError(frames);
    for (int k = 0; k < 3; ++k) out.PushBack(e[k]);
    return out;
  }
  Span<const double> GetForce(Error& error) const override {
    if (Usable(error)) KELVO_SET_ERROR(error, "IK targets report no forces.");
    return {};
  }
  int GetNumActors() const override { return _alive ? 1 : 0; }
  Scene* GetScene() const override { return _scene; }
  Actor* GetActor(int actorIndex) const override { return _alive && actorIndex == 0 ? _actor.get() : nullptr; }
  Span<const int> GetDofIndicesForActor(int actorIndex) const override {
    if (!_alive || actorIndex != 0) return {};
    return Span<const int>(_dofs.data(), _dofs.size());
  }
  void SetTargetPosition(const Real3& position, Error& error) override {
    if (!Accepts(Kind::kPosition, error)) return;
    if (!physics::IsFinite(position)) {
      KELVO_SET_ERROR(error, "The target position must be finite.");
      return;
    }
    _targetPosition = ToVec(position);
  }
  void SetTargetRotation(const Quaternion& rotation, Error& error) override {
    if (!Accepts(Kind::kRotation, error)) return;
    const Quaternion& q = rotation;
    const bool finite = std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
    if (!finite || (q.x == 0.0 && q.y == 0.0 && q.z == 0.0 && q.w == 0.0)) {
      KELVO_SET_ERROR(error, "The target rotation must be finite and non-zero.");
      return;
    }
    _targetRotation = Eigen::Quaterniond(q.w, q.x, q.y, q.z).normalized().toRotationMatrix();
  }
  void SetTargetDof(double, Error& error) override {
    if (Usable(error)) KELVO_SET_ERROR(error, kNotApplicable);
  }
  void UpdateOldTarget(Error& error) override { Usable(error); }  // targets have no velocity
  void SetRefRelativeRotation(const Quaternion&, const Quaternion&, Error& error) override {
    if (Usable(error)) KELVO_SET_ERROR(error, kNotApplicable);
  }
  Span<const double> GetLimitMinValues(Error& error) const override { return NoLimits(error); }
  Span<const double> GetLimitMaxValues(Error& error) const override { return NoLimits(error); }
  QueryHandle RegisterQuery(QueryType, Error& error) override {
    if (Usable(error)) {
      KELVO_SET_ERROR(error, "The query type is not supported by this constraint (see Constraint.is_query_supported).");
    }
    return {};
  }
  void CancelQuery(QueryHandle) override {}
  bool IsQuerySupported(QueryType) const override { return false; }

  static bool CheckWeight(double weight, Error& error) {
    if (std::isfinite(weight) && weight >= 0.0) return true;
    KELVO_SET_ERROR(error, "The weight of an IK target must be non-negative and finite.");
    return false;
  }

 private:
  bool Usable(Error& error) const {
    if (!_alive) KELVO_SET_ERROR(error, kDestroyedTarget);
    return _alive;
  }
  bool Accepts(Kind kind, Error& error) const {
    if (!Usable(error)) return false;
    if (kind != _kind) KELVO_SET_ERROR(error, kNotApplicable);
    return kind == _kind;
  }
  Span<const double> NoLimits(Error& error) const {
    if (Usable(error)) KELVO_SET_ERROR(error, kNotApplicable);
    return {};
  }

  const Kind _kind;
  Scene* const _scene;                   // kept by the actor's record, which holds a reference to it
  const ActorRef<EngineArticulatedActor> _actor;  // a reference: a destroyed actor's record stays
  const int _link;
  const std::vector<int> _dofs;  // the DoFs that move the link
  ConstraintHandle _handle;
  bool _alive = true;
  double _weight = 0.0;
  double _saturation = -1.0;  // none
  Vec3 _localPosition = Vec3::Zero(), _targetPosition = Vec3::Zero();
  Mat3d _localRotation = Mat3d::Identity(), _targetRotation = Mat3d::Identity();
};

// The energy of one solve over the joint deltas u of the moving bodies: per body its pose terms
// (joint limits and cycle joints) and its targets.
class IKProblem {
 public:
  struct Body {
    physics::Articulation* live = nullptr;
    std::unique_ptr<physics::ArticulatedPoseTerms> terms;
    int offset = 0;  // the body's first delta in u
    std::vector<const IKTarget*> targets;
  };

  IKProblem(std::vector<Body> bodies, int numDofs) : _bodies(std::move(bodies)), _numDofs(numDofs) {}
  int NumDofs() const { return _numDofs; }
  const std::vector<Body>& Bodies() const { return _bodies; }

  // The energy at u; with `g` and `H` also its gradient and (block-diagonal) Gauss-Newton Hessian.
  double Evaluate(const VectorXd& u, VectorXd* g, MatrixXd* H) const {
    const bool derivatives = g != nullptr;
    if (derivatives) {
      g->setZero(_numDofs);
      H->setZero(_numDofs, _numDofs);
    }
    double energy = 0.0;
    for (const Body& b : _bodies) {
      const int n = b.live->NumDofs(), o = b.offset;
      const double* du = u.data() + o;
      VectorXd gb;
      MatrixXd Hb;
      energy += b.terms->Evaluate(du, derivatives ? &gb : nullptr, derivatives ? &Hb : nullptr);
      std::vector<bodies::JointState> states;
      std::vector<bodies::LinkFrame> frames;
      std::vector<MatX> J;
      const bodies::ArticulatedModel& model = b.live->Model();
      b.terms->Advance(du, states);
      model.Forward(b.live->RootRotation(), b.live->RootPosition(), states, frames);
      energies::ResidualAccumulator acc;
      if (derivatives) {
        model.Jacobians(b.live->RootRotation(), b.live->RootPosition(), states, frames, J);
        model.ChainDelta(du, J);
        acc.g = &gb;
        acc.H = &Hb;
      }
      for (const IKTarget* t : b.targets) t->AddEnergy(frames, J, acc);
      energy += acc.energy;
      if (derivatives) {
        g->segment(o, n) = gb;
        H->block(o, o, n, n) = Hb;
      }
    }
    return energy;
  }

 private:
  std::vector<Body> _bodies;
  int _numDofs;
};

// Damped Gauss-Newton (Levenberg-Marquardt) from u, with a backtracking Armijo line search along
// each step, under the limits and tolerances of `params`. The damping, relative to the largest
// curvature, starts at a sliver (a positive definite system also in the directions the targets
// leave free; nearly Gauss-Newton, which meets a reachable target quadratically) and follows the
// line search: a full step lowers it, a shortened one raises it, a refused one much more. Returns
// false when a value is not finite.
bool Minimize(const IKProblem& problem, VectorXd& u, const IKSolverParams& params) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const bool verbose = params.verbosity >= VerbosityLevel::VERBOSE;
  VectorXd g;
  MatrixXd H;
  double energy = problem.Evaluate(u, &g, &H);
  if (!std::isfinite(energy) || !g.allFinite()) return false;
  const double initialNorm = g.norm();
  double lambda = kInitialDamping;
  for (int iteration = 0;; ++iteration) {
    const double norm = g.norm();
    if (norm <= params.absTol || norm <= params.relTol * initialNorm || iteration >= params.maxIter) break;
    if (params.maxElapsedTimeSeconds > 0.0 &&
        std::chrono::duration<double>(Clock::now() - start).count() > params.maxElapsedTimeSeconds) {
      break;
    }
    const double scale = std::max(H.diagonal().maxCoeff(), std::numeric_limits<double>::min());
    MatrixXd A = H;
    A.diagonal().array() += lambda * scale;
    const VectorXd d = A.ldlt().solve(-g);
    const double slope = g.dot(d);
    double alpha = 1.0;
    int backtracks = 0;
    bool accepted = false;
    if (d.allFinite() && slope < 0.0) {
      for (;;) {
        const double trial = problem.Evaluate(u + alpha * d, nullptr, nullptr);
        if (std::isfinite(trial) && trial <= energy + kArmijo * alpha * slope) {
          accepted = true;
          break;
        }
        if (backtracks >= params.lineSearchMaxIter) break;
        alpha *= 0.5;
        ++backtracks;
      }
    }
    if (accepted) {
      u += alpha * d;
      energy = problem.Evaluate(u, &g, &H);
      if (!std::isfinite(energy) || !g.allFinite()) return false;
      lambda = backtracks == 0 ? std::max(lambda / 3.0, kMinDamping)
                               : std::min(lambda * std::pow(2.0, backtracks), kMaxDamping);
    } else {
      lambda = std::min(lambda * std::pow(2.0, backtracks + 4), kMaxDamping);  // not even a short step
    }
    if (verbose) {
      KELVO_ENGINE_LOG(LogChannel::VERBOSE, "IK iteration %d: residual %g, energy %g, step %g, backtracks %d",
                       iteration, g.norm(), energy, accepted ? alpha : 0.0, backtracks);
    }
  }
  return true;
}

bool ValidParams(const IKSolverParams& p, Error& error) {
  auto nonNegative = [](double v) { return std::isfinite(v) && v >= 0.0; };
  if (p.maxIter >= 0 && p.lineSearchMaxIter >= 0 && nonNegative(p.absTol) && nonNegative(p.relTol) &&
      nonNegative(p.positionErrorThres) && nonNegative(p.rotationErrorThres) &&
      nonNegative(p.maxElapsedTimeSeconds)) {
    return true;
  }
  KELVO_SET_ERROR(error,
                  "The IK solver parameters are invalid: the iteration counts must be non-negative, the tolerances, "
                  "thresholds and time limit finite and non-negative.");
  return false;
}

class EngineIKSolver final : public IKSolver, public ContextObject {
 public:
  explicit EngineIKSolver(engine::EngineScene* scene) : _scene(scene) {}

  engine::EngineScene* GetScene() const { return _scene.get(); }

  void Retire() override {
    _alive = false;
    for (auto& t : _targets) t->Kill();
    _slots.clear();
  }

  void SetSolverParams(const IKSolverParams& params) override { _params = params; }
  IKSolverParams GetSolverParams() const override { return _params; }

  Constraint* CreatePositionTarget(ActorHandle actor, const Real3& localPosition, const Real3& targetPosition,
                                   double weight, Error& error) override {
    if (!physics::IsFinite(localPosition) || !physics::IsFinite(targetPosition)) {
      if (Usable(error)) KELVO_SET_ERROR(error, "The positions of an IK target must be finite.");
      return nullptr;
    }
    return Create(IKTarget::Kind::kPosition, actor, ToVec(localPosition), Mat3d::Identity(), ToVec(targetPosition),
                  Mat3d::Identity(), weight, error);
  }
  Constraint* CreateRotationTarget(ActorHandle actor, const Real3& localRotation, const Real3& targetRotation,
                                   double weight, Error& error) override {
    if (!physics::IsFinite(localRotation) || !physics::IsFinite(targetRotation)) {
      if (Usable(error)) KELVO_SET_ERROR(error, "The rotation vectors of an IK target must be finite.");
      return nullptr;
    }
    return Create(IKTarget::Kind::kRotation, actor, Vec3::Zero(), bodies::ExpRotation(ToVec(localRotation)),
                  Vec3::Zero(), bodies::ExpRotation(ToVec(targetRotation)), weight, error);
  }
  void ClearPositionTarget(ActorHandle actor, Error& error) override { Clear(IKTarget::Kind::kPosition, actor, error); }
  void ClearRotationTarget(ActorHandle actor, Error& error) override { Clear(IKTarget::Kind::kRotation, actor, error); }

  bool SolveIK(Error& error) override {
    if (!Usable(error) || !ValidParams(_params, error)) return false;
    // The moving bodies, each with its targets (those of its nested link actors included), in the
    // order of the handles that name them first.
    std::vector<IKProblem::Body> bodies;
    std::map<const EngineArticulatedActor*, size_t> bodyOf;
    int numDofs = 0;
    for (auto& [value, slot] : _slots) {
      for (const IKTarget* t : {slot.position, slot.rotation}) {
        if (t == nullptr) continue;
        const EngineArticulatedActor* actor = t->GetArticulatedActor();
        auto [it, added] = bodyOf.try_emplace(actor, bodies.size());
        if (added) {
          physics::Articulation* live = t->GetArticulatedActor()->LiveBody(error);
          if (live == nullptr) return false;
          IKProblem::Body b;
          b.live = live;
          b.terms = live->PoseTerms();
          b.offset = numDofs;
          numDofs += live->NumDofs();
          bodies.push_back(std::move(b));
        }
        bodies[it->second].targets.push_back(t);
      }
    }
    if (bodies.empty()) {
      KELVO_SET_ERROR(error, "At least one target (position or rotation) must be set before calling solve_ik.");
      return false;
    }
    const IKProblem problem(std::move(bodies), numDofs);
    VectorXd u = VectorXd::Zero(numDofs);
    if (!Minimize(problem, u, _params)) {
      KELVO_SET_ERROR(error, "The IK solve gave values that are not finite; the poses are left as they were.");
      return false;
    }

    // The result: the new poses, at rest, and the targets' errors there.
    bool reached = true;
    for (const IKProblem::Body& b : problem.Bodies()) {
      physics::Articulation& body = *b.live;
      std::vector<bodies::JointState> states;
      std::vector<bodies::LinkFrame> frames;
      b.terms->Advance(u.data() + b.offset, states);
      std::vector<double> pose(size_t(body.NumDofs()));
      body.Model().PoseFromStates(states, pose.data());
      EngineArticulatedActor* actor = b.targets.front()->GetArticulatedActor();
      actor->SetArticulatedPoseFromJoints(PySpan<const double>(Span<const double>(pose.data(), pose.size())), error);
      const std::vector<double> rest(pose.size(), 0.0);
      actor->SetArticulatedJointVelocities(PySpan<const double>(Span<const double>(rest.data(), rest.size())), error);
      if (!error.IsOK()) return false;
      body.Frames(frames);
      for (const IKTarget* t : b.targets) {
        const double worst = t->WorldError(frames).cwiseAbs().maxCoeff();
        const bool position = t->GetKind() == IKTarget::Kind::kPosition;
        if (worst > (position ? _params.positionErrorThres : _params.rotationErrorThres)) {
          reached = false;
          if (_params.verbosity >= VerbosityLevel::WARNING) {
            KELVO_ENGINE_LOG_WARNING("An IK %s target of actor \"%s\" is not reached: error %g %s.",
                                     position ? "position" : "rotation", actor->GetName(), worst,
                                     position ? "m" : "rad");
          }
        }
      }
    }
    return reached;
  }

 private:
  struct Slot {
    IKTarget* position = nullptr;
    IKTarget* rotation = nullptr;
    IKTarget*& Of(IKTarget::Kind kind) { return kind == IKTarget::Kind::kPosition ? position : rotation; }
  };

  bool Usable(Error& error) const {
    if (!_alive) {
      KELVO_SET_ERROR(error, "The IK solver has been destroyed.");
      return false;
    }
    _scene->CheckAccess(error);
    if (error.IsOK() && _scene->IsDestroyed()) KELVO_SET_ERROR(error, "The IK solver's scene has been destroyed.");
    return error.IsOK();
  }

  // The live articulated actor of the solver's scene that a handle names, and its end effector:
  // the last link for an articulated actor, the link itself for one of its nested link actors. Null
  // with `error` set for any other handle.
  EngineArticulatedActor* ArticulatedActor(ActorHandle handle, int& link, Error& error) const {
    EngineArticulatedActor* actor = engine::ArticulationOwnerOf(_scene->GetActor(handle), link);
    if (actor == nullptr) {
      KELVO_SET_ERROR(error, "IK targets need a live articulated actor of the solver's scene.");
      return nullptr;
    }
    const physics::Articulation* body = actor->LiveBody(error);
    if (body == nullptr) return nullptr;
    if (link < 0) link = body->NumLinks() - 1;
    return actor;
  }

  Constraint* Create(IKTarget::Kind kind, ActorHandle handle, const Vec3& localPosition, const Mat3d& localRotation,
                     const Vec3& targetPosition, const Mat3d& targetRotation, double weight, Error& error) {
    if (!Usable(error)) return nullptr;
    int link = 0;
    EngineArticulatedActor* actor = ArticulatedActor(handle, link, error);
    if (actor == nullptr || !IKTarget::CheckWeight(weight, error)) return nullptr;
    const bodies::ArticulatedModel& model = actor->LiveBody(error)->Model();
    // The end effector is moved by the DoFs of the joints from it to the root.
    std::vector<int> dofs;
    for (int l = link; l >= 0; l = model.Joint(l).parent) {
      const bodies::ArticulatedJoint& j = model.Joint(l);
      for (int k = j.offset + j.Size() - 1; k >= j.offset; --k) dofs.push_back(k);
    }
    std::reverse(dofs.begin(), dofs.end());
    auto target = std::make_unique<IKTarget>(kind, _scene.get(), actor, link, std::move(dofs));
    target->SetLocal(localPosition, localRotation);
    target->SetTarget(targetPosition, targetRotation);
    Error ignored;
    target->SetStiffness(weight, ignored);
    IKTarget*& slot = _slots[handle.value].Of(kind);
    if (slot != nullptr) slot->Kill();  // replaced
    slot = target.get();
    _targets.push_back(std::move(target));
    return slot;
  }

  void Clear(IKTarget::Kind kind, ActorHandle handle, Error& error) {
    if (!Usable(error)) return;
    auto it = _slots.find(handle.value);
    IKTarget** slot = it != _slots.end() ? &it->second.Of(kind) : nullptr;
    if (slot == nullptr || *slot == nullptr) {
      KELVO_SET_ERROR(error, kind == IKTarget::Kind::kPosition ? "The actor has no IK position target."
                                                                : "The actor has no IK rotation target.");
      return;
    }
    (*slot)->Kill();
    *slot = nullptr;
  }

  const CountedRef<engine::EngineScene> _scene;  // a reference: a destroyed scene's record stays while the solver lives
  bool _alive = true;
  IKSolverParams _params;
  std::map<uint64_t, Slot> _slots;                 // by actor handle value
  std::vector<std::unique_ptr<IKTarget>> _targets;  // every target made, inert ones included
};

EngineIKSolver* FindSolver(const IKSolver* solver, const Context* context) {
  if (solver == nullptr || context == nullptr) return nullptr;
  return dynamic_cast<EngineIKSolver*>(const_cast<Context*>(context)->GetObjects().Find(solver));
}

}  // namespace

IKSolver* CreateIKSolver(Scene* scene, Context* context, Error& error) {
  if (!ContextGiven(context, error)) return nullptr;
  engine::EngineScene* s = UsableScene(scene, error);
  if (s == nullptr) return nullptr;
  bool owned = false;
  context->GetObjects().ForEach([&](ContextObject* object) {
    auto* other = dynamic_cast<EngineIKSolver*>(object);
    owned = owned || (other != nullptr && other->GetScene() == s);
  });
  if (owned) {
    KELVO_SET_ERROR(error, "The scene already belongs to an IK solver.");
    return nullptr;
  }
  bool supported = true;
  s->ForEachActor([&](Actor* actor) {
    const engine::ActorCapabilities* capabilities = engine::CapabilitiesOf(actor);
    supported = supported && capabilities != nullptr && capabilities->SupportsInverseKinematics();
  });
  if (!supported) {
    KELVO_SET_ERROR(error, "An IK solver needs a scene that holds only articulated and rigid actors.");
    return nullptr;
  }
  // Set up for inverse kinematics: no gravity, one island, no contact friction, no joint friction
  // or joint inertia.
  s->SetGravity(Real3{{0.0, 0.0, 0.0}});
  s->SetForceSingleIsland(true);
  s->ForEachActor([](Actor* actor) {
    if (engine::ActorCapabilities* capabilities = engine::CapabilitiesOf(actor)) {
      capabilities->DropFrictionForInverseKinematics();
    }
  });
  auto solver = std::make_unique<EngineIKSolver>(s);
  IKSolver* key = solver.get();
  return context->GetObjects().Add(key, std::move(solver));
}

void DestroyIKSolver(IKSolver* solver, Context* context, Error& error) {
  (void)error;
  EngineIKSolver* found = FindSolver(solver, context);
  if (found == nullptr) return;
  context->DestroyScene(found->GetScene());
  context->GetObjects().Remove(solver);
}

bool IsValidIKSolver(const IKSolver* solver, Context* context, Error& error) {
  (void)error;
  return FindSolver(solver, context) != nullptr;
}

}  // namespace kelvo::experimental
