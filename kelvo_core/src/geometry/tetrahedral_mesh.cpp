/*
 * Builds a tetrahedral mesh on top of the simplicial base: node neighbours, volumes, boundary
 * surface, edges and centroid. The constructor first makes each tetrahedron's signed volume
 * non-negative, because the face windings used later point outward only for that orientation. It
 * then takes the boundary from the caller if it passes the range checks, or finds it by looking
 * for faces that belong to a single tetrahedron. Edge data and the boundary mesh are derived from
 * that boundary, so they have to follow it.
 */
#include "kelvo_core/geometry/tetrahedral_mesh.h"

#include <algorithm>
#include <array>

#include "kelvo_core/geometry/vec3.h"
#include "kelvo_core/utils/debug.h"

namespace kelvo {

namespace {

// Views the tuples as one run of ints, so 2 tetrahedra become 8 entries. This relies on the tuples
// lying back to back without padding. The empty case passes null instead of reading a first
// element that is not there.
Span<const int> Flatten(Span<const Int4> tets) {
  return Span<const int>(tets.empty() ? nullptr : tets.data->data, tets.size * 4);
}

Span<const int> Flatten(const std::vector<Int3>& tris) {
  return Span<const int>(tris.empty() ? nullptr : tris.data()->data, tris.size() * 3);
}

}  // namespace

// Faces 0, 1, 2 and 3 leave out local nodes 3, 2, 1 and 0. The node order makes the normal point
// out of a tetrahedron with positive volume: with node 0 at the origin and nodes 1, 2, 3 on the x,
// y, z axes, face 0 is (0, 2, 1) and y cross x gives -z, away from node 3.
Int3 TetrahedralMesh::LocalFace(const int* t, int localFace) {
  switch (localFace) {
    case 0: return Int3{{t[0], t[2], t[1]}};
    case 1: return Int3{{t[0], t[1], t[3]}};
    case 2: return Int3{{t[0], t[3], t[2]}};
    default: return Int3{{t[1], t[2], t[3]}};
  }
}

TetrahedralMesh::TetrahedralMesh(Span<const Real3> coordinates, Span<const Int4> tetrahedra,
                                 const std::vector<BoundaryFace>* boundaryFaces,
                                 const std::vector<Int3>* boundaryFacesConnectivity)
    : SimplicialMesh(coordinates, Flatten(tetrahedra), 4) {
  // The two boundary arguments describe the same faces, so they come as a pair or not at all.
  KELVO_ASSERT((boundaryFaces && boundaryFacesConnectivity) || (!boundaryFaces && !boundaryFacesConnectivity));
  _nodesPerFace = 3;
  const int numNodes = GetNumNodes();
  const int numTets = static_cast<int>(_connectivity.size()) / 4;

  // Node adjacency: the other nodes of every tetrahedron a node belongs to.
  _nodeToNodes.assign(size_t(numNodes) + 1, 0);
  {
    std::vector<int> scratch;
    for (int v = 0; v < numNodes; ++v) {
      // The current size is where this node's list is about to start, so the offset is recorded
      // before the insert. A single tetrahedron yields offsets 5, 8, 11, 14, 17, each node having
      // three neighbours.
      _nodeToNodes[size_t(v)] = static_cast<int>(_nodeToNodes.size());
      scratch.clear();
      for (int k = _nodeToElements[size_t(v)]; k < _nodeToElements[size_t(v) + 1]; ++k) {
        const int* tet = &_connectivity[size_t(_nodeToElements[size_t(k)]) * 4];
        for (int j = 0; j < 4; ++j) {
          if (tet[j] != v) scratch.push_back(tet[j]);
        }
      }
      // Neighbouring tetrahedra share nodes, so the same neighbour can be collected several times;
      // sorting puts the copies side by side for unique.
      std::sort(scratch.begin(), scratch.end());
      scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
      _nodeToNodes.insert(_nodeToNodes.end(), scratch.begin(), scratch.end());
    }
    _nodeToNodes[size_t(numNodes)] = static_cast<int>(_nodeToNodes.size());
  }
  _numCells = numTets;

  // Signed volumes; inverted tetrahedra are turned right side out.
  if (_connectivity.size() >= 4) {
    _elementMeasures.resize(size_t(numTets));
    for (int t = 0; t < numTets; ++t) {
      int* tet = &_connectivity[size_t(t) * 4];
      const geo::V3 p0 = geo::ToV3(_coordinates[size_t(tet[0])]);
      const geo::V3 p1 = geo::ToV3(_coordinates[size_t(tet[1])]);
      const geo::V3 p2 = geo::ToV3(_coordinates[size_t(tet[2])]);
      const geo::V3 p3 = geo::ToV3(_coordinates[size_t(tet[3])]);
      // One sixth of the triple product of the edges leaving node 0. Unit edges along x, y and z
      // give 1/6, and exchanging two nodes flips the sign.
      double volume = geo::Dot(geo::Cross(p1 - p0, p2 - p0), p3 - p0) / 6.0;
      if (volume < 0.0) {
        // The node set does not change, so the barycenters and adjacency computed earlier stay
        // valid. The active-node connectivity gets the same swap because both arrays must list
        // corners in the same order.
        std::swap(tet[0], tet[1]);
        std::swap(_connectivityActiveNodes[size_t(t) * 4], _connectivityActiveNodes[size_t(t) * 4 + 1]);
        volume = -volume;
      }
      _elementMeasures[size_t(t)] = volume;
    }
  }
  _totalMeasure = 0.0;
  for (double v : _elementMeasures) _totalMeasure += v;

  bool supplied = boundaryFaces && boundaryFacesConnectivity;
  if (supplied) {
    // A length mismatch makes fits false before the loop starts, which keeps the loop from
    // indexing the second vector past its end.
    bool fits = boundaryFaces->size() == boundaryFacesConnectivity->size() &&
                boundaryFaces->size() <= size_t(INT32_MAX);
    for (size_t f = 0; fits && f < boundaryFaces->size(); ++f) {
      const BoundaryFace& bf = (*boundaryFaces)[f];
      fits = bf.element >= 0 && bf.element < numTets && bf.localFace >= 0 && bf.localFace <= 3;
      for (int v : (*boundaryFacesConnectivity)[f]) fits = fits && v >= 0 && v < numNodes;
    }
    KELVO_ASSERT_MSG(fits, "Supplied boundary faces do not fit the mesh; the boundary is found from the tetrahedra.");
    supplied = fits;
  }
  if (supplied) {
    _boundaryFaces = *boundaryFaces;
    _boundaryFacesConnectivity = *boundaryFacesConnectivity;
    _numFaces = static_cast<int>(_boundaryFacesConnectivity.size());
  } else {
    // Must run after the orientation pass above, since it takes the face windings from the
    // corrected connectivity.
    FindBoundaryFaces();
  }
  InitializeEdgeData();
  // The boundary mesh receives the full coordinate array, so its triangles keep the node indices
  // of this mesh. CreateBoundaryMesh is the variant that renumbers.
  _boundaryMesh = std::make_shared<TriangularMesh>(Span<const Real3>(_coordinates.data(), _coordinates.size()),
                                                   Span<const Int3>(_boundaryFacesConnectivity.data(),
                                                                    _boundaryFacesConnectivity.size()));
  _centroid = Real3{{0.0, 0.0, 0.0}};
  if (_numCells > 0) {
    geo::V3 sum;
    // Weights each barycenter by its volume. Volumes 1 and 3 with barycenters at x = 0 and x = 4
    // give 12 / 4 = 3.
    for (int t = 0; t < _numCells; ++t) sum += geo::ToV3(_elementBarycenters[size_t(t)]) * _elementMeasures[size_t(t)];
    _centroid = geo::ToReal3(sum / _totalMeasure);
  }
}

TetrahedralMesh::~TetrahedralMesh() = default;

// Faces are grouped by their sorted node triple: bucketed by the smallest node, then sorted by
// the other two within the bucket. A face listed once is a boundary face; faces come out in
// ascending order of their sorted triple.
void TetrahedralMesh::FindBoundaryFaces() {
  const int numNodes = GetNumNodes();
  const int numTets = static_cast<int>(_connectivity.size()) / 4;
  struct Entry {
    int s1, s2, faceId;  // faceId = 4 * tetrahedron + local face
  };
  // Two tetrahedra list a shared face with different windings, so the sorted triple serves as the
  // common key.
  auto sortedKey = [&](int faceId) {
    const Int3 f = LocalFace(&_connectivity[size_t(faceId / 4) * 4], faceId % 4);
    std::array<int, 3> s{f[0], f[1], f[2]};
    std::sort(s.begin(), s.end());
    return s;
  };
  const size_t numLocal = size_t(numTets) * 4;
  std::vector<int> start(size_t(numNodes) + 1, 0);
  for (size_t id = 0; id < numLocal; ++id) ++start[size_t(sortedKey(static_cast<int>(id))[0]) + 1];
  for (int i = 0; i < numNodes; ++i) start[size_t(i) + 1] += start[size_t(i)];
  std::vector<Entry> entries(numLocal);
  {
    std::vector<int> cursor(start.begin(), start.end() - 1);
    for (size_t id = 0; id < numLocal; ++id) {
      const auto s = sortedKey(static_cast<int>(id));
      entries[size_t(cursor[size_t(s[0])]++)] = Entry{s[1], s[2], static_cast<int>(id)};
    }
  }
  size_t numDistinct = 0, numBoundary = 0;
  for (int a = 0; a < numNodes; ++a) {
    auto b = entries.begin() + start[size_t(a)], e = entries.begin() + start[size_t(a) + 1];
    std::sort(b, e, [](const Entry& x, const Entry& y) {
      // The last comparison on faceId makes the order of equal faces, and so the result,
      // independent of the sort implementation.
      return x.s1 != y.s1 ? x.s1 < y.s1 : (x.s2 != y.s2 ? x.s2 < y.s2 : x.faceId < y.faceId);
    });
    // Equal triples are now adjacent, so each step jumps over one whole run. Two tetrahedra
    // sharing a face have 8 local faces, giving 7 distinct ones, of which 6 are on the boundary.
    // This pass just counts, so that the second can reserve exact sizes.
    for (auto it = b; it != e;) {
      auto next = std::find_if(it, e, [&](const Entry& x) { return x.s1 != it->s1 || x.s2 != it->s2; });
      ++numDistinct;
      numBoundary += (next - it) == 1;
      it = next;
    }
  }
  _numFaces = static_cast<int>(numDistinct);
  _boundaryFaces.reserve(numBoundary);
  _boundaryFacesConnectivity.reserve(numBoundary);
  for (int a = 0; a < numNodes; ++a) {
    auto b = entries.begin() + start[size_t(a)], e = entries.begin() + start[size_t(a) + 1];
    for (auto it = b; it != e;) {
      auto next = std::find_if(it, e, [&](const Entry& x) { return x.s1 != it->s1 || x.s2 != it->s2; });
      if (next - it == 1) {
        // Undoes the packing of faceId: 7 means tetrahedron 1, local face 3.
        const int element = it->faceId / 4, localFace = it->faceId % 4;
        // The face is read again from the connectivity because the sorted key has lost the winding
        // that the normal depends on.
        const Int3 face = LocalFace(&_connectivity[size_t(element) * 4], localFace);
        const geo::V3 x0 = geo::ToV3(_coordinates[size_t(face[0])]);
        const geo::V3 x1 = geo::ToV3(_coordinates[size_t(face[1])]);
        const geo::V3 x2 = geo::ToV3(_coordinates[size_t(face[2])]);
        const geo::V3 norm = geo::Cross(x1 - x0, x2 - x0);
        // The vector from the element's barycenter to a corner of the face points outward, so a
        // positive dot product means the normal does too.
        KELVO_ASSERT_MSG(geo::Dot(norm, x0 - geo::ToV3(_elementBarycenters[size_t(element)])) > 0.0,
                         "Tet face normal points inward");
        _boundaryFacesConnectivity.push_back(face);
        _boundaryFaces.push_back(BoundaryFace{element, localFace});
      }
      it = next;
    }
  }
}

// Derives edge and boundary-node tables from _connectivity and _boundaryFacesConnectivity, both of
// which must be final by now.
void TetrahedralMesh::InitializeEdgeData() {
  const int numNodes = GetNumNodes();
  _numBoundaryFaces = _boundaryFacesConnectivity.size();
  const Span<const int> faces = Flatten(_boundaryFacesConnectivity);
  _nodeToBoundaryFaces = ComputeNodeToElementAdjacency(numNodes, faces, 3);
  _edges = ComputeUniqueEdges(Span<const int>(_connectivity.data(), _connectivity.size()), 4);
  KELVO_ASSERT_MSG(_edgesActiveNodes.empty(), "Active-node edge data should only be initialized once.");
  const std::vector<int> active = ActiveIndexTable();
  _edgesActiveNodes.clear();
  _edgesActiveNodes.reserve(_edges.size());
  // Entry i describes the same edge as _edges[i]. Active numbers rise with node numbers, so the
  // smaller endpoint stays first.
  for (const IntPair& e : _edges) _edgesActiveNodes.emplace_back(active[size_t(e.first)], active[size_t(e.second)]);
  _boundaryEdges = ComputeUniqueEdges(faces, 3);
  // Reads _boundaryEdges, so it has to come after the line that fills them.
  _boundaryNodes = ComputeUsedNodes(numNodes, _boundaryEdges);
}

// Builds a standalone surface mesh holding just the boundary nodes, numbered in the order the
// faces first mention them. Faces (7, 2, 5) and (2, 7, 9) map 7, 2, 5, 9 to 0, 1, 2, 3 and become
// (0, 1, 2) and (1, 0, 3). Corner order is kept, so the triangles keep their orientation.
TriangularMesh TetrahedralMesh::CreateBoundaryMesh() const {
  const int numNodes = GetNumNodes();
  std::vector<int> newIndex(size_t(numNodes), -1);
  std::vector<Real3> coordinates;
  std::vector<Int3> triangles;
  triangles.reserve(_boundaryFacesConnectivity.size());
  for (const Int3& face : _boundaryFacesConnectivity) {
    for (int v : face) {
      // A negative entry marks a node not seen yet, so a corner shared by several faces has its
      // coordinates copied once.
      if (newIndex[size_t(v)] < 0) {
        newIndex[size_t(v)] = static_cast<int>(coordinates.size());
        coordinates.push_back(_coordinates[size_t(v)]);
      }
    }
  }
  for (const Int3& face : _boundaryFacesConnectivity) {
    triangles.push_back(Int3{{newIndex[size_t(face[0])], newIndex[size_t(face[1])], newIndex[size_t(face[2])]}});
  }
  return TriangularMesh(Span<const Real3>(coordinates.data(), coordinates.size()),
                        Span<const Int3>(triangles.data(), triangles.size()));
}

}  // namespace kelvo
