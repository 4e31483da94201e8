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
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/handles.h"
#include "kelvo_core/math/value_types.h"
#include "physics/shape.h"

namespace kelvo::engine {

enum class ShapeKind { eSphere, ePlane, eTriangleMesh, eTetrahedralMesh };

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
  // The rigid collider, or null when the shape cannot be one (an open triangle mesh).
  std::shared_ptr<const physics::Shape> collider;
  Aabb bounds;  // local frame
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

}  // namespace kelvo::engine
