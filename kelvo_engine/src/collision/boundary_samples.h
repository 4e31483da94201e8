#pragma once

// The contact samples of a rigid body's boundary. Each boundary triangle is integrated by the
// contact rule of the ActorBoundaryElementType: its corners and the points of the element's
// quadrature rule (linear elements, Dunavant or Lyness-Jespersen rules) drawn in towards its
// centroid, with weights that integrate quadratics exactly. So the samples reach (to within 1 % of
// the way to the centroid) every corner of every face: a face carries its load out to its own
// edges, whatever its triangulation (a tilted flat face's pressure, linear in the position, and its
// moment are integrated exactly). Where coplanar triangles of a face share a corner, their corner
// samples are one, of their summed weight at their weighted mean (a flat face's load and its moment
// stay as they were). Each sample has its integration weight
// (the share of the surface it stands for), the triangle's outward normal, the triangle's index and
// the point's barycentric coordinates in it; samples at a corner also list the normals of the other
// faces that meet there at an angle. Boundary subsampling keeps a subset of the triangles
// (uniformly spaced indices, or with a probability proportional to their area) whose weights are
// scaled so that they still add up to the whole surface. A sphere has one sample, its centre,
// standing for its whole surface; a plane has none.

#include <cstdint>
#include <memory>
#include <vector>

#include "kelvo/actor_enums.h"
#include "collision/shape.h"
#include "kelvo_core/utils/error.h"

namespace kelvo::physics {

struct BoundarySamples {
  std::vector<Real3> points;      // local frame
  std::vector<Real3> normals;     // outward unit normal of the sample's triangle (zero for a sphere)
  std::vector<double> weights;    // [m^2]
  std::vector<int32_t> elements;  // the boundary triangle (-1: a sphere's centre)
  std::vector<Real3> parametric;  // barycentric coordinates in the triangle
  double radius = 0.0;            // a sphere's radius (its sample is the centre)
  bool atNodes = false;           // sample k is boundary vertex k (MakeNodeSamples)
  // The outward normals of the faces that meet the sample's triangle at an angle at the sample (at
  // its corners), each once: those of sample k are neighbourNormals[neighbourBegin[k], neighbourBegin[k + 1]).
  std::vector<uint32_t> neighbourBegin;  // Size() + 1 entries
  std::vector<Real3> neighbourNormals;
  size_t Size() const { return points.size(); }
  Span<const Real3> NeighbourNormals(size_t k) const {
    return Span<const Real3>(neighbourNormals.data() + neighbourBegin[k], neighbourBegin[k + 1] - neighbourBegin[k]);
  }
};

// One point of a triangle quadrature rule: barycentric coordinates and weight (the weights of a
// rule add up to 1).
struct TriangleQuadraturePoint {
  Real3 barycentric;
  double weight;
};

// The rule of an element type (DEFAULT is P1Q3); empty for a value out of range.
std::vector<TriangleQuadraturePoint> TriangleQuadrature(ActorBoundaryElementType type);

// How far the contact rule draws a triangle's corners in towards its centroid (a fraction of the
// way). A corner sample exactly on a corner would lie on the collider's edge wherever two equal
// bodies stand flush (a stack of equal boxes), where the collider's distance turns from one face's
// to another's; drawn in by more than the contact's depth, it meets the face alone.
constexpr double kCornerInset = 0.01;

// The contact rule of an element type on one triangle: the three corners first (drawn in by
// kCornerInset), each with weight v, then the points of TriangleQuadrature(type) drawn in towards
// the centroid by the factor s = sqrt((1 - 12 v (1 - kCornerInset)^2) / (1 - 3 v)) with their
// weights times 1 - 3 v. The weights add up to 1 and every quadratic is integrated exactly (v =
// 1 / (12 (1 - kCornerInset)^2) for the one-point rule, whose point is the centroid; 1/20 for the
// others). Empty for a value out of range.
std::vector<TriangleQuadraturePoint> TriangleContactRule(ActorBoundaryElementType type);

// The samples of `shape` for an element type and a subsampling `density` in [0, 1] (1 keeps every
// triangle, 0 none) with its strategy: in triangle order, each kept triangle's corners (those it does
// not share with an earlier coplanar triangle) and then its rule's points.
std::shared_ptr<const BoundarySamples> MakeBoundarySamples(const Shape& shape, ActorBoundaryElementType type,
                                                           double density, BoundarySubsamplingStrategy strategy);

// The same for a surface given as vertices and outward triangles (three vertex indices each, all
// in range).
std::shared_ptr<const BoundarySamples> MakeSurfaceSamples(Span<const Real3> vertices, Span<const int32_t> triangles,
                                                          ActorBoundaryElementType type, double density,
                                                          BoundarySubsamplingStrategy strategy);

// How a body's boundary is sampled for contact (rigid bodies and articulated links alike): the
// element type, and the fraction of the triangles in [0, 1] that the subsampling strategy keeps.
// The triangles kept share the whole surface area, so the contact stiffness stays that of the
// surface.
struct BoundarySampling {
  ActorBoundaryElementType elementType = ActorBoundaryElementType::DEFAULT;
  double density = 1.0;
  BoundarySubsamplingStrategy strategy = BoundarySubsamplingStrategy::UNIFORM_PROBABILITY;
  // A point cloud instead: the samples are the shape's nodes (MakeNodeSamples), whatever the rest says.
  bool nodes = false;
};

// Error unless the element type and strategy are values of their enumerations and the density
// lies in [0, 1].
bool ValidBoundarySampling(const BoundarySampling& sampling, Error& error);

// The samples of a point cloud made of the shape's nodes: each boundary vertex, in vertex order, as a
// point of zero radius standing for a third of the area of the triangles around it (no face normal:
// like a sphere's centre it touches at any alignment, with friction in the collider's plane). A
// sphere, which has no nodes, keeps its centre sample; a plane has none.
std::shared_ptr<const BoundarySamples> MakeNodeSamples(const Shape& shape);

inline std::shared_ptr<const BoundarySamples> MakeBoundarySamples(const Shape& shape, const BoundarySampling& sampling) {
  if (sampling.nodes) return MakeNodeSamples(shape);
  return MakeBoundarySamples(shape, sampling.elementType, sampling.density, sampling.strategy);
}

}  // namespace kelvo::physics
