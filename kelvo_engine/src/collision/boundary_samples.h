#pragma once

// The contact samples of a rigid body's boundary. Each boundary triangle is split into m x m equal
// triangles, m growing with the triangle's size against the body's (a triangle of a coarse mesh is
// split, one of a fine mesh is not), and each small triangle is integrated by the contact rule of
// the ActorBoundaryElementType: its corners and the points of the element's quadrature rule (linear
// elements, Dunavant or Lyness-Jespersen rules) drawn in towards its centroid, with weights that
// integrate quadratics exactly. So the samples reach every edge and corner of every face: a face
// carries its load out to its own edges, whatever its triangulation. Each sample has its
// integration weight (the share of the surface it stands for), the triangle's outward normal, the
// triangle's index and the point's barycentric coordinates in it; samples on an edge or a corner
// also list the normals of the other faces that meet there at an angle. Boundary subsampling keeps
// a subset of the triangles (uniformly spaced indices, or with a probability proportional to their
// area) whose weights are scaled so that they still add up to the whole surface. A sphere has one
// sample, its centre, standing for its whole surface; a plane has none.

#include <cstdint>
#include <memory>
#include <vector>

#include "kelvo/actor_enums.h"
#include "collision/shape.h"

namespace kelvo::physics {

struct BoundarySamples {
  std::vector<Real3> points;      // local frame
  std::vector<Real3> normals;     // outward unit normal of the sample's triangle (zero for a sphere)
  std::vector<double> weights;    // [m^2]
  std::vector<int32_t> elements;  // the boundary triangle (-1: a sphere's centre)
  std::vector<Real3> parametric;  // barycentric coordinates in the triangle
  double radius = 0.0;            // a sphere's radius (its sample is the centre)
  // The outward normals of the faces that meet the sample's triangle at an angle at the sample (on
  // its edges and corners): those of sample k are neighbourNormals[neighbourBegin[k], neighbourBegin[k + 1]).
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

// The contact rule of an element type on one triangle: the three corners first, each with weight
// v, then the points of TriangleQuadrature(type) drawn in towards the centroid by the factor
// sqrt((1 - 12 v) / (1 - 3 v)) with their weights times 1 - 3 v. The weights add up to 1 and every
// quadratic is integrated exactly (v = 1/12 for the one-point rule, whose point is the centroid;
// 1/24 for the others). Empty for a value out of range.
std::vector<TriangleQuadraturePoint> TriangleContactRule(ActorBoundaryElementType type);

// The number of parts m into which each edge of a boundary triangle whose longest edge is `edge` is
// split, for a shape whose bounds have the diagonal `diagonal`: the small triangles' edges are at
// most half the diagonal (at least 1, at most 8).
int TriangleSubdivision(double edge, double diagonal);

// The samples of `shape` for an element type and a subsampling `density` in [0, 1] (1 keeps every
// triangle, 0 none) with its strategy.
std::shared_ptr<const BoundarySamples> MakeBoundarySamples(const Shape& shape, ActorBoundaryElementType type,
                                                           double density, BoundarySubsamplingStrategy strategy);

}  // namespace kelvo::physics
