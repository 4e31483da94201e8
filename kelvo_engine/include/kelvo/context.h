#pragma once

#include <memory>
#include <string_view>

#include "kelvo/context_objects.h"
#include "kelvo/debug_server.h"
#include "kelvo/handles.h"
#include "kelvo/scene.h"
#include "kelvo_core/math/value_types.h"
#include "kelvo_core/records/core_enums.h"
#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/log.h"
#include "kelvo_core/utils/span.h"
#include "kelvo_core/utils/task_scheduler.h"

namespace kelvo {

struct MeshData;
struct MeshDataView;
struct ModelData;
struct ModelDataView;

// The process-wide engine context: owns the worker threads and everything created through it.
// There is at most one; the free functions below create, find and destroy it. Every operation
// may be called on any thread.
class Context {
 public:
  virtual ~Context() = default;

  // The scheduler whose workers run the engine's and the core library's parallel loops.
  virtual TaskScheduler& GetTaskScheduler() = 0;

  // ---- Threads ----------------------------------------------------------------------------
  // In single-threaded mode every new task runs on the calling thread.
  virtual void SetIsSingleThreaded(bool isSingleThreaded) = 0;
  // True when the context has no workers or single-threaded mode is on.
  virtual bool IsSingleThreaded() const = 0;
  // The worker count, or 0 while single-threaded mode is on.
  virtual int GetNumThreads() const = 0;

  // ---- Shapes -----------------------------------------------------------------------------
  // Every creation validates its data and reports a failure through `error`, returning an
  // invalid handle. A returned handle holds a shared reference to the shape. The engine copies
  // what it keeps; views passed in need to stay valid only for the call.
  //
  // A mesh shape is a tetrahedral (4 nodes per element), triangle (3) or polyline (2) mesh. A
  // model shape is its mesh when it has one; otherwise its one implicit shape (box, plane or
  // sphere). Everything else the model carries is checked against the mesh and kept.
  virtual ShapeHandle CreateMeshShape(const MeshDataView& mesh, Error& error) = 0;
  virtual ShapeHandle CreateMeshShape(const MeshData& mesh, Error& error) = 0;
  virtual ShapeHandle CreateModelShape(const ModelDataView& model, Error& error) = 0;
  virtual ShapeHandle CreateModelShape(const ModelData& model, Error& error) = 0;
  virtual ShapeHandle CreateTetMeshShape(Span<const double> coordinates, Span<const int> connectivity,
                                         Error& error) = 0;
  virtual ShapeHandle CreateTriMeshShape(Span<const double> coordinates, Span<const int> connectivity,
                                         Error& error) = 0;
  virtual ShapeHandle CreateSphereShape(const Real3& center, double radius, Error& error) = 0;
  virtual ShapeHandle CreatePlaneShape(const Real3& normal, double distance, Error& error) = 0;
  // Shapes from model or mesh files (JSON, HDF5, OBJ, STL, PLY, OFF; the path's ending decides) or
  // from file contents in memory (`format` names the mesh reader; LEGACY tells HDF5 from JSON by
  // the header bytes). The model is auto-corrected and validated, then `bakeScale` and
  // `bakeTransform` are baked in (scale first). While the file cache is enabled, a file load with
  // the same path, scale and transform as an earlier one reuses that shape.
  virtual ShapeHandle LoadShapeFromFile(std::string_view filePath, Error& error) = 0;
  virtual ShapeHandle LoadShapeFromFile(std::string_view filePath, const Real3& bakeScale,
                                        const TransformRT& bakeTransform, Error& error) = 0;
  virtual ShapeHandle LoadShapeFromBytes(Span<const char> fileData, MeshFileType format, Error& error) = 0;
  virtual ShapeHandle LoadShapeFromBytes(Span<const char> fileData, MeshFileType format, const Real3& bakeScale,
                                         const TransformRT& bakeTransform, Error& error) = 0;
  // Views of the shape's main mesh, of its surface (triangles over the surface nodes only) and
  // of its visual mesh; empty views for shapes without one. They point into the shape's data,
  // which lives while a handle, actor, cache entry or RetainShapeData owner refers to it.
  virtual MeshDataView GetShapeMesh(ShapeHandle shape, Error& error) = 0;
  virtual MeshDataView GetShapeSurfaceMesh(ShapeHandle shape, Error& error) = 0;
  virtual MeshDataView GetShapeVisualMesh(ShapeHandle shape, Error& error) = 0;
  // An owner of the shape's data (null for a handle without a shape): what the getters above
  // returned stays valid while it lives. It does not count as a handle.
  virtual std::shared_ptr<const void> RetainShapeData(ShapeHandle shape) = 0;
  // The shape's box in its local frame (unbounded directions of a plane are infinite).
  virtual Aabb GetShapeAabb(ShapeHandle shape, Error& error) = 0;
  // The kinematic structure of an articulated shape. No shape this engine makes or loads is
  // articulated (articulated actors are built from their records), so every valid shape reports
  // that it is not one.
  virtual ArticulatedShapeInfo GetArticulatedShapeInfo(ShapeHandle shape, Error& error) = 0;
  // Drops the context's reference to a shape. An invalid, already released or foreign handle
  // is ignored.
  virtual void ReleaseShape(ShapeHandle shape) = 0;
  // Shape handles created and neither released nor destroyed with their last copy.
  virtual int GetNumShapes() const = 0;

  // ---- File cache -------------------------------------------------------------------------
  // While enabled, shapes loaded from files stay in memory after their last handle is gone,
  // keyed by path, baked scale and baked transform. Disabling clears the cache.
  virtual void EnableFileCache(bool enable) = 0;
  virtual bool IsFileCacheEnabled() const = 0;
  virtual void ClearFileCache() = 0;
  // Removes every entry whose path equals `filePath` exactly (all bake variants).
  virtual void ClearFileFromCache(std::string_view filePath) = 0;

  // ---- Scenes -----------------------------------------------------------------------------
  virtual Scene* CreateScene(std::string_view name) = 0;
  // A null scene, or one that is not a live scene of this context, is ignored.
  virtual void DestroyScene(Scene* scene) = 0;
  // The live scene of this handle, or null.
  virtual Scene* GetScene(SceneHandle handle) = 0;
  // True for a live scene of this context; never dereferences a scene it does not know.
  virtual bool IsValidScene(const Scene* scene) const = 0;
  virtual int GetNumScenes() const = 0;

  virtual DebugServer& GetDebugServer() = 0;

  // The engine objects owned by this context (kelvo/context_objects.h), destroyed with it.
  virtual ContextObjects& GetObjects() = 0;

  // ---- The engine's own logging state -----------------------------------------------------
  // A separate channel table and callback from the core library's. VERBOSE starts disabled.
  // Messages are delivered on the thread that logs; the callback is called without any lock
  // held, and an exception thrown by it is reported on standard error and never propagates.
  static void EnableLogChannelInternal(LogChannel channel, bool enable);
  static bool IsLogChannelEnabled(LogChannel channel);
  // An empty callback restores the default output.
  static void SetLogCallbackInternal(LogCallback callback);
};

// Creates the context with `numWorkerThreads` workers: 0 runs everything on the calling thread,
// a negative count picks one worker per logical processor beyond the first, and a positive
// count is clamped to the number of logical processors. Throws KelvoErrorException when a
// context already exists.
void InitGlobalContext(int numWorkerThreads);

// The context, or null when none exists.
Context* GetContext();

// Returns only when a context exists; otherwise throws KelvoErrorException.
void CheckContext();

// Destroys the context and everything it owns: the debug server is stopped, scenes become
// tombstones, the engine's log callback is dropped and the worker threads are joined (by the
// last holder of the scheduler, see ShareGlobalTaskScheduler). Throws KelvoErrorException when no
// context exists.
void ShutdownGlobalContext();

// The first half of ShutdownGlobalContext: takes the context out of the process (GetContext
// returns null from now on) and hands it over; destroying it is the second half. A caller that
// must not hold a lock while the context is destroyed (workers and the debug server may be
// logging) detaches under that lock and destroys after releasing it.
std::unique_ptr<Context> DetachGlobalContext();

// The context's scheduler, or null without a context. The pointer keeps the scheduler alive, so a
// loop started on it never outlives it, even when the context is shut down meanwhile (on another
// thread, or by a callback of the loop's own thread).
std::shared_ptr<TaskScheduler> ShareGlobalTaskScheduler();

// The worker count InitGlobalContext makes of a requested count on this machine.
int ResolveWorkerThreadCount(int requested);

}  // namespace kelvo
