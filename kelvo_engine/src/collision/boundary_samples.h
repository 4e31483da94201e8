#pragma once

// The contact samples of a rigid body's boundary: the quadrature points of its boundary triangles
// under an ActorBoundaryElementType (linear elements, Dunavant or Lyness-Jespersen rules), each
// with its integration weight (the share of the surface it stands for), the triangle's outward
// normal, the triangle's index and the point's barycentric coordinates. Boundary subsampling keeps
// a subset of the triangles (uniformly spaced indices, or with a probability proportional to their
// area) whose weights are scaled so that they still add up to the whole surface. A sphere has one
// sample, its centre, standing for its whole surface; a plane has none.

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
  size_t Size() const { return points.size(); }
};

// One point of a triangle quadrature rule: barycentric coordinates and weight (the weights of a
// rule add up to 1).
struct TriangleQuadraturePoint {
  Real3 barycentric;
  double weight;
};

// The rule of an element type (DEFAULT is P1Q3); empty for a value out of range.
std::vector<TriangleQuadraturePoint> TriangleQuadrature(ActorBoundaryElementType type);

// The samples of `shape` for an element type and a subsampling `density` in [0, 1] (1 keeps every
// triangle, 0 none) with its strategy.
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
};

// Error unless the element type and strategy are values of their enumerations and the density
// lies in [0, 1].
bool ValidBoundarySampling(const BoundarySampling& sampling, Error& error);

inline std::shared_ptr<const BoundarySamples> MakeBoundarySamples(const Shape& shape, const BoundarySampling& sampling) {
  return MakeBoundarySamples(shape, sampling.elementType, sampling.density, sampling.strategy);
}

}  // namespace kelvo::physics
