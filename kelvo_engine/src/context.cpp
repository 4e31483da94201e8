/*
 * Implements the process-wide engine context: one object that owns the task scheduler, the shape
 * registry and the table of live scenes. InitGlobalContext builds it in a mutex-guarded slot and
 * publishes its address through an atomic, from which GetContext reads it. ShutdownGlobalContext
 * withdraws that address first and destroys the object afterwards, so initialization and shutdown
 * must alternate. Shape creation checks its input, builds a collider and bounds, and hands the
 * finished data to the registry for a handle. Scenes are found by handle value or by pointer under
 * a separate scene mutex.
 */
#include "kelvo/context.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "debug_server_impl.h"
#include "engine_log.h"
#include "scene_impl.h"
#include "shape_registry.h"

namespace kelvo {

namespace {

using engine::EngineScene;
using engine::ShapeData;
using engine::ShapeKind;

// Lives outside the context, so a scene handle from before a shutdown does not match a scene made
// after the next initialization. Counting starts at 1, which leaves 0 unused as a handle value.
std::atomic<uint64_t> g_nextSceneValue{1};

bool AllFinite(const Real3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// Checks flat mesh arrays: whole nodes and elements, at least one element, finite coordinates,
// indices of existing nodes. Returns false with `error` set.
bool ValidateMeshArrays(Span<const double> coordinates, Span<const int> connectivity, int nodesPerElement,
                        Error& error) {
  if (coordinates.size == 0 || connectivity.size == 0) {
    KELVO_SET_ERROR(error, "The mesh is empty: it needs coordinates and connectivity.");
    return false;
  }
  if (coordinates.size % 3 != 0) {
    KELVO_SET_ERROR(error, "The coordinates must hold three values (x, y, z) per node.");
    return false;
  }
  // Relies on nodesPerElement being nonzero; the callers here pass 4 or 3. With 4, eight indices
  // make two tetrahedra, while ten are refused.
  if (connectivity.size % static_cast<size_t>(nodesPerElement) != 0) {
    KELVO_SET_ERROR(error, nodesPerElement == 4 ? "The connectivity must hold four node indices per tetrahedron."
                                                : "The connectivity must hold three node indices per triangle.");
    return false;
  }
  const size_t numNodes = coordinates.size / 3;
  // Node indices are ints, so a node count beyond the int range could not be addressed by the
  // connectivity.
  if (numNodes > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      connectivity.size > static_cast<size_t>(std::numeric_limits<int>::max())) {
    KELVO_SET_ERROR(error, "The mesh has too many nodes or elements.");
    return false;
  }
  for (double c : coordinates) {
    if (!std::isfinite(c)) {
      KELVO_SET_ERROR(error, "A node coordinate is not finite.");
      return false;
    }
  }
  for (int index : connectivity) {
    // The sign is tested first because the cast would turn a negative index into a huge unsigned
    // value. Twelve coordinates give four nodes, so 0 to 3 pass and 4 is refused.
    if (index < 0 || static_cast<size_t>(index) >= numNodes) {
      KELVO_SET_ERROR(error, "A connectivity index does not name an existing node.");
      return false;
    }
  }
  return true;
}

// Requires at least one node and whole triples, since the first node is read unconditionally to
// seed both corners. CreateMesh calls it only after ValidateMeshArrays has established this.
Aabb BoundsOf(const std::vector<double>& coordinates) {
  Real3 lo{{coordinates[0], coordinates[1], coordinates[2]}};
  Real3 hi = lo;
  for (size_t i = 0; i < coordinates.size(); i += 3) {
    for (size_t c = 0; c < 3; ++c) {
      lo[c] = std::min(lo[c], coordinates[i + c]);
      hi[c] = std::max(hi[c], coordinates[i + c]);
    }
  }
  return MakeAabb(lo, hi);
}

class EngineContext final : public Context {
 public:
  explicit EngineContext(int numWorkerThreads) : _scheduler(numWorkerThreads) {}

  ~EngineContext() override {
    // The destructor body runs before the members are destroyed, so the scenes are marked while
    // the scheduler and the shape registry still exist.
    std::map<uint64_t, EngineScene*> doomed;
    {
      std::lock_guard<std::mutex> lock(_sceneMutex);
      doomed.swap(_scenes);
    }
    // Outside the lock: destroying a scene drops its step callbacks, which may need the interpreter.
    for (auto& [value, scene] : doomed) scene->MarkDestroyed();
  }

  TaskScheduler& GetTaskScheduler() override { return _scheduler; }

  void SetIsSingleThreaded(bool isSingleThreaded) override { _scheduler.SetSerial(isSingleThreaded); }
  // True in two cases: the context was built with no workers, or serial mode is switched on.
  // Turning serial mode off therefore does not make a context with zero workers multi-threaded.
  bool IsSingleThreaded() const override { return _scheduler.GetNumWorkerThreads() == 0 || _scheduler.IsSerial(); }
  // Reports the workers in use, not those created: with 7 workers the result is 0 in serial mode
  // and 7 again once it is switched off.
  int GetNumThreads() const override { return _scheduler.IsSerial() ? 0 : _scheduler.GetNumWorkerThreads(); }

  ShapeHandle CreateTetMeshShape(Span<const double> coordinates, Span<const int> connectivity,
                                 Error& error) override {
    return CreateMesh(coordinates, connectivity, 4, error);
  }

  ShapeHandle CreateTriMeshShape(Span<const double> coordinates, Span<const int> connectivity,
                                 Error& error) override {
    return CreateMesh(coordinates, connectivity, 3, error);
  }

  ShapeHandle CreateSphereShape(const Real3& center, double radius, Error& error) override {
    if (!AllFinite(center)) {
      KELVO_SET_ERROR(error, "The sphere center must be finite.");
      return {};
    }
    auto data = std::make_shared<ShapeData>();
    // The radius gets no check of its own here; a refusal comes back through `error`, and nothing
    // is registered then.
    data->collider = physics::Shape::CreateSphere(radius, error);
    if (!error.IsOK()) return {};
    data->kind = ShapeKind::eSphere;
    data->center = center;
    data->radius = radius;
    const Real3 extent{{radius, radius, radius}};
    data->bounds = MakeAabb(center - extent, center + extent);
    return _shapes.Add(std::move(data));
  }

  ShapeHandle CreatePlaneShape(const Real3& normal, double distance, Error& error) override {
    auto data = std::make_shared<ShapeData>();
    data->collider = physics::Shape::CreatePlane(normal, distance, error);
    if (!error.IsOK()) return {};
    data->kind = ShapeKind::ePlane;
    // The normal is read back from the collider, so the bounds below follow the one it actually
    // uses.
    data->normal = data->collider->GetPlaneNormal();
    data->distance = distance;
    // The half space below the plane: bounded only along an axis-aligned normal.
    constexpr double inf = std::numeric_limits<double>::infinity();
    Real3 lo{{-inf, -inf, -inf}};
    Real3 hi{{inf, inf, inf}};
    for (size_t axis = 0; axis < 3; ++axis) {
      const Real3& n = data->normal;
      // An exact comparison: a normal even slightly off an axis keeps infinite bounds on every
      // side, because a tilted half space has no finite limit along any axis.
      const bool alongAxis = std::abs(n[axis]) == 1.0;
      if (alongAxis && n[axis] > 0.0) hi[axis] = distance;
      // For a normal of (0, 0, -1) and distance 2 the half space is -z <= 2, so z starts at -2.
      // With (0, 0, 1) the line above gives an upper limit of 2 instead.
      if (alongAxis && n[axis] < 0.0) lo[axis] = -distance;
    }
    data->bounds = MakeAabb(lo, hi);
    return _shapes.Add(std::move(data));
  }

  Aabb GetShapeAabb(ShapeHandle shape, Error& error) override {
    std::shared_ptr<const ShapeData> data = engine::ShapeRegistry::GetData(shape);
    if (!data) {
      KELVO_SET_ERROR(error, "The shape handle does not refer to a shape.");
      return {};
    }
    return data->bounds;
  }

  void ReleaseShape(ShapeHandle shape) override { _shapes.Release(shape); }
  int GetNumShapes() const override { return _shapes.GetNumShapes(); }

  void EnableFileCache(bool enable) override { _shapes.EnableFileCache(enable); }
  bool IsFileCacheEnabled() const override { return _shapes.IsFileCacheEnabled(); }
  void ClearFileCache() override { _shapes.ClearFileCache(); }
  void ClearFileFromCache(std::string_view filePath) override { _shapes.ClearFileFromCache(filePath); }

  Scene* CreateScene(std::string_view name) override {
    SceneHandle handle;
    handle.value = g_nextSceneValue.fetch_add(1);
    // The scene is allocated before the lock is taken, so the mutex covers only the insertion into
    // the map.
    EngineScene* scene = engine::AllocateScene(handle, std::string(name));
    std::lock_guard<std::mutex> lock(_sceneMutex);
    _scenes[handle.value] = scene;
    return scene;
  }

  void DestroyScene(Scene* scene) override {
    EngineScene* doomed = nullptr;
    {
      std::lock_guard<std::mutex> lock(_sceneMutex);
      // Searches by address without dereferencing the argument, so a pointer that is not in the
      // map, such as one already destroyed, leaves the call without effect.
      for (auto it = _scenes.begin(); it != _scenes.end(); ++it) {
        if (it->second == scene) {
          doomed = it->second;
          _scenes.erase(it);
          break;
        }
      }
    }
    // Called after the lock is released, for the same reason as in the destructor.
    if (doomed != nullptr) doomed->MarkDestroyed();
  }

  Scene* GetScene(SceneHandle handle) override {
    std::lock_guard<std::mutex> lock(_sceneMutex);
    auto it = _scenes.find(handle.value);
    return it == _scenes.end() ? nullptr : it->second;
  }

  bool IsValidScene(const Scene* scene) const override {
    if (scene == nullptr) return false;
    std::lock_guard<std::mutex> lock(_sceneMutex);
    // Compares addresses only, so a pointer to a scene that is gone can be passed. The cost grows
    // with the number of live scenes, unlike the lookup by handle in GetScene.
    for (const auto& [value, live] : _scenes) {
      if (live == scene) return true;
    }
    return false;
  }

  int GetNumScenes() const override {
    std::lock_guard<std::mutex> lock(_sceneMutex);
    return static_cast<int>(_scenes.size());
  }

  // The debug server belongs to the process, not to this context; initialization and shutdown only
  // switch whether it is usable.
  DebugServer& GetDebugServer() override { return engine::GetProcessDebugServer(); }

 private:
  ShapeHandle CreateMesh(Span<const double> coordinates, Span<const int> connectivity, int nodesPerElement,
                         Error& error) {
    // Must come first: the bounds and the collider below are computed from arrays assumed to be
    // well formed.
    if (!ValidateMeshArrays(coordinates, connectivity, nodesPerElement, error)) return {};
    auto data = std::make_shared<ShapeData>();
    data->nodesPerElement = nodesPerElement;
    data->coordinates.assign(coordinates.begin(), coordinates.end());
    data->connectivity.assign(connectivity.begin(), connectivity.end());
    data->bounds = BoundsOf(data->coordinates);
    if (nodesPerElement == 4) {
      data->kind = ShapeKind::eTetrahedralMesh;
      // A tetrahedral mesh needs its collider: a failure reaches the caller and no shape is
      // registered, whereas the triangle branch keeps its collider error local and registers the
      // shape anyway.
      data->collider = physics::Shape::CreateTetMesh(coordinates, connectivity, nullptr, error);
      if (!error.IsOK()) return {};
    } else {
      data->kind = ShapeKind::eTriangleMesh;
      // An open or inward-facing surface is still a valid shape; it just cannot be a rigid collider.
      Error colliderError;
      data->collider = physics::Shape::CreateTriangleMesh(coordinates, connectivity, nullptr, colliderError);
    }
    return _shapes.Add(std::move(data));
  }

  // Declared before the registry, so it is destroyed after it.
  TaskScheduler _scheduler;
  engine::ShapeRegistry _shapes;
  // Guards _scenes alone. It is mutable so that const queries such as GetNumScenes can lock it.
  mutable std::mutex _sceneMutex;
  std::map<uint64_t, EngineScene*> _scenes;  // live scenes by handle value
};

std::mutex& ContextMutex() {
  static std::mutex mutex;
  return mutex;
}

// Owned here; the pointer is read without the mutex by GetContext, so it is atomic.
std::unique_ptr<EngineContext>& ContextSlot() {
  static std::unique_ptr<EngineContext> slot;
  return slot;
}
std::atomic<Context*> g_context{nullptr};

// Throws while its callers hold the context mutex; their lock guards release it as the stack
// unwinds.
[[noreturn]] void Fail(const char* message, const char* file, int line) {
  Error error;
  error.Set(message, file, line);
  throw KelvoErrorException(error);
}

}  // namespace

int ResolveWorkerThreadCount(int requested) {
  // hardware_concurrency may return 0 when the count is unknown, so at least one processor is
  // assumed.
  const int processors = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  // A negative request means automatic, leaving one processor for the calling thread: 8 processors
  // give 7 workers, and 1 gives none. Explicit requests are capped, so 20 becomes 8 and 0 stays 0.
  if (requested < 0) return processors - 1;
  return std::min(requested, processors);
}

void InitGlobalContext(int numWorkerThreads) {
  std::lock_guard<std::mutex> lock(ContextMutex());
  if (ContextSlot()) {
    Fail("Ranvilor Physics is already initialized. Call shutdown() before initializing it again.", __FILE__,
         __LINE__);
  }
  ContextSlot() = std::make_unique<EngineContext>(ResolveWorkerThreadCount(numWorkerThreads));
  // Published only after construction has finished, so GetContext cannot return a partly built
  // context. If the constructor throws, the slot and the pointer both stay empty.
  g_context.store(ContextSlot().get());
  engine::SetDebugServerUsable(true);
}

Context* GetContext() { return g_context.load(); }

void CheckContext() {
  if (GetContext() == nullptr) {
    Fail("Ranvilor Physics is not initialized. Call initialize() first.", __FILE__, __LINE__);
  }
}

void ShutdownGlobalContext() {
  std::unique_ptr<EngineContext> doomed;
  {
    std::lock_guard<std::mutex> lock(ContextMutex());
    if (!ContextSlot()) {
      Fail("Ranvilor Physics is not initialized, so it cannot be shut down.", __FILE__, __LINE__);
    }
    // Cleared before the context is moved out and destroyed, so new GetContext calls return null
    // during the teardown.
    g_context.store(nullptr);
    doomed = std::move(ContextSlot());
  }
  // Outside the mutex: stopping the server and joining the workers may take a while, and
  // both may still be logging.
  engine::SetDebugServerUsable(false);
  // Runs the context's destructor here, after the debug server is switched off and before the
  // callback is reset, so messages logged during teardown still find the callback in place.
  doomed.reset();
  engine::ResetCallback();
}

}  // namespace kelvo
