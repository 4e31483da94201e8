/*
 * Answers queries for the closest surface point and signed distance of a deforming tetrahedral
 * body, either from its boundary triangles or from a rest-shape distance grid read through its
 * elements. The constructor builds the triangle search, and UseSdf switches all later calls to the
 * grid. Refit must follow each change of the node positions, because Find and Distance search
 * trees that hold bounds from the last Refit while reading node positions directly from the body.
 * Find returns body nodes with weights summing to 1, and the caller's seed passes from one query
 * to the next.
 */
#include "bodies/soft/soft_surface.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/LU>

#include "bodies/soft/soft_body.h"
#include "energies/soft_contact.h"
#include "kelvo_core/contact/contact_utils.h"
#include "kelvo_core/geometry/bvh_tree.h"

namespace kelvo::physics {

namespace {

using Vec3 = Eigen::Vector3d;
using Mat3d = Eigen::Matrix3d;
constexpr double kUnbounded = std::numeric_limits<double>::infinity();

Vec3 At(const std::vector<double>& values, size_t n) { return Eigen::Map<const Vec3>(&values[3 * n]); }
Real3 ToReal3(const Vec3& v) { return Real3{{v.x(), v.y(), v.z()}}; }
Vec3 ToVec3(const Real3& v) { return Vec3(v[0], v[1], v[2]); }

// The body's elements at its current node positions (the array's address never changes), for the
// closest-element search: a point inside an element is at distance 0 from it.
class ElementBvhObject final : public BvhObject {
 public:
  // Keeps references, not copies, so the body's arrays must outlive this object, and a tree refit
  // sees moved nodes without being handed them again.
  explicit ElementBvhObject(const SoftBody& body) : _positions(body.positions), _tets(body.tets) {}

  int GetNumElements() const override { return int(_tets.size() / 4); }
  Aabb GetElementAabb(int e) const override {
    // Starts from inverted infinite bounds, so the first corner sets both ends.
    Vec3 lo = Vec3::Constant(kUnbounded), hi = -lo;
    for (int c = 0; c < 4; ++c) {
      const Vec3 x = At(_positions, size_t(_tets[size_t(e) * 4 + size_t(c)]));
      lo = lo.cwiseMin(x);
      hi = hi.cwiseMax(x);
    }
    return MakeAabb(ToReal3(lo), ToReal3(hi));
  }
  // Returns the squared distance to the element, 0 inside it. An outside point, or a flat element
  // that has no inverse, is measured against the four faces.
  double QueryPoint(const Real3& point, int e) const override {
    const int32_t* t = &_tets[size_t(e) * 4];
    Real3 x[4];
    for (int c = 0; c < 4; ++c) x[c] = ToReal3(At(_positions, size_t(t[c])));
    Mat3d Ds;
    for (int c = 0; c < 3; ++c) Ds.col(c) = ToVec3(x[c + 1]) - ToVec3(x[0]);
    const Eigen::FullPivLU<Mat3d> lu(Ds);
    if (lu.isInvertible()) {
      const Vec3 l = lu.solve(ToVec3(point) - ToVec3(x[0]));
      // With edge coordinates l, the point is inside when none is negative and their sum is at
      // most 1: (0.2, 0.3, 0.1) is inside, (0.6, 0.6, 0) is not.
      if (l.minCoeff() >= 0.0 && l.sum() <= 1.0) return 0.0;
    }
    // Face i is the one opposite corner i.
    static constexpr int kFaces[4][3] = {{1, 2, 3}, {0, 3, 2}, {0, 1, 3}, {0, 2, 1}};
    double best = kUnbounded;
    for (const auto& f : kFaces) best = std::min(best, SquaredDistanceToTriangle(point, x[f[0]], x[f[1]], x[f[2]]));
    return best;
  }
  Simd ClosestPoint(const Simd& point, int e) const override {
    const double d = QueryPoint(Real3{{point[0], point[1], point[2]}}, e);
    return Simd{{d, d, d, d}};
  }

 private:
  const std::vector<double>& _positions;
  const std::vector<int32_t>& _tets;
};

// The affine coordinates of p in element e at the current positions (4 weights summing to 1);
// false for a flat element.
bool ElementWeights(const SoftBody& body, int e, const Vec3& p, double (&w)[4], Mat3d& Ds) {
  // Solves p - x0 = Ds l for the edge coordinates; corner 0 takes the remainder. Coordinates (1.5,
  // 0, 0) give weights (-0.5, 1.5, 0, 0): outside the element some weights are negative, yet they
  // still reproduce p. Ds is left filled for the caller, which needs it for the deformation
  // gradient.
  const int32_t* t = &body.tets[size_t(e) * 4];
  const Vec3 x0 = At(body.positions, size_t(t[0]));
  for (int c = 0; c < 3; ++c) Ds.col(c) = At(body.positions, size_t(t[c + 1])) - x0;
  const Eigen::FullPivLU<Mat3d> lu(Ds);
  if (!lu.isInvertible()) return false;
  const Vec3 l = lu.solve(p - x0);
  w[0] = 1.0 - l.sum();
  for (int c = 0; c < 3; ++c) w[c + 1] = l[c];
  return std::isfinite(w[0] + w[1] + w[2] + w[3]);
}

}  // namespace

// Triangles and normals use compact surface numbering; surfaceNodes maps an index there back to
// the body's node.
struct SoftSurfaceCollider::Impl {
  // Mesh: the boundary over the surface nodes (compact numbering), at rest and refit.
  std::vector<int> surfaceNodes;
  std::shared_ptr<const TriangularMesh> mesh;
  std::unique_ptr<MeshColliderBvh> collider;
  std::vector<double> displacements;  // 3 per surface node
  std::vector<Vec3> normals;          // per surface node: unit area-weighted normal (zero inside)
  // SDF: the elements.
  std::unique_ptr<BvhObject> elements;  // an ElementBvhObject
  // Holds a raw pointer to `elements`, so it is declared after it and destroyed first.
  std::unique_ptr<BvhTree> elementTree;
};

SoftSurfaceCollider::SoftSurfaceCollider(const SoftBody& body) : _impl(std::make_unique<Impl>()) {
  Impl& m = *_impl;
  m.surfaceNodes = body.surfaceNodes;
  // Inverse of surfaceNodes, -1 for inner nodes. With surface nodes {4, 7, 9}, the triangle (9, 4,
  // 7) becomes (2, 0, 1).
  std::vector<int> compact(size_t(body.NumNodes()), -1);
  std::vector<Real3> rest(m.surfaceNodes.size());
  for (size_t s = 0; s < m.surfaceNodes.size(); ++s) {
    compact[size_t(m.surfaceNodes[s])] = int(s);
    rest[s] = ToReal3(At(body.positions, size_t(m.surfaceNodes[s])));
  }
  std::vector<Int3> faces(body.surfaceTriangles.size() / 3);
  for (size_t f = 0; f < faces.size(); ++f) {
    for (size_t k = 0; k < 3; ++k) faces[f][k] = compact[size_t(body.surfaceTriangles[3 * f + k])];
  }
  m.displacements.assign(3 * rest.size(), 0.0);
  m.normals.assign(rest.size(), Vec3::Zero());
  // Without boundary triangles no collider exists, and mesh queries then report no hit or an
  // infinite distance.
  if (faces.empty()) return;
  m.mesh = std::make_shared<const TriangularMesh>(Span<const Real3>(rest.data(), rest.size()),
                                                  Span<const Int3>(faces.data(), faces.size()));
  m.collider = std::make_unique<MeshColliderBvh>(m.mesh);
  m.collider->Build(true);
}

// Defined here because deleting Impl needs its complete type.
SoftSurfaceCollider::~SoftSurfaceCollider() = default;

// Find reports no hit after this until Refit has built the element tree.
void SoftSurfaceCollider::UseSdf(std::shared_ptr<const GridSdf> sdf, const TransformRT& worldRestFromSdf) {
  _sdf = std::move(sdf);
  _sdfFrame = worldRestFromSdf;
}

void SoftSurfaceCollider::Refit(const SoftBody& body) {
  Impl& m = *_impl;
  if (_sdf) {
    if (!m.elementTree) {
      // The tree is bound to this body for good: later calls only refit it and ignore which body
      // is passed.
      m.elements = std::make_unique<ElementBvhObject>(body);
      BvhParams params;
      params.splittingAlgorithm = BvhSplittingAlgorithm::TopDown_Mean;
      m.elementTree = std::make_unique<BvhTree>(m.elements.get(), params);
    } else {
      m.elementTree->Refit();
    }
    return;
  }
  if (!m.collider) return;
  for (size_t s = 0; s < m.surfaceNodes.size(); ++s) {
    const size_t n = size_t(m.surfaceNodes[s]);
    for (size_t k = 0; k < 3; ++k) m.displacements[3 * s + k] = body.positions[3 * n + k] - body.restPositions[3 * n + k];
  }
  Error error;
  m.collider->Refit(Span<const double>(m.displacements.data(), m.displacements.size()), error);
  // The smooth normal of the faceted surface: per node, its triangles' normals weighted by area.
  std::fill(m.normals.begin(), m.normals.end(), Vec3::Zero());
  const std::vector<int>& tri = m.mesh->GetConnectivity();
  const Span<const Real3> x = m.collider->GetNodeCoordinates();
  for (size_t f = 0; f + 2 < tri.size(); f += 3) {
    const Vec3 x0 = ToVec3(x[size_t(tri[f])]);
    // The cross product's length is twice the triangle's area, so summing it unnormalized gives
    // the area weighting.
    const Vec3 n = (ToVec3(x[size_t(tri[f + 1])]) - x0).cross(ToVec3(x[size_t(tri[f + 2])]) - x0);
    for (size_t c = 0; c < 3; ++c) m.normals[size_t(tri[f + c])] += n;
  }
  for (Vec3& n : m.normals) {
    if (n.norm() > 0.0) n.normalize();
  }
}

// On false, `hit` may already be partly overwritten and must not be used.
bool SoftSurfaceCollider::Find(const SoftBody& body, const Vec3& p, double reach, Hit& hit, int& seed) const {
  const Impl& m = *_impl;
  if (_sdf) {
    if (!m.elementTree) return false;
    const Simd point{{p.x(), p.y(), p.z(), 0.0}};
    // The seed may be -1 after a failed search, so it is clamped to a valid start.
    const int e = m.elementTree->FindClosestElementSeeded(point, std::max(seed, 0), nullptr);
    seed = e;
    double w[4];
    Mat3d Ds;
    if (e < 0 || !ElementWeights(body, e, p, w, Ds)) return false;
    // The point in the rest shape, the grid there, and its gradient carried to the current shape.
    const int32_t* t = &body.tets[size_t(e) * 4];
    Vec3 rest = Vec3::Zero();
    // The weights that give p at the current nodes give its material point at the rest nodes.
    for (int c = 0; c < 4; ++c) rest += w[c] * At(body.restPositions, size_t(t[c]));
    Real3 gradient;
    const double phi = _sdf->Evaluate(TransformPointInverse(_sdfFrame, ToReal3(rest)), gradient);
    const Vec3 u = ToVec3(Rotate(_sdfFrame.rotation, gradient));
    // Uses the Ds that ElementWeights filled for this same element.
    const Mat3d F = Ds * body.rest[size_t(e)].DmInv;
    const Eigen::FullPivLU<Mat3d> lu(F);
    if (!lu.isInvertible()) return false;
    const Vec3 g = lu.transpose().solve(u);
    const double length = g.norm();
    if (!(length > 0.0) || !std::isfinite(length)) return false;
    // Stretching by 2 along x turns u = (1, 0, 0) into g = (0.5, 0, 0), so a rest distance of 0.1
    // becomes 0.2.
    hit.distance = phi / length;
    if (!(std::fabs(hit.distance) < reach)) return false;
    hit.normal = g / length;
    double c[4];
    // Weights are taken again at the projected surface point, in the same element, so they may be
    // negative when that point lies outside it.
    if (!ElementWeights(body, e, p - hit.distance * hit.normal, c, Ds)) return false;
    hit.count = 4;
    for (int k = 0; k < 4; ++k) {
      hit.nodes[k] = t[k];
      hit.weights[k] = c[k];
    }
    return true;
  }
  if (!m.collider) return false;
  ContactDetectionParams params;
  // The search itself is unbounded; `reach` is applied to its result below.
  params.distanceThreshold = kUnbounded;
  Simd contact, normal;
  double distance = kUnbounded;
  const int start = std::max(seed, 0);
  seed = start;
  if (!m.collider->FindPointContact(Simd{{p.x(), p.y(), p.z(), 0.0}}, params, contact, distance, normal, &seed) ||
      seed < 0 || !(std::fabs(distance) < reach)) {
    return false;
  }
  const std::vector<int>& tri = m.mesh->GetConnectivity();
  int local[3];
  Vec3 x[3];
  for (int k = 0; k < 3; ++k) {
    local[k] = tri[3 * size_t(seed) + size_t(k)];
    hit.nodes[k] = m.surfaceNodes[size_t(local[k])];
    x[k] = At(body.positions, size_t(hit.nodes[k]));
  }
  const Vec3 face = (x[1] - x[0]).cross(x[2] - x[0]);
  // Written as a negation so that a NaN is rejected along with a zero-area triangle.
  if (!(face.norm() > 0.0)) return false;
  const Vec3 w = energies::ClosestTrianglePoint(p, x[0], x[1], x[2]);
  Vec3 blended = Vec3::Zero();
  // Normals are indexed by compact number, while hit.nodes holds body numbers.
  for (int k = 0; k < 3; ++k) blended += w[k] * m.normals[size_t(local[k])];
  // Node normals can cancel or be zero, in which case the triangle's own normal is used.
  hit.normal = blended.norm() > 1e-6 ? blended.normalized() : face.normalized();
  hit.count = 3;
  for (int k = 0; k < 3; ++k) hit.weights[k] = w[k];
  hit.nodes[3] = 0;
  hit.weights[3] = 0.0;
  // Measured along the blended normal, so it matches the linear gap of the nodes and weights: an
  // offset (0, 0, 0.1) with normal (0.6, 0, 0.8) gives 0.08, not 0.1.
  hit.distance = hit.normal.dot(p - (w[0] * x[0] + w[1] * x[1] + w[2] * x[2]));
  return true;
}

// In mesh mode this is the search's own distance, not the projection on the blended normal that
// Find reports, so the two can differ for the same point. Infinity means no answer.
double SoftSurfaceCollider::Distance(const SoftBody& body, const Vec3& p, int& seed) const {
  if (_sdf) {
    Hit hit;
    return Find(body, p, kUnbounded, hit, seed) ? hit.distance : kUnbounded;
  }
  const Impl& m = *_impl;
  if (!m.collider) return kUnbounded;
  ContactDetectionParams params;
  params.distanceThreshold = kUnbounded;
  Simd contact, normal;
  double distance = kUnbounded;
  seed = std::max(seed, 0);
  return m.collider->FindPointContact(Simd{{p.x(), p.y(), p.z(), 0.0}}, params, contact, distance, normal, &seed)
             ? distance
             : kUnbounded;
}

}  // namespace kelvo::physics
