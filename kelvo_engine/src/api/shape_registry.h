#pragma once
// The context's shapes: what a shape holds, the registry of shape handles (the context's
// references and the exact count of live handles) and the file cache.
//
// A handle's shared reference points to a ShapeLease, which holds the shape data. The registry
// keeps one reference to the data per lease (the context's reference). The lease dies with the
// last copy of its handle and then removes its registry entry, so a handle that is simply
// dropped is counted out as well as one that is released; releasing a handle removes the entry
// at once and later releases of it are ignored. Shape data lives while any lease, actor or
// file-cache entry refers to it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/handles.h"
#include "kelvo_core/math/value_types.h"
#include "kelvo_core/records/data_records.h"
#include "collision/shape.h"

namespace kelvo::engine {

// What the shape is to the physics: the kind of its collider (a polyline has none).
enum class ShapeKind { eSphere, ePlane, eTriangleMesh, eTetrahedralMesh, eBox, ePolyline };

struct ShapeData {
  ShapeKind kind = ShapeKind::eSphere;
  // Implicit shapes.
  Real3 center{{0.0, 0.0, 0.0}};
  double radius = 0.0;
  Real3 normal{{0.0, 1.0, 0.0}};  // unit
  double distance = 0.0;
  // Meshes: xyz per node, nodesPerElement indices per element.
  int nodesPerElement = 0;
  std::vector<double> coordinates;
  std::vector<int> connectivity;
  // The rigid collider, or null when the shape cannot be one (an open triangle mesh, a polyline).
  std::shared_ptr<const physics::Shape> collider;
  Aabb bounds;  // local frame

  // Boxes: the box as given (centre, half extents, rotation) in the shape frame.
  Box box;
  // Where the collider's own frame sits in the shape frame: translated to a sphere's centre, to
  // a box's centre and turned by its (normalized) rotation; identity for planes and meshes. The
  // collider itself is centred at its frame's origin (a box's faces along its frame's axes).
  TransformRT colliderPose;
  // Skinning of the main mesh (coordinates/connectivity above), when it came with one.
  std::optional<SkinningData> skinning;
  // The surface of the main mesh as a triangle mesh over only the nodes it uses, numbered in
  // order of first use: the boundary of a tetrahedral mesh, the triangles of a triangle mesh;
  // empty for other shapes.
  std::vector<double> surfaceCoordinates;
  std::vector<int> surfaceConnectivity;
  std::vector<int> surfaceNodes;  // per surface node: its node of the main mesh
  // Everything else a model shape was created with, as given: visual mesh, blending, constrained
  // nodes, element frame axes, the implicit shapes, SDF grid and material. `model.mesh` stays
  // empty: the main mesh is held above.
  ModelData model;
  // Rigid colliders answering with a grid SDF of the mesh, per set of grid parameters (baked on first
  // use: baking is costly, and actors share shapes).
  mutable std::mutex gridMutex;
  mutable std::vector<std::pair<GridSdfParams, std::shared_ptr<const physics::Shape>>> gridColliders;
};

// Shape data keyed by (path, baked scale, baked transform).
struct FileCacheKey {
  std::string path;
  Real3 scale{{1.0, 1.0, 1.0}};
  TransformRT transform;
  bool operator==(const FileCacheKey& other) const;
};

class ShapeRegistry {
 public:
  ShapeRegistry();
  ~ShapeRegistry();
  ShapeRegistry(const ShapeRegistry&) = delete;
  ShapeRegistry& operator=(const ShapeRegistry&) = delete;

  // A new handle (value from a process-wide counter, never reused) for `data`.
  ShapeHandle Add(std::shared_ptr<const ShapeData> data);
  // Removes the registry entry of the handle's lease. A handle without a reference, one
  // already released, or one of another registry is ignored.
  void Release(const ShapeHandle& handle);
  int GetNumShapes() const;

  // The data behind a handle's reference, or null for a handle without one. Released handles
  // still reach their data: the handle's own reference keeps it alive.
  static std::shared_ptr<const ShapeData> GetData(const ShapeHandle& handle);

  void EnableFileCache(bool enable);
  bool IsFileCacheEnabled() const;
  void ClearFileCache();
  void ClearFileFromCache(std::string_view path);
  // Only while the cache is enabled: the cached data of `key`, or null; storing replaces.
  std::shared_ptr<const ShapeData> FindCached(const FileCacheKey& key) const;
  void AddCached(const FileCacheKey& key, std::shared_ptr<const ShapeData> data);
  size_t GetNumCachedFiles() const;

  struct State;

 private:
  std::shared_ptr<State> _state;
};

// A new handle of the process context's registry for `data` (an Error without a context).
ShapeHandle AddContextShapeHandle(std::shared_ptr<const ShapeData> data, Error& error);

}  // namespace kelvo::engine
