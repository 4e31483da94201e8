#pragma once

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelvo_core/math/value_types.h"
#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/span.h"

namespace kelvo {

using Int4 = NdArray<int32_t, 4>;
using IntPair = std::pair<int, int>;

// Common base of the triangle and tetrahedral meshes: nodes, a flat element list with a fixed
// number of nodes per element, and what derives from them. Immutable once constructed.
//
// Compressed adjacency lists: one int array whose first N+1 entries are offsets into the same
// array (entry 0 is N+1, entry N the array's length) and whose rest are the per-node lists,
// each ascending without repeats.
class SimplicialMesh {
 public:
  // A connectivity that names a node outside [0, N), or counts that do not fit in an int, is
  // reported through the assertion hook and the mesh is built without elements. Callers that
  // take user input validate first (ValidateMeshInput).
  SimplicialMesh(Span<const Real3> coordinates, Span<const int> connectivity, int nodesPerElement);
  SimplicialMesh(const SimplicialMesh&) = default;
  SimplicialMesh& operator=(const SimplicialMesh&) = delete;
  virtual ~SimplicialMesh();

  int GetNumNodes() const { return static_cast<int>(_coordinates.size()); }
  int GetNumElements() const { return _nodesPerElement > 0 ? static_cast<int>(_connectivity.size()) / _nodesPerElement : 0; }

  const std::vector<Real3>& GetCoordinates() const { return _coordinates; }
  const std::vector<Real3>& GetCoordinatesActiveNodes() const { return _coordinatesActiveNodes; }
  const std::vector<int>& GetConnectivity() const { return _connectivity; }
  const std::vector<int>& GetConnectivityActiveNodes() const { return _connectivityActiveNodes; }
  int GetNodesPerElement() const { return _nodesPerElement; }
  const std::vector<Real3>& GetElementBarycenters() const { return _elementBarycenters; }
  const Aabb& GetAabb() const { return _aabb; }
  const std::vector<IntPair>& GetEdges() const { return _edges; }
  const std::vector<IntPair>& GetEdgesActiveNodes() const { return _edgesActiveNodes; }
  const std::vector<IntPair>& GetBoundaryEdges() const { return _boundaryEdges; }
  const std::vector<int>& GetBoundaryNodes() const { return _boundaryNodes; }
  const std::vector<double>& GetElementMeasures() const { return _elementMeasures; }
  const std::vector<int>& GetNodeToElements() const { return _nodeToElements; }
  const std::vector<int>& GetActiveNodes() const { return _activeNodes; }
  const std::unordered_map<int, int>& GetNodeToActiveNode() const { return _nodeToActiveNode; }
  const Real3& GetCentroid() const { return _centroid; }
  double GetTotalMeasure() const { return _totalMeasure; }
  int GetNumFaces() const { return _numFaces; }
  int GetNodesPerFace() const { return _nodesPerFace; }
  int GetNumCells() const { return _numCells; }

 protected:
  // Active-node index of every node, -1 for nodes no element uses (construction helper).
  std::vector<int> ActiveIndexTable() const;

  std::vector<Real3> _coordinates;
  std::vector<Real3> _coordinatesActiveNodes;
  std::vector<int> _connectivity;
  std::vector<int> _connectivityActiveNodes;
  int _nodesPerElement = 0;
  std::vector<Real3> _elementBarycenters;
  Aabb _aabb;
  std::vector<IntPair> _edges;
  std::vector<IntPair> _edgesActiveNodes;
  std::vector<IntPair> _boundaryEdges;
  std::vector<int> _boundaryNodes;
  std::vector<double> _elementMeasures;
  std::vector<int> _nodeToElements;
  std::vector<int> _activeNodes;
  std::unordered_map<int, int> _nodeToActiveNode;
  Real3 _centroid{{0.0, 0.0, 0.0}};
  double _totalMeasure = 0.0;
  int _numFaces = 0;
  int _nodesPerFace = 0;
  int _numCells = 0;
};

// Box of the points; both corners at the origin when there are none.
Aabb ComputeAabb(Span<const Real3> points);

// Node-to-element compressed adjacency list over numNodes nodes.
std::vector<int> ComputeNodeToElementAdjacency(int numNodes, Span<const int> connectivity, int nodesPerElement);

// Compressed adjacency list from (node, value) incidences: each node's list sorted ascending
// without repeats. `pairs` is consumed (reordered).
std::vector<int> BuildCompressedAdjacency(int numNodes, std::vector<IntPair>& pairs);

// Distinct edges (smaller node first) of the elements, ascending by first then second node.
std::vector<IntPair> ComputeUniqueEdges(Span<const int> connectivity, int nodesPerElement);

// The distinct nodes of the edges, ascending.
std::vector<int> ComputeUsedNodes(int numNodes, const std::vector<IntPair>& edges);

// Checks user input before a mesh is built from it: counts within int, nodes per element at
// least 1, a connectivity that is a whole number of elements, every index in [0, N) and every
// coordinate finite. Records the first failure in `error` and returns false.
bool ValidateMeshInput(Span<const Real3> coordinates, Span<const int> connectivity, int nodesPerElement, Error& error);

}  // namespace kelvo
