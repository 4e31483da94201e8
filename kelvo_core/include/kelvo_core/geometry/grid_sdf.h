#pragma once

#include <cstdint>
#include <memory>

#include "kelvo_core/contact/contact_utils.h"
#include "kelvo_core/geometry/scalar_field_inl.h"
#include "kelvo_core/geometry/triangular_mesh.h"
#include "kelvo_core/records/data_records.h"
#include "kelvo_core/records/grid_sdf_params.h"
#include "kelvo_core/utils/error.h"

namespace kelvo {

// Bounding volume of a signed-distance field: room for an Obb and a kind tag (1: the storage
// starts with an Aabb).
struct alignas(32) SdfBoundingVolume {
  alignas(32) unsigned char storage[sizeof(Obb)] = {};
  uint8_t kind = 0;
  const Aabb& AsAabb() const { return *reinterpret_cast<const Aabb*>(storage); }
};

// Signed-distance field interface.
class Sdf {
 public:
  // Appends every point (world space, field placed at `transform`) whose signed distance is at
  // most params.distanceThreshold: its index, the point in the field's local frame, the distance
  // and the field's gradient. `flag` is set to false.
  virtual void QueryPoints(Span<const Real3> points, const TransformRT& transform, const ContactDetectionParams& params,
                           DynamicArray<int>& pointIndices, DynamicArray<Real3>& contacts, SdfInfo& sdfInfo,
                           bool& flag) const = 0;
  virtual SdfBoundingVolume GetAabb() const = 0;
  virtual ~Sdf() = default;
};

// Affine maps stored as columns of four doubles.
struct Matrix4 {
  double c[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
};
struct Matrix34 {
  double c[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
};

// Signed distance to a closed triangle surface sampled on a regular grid (negative inside),
// baked at construction from a point query of every sample against a BVH collider.
class alignas(32) GridSdf final : public Sdf {
 public:
  // Usable only when `error` holds no message afterwards; nothing is computed when it already
  // holds one.
  GridSdf(const std::shared_ptr<const TriangularMesh>& mesh, const GridSdfParams& params, Error& error);
  // A grid given as data: values over its bounds (at least 2 samples per axis), placed in the parent
  // frame by its optional scale, rotation and translation (applied in that order). Distances are
  // scaled by the smallest scale magnitude (exact for a uniform scale).
  GridSdf(const GridSdfDataView& data, Error& error);
  ~GridSdf() override;

  // The signed distance [m] at one point of the parent frame (extrapolated outside the grid by the
  // distance to its box) and the field's unit outward gradient there.
  double Evaluate(const Real3& point, Real3& gradient) const;

  void QueryPoints(Span<const Real3> points, const TransformRT& transform, const ContactDetectionParams& params,
                   DynamicArray<int>& pointIndices, DynamicArray<Real3>& contacts, SdfInfo& sdfInfo,
                   bool& flag) const override;
  SdfBoundingVolume GetAabb() const override;

  const std::shared_ptr<DenseGrid3D<double>>& GetGrid() const { return _grid; }
  bool IsMeshClosed() const { return _meshIsClosed; }
  const Aabb& GetMeshAabb() const { return _aabb; }

 private:
  double _distanceScale = 1.0;
  Matrix34 _normalTransform;
  Matrix4 _gridFromLocal;
  Matrix4 _localFromGrid;
  Aabb _aabb;
  std::shared_ptr<DenseGrid3D<double>> _grid;
  bool _meshIsClosed = true;
};

// Writes the signed distance of every sample straight into the grid's values: rows of samples
// along z run as tasks on the task scheduler, each row searching from the previous sample's
// closest triangle. Returns the collider's closed-surface flag; `numFailed` receives the number
// of samples whose distance could not be computed (NaN).
bool FillSignedDistances(const std::shared_ptr<const TriangularMesh>& mesh, DenseGrid3D<double>& grid,
                         int64_t& numFailed);

// The same values through the general point query: every sample position in one array, one
// FindPointContactsParallel call at an infinite threshold, then a copy into the grid. Kept as the
// reference the direct path is tested against.
bool FillSignedDistancesThroughContactQuery(const std::shared_ptr<const TriangularMesh>& mesh,
                                            DenseGrid3D<double>& grid, int64_t& numFailed);

}  // namespace kelvo
