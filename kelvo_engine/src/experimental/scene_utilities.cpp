// The experimental scene utilities: state restore across scenes, the improved-convergence preset
// and the debug statistics.
#include <algorithm>
#include <cmath>

#include "kelvo/experimental.h"
#include "api/scene_impl.h"

namespace kelvo::experimental {

namespace {

// Serves const and mutable scenes alike, the result carrying the constness of the argument. It
// returns null exactly when error is set, so callers need to test only the pointer.
template <typename S>
auto* ToEngineScene(S* scene, Error& error) {
  using Engine = std::conditional_t<std::is_const_v<S>, const engine::EngineScene, engine::EngineScene>;
  // A null scene and a scene of another implementation both give a null cast and share the same
  // message.
  auto* engineScene = dynamic_cast<Engine*>(scene);
  if (engineScene == nullptr) {
    KELVO_SET_ERROR(error, "A scene is required.");
    return static_cast<Engine*>(nullptr);
  }
  engineScene->CheckAccess(error);
  if (error.IsOK() && engineScene->IsDestroyed()) KELVO_SET_ERROR(error, "The scene has been destroyed.");
  return error.IsOK() ? engineScene : static_cast<Engine*>(nullptr);
}

}  // namespace

void RestoreStateFromScene(Scene* sceneTo, const Scene* sceneFrom, StateHandle handleFrom, Error& error) {
  engine::EngineScene* to = ToEngineScene(sceneTo, error);
  if (to == nullptr) return;
  // The source passes the same tests as the target, and both are done before any state is looked
  // up. The two may be the same scene.
  const engine::EngineScene* from = ToEngineScene(sceneFrom, error);
  if (from == nullptr) return;
  const std::vector<unsigned char>* bytes = from->FindState(handleFrom);
  if (bytes == nullptr) {
    KELVO_SET_ERROR(error, "The state handle does not name a captured state of the source scene.");
    return;
  }
  // A copy: restoring a scene into itself must not read what it writes.
  const std::vector<unsigned char> copy = *bytes;
  to->RestoreStateFromBytes(Span<const unsigned char>(copy.data(), copy.size()), error);
}

void ApplyImprovedConvergenceSettings(Scene* scene, Error& error) {
  engine::EngineScene* s = ToEngineScene(scene, error);
  if (s == nullptr) return;
  // The preset is built on a local copy and handed over in one call at the end, so settings not
  // touched here keep the scene's values.
  SolverParams params = s->GetSolverParams();
  NonLinearSolverParams& n = params.nonLinearSolver;
  // The iteration limits are only ever raised: a scene whose limit is already above the preset's
  // constant keeps its own. The settings after these two are overwritten whatever they were.
  n.maxIter = std::max(n.maxIter, kImprovedMaxIterations);
  n.lineSearchMaxIter = std::max(n.lineSearchMaxIter, kImprovedLineSearchMaxIterations);
  n.psdProjMode = PsdProjectionMode::ALWAYS;
  n.gradientDescentFallback = true;
  n.explosionControl = true;
  params.linearSolver.solverType = LinearSolverType::LDLT;
  s->SetSolverParams(params, error);
}

namespace {

// The actors of one live scene (which `scene` receives) that are contact sides (rigid, soft and
// nested link actors), sorted; or false with `error` set.
bool ContactActorsOf(Span<const Actor* const> actors, const engine::EngineScene*& scene,
                     std::vector<const Actor*>& sides, Error& error) {
  for (size_t i = 0; i < actors.size; ++i) {
    const Actor* actor = actors[i];
    const engine::ActorCapabilities* capabilities = engine::CapabilitiesOf(actor);
    // A null actor ends up here as well, and the message tells the two cases apart.
    if (capabilities == nullptr || !capabilities->IsContactSide()) {
      KELVO_SET_ERROR(error, actor == nullptr ? "The actor lists must not hold None."
                                              : "Contact force batches are only available for rigid, soft, rod, shell "
                                                "and nested link actors.");
      return false;
    }
    if (capabilities->IsDestroyed()) {
      KELVO_SET_ERROR(error, "The actor has been destroyed.");
      return false;
    }
    const auto* owner = dynamic_cast<const engine::EngineScene*>(actor->GetScene());
    // The first actor seen fixes the scene. Because scene is passed by reference and kept between
    // calls, the second list is held to the scene found by the first.
    if (scene != nullptr && owner != scene) {
      KELVO_SET_ERROR(error, "The actors of a contact force batch must belong to one scene.");
      return false;
    }
    scene = owner;
    sides.push_back(actor);
  }
  // The membership test in GetContactForceWorldBatch is a binary search and needs this order. An
  // actor listed twice does no harm, since only presence is asked, not a count.
  std::sort(sides.begin(), sides.end());
  return true;
}

}  // namespace

// Returns the magnitude of the net force between the two groups. Zero is also the result on
// failure, so error has to be read to tell the two apart.
double GetContactForceWorldBatch(Span<const Actor* const> actors, Span<const Actor* const> colliders, Error& error) {
  const engine::EngineScene* scene = nullptr;
  std::vector<const Actor*> a, b;
  if (!ContactActorsOf(actors, scene, a, error) || !ContactActorsOf(colliders, scene, b, error)) return 0.0;
  if (scene == nullptr) return 0.0;  // two empty lists
  scene->CheckAccess(error);
  if (!error.IsOK()) return 0.0;
  auto in = [](const std::vector<const Actor*>& set, const Actor* actor) {
    return std::binary_search(set.begin(), set.end(), actor);
  };
  // The samples report the force on their colliding side; the collider takes the opposite.
  Real3 total{{0.0, 0.0, 0.0}};
  for (const physics::ContactSample& s : scene->GetWorld()->GetContactSamples()) {
    const Actor* colliding = scene->ActorOfSide(s, false);
    const Actor* collider = scene->ActorOfSide(s, true);
    // A pair can be sampled with either side as the colliding one, so both directions are tested.
    // With P in a and Q in b, a force of 5 along z on colliding P adds 5, and a force of -3 on
    // colliding Q adds 3, for a total of 8. The tests are independent: if both actors are in both
    // lists, the sample is added and subtracted and cancels out.
    if (in(a, colliding) && in(b, collider)) total = total + s.force;
    if (in(b, colliding) && in(a, collider)) total = total - s.force;
  }
  // The vectors are summed before the length is taken: (3, 0, 0) and (0, 4, 0) give 5, not 7, and
  // opposite forces cancel.
  return std::sqrt(Dot(total, total));
}

DebugStats GetDebugStats(const Scene* scene, Error& error) {
  const engine::EngineScene* s = ToEngineScene(scene, error);
  DebugStats stats;
  // If the scene is refused, the default-constructed statistics are returned and error holds the
  // reason.
  if (s != nullptr) stats.maxResidualNormRelativeError = s->GetWorld()->GetStatistics().maxConsistencyError;
  return stats;
}

}  // namespace kelvo::experimental
