/*
 * Turns raw node coordinates and a flat element list into the lookup tables a simplicial mesh
 * needs: bounding box, barycenters, adjacency and unique edges. Adjacency is packed into one
 * vector: numNodes + 1 offsets, then the lists, with offsets counted from the start of that same
 * vector, so the list of node v runs from a[v] up to a[v + 1]. The constructor copies its input,
 * drops connectivity that does not fit, and derives the rest in order. Nodes used by an element
 * are called active and get a second, gap-free numbering alongside the original one.
 */
#include "kelvo_core/geometry/simplicial_mesh.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "kelvo_core/geometry/vec3.h"
#include "kelvo_core/utils/debug.h"

namespace kelvo {

namespace {

// True when every entry of the connectivity names an existing node and the counts fit in an int.
bool ConnectivityFits(size_t numNodes, Span<const int> connectivity, int nodesPerElement) {
  // The size limits come first because the cast below would not preserve a node count above
  // INT_MAX.
  if (numNodes > size_t(INT_MAX) || connectivity.size > size_t(INT_MAX) || nodesPerElement < 1) return false;
  const int n = static_cast<int>(numNodes);
  for (int v : connectivity) {
    if (v < 0 || v >= n) return false;
  }
  return true;
}

}  // namespace

Aabb ComputeAabb(Span<const Real3> points) {
  Aabb box;
  if (points.empty()) return box;
  // Seeding both corners from the first point keeps the result independent of whatever values a
  // default box holds.
  for (int i = 0; i < 3; ++i) box.min[i] = box.max[i] = points[0][i];
  for (const Real3& p : points) {
    for (int i = 0; i < 3; ++i) {
      box.min[i] = std::min(box.min[i], p[i]);
      box.max[i] = std::max(box.max[i], p[i]);
    }
  }
  return box;
}

// Packs the elements around each node in two passes, one to size the lists and one to fill them.
// For 3 nodes and the two-node elements (0,1) and (1,2) the counts are 1, 2, 1, and the result is
// 4, 5, 7, 8 followed by 0, 0, 1, 1. Node 1 therefore reads positions 5 and 6 and finds elements 0
// and 1. Node indices must already lie in range, since they index the counts directly.
std::vector<int> ComputeNodeToElementAdjacency(int numNodes, Span<const int> connectivity, int nodesPerElement) {
  const int n = nodesPerElement;
  const int numElements = n > 0 ? static_cast<int>(connectivity.size) / n : 0;
  // Counting pass: an element that names a node twice is counted once for it.
  std::vector<int> counts(size_t(numNodes) + 1, 0);
  auto forEachDistinct = [&](int e, auto&& f) {
    const int* el = connectivity.data + size_t(e) * n;
    for (int j = 0; j < n; ++j) {
      bool repeated = false;
      for (int i = 0; i < j; ++i) repeated = repeated || el[i] == el[j];
      if (!repeated) f(el[j]);
    }
  };
  for (int e = 0; e < numElements; ++e) forEachDistinct(e, [&](int v) { ++counts[size_t(v)]; });
  size_t total = size_t(numNodes) + 1;
  for (int i = 0; i < numNodes; ++i) total += size_t(counts[size_t(i)]);
  std::vector<int> adjacency(total);
  int offset = numNodes + 1;
  for (int i = 0; i < numNodes; ++i) {
    adjacency[size_t(i)] = offset;
    offset += counts[size_t(i)];
    counts[size_t(i)] = adjacency[size_t(i)];  // becomes the write cursor
  }
  // The extra last offset closes the list of the last node, so readers can use a[v + 1] without a
  // special case.
  adjacency[size_t(numNodes)] = offset;
  // Elements are visited in ascending order, so every list comes out sorted.
  for (int e = 0; e < numElements; ++e) forEachDistinct(e, [&](int v) { adjacency[size_t(counts[size_t(v)]++)] = e; });
  return adjacency;
}

// Groups pairs by their first value with a counting sort, then sorts each group and drops
// duplicates. For 3 nodes and the pairs (0,2), (0,1), (0,2) it returns 4, 6, 6, 6, 1, 2: node 0
// keeps 1 and 2, and the other lists are empty. The caller's vector is consumed and comes back
// empty.
std::vector<int> BuildCompressedAdjacency(int numNodes, std::vector<IntPair>& pairs) {
  std::vector<int> start(size_t(numNodes) + 1, 0);
  // Counting one slot to the right means the running sum below leaves start[i] at the beginning of
  // group i.
  for (const IntPair& p : pairs) ++start[size_t(p.first) + 1];
  for (int i = 0; i < numNodes; ++i) start[size_t(i) + 1] += start[size_t(i)];
  std::vector<int> values(pairs.size());
  {
    std::vector<int> cursor(start.begin(), start.end() - 1);
    for (const IntPair& p : pairs) values[size_t(cursor[size_t(p.first)]++)] = p.second;
  }
  // Swapping with a temporary gives the memory back before the result is allocated, which clear()
  // would not do.
  std::vector<IntPair>().swap(pairs);
  size_t unique = 0;
  std::vector<int> sizes(static_cast<size_t>(numNodes));
  for (int i = 0; i < numNodes; ++i) {
    auto b = values.begin() + start[size_t(i)], e = values.begin() + start[size_t(i) + 1];
    std::sort(b, e);
    sizes[size_t(i)] = static_cast<int>(std::unique(b, e) - b);
    unique += size_t(sizes[size_t(i)]);
  }
  std::vector<int> adjacency;
  adjacency.reserve(size_t(numNodes) + 1 + unique);
  adjacency.resize(size_t(numNodes) + 1);
  for (int i = 0; i < numNodes; ++i) {
    adjacency[size_t(i)] = static_cast<int>(adjacency.size());
    adjacency.insert(adjacency.end(), values.begin() + start[size_t(i)], values.begin() + start[size_t(i)] + sizes[size_t(i)]);
  }
  adjacency[size_t(numNodes)] = static_cast<int>(adjacency.size());
  return adjacency;
}

// Lists each node pair within an element once, smaller index first, in ascending order. A
// tetrahedron contributes 4 * 3 / 2 = 6 pairs, and an edge shared by two elements collapses to one
// entry when the adjacency is built.
std::vector<IntPair> ComputeUniqueEdges(Span<const int> connectivity, int nodesPerElement) {
  const int n = nodesPerElement;
  const size_t numElements = n > 0 ? connectivity.size / size_t(n) : 0;
  // With no elements this stays -1, so the adjacency is built for zero nodes, holds just its
  // closing offset, and the edge list comes out empty.
  int maxNode = -1;
  for (size_t i = 0; i < numElements * size_t(n); ++i) maxNode = std::max(maxNode, connectivity[i]);
  std::vector<IntPair> pairs;
  pairs.reserve(numElements * size_t(n) * size_t(n - 1) / 2);
  for (size_t e = 0; e < numElements; ++e) {
    const int* el = connectivity.data + e * size_t(n);
    for (int i = 0; i < n; ++i) {
      for (int j = i + 1; j < n; ++j) pairs.emplace_back(std::min(el[i], el[j]), std::max(el[i], el[j]));
    }
  }
  std::vector<int> adjacency = BuildCompressedAdjacency(maxNode + 1, pairs);
  std::vector<IntPair> edges;
  edges.reserve(adjacency.size() - size_t(maxNode + 2));
  for (int a = 0; a <= maxNode; ++a) {
    for (int k = adjacency[size_t(a)]; k < adjacency[size_t(a) + 1]; ++k) edges.emplace_back(a, adjacency[size_t(k)]);
  }
  return edges;
}

// Writes each edge endpoint into the slot of its own index and then removes the slots still at -1,
// which gives ascending, duplicate-free nodes without a sort.
std::vector<int> ComputeUsedNodes(int numNodes, const std::vector<IntPair>& edges) {
  std::vector<int> used(size_t(numNodes), -1);
  for (const IntPair& e : edges) {
    used[size_t(e.first)] = e.first;
    used[size_t(e.second)] = e.second;
  }
  used.erase(std::remove(used.begin(), used.end(), -1), used.end());
  used.shrink_to_fit();
  return used;
}

// Reports the first failed check through error and returns false; on success error is left
// untouched. The test for nodesPerElement < 1 must precede the remainder, which would otherwise
// divide by zero.
bool ValidateMeshInput(Span<const Real3> coordinates, Span<const int> connectivity, int nodesPerElement, Error& error) {
  if (coordinates.size > size_t(INT_MAX) || connectivity.size > size_t(INT_MAX)) {
    KELVO_SET_ERROR(error, "Mesh node and element counts must fit in a 32-bit signed integer.");
    return false;
  }
  if (nodesPerElement < 1 || connectivity.size % size_t(nodesPerElement) != 0) {
    KELVO_SET_ERROR(error, "Mesh connectivity length must be a multiple of the number of nodes per element.");
    return false;
  }
  if (!ConnectivityFits(coordinates.size, connectivity, nodesPerElement)) {
    KELVO_SET_ERROR(error, "Mesh connectivity refers to a node index that is out of range.");
    return false;
  }
  for (const Real3& p : coordinates) {
    if (!geo::IsFinite(p)) {
      KELVO_SET_ERROR(error, "Mesh coordinates must be finite.");
      return false;
    }
  }
  return true;
}

SimplicialMesh::SimplicialMesh(Span<const Real3> coordinates, Span<const int> connectivity, int nodesPerElement)
    : _coordinates(coordinates.begin(), coordinates.end()), _nodesPerElement(nodesPerElement) {
  // On a mismatch _connectivity stays empty, so the loops below that index nodes through it have
  // nothing to visit.
  if (ConnectivityFits(coordinates.size, connectivity, nodesPerElement)) {
    _connectivity.assign(connectivity.begin(), connectivity.end());
  } else {
    KELVO_ASSERT_MSG(false, "Mesh connectivity refers to nodes that do not exist; the mesh is built without elements.");
  }
  const int n = nodesPerElement;
  const int numNodes = static_cast<int>(_coordinates.size());
  const int numElements = GetNumElements();

  _elementBarycenters.reserve(size_t(numElements));
  for (int e = 0; e < numElements; ++e) {
    geo::V3 sum;
    for (int j = 0; j < n; ++j) sum += geo::ToV3(_coordinates[size_t(_connectivity[size_t(e) * n + j])]);
    _elementBarycenters.push_back(geo::ToReal3(sum / static_cast<double>(n)));
  }
  _aabb = ComputeAabb(Span<const Real3>(_coordinates.data(), _coordinates.size()));
  _nodeToElements = ComputeNodeToElementAdjacency(numNodes, Span<const int>(_connectivity.data(), _connectivity.size()), n);

  std::vector<char> used(size_t(numNodes), 0);
  for (int v : _connectivity) used[size_t(v)] = 1;
  size_t numActive = 0;
  for (char u : used) numActive += size_t(u);
  _activeNodes.reserve(numActive);
  _coordinatesActiveNodes.reserve(numActive);
  _nodeToActiveNode.reserve(numActive);
  // Walking nodes in ascending order keeps the active numbering in the same order as the original.
  // If elements use nodes 1, 3 and 4 out of 5, _activeNodes is 1, 3, 4 and node 3 becomes active
  // node 1.
  for (int v = 0; v < numNodes; ++v) {
    if (!used[size_t(v)]) continue;
    _nodeToActiveNode.emplace(v, static_cast<int>(_activeNodes.size()));
    _activeNodes.push_back(v);
    _coordinatesActiveNodes.push_back(_coordinates[size_t(v)]);
  }
  // The table reads _activeNodes, so it can be built only after the loop above has filled it.
  const std::vector<int> table = ActiveIndexTable();
  _connectivityActiveNodes.reserve(_connectivity.size());
  for (int v : _connectivity) _connectivityActiveNodes.push_back(table[size_t(v)]);
}

SimplicialMesh::~SimplicialMesh() = default;

// Inverts _activeNodes into a dense array indexed by original node, with -1 for nodes that no
// element uses. Active nodes 1, 3, 4 out of 5 give -1, 0, -1, 1, 2.
std::vector<int> SimplicialMesh::ActiveIndexTable() const {
  std::vector<int> table(_coordinates.size(), -1);
  for (size_t k = 0; k < _activeNodes.size(); ++k) table[size_t(_activeNodes[k])] = static_cast<int>(k);
  return table;
}

}  // namespace kelvo
