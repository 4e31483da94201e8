#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kelvo_core/geometry/triangular_mesh.h"

namespace kelvo {

// A boundary face: its tetrahedron and local face (0: a c b, 1: a b d, 2: a d c, 3: b c d for a
// tetrahedron a b c d; each outward for a tetrahedron of positive volume).
struct BoundaryFace {
  int element = 0;
  int localFace = 0;
  friend bool operator==(const BoundaryFace& a, const BoundaryFace& b) {
    return a.element == b.element && a.localFace == b.localFace;
  }
};

// Volume mesh of tetrahedra. Inverted tetrahedra are turned right side out (first two nodes
// swapped); the boundary faces are found (or taken from the caller) with outward winding, and
// the boundary is available as a triangle mesh over all nodes (GetBoundaryMesh) or over the
// boundary nodes only (CreateBoundaryMesh).
class TetrahedralMesh : public SimplicialMesh {
 public:
  // boundaryFaces and boundaryFacesConnectivity are both given or both null. Supplied data
  // that does not fit the mesh (one pointer null, sizes that differ, local faces outside 0..3,
  // elements or nodes that do not exist) is reported through the assertion hook and the
  // boundary is found instead.
  TetrahedralMesh(Span<const Real3> coordinates, Span<const Int4> tetrahedra,
                  const std::vector<BoundaryFace>* boundaryFaces = nullptr,
                  const std::vector<Int3>* boundaryFacesConnectivity = nullptr);
  TetrahedralMesh(const TetrahedralMesh&) = default;
  ~TetrahedralMesh() override;

  // Triangle mesh of the boundary faces over the boundary nodes only, numbered in order of
  // first appearance.
  TriangularMesh CreateBoundaryMesh() const;

  const std::vector<BoundaryFace>& GetBoundaryFaces() const { return _boundaryFaces; }
  const std::shared_ptr<TriangularMesh>& GetBoundaryMesh() const { return _boundaryMesh; }
  uint64_t GetNumBoundaryFaces() const { return _numBoundaryFaces; }
  const std::vector<Int3>& GetBoundaryFacesConnectivity() const { return _boundaryFacesConnectivity; }
  const std::vector<int>& GetNodeToBoundaryFaces() const { return _nodeToBoundaryFaces; }
  const std::vector<int>& GetNodeToNodes() const { return _nodeToNodes; }

  // The node triple of a local face, in stored order.
  static Int3 LocalFace(const int* tet, int localFace);

 private:
  void FindBoundaryFaces();
  void InitializeEdgeData();

  std::vector<BoundaryFace> _boundaryFaces;
  std::shared_ptr<TriangularMesh> _boundaryMesh;
  uint64_t _numBoundaryFaces = 0;
  std::vector<Int3> _boundaryFacesConnectivity;
  std::vector<int> _nodeToBoundaryFaces;
  std::vector<int> _nodeToNodes;
};

}  // namespace kelvo
