// EngineScene: stepping, step callbacks, statistics, actors, state capture and restore.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include "base/engine_log.h"
#include "kelvo/context.h"
#include "kelvo_core/utils/task_scheduler.h"
#include "kelvo_core/reflect/json.h"
#include "kelvo_core/utils/atomic_file.h"
#include "bodies/soft/soft_body.h"
#include "api/rigid_collider.h"
#include "api/scene_impl.h"
#include "api/state_slots.h"

namespace kelvo::engine {

using SReflect::JsonArray;
using SReflect::JsonObject;
using SReflect::JsonValue;
using SReflect::SerializeJson;

namespace {

// Used both as an error message and as a log argument. A literal lives as long as the process, so
// an error may keep the pointer to it.
constexpr const char* kSceneDestroyed = "The scene has been destroyed.";

// The counters are shared by the whole process, so two scenes never hand out the same value. A
// handle from one scene is therefore simply not found in another scene's tables. They start at 1,
// so 0 is never drawn from them.
std::atomic<uint64_t> g_nextActorValue{1};
std::atomic<uint64_t> g_nextCallbackValue{1};
std::atomic<uint64_t> g_nextStateValue{1};
// Only compared with other registrations and never handed out as a handle, so it may start at 0.
std::atomic<uint64_t> g_nextRegistrationOrder{0};

using Clock = std::chrono::steady_clock;
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Scene header of a captured state: magic, version, actor slots, reserved, total time; then the
// world's own bytes.
constexpr uint32_t kSceneStateMagic = 0x5343534bu;  // "KSCS" read as little endian
// A restore accepts this exact number only. Any change to the layout or meaning of the captured
// bytes needs a new number, or older bytes would be read under the new rules.
constexpr uint32_t kSceneStateVersion = 3;
// The five 32-bit words take 20 bytes and the time, a double, 8, so the header has 28 bytes. The
// fields are copied one after the other without padding. The fourth and fifth words hold the byte
// counts of the constraints' part and of the soft actors' frames.
constexpr size_t kSceneHeaderBytes = 5 * 4 + 8;

// SetSolverParams asks this before it touches the world, so a single bad field refuses the whole
// set. One combined answer is enough, because the caller reports one message for all fields.
bool ValidSolverParams(const SolverParams& p) {
  const NonLinearSolverParams& n = p.nonLinearSolver;
  const LinearSolverParams& l = p.linearSolver;
  // A NaN fails the first comparison and an infinity the second, so neither passes as a tolerance.
  auto nonNegative = [](double x) { return x >= 0.0 && std::isfinite(x); };
  // An enumeration may hold a number outside its enumerators. The cast catches negative ones, and
  // COUNT itself is already out of range.
  auto inRange = [](auto e, auto count) { return static_cast<int32_t>(e) >= 0 && e < count; };
  // The limits differ on purpose: the nonlinear solver needs at least one iteration, while the
  // line search may have 0. The line-search factor lies strictly between 0 and 1, so both ends are
  // refused. The linear iteration limit may also be the AUTO constant, which is accepted
  // separately from the range test.
  return n.maxIter >= 1 && n.dResidualAssemblyPeriod >= 1 && nonNegative(n.maxElapsedTimeSeconds) &&
         nonNegative(n.absTol) && nonNegative(n.relTol) && nonNegative(n.relStepTol) && nonNegative(n.absDivTol) &&
         nonNegative(n.relDivTol) && n.lineSearchMaxIter >= 0 && n.lineSearchAlpha > 0.0 && n.lineSearchAlpha < 1.0 &&
         nonNegative(n.lineSearchWolfe1) && nonNegative(n.lineSearchWolfe2) &&
         nonNegative(n.lineSearchMaxRelIncrease) && inRange(n.solverType, NonLinearSolverType::COUNT) &&
         inRange(n.convergenceMode, NonLinearSolverConvergenceMode::COUNT) &&
         inRange(n.psdProjMode, PsdProjectionMode::COUNT) && inRange(n.lineSearchType, LineSearchType::COUNT) &&
         inRange(n.linearToleranceStrategy, LinearToleranceStrategy::COUNT) &&
         inRange(n.verbosity, VerbosityLevel::COUNT) && nonNegative(l.absTol) && nonNegative(l.relTol) &&
         nonNegative(l.relDivTol) && (l.maxIter >= 0 || l.maxIter == AUTO_LINEAR_SOLVER_MAX_ITER) &&
         l.restartSize >= 1 && inRange(l.solverType, LinearSolverType::COUNT) &&
         inRange(l.preconditionerType, PreconditionerType::COUNT) &&
         inRange(l.normType, LinearSolverConvergenceNorm::COUNT) && inRange(l.verbosity, VerbosityLevel::COUNT) &&
         inRange(p.integrationMethod, IntegrationMethod::COUNT) &&
         inRange(p.experimentalEval.frictionModel, CoulombFrictionModel::COUNT) &&
         nonNegative(p.experimentalEval.consistencyResNormStep);
}


// Values go in unchecked. A non-finite one surfaces later, when CaptureStateToFile serializes the
// tree and turns the exception into an error.
JsonValue JsonReals(const double* values, size_t count) {
  JsonArray array;
  for (size_t i = 0; i < count; ++i) array.emplace_back(values[i]);
  return JsonValue(std::move(array));
}

}  // namespace

uint64_t NewActorValue() { return g_nextActorValue.fetch_add(1); }

// Gives a text built at run time the lifetime of a literal. The nodes of a std::set never move, so
// earlier pointers survive later insertions, and a repeated text returns the entry it already has.
// Each distinct text stays in memory until the process ends, so use it for failure messages rather
// than for frequent ones.
const char* PersistentMessage(std::string text) {
  static std::mutex mutex;
  static auto* messages = new std::set<std::string>();  // never freed: errors keep pointers
  std::lock_guard<std::mutex> lock(mutex);
  return messages->insert(std::move(text)).first->c_str();
}

// Held by shared pointer both in the scene's list and in the snapshot of a running RunCallbacks. A
// change made through one is seen through the other, and the callable lives until the last of them
// lets go.
struct EngineScene::Registration {
  uint64_t handle = 0;
  // Lower numbers run first; equal ones run in order of registration.
  int priority = 0;
  uint64_t order = 0;
  std::string debugName;
  StepCallback callback;
  // Removing the entry from its list does not reach a snapshot already taken. This flag does, so a
  // callback cancelled by an earlier one in the same round is skipped.
  bool cancelled = false;
};

EngineScene::EngineScene(SceneHandle handle, std::string name)
    : _handle(handle), _name(std::move(name)), _world(std::make_unique<physics::PhysicsWorld>()), _debugDraw(*this) {
  // Index 0 belongs to the default-constructed, empty layer name. It also counts towards the layer
  // limit in LayerIndex.
  _layers.emplace_back();
}

EngineScene::~EngineScene() = default;

// Passes when nobody steps the scene or when the caller is the stepping thread, which is what lets
// step callbacks use the scene. It only looks and reserves nothing; Claim is the call that takes
// the scene for a thread.
void EngineScene::CheckAccess(Error& error) const {
  const std::thread::id stepping = _stepThread.load();
  if (stepping != std::thread::id() && stepping != std::this_thread::get_id()) {
    KELVO_SET_ERROR(error,
                    "The scene is being stepped on another thread; concurrent access to a scene is illegal.");
  }
}

// A destroyed scene has no world any more and reports zero gravity instead of failing.
Real3 EngineScene::GetGravity() const {
  const physics::PhysicsWorld* world = GetWorld();
  return world ? world->GetSettings().gravity : Real3{};
}

// There is no error parameter, so both a destroyed scene and a value the world refuses are
// reported through the log only.
void EngineScene::SetGravity(const Real3& gravity) {
  physics::PhysicsWorld* world = GetWorld();
  if (world == nullptr) {
    KELVO_ENGINE_LOG_ERROR("Scene.set_gravity: %s", kSceneDestroyed);
    return;
  }
  Error error;
  world->SetGravity(gravity, error);
  if (!error.IsOK()) KELVO_ENGINE_LOG_ERROR("Scene.set_gravity: %s The gravity is unchanged.", error.message);
}

void EngineScene::SetSolverParams(const SolverParams& params, Error& error) {
  if (IsDestroyed()) {
    KELVO_SET_ERROR(error, kSceneDestroyed);
  } else if (!ValidSolverParams(params)) {
    KELVO_SET_ERROR(error,
                    "Invalid solver parameters: iteration counts must be positive, tolerances non-negative and "
                    "finite, the line-search factor in (0, 1) and every enumeration a valid value.");
  } else {
    // Starts from the world's current settings, because the parameters cover only part of them.
    // Building the settings from scratch would reset the others, such as gravity.
    physics::WorldSettings settings = _world->GetSettings();
    settings.integrationMethod = params.integrationMethod;
    settings.nonLinearSolver = params.nonLinearSolver;
    settings.linearSolver = params.linearSolver;
    settings.experimentalEval = params.experimentalEval;
    _world->SetSettings(settings, error);
    // Remembered only once the world has accepted them, so a refused set leaves the previously
    // stored parameters in place.
    if (error.IsOK()) _solverParams = params;
  }
}

double EngineScene::GetLastTimeStep() const {
  const physics::PhysicsWorld* world = GetWorld();
  return world ? world->GetLastTimeStep() : 0.0;
}

// ---- Stepping ---------------------------------------------------------------------------------

void EngineScene::RunCallbacks(const Registrations& list, const StepInfo& info) {
  const Registrations snapshot = list;  // cancelling or registering inside a callback is safe
  for (const auto& registration : snapshot) {
    // Tested before each callback, since the one before may have destroyed the scene. The flag is
    // set at once, while the world and the lists stay until EndStep.
    if (IsDestroyed()) return;
    if (!registration->cancelled && registration->callback) registration->callback(info);
  }
}

void EngineScene::Step(double timeStepSec) {
  // Written as a negation so that a NaN, which fails every comparison, is refused too. Zero is
  // accepted and handled further down.
  if (!(timeStepSec >= 0.0) || !std::isfinite(timeStepSec)) {
    KELVO_ENGINE_LOG_ERROR("Scene.step: the time step %g is negative, infinite or not a number; no step is taken.",
                           timeStepSec);
    return;
  }
  // Decided under the lock, reported after it is released: the log callback may be Python code
  // that steps, destroys or shuts down this very scene.
  enum class Refusal { eNone, eDestroyed, eBusy } refusal = Refusal::eNone;
  // The step holds a reference until it returns: a destruction meanwhile (by a callback, or by another
  // thread) leaves the teardown to EndStep, and the record must outlive it.
  CountedRef<Scene> keep;
  {
    // The test for a running step and the claim happen under one lock. With two separate steps,
    // two threads could both find the scene idle and both start stepping.
    std::lock_guard<std::mutex> lock(_lifeMutex);
    if (_destroyed.load()) {
      refusal = Refusal::eDestroyed;
    } else if (_stepThread.load() != std::thread::id()) {
      refusal = Refusal::eBusy;
    } else {
      _stepThread.store(std::this_thread::get_id());
      keep = CountedRef<Scene>(this);
    }
  }
  if (refusal == Refusal::eDestroyed) {
    KELVO_ENGINE_LOG_ERROR("Scene.step: %s", kSceneDestroyed);
    return;
  }
  if (refusal == Refusal::eBusy) {
    KELVO_ENGINE_LOG_ERROR(
        "Scene.step: the scene is already being stepped (from a step callback or another thread); no step is "
        "taken.");
    return;
  }
  // Runs on every way out, including an exception thrown by a callback, so the scene cannot stay
  // marked as being stepped. It is declared after `keep` and therefore destroyed before it:
  // EndStep still works on a living record, even if `keep` is the last reference.
  struct EndGuard {
    EngineScene& scene;
    ~EndGuard() { scene.EndStep(); }
  } endGuard{*this};

  const Clock::time_point start = Clock::now();
  PerformanceStats perf;
  const StepInfo info{this, timeStepSec};

  Clock::time_point phase = Clock::now();
  RunCallbacks(_preStep, info);
  perf.preStepCallbacksDurationSec = SecondsSince(phase);

  // A pre-step callback may have destroyed the scene. Then the solve and the post-step callbacks
  // are skipped and the earlier solver statistics stay; only the timings are stored.
  if (!IsDestroyed()) {
    phase = Clock::now();
    SolverStats stats;
    // With a step of 0 the world is not advanced and the total time stays the same, but AfterSolve
    // and both rounds of callbacks still run. The solver statistics then fall back to their
    // defaults.
    if (timeStepSec > 0.0) {
      Error error;
      {
        // The step's parallel loops run on the context's workers (bit-identical for any number),
        // which stay alive until the step ends, even if the context is shut down meanwhile.
        ScopedTaskScheduler scheduler(ShareGlobalTaskScheduler());
        _world->SetConstraintStepLength(timeStepSec);
        _world->Step(timeStepSec, error);
      }
      const physics::StepStatistics& s = _world->GetStatistics();
      // Every live actor of every kind (links included) is in _liveActors.
      const bool anyDynamic = std::any_of(_liveActors.begin(), _liveActors.end(),
                                          [](const auto& entry) { return !entry.second->IsStatic(); });
      // A failed solve does not advance the total time, yet the function goes on, so post-step
      // callbacks run and can read the failure from the status. DIVERGED is reported only if some
      // live actor is not static; otherwise there was nothing to solve for and the status is NONE.
      if (!error.IsOK()) {
        KELVO_ENGINE_LOG_ERROR("Scene.step: %s", error.message);
        stats.convergenceStatus = anyDynamic ? ConvergenceStatus::DIVERGED : ConvergenceStatus::NONE;
      } else {
        _totalTime += timeStepSec;
        if (anyDynamic) {
          stats.maxNonLinearIters = s.iterations;
          stats.residualNorm = s.residual;
          stats.maxLineSearchIters = s.lineSearchIterations;
          stats.convergenceStatus = s.status;
        }
      }
    }
    // Stored before the post-step callbacks, so these read the statistics of the step just taken.
    // The performance statistics are stored at the very end because they include the callbacks'
    // time; a callback still sees those of the step before.
    _solverStats = stats;
    AfterSolve(timeStepSec);
    perf.solveStepDurationSec = SecondsSince(phase);

    phase = Clock::now();
    RunCallbacks(_postStep, info);
    perf.postStepCallbacksDurationSec = SecondsSince(phase);
  }
  perf.totalStepDurationSec = SecondsSince(start);
  _performanceStats = perf;
}

// Takes the scene for the calling thread in the same way Step does. `owned` tells whether the
// thread already held it before the call, for example inside a step callback; in that case nothing
// is taken, and the outer holder is the one to let go. A destroyed scene or one held by another
// thread gives an error.
bool EngineScene::Claim(bool& owned, Error& error) {
  std::lock_guard<std::mutex> lock(_lifeMutex);
  owned = _stepThread.load() == std::this_thread::get_id();
  if (_destroyed.load()) {
    KELVO_SET_ERROR(error, kSceneDestroyed);
  } else if (!owned && _stepThread.load() != std::thread::id()) {
    KELVO_SET_ERROR(error, "The scene is being stepped on another thread; concurrent access to a scene is illegal.");
  } else if (!owned) {
    _stepThread.store(std::this_thread::get_id());
  }
  // The answer is read from `error`, so it has to come in without an earlier failure.
  return error.IsOK();
}

// The deferred teardown and the release of the stepping thread share one hold of the lock. A
// MarkDestroyed on another thread thus either finds the step running and leaves the teardown to
// it, or finds the scene idle and does it itself; it cannot fall between the two.
void EngineScene::EndStep() {
  Registrations doomed;
  {
    std::lock_guard<std::mutex> lock(_lifeMutex);
    // The teardown first: until the stepping thread lets go, no other thread's access passes
    // CheckAccess, so none meets the lists (and the records) being freed.
    if (_teardownPending) doomed = TearDownLocked();
    _stepThread.store(std::thread::id());
  }
  // `doomed` is dropped here, outside the lock (dropping a callback may need the interpreter).
}

// The caller must hold _lifeMutex. The callbacks are returned instead of dropped here, because
// destroying a callable can run foreign code, which must not happen under this lock.
EngineScene::Registrations EngineScene::TearDownLocked() {
  _teardownPending = false;
  _recorder.reset();
  _world.reset();
  _states.clear();
  // These are plain pointers into the actor lists, so they go before the lists that own the
  // actors.
  _liveActors.clear();
  ForEachActorList([](const auto& list) {
    for (const auto& actor : list) actor->MarkDestroyed();
  });
  // The lists' references go (records nothing else refers to are freed), unless ForEachActor walks them.
  _actorOfSide.Clear();
  // Plain pointers again, emptied before the owning lists are.
  _softActorOfBody.clear();
  // (a walk running lets them go when it ends)
  if (_actorWalks == 0) ClearActorLists();
  _liveConstraints.clear();
  for (auto& constraint : _constraints) constraint->MarkDestroyed();
  if (_constraintWalks == 0) _constraints.clear();
  Registrations doomed = std::move(_preStep);
  // The pre-step list was moved and this one is copied, so `doomed` holds every registration by
  // the time both lists are cleared below.
  doomed.insert(doomed.end(), _postStep.begin(), _postStep.end());
  _preStep.clear();
  _postStep.clear();
  return doomed;
}

void EngineScene::MarkDestroyed() {
  Registrations doomed;
  {
    std::lock_guard<std::mutex> lock(_lifeMutex);
    // The exchange makes a second call, from any thread, return without doing anything. The flag
    // is set even when a step is running, so that step stops calling callbacks although its world
    // still exists.
    if (_destroyed.exchange(true)) return;
    if (_stepThread.load() != std::thread::id()) {
      _teardownPending = true;  // the stepping thread frees everything when its step ends
    } else {
      doomed = TearDownLocked();
    }
  }
  _debugDraw.Retire();
}

// ---- Step callbacks -----------------------------------------------------------------------------

CallbackHandle EngineScene::Register(Registrations& list, std::string_view debugName, StepCallback callback,
                                     int priority) {
  // Stays at its default value when the scene is destroyed, and that is what the caller gets back.
  CallbackHandle handle;
  if (IsDestroyed()) {
    KELVO_ENGINE_LOG_ERROR("Scene: cannot register the step callback \"%.*s\": %s", static_cast<int>(debugName.size()),
                           debugName.data(), kSceneDestroyed);
    return handle;
  }
  auto registration = std::make_shared<Registration>();
  registration->handle = g_nextCallbackValue.fetch_add(1);
  registration->priority = priority;
  registration->order = g_nextRegistrationOrder.fetch_add(1);
  registration->debugName.assign(debugName.data(), debugName.size());
  registration->callback = std::move(callback);
  // Keeps the list sorted by priority, then by registration order. With entries (0, order 3), (0,
  // order 4) and (5, order 1), a new (0, order 7) is placed before the 5, at index 2: it runs
  // after its equals and before higher numbers.
  auto position = std::upper_bound(list.begin(), list.end(), registration, [](const auto& a, const auto& b) {
    return a->priority != b->priority ? a->priority < b->priority : a->order < b->order;
  });
  list.insert(position, registration);
  handle.value = registration->handle;
  return handle;
}

CallbackHandle EngineScene::RegisterPreStepCallback(std::string_view debugName, StepCallback callback, int priority) {
  return Register(_preStep, debugName, std::move(callback), priority);
}

CallbackHandle EngineScene::RegisterPostStepCallback(std::string_view debugName, StepCallback callback,
                                                     int priority) {
  return Register(_postStep, debugName, std::move(callback), priority);
}

void EngineScene::CancelCallback(CallbackHandle handle) {
  if (!handle.IsValid()) return;
  // Declared outside the loop so that the callable is destroyed only on return, after the list
  // entry has been erased. Code run by that destruction then finds the list in order.
  std::shared_ptr<Registration> doomed;
  // Handle values are unique across both lists, so the search may stop at the first match. An
  // unknown or already cancelled handle does nothing.
  for (Registrations* list : {&_preStep, &_postStep}) {
    auto it = std::find_if(list->begin(), list->end(), [&](const auto& r) { return r->handle == handle.value; });
    if (it != list->end()) {
      (*it)->cancelled = true;
      doomed = std::move(*it);
      list->erase(it);
      return;  // `doomed` drops the callable unless a running step still holds it
    }
  }
}

// ---- Actors --------------------------------------------------------------------------------------

bool EngineScene::LayerIndex(std::string_view name, uint32_t& index) {
  // A known name returns its existing index, so actors naming the same layer share it. A new name
  // is appended, which leaves the indices already given out unchanged.
  for (size_t i = 0; i < _layers.size(); ++i) {
    if (_layers[i] == name) {
      index = static_cast<uint32_t>(i);
      return true;
    }
  }
  if (_layers.size() >= static_cast<size_t>(physics::kNumLayers)) return false;
  _layers.emplace_back(name);
  index = static_cast<uint32_t>(_layers.size() - 1);
  return true;
}

// Returns a shared reference, so the shape data stays alive for the caller independently of the
// handle.
std::shared_ptr<const ShapeData> EngineScene::FindActorShape(const ShapeHandle& handle, Error& error) const {
  if (IsDestroyed()) {
    KELVO_SET_ERROR(error, kSceneDestroyed);
    return nullptr;
  }
  std::shared_ptr<const ShapeData> shape = ShapeRegistry::GetData(handle);
  if (!shape) KELVO_SET_ERROR(error, "The shape handle does not refer to a shape.");
  return shape;
}

bool EngineScene::CheckContactAndLayer(const ContactParams& contact, const DynamicString& layerName, uint32_t& layer,
                                       Error& error) {
  // The negated comparison refuses a NaN as well as negative values.
  if (!(contact.coulombFrictionCoefficient >= 0.0) || !std::isfinite(contact.coulombFrictionCoefficient)) {
    KELVO_SET_ERROR(error, "The Coulomb friction coefficient must be non-negative and finite.");
    return false;
  }
  if (!physics::ValidContactParams(contact, error)) return false;
  // Comes last because it may add a layer name. Parameters refused above therefore use up none of
  // the scene's layers.
  if (!LayerIndex(std::string_view(layerName.data(), layerName.size()), layer)) {
    KELVO_SET_ERROR(error, "A scene has at most 32 contact layers.");
    return false;
  }
  return true;
}

bool EngineScene::BoundarySamplingOf(ActorBoundaryElementType elementType,
                                     const std::optional<BoundarySubsamplingParams>& subsampling,
                                     physics::BoundarySampling& out, Error& error) {
  // Without subsampling parameters only the element type is set, and density and strategy keep
  // whatever `out` held on entry. The check at the end covers both cases.
  out.elementType = elementType;
  if (subsampling) {
    out.density = subsampling->subsamplingDensity;
    out.strategy = subsampling->strategy;
  }
  return physics::ValidBoundarySampling(out, error);
}

Actor* EngineScene::CreateRigidActor(const RigidActorParams& params, Error& error) {
  // Everything that can be refused is checked before the world is asked for a body. The actor
  // record and its handle come last, so a failure on the way leaves no actor behind.
  std::shared_ptr<const ShapeData> shape = FindActorShape(params.shape, error);
  if (!shape) return nullptr;
  if (!shape->collider) {
    KELVO_SET_ERROR(error, "The shape cannot be the shape of a rigid actor (a triangle mesh must be closed).");
    return nullptr;
  }
  RigidCollider collider;
  if (!ChooseCollider(*shape, params.colliderType, params.sdf, ColliderOwner::kRigidActor, collider, error)) {
    return nullptr;
  }
  if (params.isStatic && (params.linearVelocity || params.angularVelocity)) {
    KELVO_SET_ERROR(error, "A static rigid actor takes no initial velocity.");
    return nullptr;
  }
  const ContactParams& contact = params.contact;
  physics::BoundarySampling sampling;
  if (!BoundarySamplingOf(params.boundaryElementType, params.boundarySubsampling, sampling, error)) return nullptr;
  uint32_t layer = 0;
  if (!CheckContactAndLayer(contact, params.layer, layer, error)) return nullptr;

  // The placement of the collider's own frame within the shape's frame. The body lives in the
  // collider's frame, so its world transform gets this pose appended, and the quantities given in
  // the shape's frame are converted back with the inverse.
  const TransformRT& pose = shape->colliderPose;
  physics::RigidBodyDesc desc;
  desc.shape = collider.shape;
  desc.collider = collider.standIn;
  desc.isCollider = collider.isCollider;
  desc.pointCloud = collider.pointCloud;
  desc.padThreshold = collider.padThreshold;
  desc.worldFromLocal = params.worldFromLocal * pose;
  desc.isStatic = params.isStatic;
  desc.hasGravity = params.hasGravity;
  desc.density = params.density;
  desc.mass = params.mass;
  // For a pose without rotation and with translation (1, 0, 0), a center of mass at (1, 0, 0) in
  // the shape's frame becomes the origin of the collider's frame.
  if (params.centerOfMass) desc.centerOfMass = TransformPointInverse(pose, *params.centerOfMass);
  // Only the rotation matters for the inertia; the pose's translation is left out.
  if (params.momentOfInertia) desc.momentOfInertia = RotateInertia(Conjugate(pose.rotation), *params.momentOfInertia);
  desc.linearVelocity = params.linearVelocity;
  desc.angularVelocity = params.angularVelocity;
  desc.layer = layer;
  desc.contact = contact;
  desc.sampling = sampling;
  // Must follow the assignment above, which would overwrite it.
  desc.sampling.nodes = collider.pointCloud;
  const physics::BodyId body = _world->CreateBody(desc, error);
  if (!error.IsOK()) return nullptr;

  EngineActor::Setup setup;
  setup.handle.value = g_nextActorValue.fetch_add(1);
  setup.name.assign(params.name.data(), params.name.size());
  setup.body = body;
  setup.isStatic = params.isStatic;
  setup.colliderType = collider.type;
  setup.contact = contact;
  setup.colliderPose = pose;
  setup.shape = std::move(shape);
  setup.creation = params;
  // The actor keeps its parameters but not the handle; it refers to the shape through the shared
  // data in `setup.shape`.
  setup.creation.shape = ShapeHandle{};
  EngineActor* actor = AddActor(_actors, std::move(setup));
  // Written into the header of a captured state. A restore is refused when the scene's number
  // differs from the captured one.
  ++_numRigidCreated;
  return actor;
}

Actor* EngineScene::CreateSoftActor(const SoftActorParams& params, Error& error) {
  // Others meet a plain soft actor through its surface mesh, and it reports so.
  return CreateSoftActor(params, ColliderType::MESH, GridSdfParams{}, error);
}


Actor* EngineScene::CreateSoftActor(const SoftActorParams& params, ColliderType colliderType,
                                    const GridSdfParams& sdfParams, Error& error) {
  std::shared_ptr<const ShapeData> shape = FindActorShape(params.shape, error);
  if (!shape) return nullptr;
  if (shape->kind != ShapeKind::eTetrahedralMesh) {
    KELVO_SET_ERROR(error, "The shape of a soft actor must be a tetrahedral mesh.");
    return nullptr;
  }
  // MESH: the surface mesh answers for the actor; SDF: a grid of its rest shape carried through its
  // elements; AUTO: SDF when the shape carries a grid, else MESH; NONE: nothing meets it (its own
  // samples still meet the others, and distances to its surface mesh are still measured).
  if (colliderType == ColliderType::AUTO) colliderType = shape->model.sdf ? ColliderType::SDF : ColliderType::MESH;
  // AUTO has been replaced by SDF or MESH by now, so whatever is left here is a type a soft actor
  // cannot have.
  if (colliderType != ColliderType::NONE && colliderType != ColliderType::MESH && colliderType != ColliderType::SDF) {
    KELVO_SET_ERROR(error, "Soft actors support the collider types NONE, AUTO, MESH and SDF.");
    return nullptr;
  }
  const ContactParams& contact = params.contact;
  uint32_t layer = 0;
  if (!CheckContactAndLayer(contact, params.layer, layer, error)) return nullptr;
  physics::SoftBodyDesc desc;
  if (colliderType == ColliderType::SDF) {
    desc.sdf = ShapeGridSdf(*shape, sdfParams, error);
    if (!desc.sdf) return nullptr;
    desc.sdfFrame = params.worldFromLocal;
  }
  // The coordinates are a flat x, y, z sequence, so 12 values make 4 nodes. The body gets world
  // positions, while the actor keeps the untransformed ones as its rest positions.
  desc.positions.resize(shape->coordinates.size());
  for (size_t n = 0; n < shape->coordinates.size() / 3; ++n) {
    const Real3 world = TransformPoint(params.worldFromLocal, Real3{{shape->coordinates[3 * n], shape->coordinates[3 * n + 1],
                                                                     shape->coordinates[3 * n + 2]}});
    for (int k = 0; k < 3; ++k) desc.positions[3 * n + size_t(k)] = world[k];
  }
  desc.tets.assign(shape->connectivity.begin(), shape->connectivity.end());
  desc.material = params.material;
  // The description only points to this view, so it has to stay in scope until CreateSoftBody has
  // returned.
  std::optional<PerElementSoftMaterialDataView> perElement = PerElementMaterialView(*shape);
  if (perElement) desc.perElement = &*perElement;
  desc.hasGravity = params.hasGravity;
  desc.hasInertia = params.hasInertia;
  desc.hasStress = params.hasStress;
  desc.layer = layer;
  desc.contact = contact;
  desc.boundaryElementType = params.boundaryElementType;
  desc.isCollider = colliderType != ColliderType::NONE;
  const physics::SoftBodyId body = _world->CreateSoftBody(desc, error);
  if (!error.IsOK()) return nullptr;

  EngineSoftActor::Setup setup;
  setup.handle.value = g_nextActorValue.fetch_add(1);
  setup.name.assign(params.name.data(), params.name.size());
  setup.body = body;
  setup.colliderType = colliderType;
  setup.worldFromLocal = params.worldFromLocal;
  setup.contact = contact;
  // Copied before the next line moves `shape` away; the other order would read through an empty
  // pointer.
  setup.restLocal = shape->coordinates;
  setup.shape = std::move(shape);
  setup.creation = params;
  setup.creation.shape = ShapeHandle{};
  // The table is indexed by body id and grows on demand, with null in the gaps. If body 3 is the
  // first entry, the table gets size 4 and slots 0 to 2 stay null, so readers must skip null
  // slots.
  if (_softActorOfBody.size() <= body) _softActorOfBody.resize(size_t(body) + 1, nullptr);
  EngineSoftActor* actor = AddActor(_softActors, std::move(setup));
  _softActorOfBody[body] = actor;
  return actor;
}

// Draws from the same counter as the Create functions and NewActorValue, so the values cannot
// collide.
uint64_t EngineScene::NextActorHandleValue() { return g_nextActorValue.fetch_add(1); }

// Works in two stages: the actor is released at once, but its record may stay in the lists, marked
// as destroyed, until enough of them have gathered for a sweep.
void EngineScene::DestroyActor(ActorHandle handle) {
  DestroyOneActor(handle);
  DropDestroyedActors();
}

void EngineScene::ClearActorLists() {
  ForEachActorList([](auto& list) { list.clear(); });
}

void EngineScene::EndActorWalk() {
  // Walks can be nested, and only the end of the outermost one may empty the lists. This completes
  // a teardown that happened during the walk and had to leave them standing.
  if (--_actorWalks == 0 && IsDestroyed()) ClearActorLists();
}

void EngineScene::DropDestroyedActors() {
  // A sweep goes through every actor list, so it waits until it pays off: with 10 live actors, it
  // starts once 42 destroyed ones are counted. It never runs during a walk, whose indices would
  // shift when entries are erased.
  if (_actorWalks > 0 || IsDestroyed() || _numDestroyedInLists < 32 + _liveActors.size()) return;
  _numDestroyedInLists = 0;
  auto destroyed = [](const auto& actor) { return actor->IsDestroyed(); };
  ForEachActorList([&destroyed](auto& list) { std::erase_if(list, destroyed); });
}

void EngineScene::DestroyOneActor(ActorHandle handle) {
  if (IsDestroyed()) return;
  auto it = _liveActors.find(handle.value);
  // An unknown or already destroyed handle is ignored, so destroying twice does no harm.
  if (it == _liveActors.end()) return;
  Actor* actor = it->second;
  // A nested soft or link actor goes with its owner only.
  if (actor->IsNestedSoftActor() || actor->IsNestedLinkActor()) {
    // The error is not looked at; only whether the owner is still live decides. While it is, the
    // request is ignored.
    Error ownerError;
    if (_liveActors.count(actor->GetArticulatedActor(ownerError).value) != 0) return;
  }
  // From here on GetActor no longer finds the actor, and the test above counts it as gone when one
  // of its nested actors is destroyed.
  _liveActors.erase(it);
  _debugDraw.ForgetActor(handle);
  DestroyConstraintsOf(handle);
  ActorCapabilities* capabilities = CapabilitiesOf(actor);
  // The count feeds the threshold in DropDestroyedActors and grows only when the release reports
  // success.
  if (capabilities != nullptr && capabilities->ReleaseFromScene(*this)) ++_numDestroyedInLists;
}

// Removes just the lookup entry and the debug drawing state. It neither releases the actor nor
// counts it for a sweep.
void EngineScene::ForgetNestedActor(ActorHandle handle) {
  _liveActors.erase(handle.value);
  _debugDraw.ForgetActor(handle);
}

// Returns a plain pointer that does not keep the actor alive, or null for an unknown handle or a
// destroyed scene.
Actor* EngineScene::GetActor(ActorHandle handle) {
  if (IsDestroyed()) return nullptr;
  auto it = _liveActors.find(handle.value);
  return it == _liveActors.end() ? nullptr : it->second;
}

int EngineScene::GetNumActors() const { return IsDestroyed() ? 0 : static_cast<int>(_liveActors.size()); }

void EngineScene::ForEachActor(const std::function<void(Actor*)>& callback) {
  if (!callback) return;
  // By index over the actors that existed when the iteration started: actors the callback creates
  // are appended and not visited, destroyed ones are skipped (and stay in the lists until the walk
  // ends).
  // (the reference outlives the walk: the end of a walk over a destroyed scene's lists lets its
  // actors go, whose references to it may be the last ones)
  const CountedRef<Scene> keep(this);
  struct WalkGuard {
    EngineScene& scene;
    explicit WalkGuard(EngineScene& s) : scene(s) { ++scene._actorWalks; }
    ~WalkGuard() { scene.EndActorWalk(); }
  } walk(*this);
  // The counts are taken up front for every kind, so an actor created by a callback is not
  // visited, even if its kind comes later in the walk.
  const size_t rigid = _actors.size(), soft = _softActors.size(), articulated = _articulatedActors.size(),
               rodShell = _rodShellActors.size();
  for (size_t i = 0; i < rigid && i < _actors.size() && !IsDestroyed(); ++i) {
    // Fetched anew from the list in each round, because a callback that creates an actor may make
    // the vector reallocate. The actor itself does not move.
    EngineActor* actor = _actors[i].get();
    if (!actor->IsDestroyed()) callback(actor);
  }
  for (size_t i = 0; i < soft && i < _softActors.size() && !IsDestroyed(); ++i) {
    EngineSoftActor* actor = _softActors[i].get();
    if (!actor->IsDestroyed()) callback(actor);
  }
  for (size_t i = 0; i < articulated && i < _articulatedActors.size() && !IsDestroyed(); ++i) {
    EngineArticulatedActor* actor = _articulatedActors[i].get();
    if (actor->IsDestroyed()) continue;
    callback(actor);
    // The number of links is read again each time, as the callback may have destroyed the owner
    // and emptied its links.
    for (size_t l = 0; l < actor->Links().size() && !IsDestroyed(); ++l) {  // its nested link actors
      // Held through the call: a callback that destroys the owner lets its links go.
      const ActorRef<EngineLinkActor> link = actor->Links()[l];
      if (!link->IsDestroyed()) callback(link.get());
    }
  }
  for (size_t i = 0; i < rodShell && i < _rodShellActors.size() && !IsDestroyed(); ++i) {
    EngineRodShellActor* actor = _rodShellActors[i].get();
    if (!actor->IsDestroyed()) callback(actor);
  }
}

// ---- State capture ---------------------------------------------------------------------------------

void EngineScene::CaptureBytes(DynamicArray<unsigned char>& out, Error& error) const {
  if (IsDestroyed()) {
    KELVO_SET_ERROR(error, kSceneDestroyed);
    return;
  }
  // Copies the raw bytes in the machine's own byte order and without padding. The width of each
  // value's type is therefore part of the format, and the reader expects 32-bit words before the
  // time.
  auto put = [&out](const auto& value) {
    unsigned char bytes[sizeof(value)];
    std::memcpy(bytes, &value, sizeof(value));
    out.AppendRange(bytes, bytes + sizeof(value));
  };
  put(kSceneStateMagic);
  put(kSceneStateVersion);
  put(_numRigidCreated);
  // `out` may already hold bytes, so positions are measured instead of assumed. Starting from an
  // empty array, this is 12; the second count is at 16, the time at 20 and the constraints begin
  // at 28.
  const size_t constraintBytesAt = out.size();
  put(uint32_t{0});  // the byte count of the constraints' part, which follows the header
  put(uint32_t{0});  // the byte count of the soft actors' frames, which follow the constraints
  put(_totalTime);
  const size_t constraintsAt = out.size();
  CaptureConstraintState(out);
  const uint32_t constraintBytes = static_cast<uint32_t>(out.size() - constraintsAt);
  // The count is known only after the part has been written, so it replaces the zero placed above.
  // The address is computed from the offset now, because appending may have moved the buffer.
  std::memcpy(out.data() + constraintBytesAt, &constraintBytes, sizeof(constraintBytes));
  const size_t framesAt = out.size();
  CaptureSoftFrames(out);
  const uint32_t frameBytes = static_cast<uint32_t>(out.size() - framesAt);
  std::memcpy(out.data() + constraintBytesAt + sizeof(uint32_t), &frameBytes, sizeof(frameBytes));
  // The world's part comes last and has no byte count: a restore hands it everything that remains.
  _world->CaptureState(out, error);
}

// The soft actors' local frames (which recentering moves): 7 values per live slot (rotation x, y, z,
// w, translation x, y, z).
void EngineScene::CaptureSoftFrames(DynamicArray<unsigned char>& out) const {
  CaptureStateSlots(out, _softActorOfBody, [](const EngineSoftActor& actor, std::vector<double>& values) {
    const TransformRT frame = actor.GetRootTransform();
    // LoadSoftFrames reads the values in this same order, so the two must change together.
    values = {frame.rotation.x,    frame.rotation.y,    frame.rotation.z,   frame.rotation.w,
              frame.translation[0], frame.translation[1], frame.translation[2]};
  });
}

// Only reads and checks; no actor changes. That lets the restore refuse bad frames before it has
// touched anything.
bool EngineScene::ReadSoftFrames(Span<const unsigned char> data, std::vector<double>& frames, Error& error) const {
  static constexpr const char* kInvalid = "The state data holds an invalid soft actor frame.";
  static constexpr StateSlotMessages kMessages{"The state was captured from a scene with a different set of soft actors.",
                                               kInvalid, "The state data's soft actor part has a wrong length."};
  if (!ReadStateSlots(data, _softActorOfBody, [](const EngineSoftActor&) { return 7u; }, kMessages, frames,
                      error)) {
    return false;
  }
  for (size_t at = 0; at + 7 <= frames.size(); at += 7) {
    const double* q = frames.data() + at;
    // Accepts rotations whose length differs from 1 by less than 1e-6: (0, 0, 0, 1) passes and (0,
    // 0, 0, 0.999) does not. The negated form also refuses NaN values.
    if (!(std::fabs(std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]) - 1.0) < 1e-6)) {
      KELVO_SET_ERROR(error, kInvalid);
      return false;
    }
  }
  return true;
}

// Expects frames that ReadSoftFrames has accepted for this same set of actors, since it does not
// check the length again.
void EngineScene::LoadSoftFrames(const std::vector<double>& frames) {
  size_t at = 0;
  for (EngineSoftActor* actor : _softActorOfBody) {
    // Skipped slots use up no values. With live actors in slots 0 and 2 only, the first takes
    // values 0 to 6 and the second 7 to 13.
    if (actor == nullptr || actor->IsDestroyed()) continue;
    const double* v = frames.data() + at;
    actor->SetFrame(TransformRT{Quaternion{v[0], v[1], v[2], v[3]}, Real3{{v[4], v[5], v[6]}}});
    at += 7;
  }
}

StateHandle EngineScene::CaptureState(Error& error) {
  DynamicArray<unsigned char> bytes;
  CaptureBytes(bytes, error);
  // A failed capture stores nothing and returns a default handle, so no half-written state can be
  // restored later.
  if (!error.IsOK()) return {};
  StateHandle handle;
  handle.value = g_nextStateValue.fetch_add(1);
  _states[handle.value].assign(bytes.begin(), bytes.end());
  return handle;
}

void EngineScene::RestoreStateFromBytes(Span<const unsigned char> data, Error& error) {
  if (IsDestroyed()) {
    KELVO_SET_ERROR(error, kSceneDestroyed);
    return;
  }
  if (data.size < kSceneHeaderBytes || (data.size > 0 && data.data == nullptr)) {
    KELVO_SET_ERROR(error, "The state data is too short to be a captured scene state.");
    return;
  }
  // Copied out instead of read in place, because the caller's bytes need not be aligned for these
  // types.
  uint32_t header[5];
  double totalTime = 0.0;
  std::memcpy(header, data.data, sizeof(header));
  std::memcpy(&totalTime, data.data + sizeof(header), sizeof(totalTime));
  if (header[0] != kSceneStateMagic || header[1] != kSceneStateVersion) {
    KELVO_SET_ERROR(error, "The state data was not captured from a scene of this engine build.");
    return;
  }
  if (header[2] != _numRigidCreated) {
    KELVO_SET_ERROR(error, "The state was captured from a scene with a different set of actors.");
    return;
  }
  if (!(totalTime >= 0.0) || !std::isfinite(totalTime)) {
    KELVO_SET_ERROR(error, "The state data holds an invalid simulation time.");
    return;
  }
  // The constraints' part and the soft actors' frames (their byte counts in the header's fourth and
  // fifth words) and the world's part are checked whole before anything changes.
  if (header[3] > data.size - kSceneHeaderBytes || header[4] > data.size - kSceneHeaderBytes - header[3]) {
    KELVO_SET_ERROR(error, "The state data is truncated.");
    return;
  }
  // The test above subtracts from the known size instead of adding the counts, so huge counts
  // cannot wrap around and pass. With 40 bytes of constraints and 60 of frames, the frames start
  // at 68 and the world's part at 128.
  const size_t framesAt = kSceneHeaderBytes + header[3];
  const size_t worldAt = framesAt + header[4];
  std::vector<double> targets, frames;
  if (!ReadConstraintState(Span<const unsigned char>(data.data + kSceneHeaderBytes, header[3]), &targets, error) ||
      !ReadSoftFrames(Span<const unsigned char>(data.data + framesAt, header[4]), frames, error)) {
    return;
  }
  // The world goes first because it can still refuse its part. The time, the constraints and the
  // frames are changed only after it has succeeded, and none of those steps reports an error.
  _world->RestoreState(Span<const uint8_t>(data.data + worldAt, data.size - worldAt), error);
  if (!error.IsOK()) return;
  _totalTime = totalTime;
  LoadConstraintState(targets);
  LoadSoftFrames(frames);
}

void EngineScene::RestoreState(StateHandle handle, bool releaseImmediately, Error& error) {
  auto it = _states.find(handle.value);
  if (it == _states.end()) {
    KELVO_SET_ERROR(error, IsDestroyed() ? kSceneDestroyed
                                         : "The state handle does not name a captured state of this scene.");
    return;
  }
  RestoreStateFromBytes(Span<const unsigned char>(it->second.data(), it->second.size()), error);
  // The state is released even if the restore failed, so a caller who wants to try again must not
  // ask for immediate release.
  if (releaseImmediately) _states.erase(handle.value);
}

void EngineScene::CaptureStateToBytes(DynamicArray<unsigned char>& outData, Error& error) {
  // The bytes are appended to what `outData` already holds. A restore expects the header at the
  // first byte, so start with an empty array.
  CaptureBytes(outData, error);
}

void EngineScene::ReleaseState(StateHandle handle) { _states.erase(handle.value); }

void EngineScene::ReleaseAllStates() { _states.clear(); }

// Compares the captured bytes, which include the simulation time: the same configuration at two
// different times is not equal. An unknown handle gives false, even when compared with itself.
bool EngineScene::IsEqualState(StateHandle stateA, StateHandle stateB) {
  auto a = _states.find(stateA.value);
  auto b = _states.find(stateB.value);
  return a != _states.end() && b != _states.end() && a->second == b->second;
}

// Writes a readable summary of the live actors as JSON. It lacks the header and the world's bytes,
// so RestoreStateFromBytes cannot load it.
void EngineScene::CaptureStateToFile(std::string_view filePath, Error& error) {
  if (IsDestroyed()) {
    KELVO_SET_ERROR(error, kSceneDestroyed);
    return;
  }
  const std::string path(filePath);
  // A NUL inside the path would end it early wherever it is passed on as a C string, and a
  // different file would be written.
  if (path.empty() || path.find('\0') != std::string::npos) {
    KELVO_SET_ERROR(error, "The state file path is empty or holds a NUL character.");
    return;
  }
  JsonArray actors;
  ForEachActor([&actors](Actor* actor) {
    // Not every velocity query has to succeed for every kind of actor. A failure is dropped so
    // that one actor does not spoil the whole file, and the returned value is written as it is.
    Error ignored;
    JsonObject entry;
    entry["handle"] = JsonValue(static_cast<int64_t>(actor->GetHandle().value));
    entry["name"] = JsonValue(std::string(actor->GetName()));
    entry["isStatic"] = JsonValue(actor->IsStatic());
    const TransformRT root = actor->GetRootTransform();
    JsonObject transform;
    const double rotation[4] = {root.rotation.x, root.rotation.y, root.rotation.z, root.rotation.w};
    transform["rotation"] = JsonReals(rotation, 4);
    transform["translation"] = JsonReals(&root.translation[0], 3);
    entry["rootTransform"] = JsonValue(std::move(transform));
    const Real3 linear = actor->IsStatic() ? Real3{} : actor->GetLinearVelocity(ignored);
    const Real3 angular = actor->IsStatic() ? Real3{} : actor->GetAngularVelocity(ignored);
    entry["linearVelocity"] = JsonReals(&linear[0], 3);
    entry["angularVelocity"] = JsonReals(&angular[0], 3);
    actors.emplace_back(std::move(entry));
  });
  JsonObject root;
  root["scene"] = JsonValue(_name);
  root["lastTimeStep"] = JsonValue(GetLastTimeStep());
  root["totalSimulationTime"] = JsonValue(_totalTime);
  root["actors"] = JsonValue(std::move(actors));
  std::string text;
  try {
    text = SerializeJson(JsonValue(std::move(root)), true);
  } catch (const std::exception&) {
    KELVO_SET_ERROR(error, "The scene state holds a non-finite number and cannot be written as JSON.");
    return;
  }
  // Written next to the target and renamed over it, so a failure never leaves a partial file.
  const std::string failure = SaveFileAtomically(path, text);
  if (!failure.empty()) {
    // The text is built at run time and the error keeps only a pointer, so it needs storage that
    // outlives this function.
    KELVO_SET_ERROR(error, PersistentMessage("Could not write the state file \"" + path + "\": " + failure + "."));
  }
}

}  // namespace kelvo::engine
