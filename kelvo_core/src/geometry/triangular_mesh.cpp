/*
 * Builds a triangle surface mesh from coordinates and node triples and derives the tables that
 * depend on them. The constructor passes a flat view of the triples to the SimplicialMesh base,
 * then works from the base's _connectivity to find unique edges, boundary edges and nodes, normals
 * and areas. It does not check its input itself. CreateTriangularMesh runs the checks first and
 * returns null with the error set when they fail, so code that calls the constructor directly has
 * to validate beforehand.
 */
#include "kelvo_core/geometry/triangular_mesh.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "kelvo_core/geometry/vec3.h"

namespace kelvo {

namespace {

// Views the triples as consecutive ints without copying, so the result must not outlive the input.
// The empty case avoids reading through a null data pointer.
Span<const int> Flatten(Span<const Int3> triangles) {
  return Span<const int>(triangles.empty() ? nullptr : triangles.data->data, triangles.size * 3);
}

}  // namespace

TriangularMesh::TriangularMesh(Span<const Real3> coordinates, Span<const Int3> triangles)
    : SimplicialMesh(coordinates, Flatten(triangles), 3) {
  const int numNodes = GetNumNodes();
  const int numTriangles = static_cast<int>(_connectivity.size()) / 3;

  // Edge use counts: the edges of every triangle (local pairs (0,1), (0,2), (1,2), smaller node
  // first) bucketed by their first node, then sorted by the second within each bucket.
  std::vector<int> start(size_t(numNodes) + 1, 0);
  // The counting pass and the filling pass both use this walk, so each bucket gets exactly as many
  // entries as were counted for it.
  auto forEachEdge = [&](auto&& f) {
    for (int t = 0; t < numTriangles; ++t) {
      const int* tri = &_connectivity[size_t(t) * 3];
      static constexpr int kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
      for (const auto& pr : kPairs) f(std::min(tri[pr[0]], tri[pr[1]]), std::max(tri[pr[0]], tri[pr[1]]));
    }
  };
  // Counts are stored one slot to the right, so the running sum below makes start[a] the beginning
  // of bucket a and start[a + 1] its end. Counts 2, 1, 0 become 0, 2, 3, 3.
  forEachEdge([&](int a, int) { ++start[size_t(a) + 1]; });
  for (int i = 0; i < numNodes; ++i) start[size_t(i) + 1] += start[size_t(i)];
  std::vector<int> seconds(size_t(numTriangles) * 3);
  {
    // Filling advances a copy, because start is still needed as the bucket limits afterwards.
    std::vector<int> cursor(start.begin(), start.end() - 1);
    forEachEdge([&](int a, int b) { seconds[size_t(cursor[size_t(a)]++)] = b; });
  }
  size_t numEdges = 0, numBoundary = 0;
  for (int a = 0; a < numNodes; ++a) {
    auto b = seconds.begin() + start[size_t(a)], e = seconds.begin() + start[size_t(a) + 1];
    std::sort(b, e);
    // After sorting, equal seconds form a run whose length is the number of triangles using that
    // edge; a run of one is a boundary edge. Triangles (0,1,2) and (1,2,3) give bucket 1 the
    // seconds 2, 2, 3, so (1,2) is shared and (1,3) is boundary. This pass only counts, for the
    // reserves below.
    for (auto it = b; it != e;) {
      auto next = std::find_if(it, e, [&](int v) { return v != *it; });
      ++numEdges;
      numBoundary += (next - it) == 1;
      it = next;
    }
  }
  _edges.reserve(numEdges);
  _boundaryEdges.reserve(numBoundary);
  for (int a = 0; a < numNodes; ++a) {
    auto b = seconds.begin() + start[size_t(a)], e = seconds.begin() + start[size_t(a) + 1];
    for (auto it = b; it != e;) {
      auto next = std::find_if(it, e, [&](int v) { return v != *it; });
      _edges.emplace_back(a, *it);
      if (next - it == 1) _boundaryEdges.emplace_back(a, *it);
      it = next;
    }
  }
  std::vector<int>().swap(seconds);

  const std::vector<int> active = ActiveIndexTable();
  _edgesActiveNodes.reserve(_edges.size());
  for (const IntPair& e : _edges) _edgesActiveNodes.emplace_back(active[size_t(e.first)], active[size_t(e.second)]);

  _numFaces = numTriangles;
  _nodesPerFace = 3;
  _numCells = 0;
  _boundaryNodes = ComputeUsedNodes(numNodes, _boundaryEdges);

  _triangleNormals.resize(size_t(numTriangles));
  _elementMeasures.resize(size_t(numTriangles));
  for (int t = 0; t < numTriangles; ++t) {
    const geo::V3 p0 = geo::ToV3(_coordinates[size_t(_connectivity[size_t(t) * 3])]);
    const geo::V3 p1 = geo::ToV3(_coordinates[size_t(_connectivity[size_t(t) * 3 + 1])]);
    const geo::V3 p2 = geo::ToV3(_coordinates[size_t(_connectivity[size_t(t) * 3 + 2])]);
    // Half the cross product has the triangle's area as its length, and its direction follows the
    // node order p0, p1, p2.
    const geo::V3 h = geo::Cross(p1 - p0, p2 - p0) * 0.5;
    const double area = std::sqrt(h.x * h.x + h.y * h.y + h.z * h.z);
    // DBL_MIN keeps a zero-area triangle from dividing by zero; its normal comes out as zero.
    _triangleNormals[size_t(t)] = geo::ToReal3(h / (area + DBL_MIN));
    _elementMeasures[size_t(t)] = area;
  }
  _totalMeasure = 0.0;
  for (double a : _elementMeasures) _totalMeasure += a;
  if (!_elementBarycenters.empty()) {
    geo::V3 sum;
    for (int t = 0; t < numTriangles; ++t) sum += geo::ToV3(_elementBarycenters[size_t(t)]) * _elementMeasures[size_t(t)];
    _centroid = geo::ToReal3(sum / _totalMeasure);
  }
}

// Only the normals are moved. The base is built from other as an lvalue, so it is not moved from.
TriangularMesh::TriangularMesh(TriangularMesh&& other) noexcept(false)
    : SimplicialMesh(other), _triangleNormals(std::move(other._triangleNormals)) {}

TriangularMesh::~TriangularMesh() = default;

std::shared_ptr<const TriangularMesh> CreateTriangularMesh(Span<const Real3> coordinates, Span<const Int3> triangles,
                                                           Error& error) {
  if (!error.IsOK()) return nullptr;
  // Keeps three indices per triangle within a 32-bit int, and is tested before the views are
  // built.
  if (triangles.size > size_t(INT32_MAX) / 3) {
    KELVO_SET_ERROR(error, "Mesh node and element counts must fit in a 32-bit signed integer.");
    return nullptr;
  }
  if (!ValidateMeshInput(coordinates, Flatten(triangles), 3, error)) return nullptr;
  return std::make_shared<const TriangularMesh>(coordinates, triangles);
}

}  // namespace kelvo
