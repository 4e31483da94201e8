/*
 * Finds the element of a triangle mesh or point set that lies closest to a query point, using a
 * tree of bounding boxes. The object classes supply element boxes and squared distances, and the
 * tree permutes an index array so that a node owns one contiguous run of it. Building fixes the
 * tree and the element ranks; Refit later recomputes the boxes after elements move, without
 * changing either. Queries come as a plain depth-first search and as a nearest-first search that
 * breaks ties by rank. The tree holds a bare pointer to its object, which must outlive it.
 */
#include "kelvo_core/geometry/bvh_tree.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "kelvo_core/geometry/vec3.h"
#include "kelvo_core/utils/debug.h"
#include "kelvo_core/utils/task_scheduler.h"

namespace kelvo {

using geo::V3;

namespace {

using geo::kInf;

// Indexed like the visit calls below: vertex 0, 1, 2 belong to A, B, C and edge 0, 1, 2 to AB, BC,
// CA. Normals supplied in another order would give the sign of the wrong feature.
struct SignNormals {
  V3 vertex[3];
  V3 edge[3];
};

// The one implementation of the point-triangle test; the flags select the optional outputs so
// that every caller gets bit-identical distances.
template <bool kSign, bool kWeights>
inline double ClosestPointCore(const V3& p, const V3& A, const V3& B, const V3& C, const SignNormals* normals,
                               double* sign, V3* weights) {
  const V3 AB = B - A, BC = C - B, CA = A - C;
  const V3 n = geo::Cross(AB, BC);
  const double nn = geo::Dot(n, n);
  // A triangle without area has no face region: it is measured as the union of its edges.
  const bool degenerate = !(nn > 0.0);
  // Cross(AB, n) points out of the triangle within its plane, so dA is positive when p projects
  // beyond edge AB; dB and dC do the same for BC and CA. For A = (0,0,0), B = (1,0,0), C = (0,1,0)
  // and p = (0.2,-1,0), the outward direction is (0,-1,0) and dA = 1.
  const double dA = geo::Dot(p - A, geo::Cross(AB, n));
  const double dB = geo::Dot(p - B, geo::Cross(BC, n));
  const double dC = geo::Dot(p - C, geo::Cross(CA, n));
  if (!degenerate && !(dA > 0.0) && !(dB > 0.0) && !(dC > 0.0)) {
    const double nLen = std::sqrt(nn);
    const V3 u = n / nLen;
    const double h = geo::Dot(u, p - A);
    if constexpr (kWeights) {
      // The weights are sub-triangle areas over the full area, taken at q, the projection of p.
      // For the triangle (0,0,0), (1,0,0), (0,1,0) and p = (0.25,0.25,2), wA = 0.5, wB = 0.25 and
      // the third weight is the remainder, 0.25.
      const V3 q = p - u * h;
      const double wA = geo::Length(geo::Cross(BC, q - C)) / nLen;
      const double wB = geo::Length(geo::Cross(CA, q - A)) / nLen;
      *weights = V3{wA, wB, 1.0 - wA - wB};
    }
    if constexpr (kSign) *sign = h >= 0.0 ? 1.0 : -1.0;
    return h * h;
  }
  double best = kInf;
  if constexpr (kWeights) *weights = V3{0.0, 0.0, 0.0};
  // Edge e runs from P0 to P1; the closest point is X = s P0 + (1 - s) P1.
  auto visit = [&](const V3& P0, const V3& P1, const V3& dir, int i0, int i1, int edge) {
    // DBL_MIN keeps the division defined for an edge of zero length, where s becomes 0 and X is
    // P1. For P0 = (0,0,0), P1 = (1,0,0) and p = (0.25,-1,0), s = 0.75, t = 0.25, X = (0.25,0,0)
    // and the squared distance is 1.
    double s = geo::Dot(P1 - p, dir) / std::max(geo::Dot(dir, dir), DBL_MIN);
    s = std::min(std::max(s, 0.0), 1.0);
    const double t = 1.0 - s;
    const V3 X = P0 * s + P1 * t;
    const V3 d = p - X;
    const double d2 = geo::Dot(d, d);
    // A tie keeps the earlier edge, and the negated form drops a NaN distance before it can
    // replace the best values.
    if (!(d2 < best)) return;
    best = d2;
    if constexpr (kWeights) {
      double w[3] = {0.0, 0.0, 0.0};
      w[i0] = s;
      w[i1] = t;
      *weights = V3{w[0], w[1], w[2]};
    }
    if constexpr (kSign) {
      double test;
      // The clamp gives exactly 0 or 1 at the ends, so exact comparison selects the vertex normal
      // there and the edge normal in between.
      if (t == 1.0) {
        test = geo::Dot(p - P1, normals->vertex[i1]);
      } else if (t == 0.0) {
        test = geo::Dot(p - P0, normals->vertex[i0]);
      } else {
        test = geo::Dot(p - P0, normals->edge[edge]);
      }
      *sign = test >= 0.0 ? 1.0 : -1.0;
    }
  };
  // Near a corner p can lie beyond two edges at once, so both are measured and the nearer one
  // wins.
  if (degenerate || dA > 0.0) visit(A, B, AB, 0, 1, 0);
  if (degenerate || dB > 0.0) visit(B, C, BC, 1, 2, 1);
  if (degenerate || dC > 0.0) visit(C, A, CA, 2, 0, 2);
  return best;
}

// The point set passes one point three times, which yields a box of zero size.
inline Aabb TriangleBox(const Real3& a, const Real3& b, const Real3& c) {
  Aabb box;
  for (int i = 0; i < 3; ++i) {
    box.min[i] = std::min(std::min(a[i], b[i]), c[i]);
    box.max[i] = std::max(std::max(a[i], b[i]), c[i]);
  }
  return box;
}

}  // namespace

// Returns the squared distance in the four lanes, not the position of the closest point. The
// normals are read, and the sign written, only when computeSign is set. The fourth weight lane
// repeats the third.
Simd ClosestPointOnTriangle(const Simd& p, const Simd& a, const Simd& b, const Simd& c, TriangleSignQuery& query,
                            Simd* weights) {
  const V3 P = geo::ToV3(p), A = geo::ToV3(a), B = geo::ToV3(b), C = geo::ToV3(c);
  double d2;
  V3 w;
  if (query.computeSign) {
    SignNormals normals;
    for (int i = 0; i < 3; ++i) {
      normals.vertex[i] = geo::ToV3(query.vertexNormals[i]);
      normals.edge[i] = geo::ToV3(query.edgeNormals[i]);
    }
    d2 = weights ? ClosestPointCore<true, true>(P, A, B, C, &normals, &query.sign, &w)
                 : ClosestPointCore<true, false>(P, A, B, C, &normals, &query.sign, nullptr);
  } else {
    d2 = weights ? ClosestPointCore<false, true>(P, A, B, C, nullptr, nullptr, &w)
                 : ClosestPointCore<false, false>(P, A, B, C, nullptr, nullptr, nullptr);
  }
  if (weights) *weights = Simd{{w.x, w.y, w.z, w.z}};
  return Simd{{d2, d2, d2, d2}};
}

double SquaredDistanceToTriangle(const Real3& p, const Real3& a, const Real3& b, const Real3& c) {
  return ClosestPointCore<false, false>(geo::ToV3(p), geo::ToV3(a), geo::ToV3(b), geo::ToV3(c), nullptr, nullptr,
                                        nullptr);
}

// ---------------------------------------------------------------------------------------------
// BVH objects

TriangularMeshBvhObject::TriangularMeshBvhObject(std::shared_ptr<const TriangularMesh> mesh,
                                                 Span<const Real3> coordinates)
    : _mesh(std::move(mesh)) {
  KELVO_ASSERT_MSG(_mesh != nullptr, "Invalid mesh pointer");
  if (!_mesh) return;
  // Replacement coordinates need one entry per mesh node because the mesh's connectivity indexes
  // into them; an array of another length is passed over for the mesh's own. The span does not
  // copy, so a replacement array must stay alive as long as this object does.
  const bool fits = coordinates.empty() || coordinates.size == size_t(_mesh->GetNumNodes());
  KELVO_ASSERT_MSG(fits, "Invalid coordinates");
  _positions = (!coordinates.empty() && fits)
                   ? coordinates
                   : Span<const Real3>(_mesh->GetCoordinates().data(), _mesh->GetCoordinates().size());
  _connectivity = _mesh->GetConnectivity().data();
  _numTriangles = _mesh->GetNumFaces();
}

TriangularMeshBvhObject::~TriangularMeshBvhObject() = default;

int TriangularMeshBvhObject::GetNumElements() const { return _numTriangles; }

Aabb TriangularMeshBvhObject::GetElementAabb(int i) const {
  const int* t = GetTriangle(i);
  return TriangleBox(_positions[size_t(t[0])], _positions[size_t(t[1])], _positions[size_t(t[2])]);
}

double TriangularMeshBvhObject::QueryPoint(const Real3& point, int i) const {
  return ClosestPoint(Simd{{point[0], point[1], point[2], 0.0}}, i)[0];
}

// Despite the name, this gives the squared distance, repeated in the four lanes; the tree reads
// lane 0.
Simd TriangularMeshBvhObject::ClosestPoint(const Simd& point, int i) const {
  const int* t = GetTriangle(i);
  const double d2 = SquaredDistanceToTriangle(Real3{{point[0], point[1], point[2]}}, _positions[size_t(t[0])],
                                              _positions[size_t(t[1])], _positions[size_t(t[2])]);
  return Simd{{d2, d2, d2, d2}};
}

Aabb PointSetBvhObject::GetElementAabb(int i) const {
  const Real3& p = _points[size_t(i)];
  return TriangleBox(p, p, p);
}

double PointSetBvhObject::QueryPoint(const Real3& point, int i) const {
  const V3 d = geo::ToV3(point) - geo::ToV3(_points[size_t(i)]);
  return geo::Dot(d, d);
}

Simd PointSetBvhObject::ClosestPoint(const Simd& point, int i) const {
  const double d2 = QueryPoint(Real3{{point[0], point[1], point[2]}}, i);
  return Simd{{d2, d2, d2, d2}};
}

// ---------------------------------------------------------------------------------------------
// Tree

BvhTree::BvhTree(const BvhObject* object, const BvhParams& params) {
  KELVO_ASSERT_MSG(object, "Invalid BVH object supplied");
  if (!object) return;
  const int n = object->GetNumElements();
  KELVO_ASSERT_MSG(n > 0, "Cannot build BVH tree from empty object.");
  // Boxes of single points have no area, so area weights would sum to zero and leave no mean to
  // split at.
  KELVO_ASSERT_MSG(
      (dynamic_cast<const PointSetBvhObject*>(object) == nullptr) ||
          (params.splittingAlgorithm != BvhSplittingAlgorithm::TopDown_AreaWeightedMean),
      "PointSetBvhObject does not support area-weighted splitting. Use BvhSplitting::AlgorithmTopDown_Mean instead.");
  _object = object;
  _triangles = dynamic_cast<const TriangularMeshBvhObject*>(object);
  _params = params;
  KELVO_ASSERT_MSG(params.maxDepth >= 1 && params.maxDepth <= 64, "BvhParams::maxDepth must lie in 1 to 64.");
  // This clamp bounds the recursion and keeps the fixed stack in Search large enough.
  _params.maxDepth = std::min(std::max(params.maxDepth, 1), 64);
  // With a limit of zero, a run of one element would be split into an empty half and itself, and
  // RunBounds cannot take an empty run.
  if (_params.maxElementsPerLeaf == 0) _params.maxElementsPerLeaf = 1;
  // An empty object leaves no nodes, which the queries answer with -1 and an infinite distance.
  if (n <= 0) return;
  _levels.resize(size_t(_params.maxDepth));
  _elementIndices.resize(size_t(n));
  for (int i = 0; i < n; ++i) _elementIndices[size_t(i)] = i;
  _nodes.reserve(size_t(2 * ((n + 1) / 2)) + 1);
  BuildNode(-1, 0, n, 0);
  // A node's parent sits one level above it, so the used levels are contiguous and the first empty
  // one marks their end.
  auto firstEmpty = std::find_if(_levels.begin(), _levels.end(), [](const auto& l) { return l.empty(); });
  _levels.erase(firstEmpty, _levels.end());
  _nodes.shrink_to_fit();
  _leaves.shrink_to_fit();
  _elementIndices.shrink_to_fit();
  _levels.shrink_to_fit();
  for (auto& level : _levels) level.shrink_to_fit();
  // Ranks invert the index order, so they are filled after BuildNode has finished permuting it.
  // Indices {2, 0, 1} give ranks {1, 2, 0}.
  _elementRank.resize(size_t(n));
  for (int k = 0; k < n; ++k) _elementRank[size_t(_elementIndices[size_t(k)])] = k;
}

BvhTree::~BvhTree() = default;

// Needs first < end, since the first element is read unconditionally to seed the box.
Aabb BvhTree::RunBounds(int first, int end) const {
  Aabb box = _object->GetElementAabb(_elementIndices[size_t(first)]);
  for (int k = first + 1; k < end; ++k) box = geo::Union(box, _object->GetElementAabb(_elementIndices[size_t(k)]));
  return box;
}

// Builds the subtree over the run [first, first + count) and returns its node index. The node is
// addressed by index throughout because the recursive calls append to _nodes and may move its
// storage, which would invalidate a reference. Children split the parent's run between them, left
// part first.
int BvhTree::BuildNode(int parent, int first, int count, int depth) {
  const int index = static_cast<int>(_nodes.size());
  _nodes.emplace_back();
  _nodes[size_t(index)].parent = parent;
  _nodes[size_t(index)].first = first;
  _nodes[size_t(index)].end = first + count;
  _levels[size_t(depth)].push_back(index);
  int32_t* run = _elementIndices.data() + first;

  if (uint64_t(count) <= _params.maxElementsPerLeaf || depth + 1 >= _params.maxDepth) {
    _nodes[size_t(index)].isLeaf = 1;
    _nodes[size_t(index)].bounds = RunBounds(first, first + count);
    _leaves.push_back(index);
    // Ascending order within a leaf lets the lowest element index win a tie there.
    std::sort(run, run + count);
    return index;
  }

  const bool areaWeighted = _params.splittingAlgorithm == BvhSplittingAlgorithm::TopDown_AreaWeightedMean;
  Aabb bounds;
  V3 sum;
  double weight = 0.0;
  for (int i = 0; i < count; ++i) {
    const Aabb box = _object->GetElementAabb(run[i]);
    bounds = i == 0 ? box : geo::Union(bounds, box);
    const V3 lo = geo::ToV3(box.min), hi = geo::ToV3(box.max);
    const V3 centre = (lo + hi) * 0.5;
    if (areaWeighted) {
      const V3 e = hi - lo;
      // This is the surface area of the element's box, not of the triangle: a 1 by 2 by 0 box
      // weighs 2 * (2 + 0 + 0) = 4.
      const double area = 2.0 * (e.x * e.y + e.y * e.z + e.z * e.x);
      sum = i == 0 ? centre * area : sum + centre * area;
      weight = i == 0 ? area : weight + area;
    } else {
      sum = i == 0 ? centre : sum + centre;
      weight = i == 0 ? 1.0 : weight + 1.0;
    }
  }
  // If the weights sum to zero the mean is NaN, no element tests as in front, and the halving
  // further down takes over.
  const V3 mean{sum.x / weight, sum.y / weight, sum.z / weight};
  const V3 extent = geo::ToV3(bounds.max) - geo::ToV3(bounds.min);
  const int axis = (extent.z > extent.x && extent.z > extent.y) ? 2 : (extent.y > extent.x ? 1 : 0);
  const double split = axis == 0 ? mean.x : (axis == 1 ? mean.y : mean.z);
  auto inFront = [&](int32_t e) {
    const Aabb box = _object->GetElementAabb(e);
    return split > (box.min[axis] + box.max[axis]) * 0.5;
  };
  // Two-ended partition: elements whose centre lies strictly below the split go to the front.
  int lo = 0, hi = count;
  // With centres {5, 1, 4, 2} and a split at their mean 3, 5 and 2 are swapped to give {2, 1, 4,
  // 5}; lo ends at 2, so the children hold {2, 1} and {4, 5}.
  for (;;) {
    while (lo < hi && inFront(run[lo])) ++lo;
    if (lo == hi) break;
    --hi;
    while (lo < hi && !inFront(run[hi])) --hi;
    if (lo == hi) break;
    std::swap(run[lo], run[hi]);
    ++lo;
  }
  // When the centres fall on one side, as when they coincide, the run is halved by position. Since
  // count is at least 2 here, both children are non-empty and the recursion makes progress.
  const int m = (lo == 0 || lo == count) ? count / 2 : lo;

  _nodes[size_t(index)].bounds = bounds;
  const int left = BuildNode(index, first, m, depth + 1);
  _nodes[size_t(index)].left = left;
  const int right = BuildNode(index, first + m, count - m, depth + 1);
  _nodes[size_t(index)].right = right;
  return index;
}

// Works from the deepest level up, because an inner node reads its children's boxes and these must
// be finished first. Nodes of one level write only their own bounds, so they can run in parallel.
void BvhTree::Refit() {
  for (size_t d = _levels.size(); d-- > 0;) {
    ParallelForEach("RefitNode", _levels[d], _params.refitGrainSize, [this](int32_t i) {
      BvhNode& node = _nodes[size_t(i)];
      if (node.isLeaf) {
        Aabb box = _object->GetElementAabb(_elementIndices[size_t(node.first)]);
        for (int k = node.first; k < node.end; ++k) {
          box = geo::Union(box, _object->GetElementAabb(_elementIndices[size_t(k)]));
        }
        node.bounds = box;
      } else {
        node.bounds = geo::Union(_nodes[size_t(node.left)].bounds, _nodes[size_t(node.right)].bounds);
      }
    });
  }
}

// Gives the squared distance to the box from outside and minus the squared depth from inside. For
// the box from 0 to 2 on each axis, (3,1,1) gives 1 and (1,1,0.5) gives -0.25. The negative value
// lets a box that strictly contains p be entered even when best is already 0.
double BvhTree::BoxBound(const Real3& p, const Aabb& box) {
  double outside = 0.0, inside = -kInf;
  for (int i = 0; i < 3; ++i) {
    const double c = (box.min[i] + box.max[i]) * 0.5;
    const double h = (box.max[i] - box.min[i]) * 0.5;
    const double q = std::abs(p[i] - c) - h;
    const double o = std::max(q, 0.0);
    outside += o * o;
    inside = std::max(inside, q);
  }
  inside = std::min(inside, 0.0);
  return outside - inside * inside;
}

int BvhTree::FindClosestElementReference(const Simd& point, double* squaredDistance) const {
  if (_nodes.empty()) {
    if (squaredDistance) *squaredDistance = kInf;
    return -1;
  }
  const Real3 p{{point[0], point[1], point[2]}};
  double best = _object->ClosestPoint(point, 0)[0];
  int bestIndex = 0;
  auto visit = [&](auto&& self, int nodeIndex) -> void {
    const BvhNode& node = _nodes[size_t(nodeIndex)];
    if (!(best > BoxBound(p, node.bounds))) return;
    if (node.isLeaf) {
      for (int k = node.first; k < node.end; ++k) {
        const int e = _elementIndices[size_t(k)];
        const double d = _object->ClosestPoint(point, e)[0];
        if (d < best) {
          best = d;
          bestIndex = e;
        }
      }
      return;
    }
    self(self, node.left);
    self(self, node.right);
  };
  visit(visit, 0);
  if (squaredDistance) *squaredDistance = best;
  return bestIndex;
}

// Nearest-child-first search for the smallest (distance, rank) pair, where an element's rank is
// its position in _elementIndices (the left-to-right order) and element 0 ranks before all. A
// node is entered only while it may hold a better pair, so the answer is the plain search's.
template <typename Distance>
int BvhTree::Search(const Real3& p, int seed, double* squaredDistance, const Distance& distance) const {
  const int n = static_cast<int>(_elementIndices.size());
  if (_nodes.empty()) {
    if (squaredDistance) *squaredDistance = kInf;
    return -1;
  }
  if (seed < 0 || seed >= n) seed = 0;
  int bestIndex = seed;
  double best = distance(seed);
  // A seed with a NaN distance is replaced by element 0, the plain search's own starting point.
  if (std::isnan(best) && seed != 0) {
    bestIndex = 0;
    best = distance(0);
  }
  if (std::isnan(best)) {
    // As the plain search: a NaN start prunes everything.
    if (squaredDistance) *squaredDistance = best;
    return bestIndex;
  }
  int bestRank = bestIndex == 0 ? -1 : _elementRank[size_t(bestIndex)];
  const int rank0 = _elementRank[0];
  auto minRank = [&](const BvhNode& node) { return (rank0 >= node.first && rank0 < node.end) ? -1 : node.first; };
  // The bound is the squared gap to the box, exactly zero on and inside it, lowered by a relative
  // margin so that rounding never prunes a box whose element ties or beats the current best.
  auto worthEntering = [&](double bound, const BvhNode& node) {
    const double lower = bound - bound * 1e-12;
    return lower < best || (lower == best && minRank(node) < bestRank);
  };
  auto gapBound = [&](const Aabb& box) {
    double sum = 0.0;
    for (int a = 0; a < 3; ++a) {
      const double g = std::max(std::max(box.min[a] - p[a], p[a] - box.max[a]), 0.0);
      sum += g * g;
    }
    return sum;
  };

  struct Entry {
    int node;
    double bound;
  };
  // Popping one node and pushing at most two adds at most one entry per level, so 64 levels fit
  // easily.
  Entry stack[2 * 64 + 2];
  int top = 0;
  stack[top++] = Entry{0, gapBound(_nodes[0].bounds)};
  while (top > 0) {
    const Entry entry = stack[--top];
    const BvhNode& node = _nodes[size_t(entry.node)];
    // The bound was tested when pushed, but best may have dropped since then.
    if (!worthEntering(entry.bound, node)) continue;
    if (node.isLeaf) {
      for (int k = node.first; k < node.end; ++k) {
        const int e = _elementIndices[size_t(k)];
        const double d = distance(e);
        const int rank = e == 0 ? -1 : k;
        // Comparing ranks on equal distances makes the result independent of the visiting order:
        // of two elements at distance 4 with ranks 7 and 3, rank 3 wins whichever is met first.
        if (d < best || (d == best && rank < bestRank)) {
          best = d;
          bestIndex = e;
          bestRank = rank;
        }
      }
      continue;
    }
    const BvhNode& left = _nodes[size_t(node.left)];
    const BvhNode& right = _nodes[size_t(node.right)];
    const double bl = gapBound(left.bounds), br = gapBound(right.bounds);
    // Push the farther child first so that the nearer one is searched first.
    if (bl <= br) {
      if (worthEntering(br, right)) stack[top++] = Entry{node.right, br};
      if (worthEntering(bl, left)) stack[top++] = Entry{node.left, bl};
    } else {
      if (worthEntering(bl, left)) stack[top++] = Entry{node.left, bl};
      if (worthEntering(br, right)) stack[top++] = Entry{node.right, br};
    }
  }
  if (squaredDistance) *squaredDistance = best;
  return bestIndex;
}

// A seed close to the answer starts best low, so more boxes are pruned. The triangle branch reads
// positions directly instead of making a virtual call per element, and uses the same distance
// function as ClosestPoint.
int BvhTree::FindClosestElementSeeded(const Simd& point, int seed, double* squaredDistance) const {
  const Real3 p{{point[0], point[1], point[2]}};
  if (_triangles) {
    const Span<const Real3> pos = _triangles->GetPositions();
    return Search(p, seed, squaredDistance, [&](int e) {
      const int* t = _triangles->GetTriangle(e);
      return SquaredDistanceToTriangle(p, pos[size_t(t[0])], pos[size_t(t[1])], pos[size_t(t[2])]);
    });
  }
  return Search(p, seed, squaredDistance, [&](int e) { return _object->ClosestPoint(point, e)[0]; });
}

int BvhTree::FindClosestElement(const Simd& point, double* squaredDistance) const {
  return FindClosestElementSeeded(point, 0, squaredDistance);
}

}  // namespace kelvo
