#pragma once

#include "kelvo_core/geometry/simplicial_mesh.h"

namespace kelvo {

// Surface mesh of triangles: edges with their boundary (edges of exactly one triangle),
// areas, unit normals (right-hand rule over the node order) and the area-weighted centroid.
class TriangularMesh : public SimplicialMesh {
 public:
  TriangularMesh(Span<const Real3> coordinates, Span<const Int3> triangles);
  TriangularMesh(const TriangularMesh&) = default;
  // Copies the base part and moves the normals.
  TriangularMesh(TriangularMesh&& other) noexcept(false);
  ~TriangularMesh() override;

  const std::vector<Real3>& GetTriangleNormals() const { return _triangleNormals; }

 private:
  std::vector<Real3> _triangleNormals;
};

// Validates the input (ValidateMeshInput) and builds a shared mesh, or returns null with the
// failure in `error`.
std::shared_ptr<const TriangularMesh> CreateTriangularMesh(Span<const Real3> coordinates, Span<const Int3> triangles,
                                                           Error& error);

}  // namespace kelvo
