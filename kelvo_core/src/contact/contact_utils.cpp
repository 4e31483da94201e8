/*
 * Turns a triangle mesh into a collider that answers signed distance queries for points, and runs
 * those queries over point arrays. Build derives half-edge adjacency, face, vertex and edge
 * normals and a bounding volume tree; Refit recomputes the normals and refits the tree for
 * displaced nodes, in the same arrays, so it needs an earlier Build that allowed refitting.
 * FindPointContact finds the nearest triangle, takes the sign with the help of the stored normals
 * and applies the distance threshold. The free functions at the end move points into the
 * collider's frame, call it for each one and append the hits to parallel arrays, serially or in
 * tasks merged in point order.
 */
#include "kelvo_core/contact/contact_utils.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "kelvo_core/geometry/vec3.h"
#include "kelvo_core/utils/debug.h"
#include "kelvo_core/utils/task_scheduler.h"

namespace kelvo {

using geo::V3;

namespace {

using geo::kInf;
constexpr double kPi = 3.141592653589793;

// Reinterprets the flat index list as triples without copying, so the view is valid only while the
// mesh's connectivity vector is, and it relies on Int3 being three packed ints. Indices beyond the
// last full triple are left out.
Span<const Int3> Triangles(const TriangularMesh& mesh) {
  const std::vector<int>& c = mesh.GetConnectivity();
  return Span<const Int3>(reinterpret_cast<const Int3*>(c.data()), c.size() / 3);
}

// Lists grouped by a node: offsets (N + 1) and the grouped values in the order they were added.
struct Buckets {
  // The values of node v are values[start[v]] up to, but not including, values[start[v + 1]]; a
  // node without values has two equal offsets.
  std::vector<int> start;
  std::vector<int> values;
  template <typename KeyOf>
  Buckets(int numNodes, int count, const KeyOf& keyOf) : start(size_t(numNodes) + 1, 0), values(size_t(count)) {
    // Counts go one slot up so that the running sum turns them into start offsets. Keys 0, 2, 2
    // over three nodes give {0, 1, 0, 2} and then {0, 1, 1, 3}.
    for (int i = 0; i < count; ++i) ++start[size_t(keyOf(i)) + 1];
    for (int v = 0; v < numNodes; ++v) start[size_t(v) + 1] += start[size_t(v)];
    // The write positions advance in a copy, since start must keep the offsets. Filling in
    // ascending i keeps each group sorted, which the first and last matches in
    // BuildHalfEdgeTopology depend on.
    std::vector<int> cursor(start.begin(), start.end() - 1);
    for (int i = 0; i < count; ++i) values[size_t(cursor[size_t(keyOf(i))]++)] = i;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Topology and normals

bool HalfEdgeTopology::IsClosed() const {
  // A half-edge without a reverse has twin -1 and lies on a boundary. A mesh without triangles
  // counts as closed.
  return std::all_of(halfEdges.begin(), halfEdges.end(), [](const HalfEdge& h) { return h.twin != -1; });
}

// Half-edge h belongs to triangle h / 3 and leaves its corner h % 3 for the next corner, wrapping
// around. For h = 5 that is triangle 1, from conn[5] to conn[3]. Grouping by node keeps each
// search to the half-edges around one node instead of the whole mesh.
HalfEdgeTopology BuildHalfEdgeTopology(const TriangularMesh& mesh) {
  HalfEdgeTopology topo;
  const int numNodes = mesh.GetNumNodes();
  const int numTriangles = static_cast<int>(mesh.GetConnectivity().size()) / 3;
  const int numHalfEdges = numTriangles * 3;
  const int* conn = mesh.GetConnectivity().data();
  auto from = [&](int h) { return conn[h]; };
  auto to = [&](int h) { return conn[(h / 3) * 3 + (h % 3 + 1) % 3]; };

  topo.vertexHalfEdge.assign(size_t(numNodes), -1);
  topo.faceHalfEdge.assign(size_t(numTriangles), -1);
  topo.halfEdges.resize(size_t(numHalfEdges));
  topo.edgeHalfEdges.reserve(mesh.GetEdges().size());

  // Directed edges grouped by their start node; the reverse of h is the last half-edge from
  // to(h) back to from(h).
  const Buckets outgoing(numNodes, numHalfEdges, from);
  // Scans the whole group without stopping, so with repeated directed edges the highest index
  // wins; -1 when there is none.
  auto lastDirected = [&](int a, int b) {
    int found = -1;
    for (int k = outgoing.start[size_t(a)]; k < outgoing.start[size_t(a) + 1]; ++k) {
      const int h = outgoing.values[size_t(k)];
      if (to(h) == b) found = h;
    }
    return found;
  };
  // Undirected edges grouped by their smaller node; an edge is numbered by its first half-edge.
  const Buckets undirected(numNodes, numHalfEdges, [&](int h) { return std::min(from(h), to(h)); });
  for (int h = 0; h < numHalfEdges; ++h) {
    const int t = h / 3, a = from(h), b = to(h);
    HalfEdge& he = topo.halfEdges[size_t(h)];
    he.vertex = b;
    he.face = t;
    he.next = t * 3 + (h % 3 + 1) % 3;
    // If several half-edges run from b to a, only the last one is taken here, so the twin of a
    // twin need not be h again.
    he.twin = lastDirected(b, a);
    if (topo.faceHalfEdge[size_t(t)] == -1) topo.faceHalfEdge[size_t(t)] = h;
    // Keeps the lowest outgoing half-edge; a node that no triangle uses stays at -1.
    if (topo.vertexHalfEdge[size_t(a)] == -1) topo.vertexHalfEdge[size_t(a)] = h;
    const int lo = std::min(a, b), hi = std::max(a, b);
    int firstHalfEdge = h;
    // h is itself in this group, so the scan stops at h at the latest and the match is never above
    // h. A smaller match has been processed already, which is why its edge number can be copied
    // below.
    for (int k = undirected.start[size_t(lo)]; k < undirected.start[size_t(lo) + 1]; ++k) {
      const int g = undirected.values[size_t(k)];
      if (std::max(from(g), to(g)) == hi) {
        firstHalfEdge = g;
        break;
      }
    }
    if (firstHalfEdge == h) {
      he.edge = static_cast<int>(topo.edgeHalfEdges.size());
      // Edges are numbered in order of first appearance. The second entry is -1 when no half-edge
      // runs the other way.
      topo.edgeHalfEdges.emplace_back(h, he.twin);
    } else {
      he.edge = topo.halfEdges[size_t(firstHalfEdge)].edge;
    }
  }
  return topo;
}

// Merges positions that fall into the same grid cell of size `tolerance`. Returns null, and the
// caller keeps its mesh, when nothing merges, a coordinate cannot be converted, an index is out of
// range or a triangle would lose a corner.
std::shared_ptr<const TriangularMesh> WeldVertices(Span<const Real3> positions, Span<const Int3> triangles,
                                                   double tolerance) {
  struct Key {
    int64_t x, y, z;
    bool operator==(const Key& o) const { return x == o.x && y == o.y && z == o.z; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return size_t(k.x ^ (k.y * 2) ^ (k.z * 4)); }
  };
  const double scale = 1.0 / tolerance;
  std::unordered_map<Key, int, KeyHash> index(8);
  index.max_load_factor(1.0f);
  std::vector<int> remap(positions.size);
  std::vector<Real3> kept;
  for (size_t i = 0; i < positions.size; ++i) {
    int64_t q[3];
    for (int c = 0; c < 3; ++c) {
      // Cells decide, not distances: with tolerance 1e-6, 1.4e-6 and 1.8e-6 both become 1 and
      // merge, while 2.1e-6 becomes 2 and stays apart from 1.8e-6. Truncation goes toward zero, so
      // -0.9e-6 and 0.9e-6 share cell 0.
      const double v = std::trunc(positions[i][c] * scale);
      // The negated comparison also rejects NaN, for which a plain >= test would be false. The
      // cast below is undefined for values outside the integer's range.
      if (!(std::abs(v) < 9.2e18)) return nullptr;  // not finite, or beyond a 64-bit integer
      q[c] = static_cast<int64_t>(v);
    }
    // The size is read before the push, so a new key gets the index its position is about to have.
    // The first position in a cell stands for all later ones; nothing is averaged.
    auto [it, inserted] = index.emplace(Key{q[0], q[1], q[2]}, static_cast<int>(kept.size()));
    if (inserted) kept.push_back(positions[i]);
    remap[i] = it->second;
  }
  if (kept.size() == positions.size) return nullptr;
  std::vector<Int3> renumbered(triangles.size);
  for (size_t t = 0; t < triangles.size; ++t) {
    Int3 tri;
    for (int j = 0; j < 3; ++j) {
      const int v = triangles[t][j];
      if (v < 0 || size_t(v) >= positions.size) return nullptr;
      tri[j] = remap[size_t(v)];
    }
    // One collapsed triangle gives up the whole weld rather than being dropped, so a welded mesh
    // has the same triangle count and order as its input.
    if (tri[0] == tri[1] || tri[1] == tri[2] || tri[0] == tri[2]) return nullptr;
    renumbered[t] = tri;
  }
  return std::make_shared<const TriangularMesh>(Span<const Real3>(kept.data(), kept.size()),
                                                Span<const Int3>(renumbered.data(), renumbered.size()));
}

// Normals follow the winding A, B, C: (0,0,0), (1,0,0), (0,1,0) gives (0,0,1). Positions are
// passed separately from the mesh so that Refit can use displaced nodes with unchanged
// connectivity.
void ComputeTriangleNormals(const TriangularMesh& mesh, Span<const Real3> positions, Span<Real3> out) {
  if (out.empty()) return;
  const size_t count = std::min(mesh.GetConnectivity().size() / 3, out.size);
  const int* conn = mesh.GetConnectivity().data();
  for (size_t t = 0; t < count; ++t) {
    const V3 A = geo::ToV3(positions[size_t(conn[3 * t])]);
    const V3 B = geo::ToV3(positions[size_t(conn[3 * t + 1])]);
    const V3 C = geo::ToV3(positions[size_t(conn[3 * t + 2])]);
    const V3 v = geo::Cross(B - A, C - A) * 0.5;
    out[t] = geo::ToReal3(geo::SafeNormalize(v));
  }
}

// Weights each face normal by the triangle's angle at the node, so the result does not depend on
// how a flat face is cut: two triangles with 45 degrees each count as much as one with 90.
void ComputeVertexNormals(const TriangularMesh& mesh, Span<const Real3> positions, Span<const Real3> triangleNormals,
                          Span<Real3> out) {
  for (Real3& v : out) v = Real3{{0.0, 0.0, 0.0}};
  const int n = mesh.GetNodesPerElement();
  const size_t count = n > 0 ? mesh.GetConnectivity().size() / size_t(n) : 0;
  const int* conn = mesh.GetConnectivity().data();
  for (size_t t = 0; t < count && t < triangleNormals.size; ++t) {
    const int ia = conn[3 * t], ib = conn[3 * t + 1], ic = conn[3 * t + 2];
    const V3 A = geo::ToV3(positions[size_t(ia)]), B = geo::ToV3(positions[size_t(ib)]),
             C = geo::ToV3(positions[size_t(ic)]);
    const V3 uAB = geo::SafeNormalize(B - A), uAC = geo::SafeNormalize(C - A), uBC = geo::SafeNormalize(C - B);
    // Rounding can push the dot product of unit vectors just past 1, where acos returns NaN.
    const double angleA = std::acos(std::clamp(geo::Dot(uAB, uAC), -1.0, 1.0));
    // The minus sign turns A to B into B to A, so that both directions leave B.
    const double angleB = std::acos(std::clamp(-geo::Dot(uAB, uBC), -1.0, 1.0));
    const double angleC = kPi - angleA - angleB;
    const V3 nrm = geo::ToV3(triangleNormals[t]);
    out[size_t(ia)] = geo::ToReal3(geo::ToV3(out[size_t(ia)]) + nrm * angleA);
    out[size_t(ib)] = geo::ToReal3(geo::ToV3(out[size_t(ib)]) + nrm * angleB);
    out[size_t(ic)] = geo::ToReal3(geo::ToV3(out[size_t(ic)]) + nrm * angleC);
  }
  for (Real3& v : out) {
    const V3 x = geo::ToV3(v);
    // DBL_MIN keeps the divisor above zero: a node without triangles keeps a zero normal instead
    // of becoming NaN.
    v = geo::ToReal3(x * (1.0 / (geo::Length(x) + DBL_MIN)));
  }
}

// Sums the face normals on both sides of an edge and normalizes, so (0,0,1) and (1,0,0) give about
// (0.707, 0, 0.707). A boundary edge takes the normal of its one face. The output is indexed by
// the topology's edge numbers.
void ComputeEdgeNormals(const TriangularMesh& mesh, const HalfEdgeTopology& topology, Span<const Real3> triangleNormals,
                        Span<Real3> out) {
  const size_t count = std::min({mesh.GetEdges().size(), topology.edgeHalfEdges.size(), out.size});
  for (size_t k = 0; k < count; ++k) {
    V3 sum;
    for (int h : {topology.edgeHalfEdges[k].first, topology.edgeHalfEdges[k].second}) {
      if (h >= 0) sum += geo::ToV3(triangleNormals[size_t(topology.halfEdges[size_t(h)].face)]);
    }
    out[k] = geo::ToReal3(sum * (1.0 / (geo::Length(sum) + DBL_MIN)));
  }
}

// `a` and `b` must hold at least out.size values. Up to 8192 values form a single chunk and are
// added on the calling thread.
void ArrayAdd(Span<double> out, Span<const double> a, Span<const double> b) {
  ParallelForRange("Add", 0, static_cast<int>(out.size), 8192, INT_MAX, [&](int begin, int end) {
    for (int i = begin; i < end; ++i) out[size_t(i)] = a[size_t(i)] + b[size_t(i)];
  });
}

// ---------------------------------------------------------------------------------------------
// Collider

MeshColliderBvh::MeshColliderBvh(std::shared_ptr<const TriangularMesh> mesh) : _mesh(std::move(mesh)) {}

MeshColliderBvh::~MeshColliderBvh() {
  // The tree refers to the object: release it first.
  _bvhTree.reset();
  _bvhObject.reset();
}

// With allowRefitting the collider works on its own copies of coordinates and face normals, which
// Refit can overwrite; without it, the spans view the arrays of the mesh that _mesh keeps alive.
void MeshColliderBvh::Build(bool allowRefitting) {
  KELVO_ASSERT_MSG(_mesh != nullptr, "Invalid mesh pointer");
  if (!_mesh) return;
  _topology = BuildHalfEdgeTopology(*_mesh);
  bool closed = _topology.IsClosed();
  // Welding can close seams where nodes are duplicated. It is left out for refitting because Refit
  // expects one displacement per node of the mesh as given.
  if (!closed && !allowRefitting) {
    auto welded = WeldVertices(Span<const Real3>(_mesh->GetCoordinates().data(), _mesh->GetCoordinates().size()),
                               Triangles(*_mesh), 1e-6);
    if (welded) {
      // The welded mesh stays in use even if it is still open, and node indices then refer to it;
      // the topology has to be rebuilt to match.
      _mesh = std::move(welded);
      _topology = BuildHalfEdgeTopology(*_mesh);
      closed = _topology.IsClosed();
    } else {
      closed = false;
    }
  }
  _meshIsClosed = closed;
  if (allowRefitting) {
    _refitCoordinates = _mesh->GetCoordinates();
    _refitFaceNormals = _mesh->GetTriangleNormals();
    // These spans point into the vectors, so the vectors must not be reallocated while the spans
    // are in use; Refit only overwrites their elements.
    _nodeCoordinates = Span<const Real3>(_refitCoordinates.data(), _refitCoordinates.size());
    _faceNormals = Span<const Real3>(_refitFaceNormals.data(), _refitFaceNormals.size());
  } else {
    _nodeCoordinates = Span<const Real3>(_mesh->GetCoordinates().data(), _mesh->GetCoordinates().size());
    _faceNormals = Span<const Real3>(_mesh->GetTriangleNormals().data(), _mesh->GetTriangleNormals().size());
  }
  _vertexNormals.assign(size_t(_mesh->GetNumNodes()), Real3{{0.0, 0.0, 0.0}});
  _edgeNormals.assign(_mesh->GetEdges().size(), Real3{{0.0, 0.0, 0.0}});
  ComputeVertexNormals(*_mesh, _nodeCoordinates, _faceNormals, Span<Real3>(_vertexNormals.data(), _vertexNormals.size()));
  ComputeEdgeNormals(*_mesh, _topology, _faceNormals, Span<Real3>(_edgeNormals.data(), _edgeNormals.size()));
  // On a repeated Build the old tree must go before the object it refers to is replaced.
  _bvhTree.reset();
  _bvhObject = std::make_unique<TriangularMeshBvhObject>(_mesh, _nodeCoordinates);
  BvhParams params;
  params.splittingAlgorithm = BvhSplittingAlgorithm::TopDown_AreaWeightedMean;
  params.maxElementsPerLeaf = 8;
  params.maxDepth = 20;
  params.refitGrainSize = 32;
  _bvhTree = std::make_unique<BvhTree>(_bvhObject.get(), params);
  _isBuilt = true;
}

// Displacements are measured from the rest coordinates, not from the last refit, so calls do not
// add up: rest 1.0 with 0.2 and then 0.3 ends at 1.3. Does nothing if `error` is already set.
void MeshColliderBvh::Refit(Span<const double> displacements, Error& error) {
  if (!error.IsOK()) return;
  // The empty copy doubles as the marker for a collider that cannot be refitted; one that has not
  // been built yet ends here too.
  if (_refitCoordinates.empty()) {
    KELVO_SET_ERROR(error, "Trying to refit MeshCollider created with allowRefitting = false");
    return;
  }
  if (displacements.size != 3 * _nodeCoordinates.size || (displacements.size > 0 && displacements.data == nullptr)) {
    KELVO_SET_ERROR(error, "Size of displacements does not match mesh");
    return;
  }
  // Keeps a view, not a copy: it is valid only as long as the caller's array.
  _displacements = Span<const Real3>(reinterpret_cast<const Real3*>(displacements.data), displacements.size / 3);
  const std::vector<Real3>& rest = _mesh->GetCoordinates();
  ArrayAdd(Span<double>(_refitCoordinates.data()->data, 3 * _refitCoordinates.size()), displacements,
           Span<const double>(rest.data()->data, 3 * rest.size()));
  // The order matters: _nodeCoordinates views the coordinates just moved, and the vertex and edge
  // normals are sums of the face normals computed here.
  ComputeTriangleNormals(*_mesh, _nodeCoordinates, Span<Real3>(_refitFaceNormals.data(), _refitFaceNormals.size()));
  ComputeVertexNormals(*_mesh, _nodeCoordinates, _faceNormals, Span<Real3>(_vertexNormals.data(), _vertexNormals.size()));
  ComputeEdgeNormals(*_mesh, _topology, _faceNormals, Span<Real3>(_edgeNormals.data(), _edgeNormals.size()));
  _bvhTree->Refit();
}

// `point` is in the mesh's frame. `distance`, `contact` and `normal` are written only when the
// result is true, whereas `closestElement`, if given, is also updated when the nearest triangle is
// too far away. Its value on entry is passed to the tree as the seed, so it must be initialized.
bool MeshColliderBvh::FindPointContact(const Simd& point, const ContactDetectionParams& params, Simd& contact,
                                       double& distance, Simd& normal, int* closestElement) const {
  if (!_isBuilt || !_bvhTree) return false;
  const Real3 p{{point[0], point[1], point[2]}};
  const int* conn = _mesh->GetConnectivity().data();
  const int numTriangles = static_cast<int>(_mesh->GetConnectivity().size()) / 3;
  double d2 = kInf;
  int a = -1;
  if (params.useBvh) {
    a = _bvhTree->FindClosestElementSeeded(point, closestElement ? *closestElement : 0, &d2);
  } else {
    a = numTriangles > 0 ? 0 : -1;
    for (int i = 0; i < numTriangles; ++i) {
      const double d = SquaredDistanceToTriangle(p, _nodeCoordinates[size_t(conn[3 * i])],
                                                 _nodeCoordinates[size_t(conn[3 * i + 1])],
                                                 _nodeCoordinates[size_t(conn[3 * i + 2])]);
      // The strict comparison lets the lowest triangle index win a tie.
      if (d < d2) {
        d2 = d;
        a = i;
      }
    }
  }
  if (closestElement) *closestElement = a;
  if (a < 0) return false;

  const int ia = conn[3 * a], ib = conn[3 * a + 1], ic = conn[3 * a + 2];
  TriangleSignQuery query;
  query.vertexNormals[0] = geo::ToSimd(geo::ToV3(_vertexNormals[size_t(ia)]));
  query.vertexNormals[1] = geo::ToSimd(geo::ToV3(_vertexNormals[size_t(ib)]));
  query.vertexNormals[2] = geo::ToSimd(geo::ToV3(_vertexNormals[size_t(ic)]));
  // Walking from the face's first half-edge visits corners 0-1, 1-2 and 2-0, the order in which
  // the on-surface cases below pick edge normals.
  int h = _topology.faceHalfEdge[size_t(a)];
  for (int k = 0; k < 3; ++k) {
    const HalfEdge& he = _topology.halfEdges[size_t(h)];
    query.edgeNormals[k] = he.edge >= 0 ? geo::ToSimd(geo::ToV3(_edgeNormals[size_t(he.edge)])) : Simd{};
    h = he.next;
  }
  query.computeSign = true;
  query.sign = 1.0;
  const Simd A = geo::ToSimd(geo::ToV3(_nodeCoordinates[size_t(ia)]));
  const Simd B = geo::ToSimd(geo::ToV3(_nodeCoordinates[size_t(ib)]));
  const Simd C = geo::ToSimd(geo::ToV3(_nodeCoordinates[size_t(ic)]));
  Simd weights;
  ClosestPointOnTriangle(point, A, B, C, query, &weights);
  const double w = query.sign * std::sqrt(d2);
  // Accepts a distance equal to the threshold and rejects NaN. The distance is signed: with
  // threshold 0.01, 0.02 fails but -5 passes, so deep penetration still counts as contact.
  if (!(params.distanceThreshold >= w)) return false;

  V3 nrm;
  constexpr double kOnSurface = 1e-5;
  if (std::abs(w) >= kOnSurface) {
    const V3 X = geo::ToV3(A) * weights[0] + geo::ToV3(B) * weights[1] + geo::ToV3(C) * weights[2];
    const V3 d = geo::ToV3(point) - X;
    // The sign flips the direction for points behind the surface, so the normal keeps pointing out
    // of it: closest point (0,0,0), point (0,0,-2) and sign -1 give (0,0,1).
    nrm = d * query.sign / (geo::Length(d) + DBL_MIN);
  } else {
    // This close to the surface the offset is too short to give a reliable direction, so the
    // stored normal of the feature being touched is used. Weights (0.5, 0.5, 0) mean the edge
    // between corners 0 and 1, a single weight above the limit means a corner.
    const bool a0 = weights[0] > kOnSurface, a1 = weights[1] > kOnSurface, a2 = weights[2] > kOnSurface;
    if (a0 && a1 && a2) {
      nrm = geo::ToV3(_faceNormals[size_t(a)]);
    } else if (a0 && a1) {
      nrm = geo::ToV3(query.edgeNormals[0]);
    } else if (a1 && a2) {
      nrm = geo::ToV3(query.edgeNormals[1]);
    } else if (a0 && a2) {
      nrm = geo::ToV3(query.edgeNormals[2]);
    } else if (a0) {
      nrm = geo::ToV3(query.vertexNormals[0]);
    } else if (a1) {
      nrm = geo::ToV3(query.vertexNormals[1]);
    } else if (a2) {
      nrm = geo::ToV3(query.vertexNormals[2]);
    } else {
      KELVO_ASSERT_MSG(false, "Bad parametric coordinates");
    }
  }
  distance = w;
  // The contact reported is the query point itself, not its projection onto the triangle.
  contact = point;
  normal = geo::ToSimd(nrm, 0.0);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Point queries

void FindPointContacts(Span<const Real3> points, const MeshColliderBvh* collider, const ContactDetectionParams& params,
                       const TransformRT& transform, DynamicArray<int>& pointIndices, DynamicArray<Real3>& contacts,
                       SdfInfo& sdfInfo, bool& success) {
  // Set before the early return, so no points or a null collider also count as success, with
  // nothing appended.
  success = true;
  const int n = static_cast<int>(std::min(points.size, size_t(INT_MAX)));
  if (n <= 0 || collider == nullptr) return;
  // The inverse transform is R^-1 p - R^-1 t; the second term is the same for every point and is
  // computed once. Without rotation, t = (1,0,0) takes p = (3,0,0) to (2,0,0).
  const V3 offset = RotateInverse(transform.rotation, -geo::ToV3(transform.translation));
  for (int i = 0; i < n; ++i) {
    const V3 local = RotateInverse(transform.rotation, geo::ToV3(points[size_t(i)])) + offset;
    Simd contact, normal;
    double distance = 0.0;
    if (!collider->FindPointContact(geo::ToSimd(local), params, contact, distance, normal)) continue;
    // The four arrays grow together, so entry j of each describes the same contact. Contacts and
    // normals stay in the collider's frame.
    pointIndices.PushBack(i);
    contacts.PushBack(Real3{{contact[0], contact[1], contact[2]}});
    sdfInfo.distances.PushBack(distance);
    sdfInfo.normals.PushBack(Real3{{normal[0], normal[1], normal[2]}});
  }
}

void FindPointContactsParallel(Span<const Real3> points, const MeshColliderBvh* collider,
                               const ContactDetectionParams& params, const TransformRT& transform,
                               DynamicArray<int>& pointIndices, DynamicArray<Real3>& contacts, SdfInfo& sdfInfo,
                               bool& success, int minPointsPerTask) {
  const int n = static_cast<int>(std::min(points.size, size_t(INT_MAX)));
  // With no points `success` is left as it was, unlike in the serial function.
  if (n == 0) return;
  if (minPointsPerTask < 1) minPointsPerTask = 1;
  if (minPointsPerTask >= n) {
    FindPointContacts(points, collider, params, transform, pointIndices, contacts, sdfInfo, success);
    return;
  }
  TaskScheduler* scheduler = TaskScheduler::GetCurrent();
  const int maxTasks = scheduler ? 2 * scheduler->GetNumAvailableWorkers() + 2 : 2;
  // With 1003 points, at least 100 per task and 3 available workers, 10 tasks are cut to 2 * 3 + 2
  // = 8 of 125 points, and the last one takes the remaining 128.
  int numTasks = n / minPointsPerTask >= 2 ? n / minPointsPerTask : 1;
  numTasks = std::min(numTasks, maxTasks);
  const int pointsPerTask = n / numTasks;

  struct TaskOutput {
    DynamicArray<int> pointIndices;
    DynamicArray<Real3> contacts;
    SdfInfo sdfInfo;
    bool success = false;
  };
  // The first task appends straight to the caller's arrays and each other task has its own slot,
  // so no locking is needed.
  std::vector<TaskOutput> outputs(size_t(numTasks > 1 ? numTasks - 1 : 0));
  ParallelForN("FindPointContactsT", numTasks, 1, [&](int k) {
    const int begin = k * pointsPerTask;
    const int end = k == numTasks - 1 ? n : begin + pointsPerTask;
    const Span<const Real3> part(points.data + begin, size_t(end - begin));
    if (k == 0) {
      FindPointContacts(part, collider, params, transform, pointIndices, contacts, sdfInfo, success);
    } else {
      TaskOutput& o = outputs[size_t(k - 1)];
      FindPointContacts(part, collider, params, transform, o.pointIndices, o.contacts, o.sdfInfo, o.success);
    }
  });
  // Read after the loop, so it covers the first task's contacts and whatever the caller's arrays
  // already held; one reservation then serves all the appends.
  size_t total = contacts.size();
  for (const TaskOutput& o : outputs) total += o.contacts.size();
  pointIndices.Reserve(total);
  contacts.Reserve(total);
  sdfInfo.distances.Reserve(total);
  sdfInfo.normals.Reserve(total);
  for (int k = 1; k < numTasks; ++k) {
    TaskOutput& o = outputs[size_t(k - 1)];
    // Must come before the append: a later task's flag is taken over only while no contact has
    // been collected.
    if (pointIndices.empty()) success = o.success;
    const size_t first = pointIndices.size();
    pointIndices.AppendRange(o.pointIndices.begin(), o.pointIndices.end());
    contacts.AppendRange(o.contacts.begin(), o.contacts.end());
    sdfInfo.distances.AppendRange(o.sdfInfo.distances.begin(), o.sdfInfo.distances.end());
    sdfInfo.normals.AppendRange(o.sdfInfo.normals.begin(), o.sdfInfo.normals.end());
    // Each task numbered its points from 0, so only the entries just appended are shifted: index 4
    // from task 2 with 125 points per task becomes 254. Merging in task order keeps the indices in
    // the order of the serial function.
    for (size_t i = first; i < pointIndices.size(); ++i) pointIndices[i] += k * pointsPerTask;
  }
}

}  // namespace kelvo
