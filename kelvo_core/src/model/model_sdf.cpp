// Baking a signed-distance grid from a model's simulation mesh.
#include "kelvo_core/geometry/grid_sdf.h"
#include "kelvo_core/geometry/tetrahedral_mesh.h"
#include "kelvo_core/model/model_utils.h"

namespace kelvo::model {

// Returns the triangle surface to measure distances from: a triangle mesh is used directly, a
// tetrahedral mesh contributes its boundary. A null result comes with the error set.
std::shared_ptr<const TriangularMesh> MakeSdfSurface(const ModelData& data, Error& error) {
  if (!error.IsOK()) return nullptr;
  if (!data.mesh) {
    KELVO_SET_ERROR(error, "Baking an SDF requires a mesh");
    return nullptr;
  }
  const MeshData& mesh = *data.mesh;
  // The mesh constructors below are called directly, so the data has to pass validation here
  // first.
  ValidateMesh(MakeView(mesh), INT32_MAX, error);
  if (!error.IsOK()) return nullptr;
  // Reads the flat doubles as points in place; the view depends on data.mesh staying unchanged.
  const Span<const Real3> points(reinterpret_cast<const Real3*>(mesh.coordinates.data()), mesh.coordinates.size() / 3);
  switch (mesh.nodesPerElement) {
    case 3:
      return std::make_shared<const TriangularMesh>(
          points,
          Span<const Int3>(reinterpret_cast<const Int3*>(mesh.connectivity.data()), mesh.connectivity.size() / 3));
    case 4: {
      const TetrahedralMesh volume(points, Span<const Int4>(reinterpret_cast<const Int4*>(mesh.connectivity.data()),
                                                            mesh.connectivity.size() / 4));
      return std::make_shared<const TriangularMesh>(volume.CreateBoundaryMesh());
    }
    // Polyline meshes end here, as they enclose no surface.
    default:
      KELVO_SET_ERROR(error, "Unsupported mesh type");
      return nullptr;
  }
}

std::optional<GridSdfData> ComputeSdfGrid(const std::shared_ptr<const TriangularMesh>& surface,
                                          const GridSdfParams& params, Error& error) {
  if (!error.IsOK()) return std::nullopt;
  // The constructor reports failure through error, so the grid may only be read after the check
  // below.
  const GridSdf sdf(surface, params, error);
  if (!error.IsOK()) return std::nullopt;
  const DenseGrid3D<double>& grid = *sdf.GetGrid();
  GridSdfData result;
  result.dims = grid.GetGridDims();
  const DynamicArray<double>& values = grid.GetValues();
  // The values are copied because the grid belongs to the local sdf object.
  result.values.Reallocate(values.size());
  result.values.AppendRange(values.begin(), values.end());
  result.bounds = grid.GetBounds();
  result.negativeValueBounds = grid.GetNegativeValueBounds();
  return result;
}

// Replaces any grid the model already had, together with its stored transform.
void StoreSdf(ModelData& data, GridSdfData&& grid) { data.sdf = std::move(grid); }

// No checks are needed between the steps, since each returns at once when error is set. On failure
// grid is empty and the model keeps its old one.
void BakeSdf(ModelData& data, const GridSdfParams& params, Error& error) {
  const std::shared_ptr<const TriangularMesh> surface = MakeSdfSurface(data, error);
  std::optional<GridSdfData> grid = ComputeSdfGrid(surface, params, error);
  if (grid) StoreSdf(data, std::move(*grid));
}

}  // namespace kelvo::model
