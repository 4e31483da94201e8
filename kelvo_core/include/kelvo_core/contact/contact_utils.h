#pragma once

#include <memory>
#include <vector>

#include "kelvo_core/geometry/bvh_tree.h"
#include "kelvo_core/geometry/triangular_mesh.h"
#include "kelvo_core/math/value_types.h"
#include "kelvo_core/utils/dynamic_array.h"
#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/span.h"

namespace kelvo {

// Parameters of point queries against a collider or a signed-distance field.
struct ContactDetectionParams {
  double distanceThreshold = 0.0;  // a point is in contact when its signed distance is at most this
  bool useBvh = true;              // false: test every triangle
};

// Per-contact results: signed distance and unit outward normal.
struct SdfInfo {
  DynamicArray<double> distances;
  DynamicArray<Real3> normals;
};

struct HalfEdge {
  int32_t edge = -1;    // undirected edge index
  int32_t vertex = -1;  // node the half-edge points to
  int32_t face = -1;
  int32_t next = -1;
  int32_t twin = -1;  // -1 when no triangle has the opposite direction
};

// Half-edges 3t, 3t+1, 3t+2 of triangle t run i0->i1, i1->i2, i2->i0.
struct HalfEdgeTopology {
  std::vector<HalfEdge> halfEdges;
  std::vector<IntPair> edgeHalfEdges;  // per undirected edge, in order of first appearance: (half-edge, twin or -1)
  std::vector<int> vertexHalfEdge;     // first half-edge leaving each node, or -1
  std::vector<int> faceHalfEdge;       // first half-edge of each triangle

  // True when every half-edge has a twin (true for an empty topology).
  bool IsClosed() const;
};

HalfEdgeTopology BuildHalfEdgeTopology(const TriangularMesh& mesh);

// Merges positions that quantize to the same integer triple (coordinate / tolerance, truncated).
// Returns null when nothing merges, when a triangle would collapse, or when a coordinate does
// not quantize (not finite or too large).
std::shared_ptr<const TriangularMesh> WeldVertices(Span<const Real3> positions, Span<const Int3> triangles,
                                                   double tolerance);

void ComputeTriangleNormals(const TriangularMesh& mesh, Span<const Real3> positions, Span<Real3> out);
void ComputeVertexNormals(const TriangularMesh& mesh, Span<const Real3> positions, Span<const Real3> triangleNormals,
                          Span<Real3> out);
void ComputeEdgeNormals(const TriangularMesh& mesh, const HalfEdgeTopology& topology, Span<const Real3> triangleNormals,
                        Span<Real3> out);
// out[i] = a[i] + b[i], in parallel chunks of at least 8192.
void ArrayAdd(Span<double> out, Span<const double> a, Span<const double> b);

// A closed triangle surface that points are tested against: a BVH over its triangles for the
// closest triangle and angle-weighted pseudo-normals for the sign. Built with allowRefitting it
// keeps its own node positions and follows displacements through Refit; otherwise it views the
// mesh and, when the surface is open, first tries to close it by welding coincident vertices.
class MeshColliderBvh {
 public:
  explicit MeshColliderBvh(std::shared_ptr<const TriangularMesh> mesh);
  virtual ~MeshColliderBvh();
  MeshColliderBvh(const MeshColliderBvh&) = delete;
  MeshColliderBvh& operator=(const MeshColliderBvh&) = delete;

  virtual void Build(bool allowRefitting);
  // Moves the surface to rest position + displacement (three doubles per node).
  virtual void Refit(Span<const double> displacements, Error& error);

  // Signed distance, closest point and normal of one point given in the collider's frame. True
  // when the signed distance is at most params.distanceThreshold; the outputs are written only
  // then. `closestElement`, when given, seeds the search (any triangle index, or -1) and
  // receives the closest triangle; the result does not depend on the seed.
  bool FindPointContact(const Simd& point, const ContactDetectionParams& params, Simd& contact, double& distance,
                        Simd& normal, int* closestElement = nullptr) const;

  bool IsBuilt() const { return _isBuilt; }
  bool IsMeshClosed() const { return _meshIsClosed; }
  const std::shared_ptr<const TriangularMesh>& GetMesh() const { return _mesh; }
  const HalfEdgeTopology& GetTopology() const { return _topology; }
  const BvhTree* GetBvhTree() const { return _bvhTree.get(); }
  Span<const Real3> GetNodeCoordinates() const { return _nodeCoordinates; }
  Span<const Real3> GetFaceNormals() const { return _faceNormals; }
  const std::vector<Real3>& GetVertexNormals() const { return _vertexNormals; }
  const std::vector<Real3>& GetEdgeNormals() const { return _edgeNormals; }

 private:
  std::shared_ptr<const TriangularMesh> _mesh;
  HalfEdgeTopology _topology;
  std::unique_ptr<BvhTree> _bvhTree;
  std::unique_ptr<TriangularMeshBvhObject> _bvhObject;
  Span<const Real3> _nodeCoordinates;
  Span<const Real3> _faceNormals;
  std::vector<Real3> _vertexNormals;
  std::vector<Real3> _edgeNormals;
  bool _isBuilt = false;
  bool _meshIsClosed = true;
  Span<const Real3> _displacements;
  std::vector<Real3> _refitCoordinates;
  std::vector<Real3> _refitFaceNormals;
};

// Tests the points against the collider placed at `transform` (the collider's pose in the frame
// of the points); appends, in point order, one entry per point whose signed distance is at most
// the threshold: its index, the point in the collider's frame, the distance and the normal.
void FindPointContacts(Span<const Real3> points, const MeshColliderBvh* collider, const ContactDetectionParams& params,
                       const TransformRT& transform, DynamicArray<int>& pointIndices, DynamicArray<Real3>& contacts,
                       SdfInfo& sdfInfo, bool& success);

// The same on the task scheduler: at most 2 W + 2 tasks of at least minPointsPerTask points,
// merged in point order. The outputs are those of the serial query for any worker count.
void FindPointContactsParallel(Span<const Real3> points, const MeshColliderBvh* collider,
                               const ContactDetectionParams& params, const TransformRT& transform,
                               DynamicArray<int>& pointIndices, DynamicArray<Real3>& contacts, SdfInfo& sdfInfo,
                               bool& success, int minPointsPerTask);

}  // namespace kelvo
