#pragma once

// Model files and model data: loading (JSON here; HDF5 and the mesh formats through
// model_utils_hdf5.h and model_utils_meshio.h), saving, validation, auto-correction, winding order,
// transforms, coordinate-space conversion and SDF baking.
//
// Every function that can fail takes a kelvo::Error last, does nothing (and returns an empty result)
// when it already holds a failure, and records the first failure only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "kelvo_core/geometry/triangular_mesh.h"
#include "kelvo_core/math/value_types.h"
#include "kelvo_core/records/coordinate_space.h"
#include "kelvo_core/records/core_enums.h"
#include "kelvo_core/records/data_records.h"
#include "kelvo_core/records/grid_sdf_params.h"
#include "kelvo_core/reflect/json.h"
#include "kelvo_core/utils/allocator.h"
#include "kelvo_core/utils/dynamic_array.h"
#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/span.h"

namespace kelvo {

// Sorts the values ascending (unless already in order) and removes repeated values; keeps the block.
void SortAndUnique(DynamicArray<int32_t>& values);

// Splits an affine map whose upper 3x3 is R * diag(scale) into scale, unit rotation and translation
// (row-major 4x4). A reflection is carried by a negative x scale.
void DecomposeAffineMatrix(const double matrix[4][4], Real3& scale, Quaternion& rotation, Real3& translation);

// out[i] = x c0 + y c1 + z c2 + c3 for in[i] = (x, y, z), cj column j (first three lanes) of a 4x4 map;
// parallel over the task scheduler in chunks of at least 8192 points. out and in may be the same array.
void ArrayTransformPoints_MatT(Span<Real3> out, Span<const Real3> in, const double columns[4][4]);
// out[i] = x c0 + y c1 + z c2.
void ArrayRotateVectors_MatT(Span<Real3> out, Span<const Real3> in, const double columns[3][4]);

}  // namespace kelvo

namespace kelvo::model {

// ---- Loading and saving --------------------------------------------------------------------------
// A path ending in ".h5" (exact) is an HDF5 model file; ".obj", ".stl", ".ply", ".off" (any case) a
// mesh file; anything else a JSON model file. The checked forms auto-correct and then validate.
ModelData LoadFromFileUnchecked(std::string_view path, Error& error);
ModelData LoadFromFile(std::string_view path, Error& error);
ModelData LoadFromBytesUnchecked(Span<const char> data, MeshFileType format, Error& error);
ModelData LoadFromBytes(Span<const char> data, MeshFileType format, Error& error);

// Creates missing parent directories, then writes JSON or HDF5 as `format` says (never as the
// path's ending says). A JSON file is written to a temporary file in the same folder and renamed over
// the target. A non-finite number throws std::overflow_error("json: !finite") before any file is
// touched.
void SaveToFile(const ModelData& data, std::string_view path, FileFormat format, Error& error);
void SaveToFile(const ModelDataView& data, std::string_view path, FileFormat format, Error& error);
// The same text as a JSON save writes.
DynamicString SaveToJsonString(const ModelData& data, Error& error);

// The model a parsed JSON document describes (current layout, or the old layout recognised by a
// top-level "coordinates" key).
ModelData LoadFromJson(const SReflect::JsonValue& json, Error& error);

// ---- Validation ----------------------------------------------------------------------------------
void Validate(const ModelDataView& data, Error& error);
// maxSkinningIndex: the largest skinning index accepted.
void ValidateMesh(const MeshDataView& mesh, int32_t maxSkinningIndex, Error& error);
void ValidatePolyline(Span<const Real3> points, bool closed, Error& error);
void ValidateElementFrameAxes(Span<const Real3> axes, Span<const Real3> points, bool closed, Error& error);

// ---- Repair and winding ------------------------------------------------------------------------
void AutoCorrect(ModelData& data, Error& error);
void NormalizeSkinningWeights(SkinningData& skinning, Error& error);
// Swaps the first two node indices of every triangle and tetrahedron; polylines stay.
void FlipWindingOrder(MeshData& mesh, Error& error);
void FlipWindingOrder(ModelData& data, Error& error);

// ---- Transforms ----------------------------------------------------------------------------------

// Scale, then rotation, then translation: p -> R(rotation) (scale * p) + translation.
struct alignas(32) ScaledTransform {
  Real3 scale{{1.0, 1.0, 1.0}};
  Quaternion rotation;
  Real3 translation{{0.0, 0.0, 0.0}};
  double vectorMatrix[3][4] = {};  // R * diag(sign(scale)) in the first three columns
  double pointMatrix[4][4] = {};   // [R * diag(scale) | translation] over (0, 0, 0, 1)
};

ScaledTransform MakeScaledTransform(const Real3& scale, const TransformRT& transform);
// Bakes the transform into every spatial part of the model; see model_transform.cpp for the rules.
void ApplyTransform(ModelData& data, const ScaledTransform& xf, Error& error);
void BakeTransform(ModelData& data, const Real3& scale, const Quaternion& rotation, const Real3& translation,
                   Error& error);
void BakeTransform(ModelData& data, const Real3& scale, const TransformRT& transform, Error& error);

void BakeCoordinateSpaceTransform(MeshData& data, const CoordinateSpace& fromSpace, const CoordinateSpace& toSpace,
                                  Error& error);
void BakeCoordinateSpaceTransform(ModelData& data, const CoordinateSpace& fromSpace, const CoordinateSpace& toSpace,
                                  Error& error);

// ---- SDF baking ----------------------------------------------------------------------------------
// Replaces data.sdf with a grid computed from the simulation mesh (triangles, or the boundary of
// tetrahedra). The three steps are also available on their own, so that a caller can run the grid
// computation without holding locks that guard the model (the surface is a copy).
void BakeSdf(ModelData& data, const GridSdfParams& params, Error& error);
std::shared_ptr<const TriangularMesh> MakeSdfSurface(const ModelData& data, Error& error);
std::optional<GridSdfData> ComputeSdfGrid(const std::shared_ptr<const TriangularMesh>& surface,
                                          const GridSdfParams& params, Error& error);
void StoreSdf(ModelData& data, GridSdfData&& grid);

}  // namespace kelvo::model
