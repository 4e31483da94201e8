/*
 * Owns the one global context and carries out its shape, scene and threading operations. Built or
 * loaded shape data goes through the shape registry, which gives the caller a handle, and loading
 * from a file tries a cache first. Scenes live in a map under its own mutex, with one reference
 * held by the context. InitGlobalContext builds the context under a global mutex and only then
 * publishes its pointer for lock-free reads by GetContext; shutdown withdraws the pointer first
 * and destroys the context after the mutex is released.
 */
#include "kelvo/context.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "api/debug_server_impl.h"
#include "base/engine_log.h"
#include "api/scene_impl.h"
#include "kelvo_core/model/model_utils.h"
#include "kelvo_core/records/data_records.h"
#include "api/shape_builder.h"
#include "api/shape_registry.h"

namespace kelvo {

namespace {

using engine::EngineScene;
using engine::ShapeData;

// Shared by successive contexts, so a scene handle kept from before a shutdown does not match a
// scene made after the next initialization. Counting starts at 1, so 0 is not given to a scene.
std::atomic<uint64_t> g_nextSceneValue{1};

class EngineContext final : public Context {
 public:
  explicit EngineContext(int numWorkerThreads) : _scheduler(std::make_shared<TaskScheduler>(numWorkerThreads)) {}

  // The debug server is stopped, scenes become tombstones (and go once nothing refers to them), the
  // engine's log callback is dropped,
  // and the workers are joined once no loop runs on them any more (a step on another thread
  // holds the scheduler until it ends).
  ~EngineContext() override {
    // Switched off before anything is torn down, the reverse of InitGlobalContext, which switches
    // it on last.
    engine::SetDebugServerUsable(false);
    std::map<uint64_t, EngineScene*> doomed;
    {
      std::lock_guard<std::mutex> lock(_sceneMutex);
      // The swap empties the map in one step, so lookups by GetScene or IsValidScene find nothing
      // while the scenes are being taken down.
      doomed.swap(_scenes);
    }
    // Outside the lock: destroying a scene drops its step callbacks, which may need the interpreter.
    for (auto& [value, scene] : doomed) {
      // Must come before Release, which may delete the scene when the context held the last
      // reference.
      scene->MarkDestroyed();
      scene->Release();  // the context's reference
    }
    engine::ResetCallback();
  }

  TaskScheduler& GetTaskScheduler() override { return *_scheduler; }
  const std::shared_ptr<TaskScheduler>& ShareTaskScheduler() const { return _scheduler; }

  void SetIsSingleThreaded(bool isSingleThreaded) override { _scheduler->SetSerial(isSingleThreaded); }
  bool IsSingleThreaded() const override {
    // A pool without workers is single-threaded whatever the serial flag says.
    return _scheduler->GetNumWorkerThreads() == 0 || _scheduler->IsSerial();
  }
  // A pool of 8 workers reports 8, and 0 while it is set to serial; the calling thread is not
  // counted.
  int GetNumThreads() const override { return _scheduler->IsSerial() ? 0 : _scheduler->GetNumWorkerThreads(); }

  ShapeHandle CreateMeshShape(const MeshDataView& mesh, Error& error) override {
    return Register(engine::BuildMeshShape(mesh, error), error);
  }
  ShapeHandle CreateMeshShape(const MeshData& mesh, Error& error) override {
    return CreateMeshShape(MakeView(mesh), error);
  }
  ShapeHandle CreateModelShape(const ModelDataView& model, Error& error) override {
    return Register(engine::BuildModelShape(model, error), error);
  }
  ShapeHandle CreateModelShape(const ModelData& model, Error& error) override {
    return CreateModelShape(MakeView(model), error);
  }

  ShapeHandle CreateTetMeshShape(Span<const double> coordinates, Span<const int> connectivity,
                                 Error& error) override {
    // 4 is the number of nodes per element, a tetrahedron here; the triangle version below passes
    // 3.
    return Register(engine::BuildMeshShape(coordinates, connectivity, 4, error), error);
  }

  ShapeHandle CreateTriMeshShape(Span<const double> coordinates, Span<const int> connectivity,
                                 Error& error) override {
    return Register(engine::BuildMeshShape(coordinates, connectivity, 3, error), error);
  }

  ShapeHandle CreateSphereShape(const Real3& center, double radius, Error& error) override {
    return Register(engine::BuildSphereShape(center, radius, error), error);
  }

  ShapeHandle CreatePlaneShape(const Real3& normal, double distance, Error& error) override {
    return Register(engine::BuildPlaneShape(normal, distance, error), error);
  }

  ShapeHandle LoadShapeFromFile(std::string_view filePath, Error& error) override {
    return LoadShapeFromFile(filePath, kUnitScale, TransformRT{}, error);
  }
  ShapeHandle LoadShapeFromFile(std::string_view filePath, const Real3& bakeScale, const TransformRT& bakeTransform,
                                Error& error) override {
    // An error already set by an earlier call is kept and no loading is tried.
    if (!error.IsOK()) return {};
    // Scale and transform are part of the key because they are baked into the data: the same file
    // at scale 1 and at scale 2 must not share an entry.
    const engine::FileCacheKey key{std::string(filePath), bakeScale, bakeTransform};
    // A hit still gives a new handle, over the same shared data, so each load is paired with its
    // own release.
    if (std::shared_ptr<const ShapeData> cached = _shapes.FindCached(key)) return _shapes.Add(std::move(cached));
    std::shared_ptr<const ShapeData> data = LoadShape(
        [&](Error& e) { return model::LoadFromFile(filePath, e); }, bakeScale, bakeTransform, error);
    if (!data) return {};
    // The cache takes its share before the pointer is moved into the registry; the other way round
    // it would be given a null pointer.
    _shapes.AddCached(key, data);
    return _shapes.Add(std::move(data));
  }
  ShapeHandle LoadShapeFromBytes(Span<const char> fileData, MeshFileType format, Error& error) override {
    return LoadShapeFromBytes(fileData, format, kUnitScale, TransformRT{}, error);
  }
  ShapeHandle LoadShapeFromBytes(Span<const char> fileData, MeshFileType format, const Real3& bakeScale,
                                 const TransformRT& bakeTransform, Error& error) override {
    // There is no path to serve as a key here, so bytes are loaded anew on each call.
    if (!error.IsOK()) return {};
    return Register(LoadShape([&](Error& e) { return model::LoadFromBytes(fileData, format, e); }, bakeScale,
                              bakeTransform, error),
                    error);
  }

  MeshDataView GetShapeMesh(ShapeHandle shape, Error& error) override {
    return ViewShape(shape, engine::MainMeshView, error);
  }
  MeshDataView GetShapeSurfaceMesh(ShapeHandle shape, Error& error) override {
    return ViewShape(shape, engine::SurfaceMeshView, error);
  }
  MeshDataView GetShapeVisualMesh(ShapeHandle shape, Error& error) override {
    return ViewShape(shape, engine::VisualMeshView, error);
  }
  // Holding the result keeps the data alive after the handle is released, which the mesh views
  // need as they do not own their arrays. An unknown handle gives null and sets no error.
  std::shared_ptr<const void> RetainShapeData(ShapeHandle shape) override {
    return engine::ShapeRegistry::GetData(shape);
  }

  Aabb GetShapeAabb(ShapeHandle shape, Error& error) override {
    std::shared_ptr<const ShapeData> data = DataOf(shape, error);
    return data ? data->bounds : Aabb{};
  }

  ArticulatedShapeInfo GetArticulatedShapeInfo(ShapeHandle shape, Error& error) override {
    // Both outcomes set an error: a known shape gets this message, an unknown handle the one from
    // DataOf.
    if (DataOf(shape, error)) KELVO_SET_ERROR(error, "Only supported for articulated shapes: the shape is not articulated.");
    return {};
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
    // Built before the lock is taken, so the mutex covers only the entry into the map.
    auto* scene = new EngineScene(handle, std::string(name));  // its first reference is the context's
    std::lock_guard<std::mutex> lock(_sceneMutex);
    _scenes[handle.value] = scene;
    return scene;
  }

  // Searches by address without reading the scene, so null, a foreign pointer or one destroyed
  // earlier is ignored. Finding and erasing happen under one lock: of two threads destroying the
  // same scene only one gets it, and the context's reference is dropped once.
  void DestroyScene(Scene* scene) override {
    EngineScene* doomed = nullptr;
    {
      std::lock_guard<std::mutex> lock(_sceneMutex);
      for (auto it = _scenes.begin(); it != _scenes.end(); ++it) {
        if (it->second == scene) {
          doomed = it->second;
          _scenes.erase(it);
          break;
        }
      }
    }
    if (doomed == nullptr) return;
    doomed->MarkDestroyed();
    doomed->Release();  // the context's reference: the tombstone goes once nothing else refers to it
  }

  // No reference is added for the caller, so the pointer rests on the context's own until the
  // scene is destroyed.
  Scene* GetScene(SceneHandle handle) override {
    std::lock_guard<std::mutex> lock(_sceneMutex);
    auto it = _scenes.find(handle.value);
    return it == _scenes.end() ? nullptr : it->second;
  }

  bool IsValidScene(const Scene* scene) const override {
    if (scene == nullptr) return false;
    std::lock_guard<std::mutex> lock(_sceneMutex);
    // Only addresses are compared, so a pointer to a scene that is already gone may be passed.
    for (const auto& [value, live] : _scenes) {
      if (live == scene) return true;
    }
    return false;
  }

  int GetNumScenes() const override {
    std::lock_guard<std::mutex> lock(_sceneMutex);
    return static_cast<int>(_scenes.size());
  }

  DebugServer& GetDebugServer() override { return engine::GetProcessDebugServer(); }

  ContextObjects& GetObjects() override { return _objects; }

  // A new handle of this context's registry for shape data an actor holds.
  ShapeHandle AddShape(std::shared_ptr<const ShapeData> data) { return _shapes.Add(std::move(data)); }

 private:
  // The common end of the shape builders: a failed build, or an error set on the way, gives an
  // empty handle and registers nothing.
  ShapeHandle Register(std::shared_ptr<ShapeData> data, Error& error) {
    if (!data || !error.IsOK()) return {};
    return _shapes.Add(std::move(data));
  }

  static constexpr Real3 kUnitScale{{1.0, 1.0, 1.0}};

  // Loads the model (checked: auto-corrected, then validated), bakes scale and transform into it
  // unless both are neutral, and builds its shape. The transforms' loops run on this context's
  // workers.
  template <typename Load>
  std::shared_ptr<ShapeData> LoadShape(Load&& load, const Real3& bakeScale, const TransformRT& bakeTransform,
                                       Error& error) {
    ScopedTaskScheduler scope(_scheduler);
    ModelData model = load(error);
    if (!error.IsOK()) return nullptr;
    // The comparison is exact, so a scale even slightly off 1 is baked.
    if (bakeScale != kUnitScale || bakeTransform != TransformRT{}) {
      model::BakeTransform(model, bakeScale, bakeTransform, error);
      if (!error.IsOK()) return nullptr;
    }
    return engine::BuildModelShape(MakeView(model), error);
  }

  // The shared pointer keeps the data alive for the caller's use even if another thread releases
  // the handle meanwhile.
  static std::shared_ptr<const ShapeData> DataOf(const ShapeHandle& shape, Error& error) {
    std::shared_ptr<const ShapeData> data = engine::ShapeRegistry::GetData(shape);
    if (!data) KELVO_SET_ERROR(error, "The shape handle does not refer to a shape.");
    return data;
  }

  // The local pointer guards the data only during the call. Afterwards the view is good as long as
  // something else holds the data, such as the registry or a pointer from RetainShapeData.
  static MeshDataView ViewShape(const ShapeHandle& shape, MeshDataView (*view)(const ShapeData&), Error& error) {
    std::shared_ptr<const ShapeData> data = DataOf(shape, error);
    return data ? view(*data) : MeshDataView{};
  }

  // Declared first and so destroyed last, after the context's objects and the shape registry.
  std::shared_ptr<TaskScheduler> _scheduler;  // shared with the loops running on it
  engine::ShapeRegistry _shapes;
  mutable std::mutex _sceneMutex;
  std::map<uint64_t, EngineScene*> _scenes;  // live scenes by handle value, each holding the context's reference
  ContextObjects _objects;  // objects of the context, destroyed with it
};

// A static inside a function is made on first use, so the mutex is ready even for a call during
// static initialization.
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

[[noreturn]] void Fail(const char* message, const char* file, int line) {
  Error error;
  error.Set(message, file, line);
  throw KelvoErrorException(error);
}

}  // namespace

// With 8 processors, -1 gives 7 workers, leaving one for the calling thread; 0 gives none, 4 gives
// 4 and 20 is cut to 8. An unknown processor count is reported as 0 and treated as 1, so -1 then
// gives no workers.
int ResolveWorkerThreadCount(int requested) {
  const int processors = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  if (requested < 0) return processors - 1;
  return std::min(requested, processors);
}

// The mutex is held to the end, so of two threads initializing at once the second finds the slot
// filled and throws.
void InitGlobalContext(int numWorkerThreads) {
  std::lock_guard<std::mutex> lock(ContextMutex());
  if (ContextSlot()) {
    Fail("Ranvilor Physics is already initialized. Call shutdown() before initializing it again.", __FILE__,
         __LINE__);
  }
  const int workers = ResolveWorkerThreadCount(numWorkerThreads);
  try {
    // If the constructor throws, the assignment does not happen: the slot stays empty and
    // initialization can be tried again.
    ContextSlot() = std::make_unique<EngineContext>(workers);
  } catch (const std::system_error& e) {
    // Fail takes a plain pointer while the formatted string is a temporary, hence the way through
    // PersistentMessage.
    Fail(engine::PersistentMessage(FormatString("Ranvilor Physics could not be initialized: a worker thread could "
                                                "not be created (%s). Nothing was initialized.",
                                                e.what())),
         __FILE__, __LINE__);
  } catch (const std::bad_alloc&) {
    Fail("Ranvilor Physics could not be initialized: out of memory. Nothing was initialized.", __FILE__, __LINE__);
  }
  // Stored only once construction is complete, so a reader sees either null or a finished context.
  g_context.store(ContextSlot().get());
  engine::SetDebugServerUsable(true);
}

// May be null, and gives no ownership: the pointer is good only until the context is shut down.
Context* GetContext() { return g_context.load(); }

namespace engine {
ShapeHandle AddContextShapeHandle(std::shared_ptr<const ShapeData> data, Error& error) {
  Context* context = GetContext();
  if (context == nullptr || !data) {
    // When both the context and the data are missing, the missing context is the one reported.
    KELVO_SET_ERROR(error, context == nullptr ? "Ranvilor Physics is not initialized." : "The actor has no shape.");
    return {};
  }
  // The cast holds because g_context is only ever given null or the EngineContext in the slot.
  return static_cast<EngineContext*>(context)->AddShape(std::move(data));
}
}  // namespace engine

void CheckContext() {
  if (GetContext() == nullptr) {
    Fail("Ranvilor Physics is not initialized. Call initialize() first.", __FILE__, __LINE__);
  }
}

// Copied under the mutex, so the slot cannot be emptied between the test and the copy. The holder
// keeps the scheduler alive past a shutdown; without a context the result is null.
std::shared_ptr<TaskScheduler> ShareGlobalTaskScheduler() {
  std::lock_guard<std::mutex> lock(ContextMutex());
  return ContextSlot() ? ContextSlot()->ShareTaskScheduler() : nullptr;
}

// The caller becomes the owner and decides when destruction runs. Throws when there is no context,
// so a second shutdown in a row is reported.
std::unique_ptr<Context> DetachGlobalContext() {
  std::lock_guard<std::mutex> lock(ContextMutex());
  if (!ContextSlot()) {
    Fail("Ranvilor Physics is not initialized, so it cannot be shut down.", __FILE__, __LINE__);
  }
  // Withdrawn before ownership moves, so GetContext already gives null when destruction starts.
  g_context.store(nullptr);
  // The slot is a reference to a static, so the move must be spelled out; it leaves the slot null,
  // ready for a new initialization.
  return std::move(ContextSlot());
}

void ShutdownGlobalContext() {
  // Destroyed outside the mutex: stopping the server and joining the workers may take a while,
  // and both may still be logging.
  DetachGlobalContext().reset();
}

}  // namespace kelvo
