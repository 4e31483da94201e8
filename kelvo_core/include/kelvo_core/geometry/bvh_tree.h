#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kelvo_core/geometry/triangular_mesh.h"
#include "kelvo_core/math/value_types.h"
#include "kelvo_core/utils/span.h"

namespace kelvo {

// Split rule of an internal node. Every value other than TopDown_AreaWeightedMean behaves as
// TopDown_Mean.
enum class BvhSplittingAlgorithm : int32_t {
  TopDown_AreaWeightedMean = 0,
  TopDown_Mean = 1,
};

struct BvhParams {
  BvhSplittingAlgorithm splittingAlgorithm = BvhSplittingAlgorithm::TopDown_AreaWeightedMean;
  uint64_t maxElementsPerLeaf = 8;  // a node with at most this many elements is a leaf (0 acts as 1)
  int32_t maxDepth = 20;            // depth levels, 1 to 64; nodes at depth maxDepth - 1 are leaves
  int32_t refitGrainSize = 32;      // minimum chunk of each per-level refit loop
};

struct alignas(32) BvhNode {
  uint8_t isLeaf = 0;
  int32_t parent = -1;
  int32_t left = -1;
  int32_t right = -1;
  int32_t first = -1;  // the node's run [first, end) of the tree's element indices
  int32_t end = -1;
  Aabb bounds;
};

// What a bounding-volume hierarchy indexes: a set of elements with boxes and point distances.
class BvhObject {
 public:
  virtual ~BvhObject() = default;
  virtual int GetNumElements() const = 0;
  virtual Aabb GetElementAabb(int i) const = 0;
  // Squared distance from the point to element i.
  virtual double QueryPoint(const Real3& point, int i) const = 0;
  // The squared distance in every component; only x, y, z of the point are read.
  virtual Simd ClosestPoint(const Simd& point, int i) const = 0;
};

// Request for the inside/outside sign of ClosestPointOnTriangle: the angle-weighted
// pseudo-normals of the vertices A, B, C and of the edges AB, BC, CA.
struct alignas(32) TriangleSignQuery {
  Simd vertexNormals[3];
  Simd edgeNormals[3];
  bool computeSign = false;
  double sign = 1.0;  // written: +1.0 or -1.0
};

// Exact squared distance from p to the triangle A, B, C, in every component of the result.
// With `weights`, writes the barycentric weights (wA, wB, wC, wC) of the closest point; with
// query.computeSign, the sign of the offset against the closest feature's pseudo-normal.
// A degenerate triangle (zero area) is measured as the union of its edges, never NaN.
Simd ClosestPointOnTriangle(const Simd& p, const Simd& a, const Simd& b, const Simd& c, TriangleSignQuery& query,
                            Simd* weights = nullptr);

// Squared distance alone, bit-identical to ClosestPointOnTriangle's result.
double SquaredDistanceToTriangle(const Real3& p, const Real3& a, const Real3& b, const Real3& c);

// The triangles of a mesh, at the mesh's own node positions or at replacement positions (one per
// node) that the caller keeps alive and may move in place.
class TriangularMeshBvhObject final : public BvhObject {
 public:
  TriangularMeshBvhObject(std::shared_ptr<const TriangularMesh> mesh, Span<const Real3> coordinates);
  ~TriangularMeshBvhObject() override;

  int GetNumElements() const override;
  Aabb GetElementAabb(int i) const override;
  double QueryPoint(const Real3& point, int i) const override;
  Simd ClosestPoint(const Simd& point, int i) const override;

  const std::shared_ptr<const TriangularMesh>& GetMesh() const { return _mesh; }
  Span<const Real3> GetPositions() const { return _positions; }
  const int* GetTriangle(int i) const { return _connectivity + size_t(i) * 3; }

 private:
  std::shared_ptr<const TriangularMesh> _mesh;
  Span<const Real3> _positions;
  const int* _connectivity = nullptr;
  int _numTriangles = 0;
};

// A set of points (zero-size boxes); it supports only TopDown_Mean splitting.
class PointSetBvhObject final : public BvhObject {
 public:
  explicit PointSetBvhObject(Span<const Real3> points) : _points(points) {}
  int GetNumElements() const override { return static_cast<int>(_points.size); }
  Aabb GetElementAabb(int i) const override;
  double QueryPoint(const Real3& point, int i) const override;
  Simd ClosestPoint(const Simd& point, int i) const override;

 private:
  Span<const Real3> _points;
};

// Bounding-volume hierarchy over a BvhObject: a flat pre-order node array, every node covering a
// contiguous run of a permutation of the elements. Refit recomputes the boxes bottom-up.
class BvhTree {
 public:
  BvhTree(const BvhObject* object, const BvhParams& params);
  ~BvhTree();
  BvhTree(const BvhTree&) = delete;
  BvhTree& operator=(const BvhTree&) = delete;

  // Recomputes every node's box from the object's current element boxes, level by level from
  // the deepest, each level in parallel on the task scheduler.
  void Refit();

  // Index of the closest element and its squared distance (when the pointer is not null); -1 and
  // +infinity for an empty tree. Ties go to element 0, then to the element met first in the tree's
  // left-to-right order (ascending position in GetElementIndices). Nearer children are searched
  // first; the answer is the one the plain left-to-right search gives.
  int FindClosestElement(const Simd& point, double* squaredDistance) const;
  // The same search started from the element `seed` (for example the answer for a nearby point);
  // the answer does not depend on the seed.
  int FindClosestElementSeeded(const Simd& point, int seed, double* squaredDistance) const;
  // The plain search: start from element 0, visit left before right, prune on best <= bound.
  int FindClosestElementReference(const Simd& point, double* squaredDistance) const;

  const BvhObject* GetObject() const { return _object; }
  const BvhParams& GetParams() const { return _params; }
  const std::vector<BvhNode>& GetNodes() const { return _nodes; }
  const std::vector<int32_t>& GetElementIndices() const { return _elementIndices; }
  const std::vector<int32_t>& GetLeaves() const { return _leaves; }
  const std::vector<std::vector<int32_t>>& GetLevels() const { return _levels; }

  // Lower bound of the squared distance from the point to anything inside the box (negative
  // inside the box).
  static double BoxBound(const Real3& p, const Aabb& box);

 private:
  int BuildNode(int parent, int first, int count, int depth);
  Aabb RunBounds(int first, int end) const;
  template <typename Distance>
  int Search(const Real3& p, int seed, double* squaredDistance, const Distance& distance) const;

  const BvhObject* _object = nullptr;
  const TriangularMeshBvhObject* _triangles = nullptr;  // the object, when it holds triangles
  BvhParams _params;
  std::vector<BvhNode> _nodes;
  std::vector<int32_t> _elementIndices;
  std::vector<int32_t> _elementRank;  // position of each element in _elementIndices
  std::vector<int32_t> _leaves;
  std::vector<std::vector<int32_t>> _levels;
};

}  // namespace kelvo
