#pragma once

// Collision and mass-property shapes of the rigid-body core. A shape lives in its own local
// frame (the body's root frame); bodies share shapes through shared pointers and never change
// them.

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/span.h"
#include "solver/physics_math.h"

namespace kelvo::physics {

// A mass, density, length or coefficient that must be finite and positive.
inline bool IsPositiveFinite(double v) { return std::isfinite(v) && v > 0.0; }

enum class ShapeType : uint32_t {
  eSphere = 0,
  eBox = 1,
  ePlane = 2,  // static bodies only
  eTriangleMesh = 3,
  eTetMesh = 4,
  eField = 5,  // a collider only: a distance field over given bounds, standing in for another shape
};

// Signed distance of a closed surface, evaluated in the shape's local frame. Mesh shapes take one
// so the core library's mesh queries or grid SDFs can answer contact queries; without one a mesh
// answers with the signed distance of its bounding box.
class SignedDistanceField {
 public:
  virtual ~SignedDistanceField() = default;
  // Distance [m] of `point` to the surface, negative inside; writes the unit outward gradient.
  virtual double Evaluate(const Real3& point, Real3& gradient) const = 0;
  // The step [m] of the central differences of the gradient that give the field's Hessian: 0 for a
  // field whose gradient is continuous (a small step of the shape's size then); a sampled field whose
  // gradient jumps between cells gives its cell size, so that the Hessian is that of the smoothed field.
  virtual double HessianStep() const { return 0.0; }
};

// Mass properties of the shape's solid at density 1: volume, centre of mass (local frame) and the
// inertia tensor about the centre of mass (local axes).
struct UnitMassProperties {
  double volume = 0.0;
  Real3 centerOfMass{{0.0, 0.0, 0.0}};
  Mat3 inertia;
};

// Exact volume integrals of solids made of tetrahedra (a closed triangle mesh is the sum of the
// signed tetrahedra its faces span with a reference point).
class MomentAccumulator {
 public:
  // Adds the signed tetrahedron (a, b, c, d); its volume is positive when (b-a, c-a, d-a) is
  // right-handed.
  void AddTetrahedron(const Real3& a, const Real3& b, const Real3& c, const Real3& d);
  double Volume() const { return _volume; }
  // The integrals as mass properties at density 1, with the points shifted back by `origin`.
  UnitMassProperties Finish(const Real3& origin) const;

 private:
  double _volume = 0.0;
  Real3 _first{{0.0, 0.0, 0.0}};  // integral of x dV
  Mat3 _second;                   // integral of x x^T dV
};

class Shape {
  struct Token {};

 public:
  // Every factory validates its arguments and returns null with `error` set on failure.
  static std::shared_ptr<const Shape> CreateSphere(double radius, Error& error);
  static std::shared_ptr<const Shape> CreateBox(const Real3& halfExtents, Error& error);
  // The half space n . p <= offset, with the unit normal n (normalized here).
  static std::shared_ptr<const Shape> CreatePlane(const Real3& normal, double offset, Error& error);
  // A closed, consistently outward-oriented triangle mesh: xyz vertex coordinates and three
  // vertex indices per triangle. `distance` may be null (bounding-box stand-in).
  static std::shared_ptr<const Shape> CreateTriangleMesh(Span<const double> vertices, Span<const int32_t> triangles,
                                                         std::shared_ptr<const SignedDistanceField> distance,
                                                         Error& error);
  // A tetrahedral mesh: xyz vertex coordinates and four vertex indices per tetrahedron (either
  // orientation). Its boundary vertices are its contact samples.
  static std::shared_ptr<const Shape> CreateTetMesh(Span<const double> vertices, Span<const int32_t> tetrahedra,
                                                    std::shared_ptr<const SignedDistanceField> distance, Error& error);

  // A collider-only shape: `distance` answers for it within the local box of centre `boundsCenter` and
  // half extents `boundsHalf` (the box must hold the surface). It has no samples, mass or boundary.
  static std::shared_ptr<const Shape> CreateField(std::shared_ptr<const SignedDistanceField> distance,
                                                  const Real3& boundsCenter, const Real3& boundsHalf, Error& error);

  explicit Shape(Token) {}

  ShapeType GetType() const { return _type; }
  bool IsPlane() const { return _type == ShapeType::ePlane; }
  const UnitMassProperties& GetUnitMassProperties() const { return _mass; }

  // Signed distance of a local point, negative inside, with the unit outward gradient. (A plane's, the
  // most common collider's, is answered inline.)
  double SignedDistance(const Real3& point, Real3& gradient) const {
    if (_type == ShapeType::ePlane) {
      gradient = _planeNormal;
      return Dot(_planeNormal, point) - _planeOffset;
    }
    return SolidSignedDistance(point, gradient);
  }
  // The Hessian of the signed distance at a local point (the curvature of the level set through it):
  // closed forms for the sphere, box, plane and a mesh's bounding-box stand-in; a mesh's distance
  // field by central differences of its gradient, which is all such a field gives.
  Mat3 SignedDistanceHessian(const Real3& point) const;

  // Area of the boundary surface [m^2] (0 for a plane).
  double GetSurfaceArea() const { return _surfaceArea; }
  // The boundary surface as outward-oriented triangles in the local frame (three vertex indices
  // each): a box's faces (two triangles per face), a triangle mesh's faces, a tetrahedral mesh's
  // boundary faces. Empty for spheres and planes.
  Span<const Real3> GetBoundaryVertices() const {
    return Span<const Real3>(_boundaryVertices.data(), _boundaryVertices.size());
  }
  Span<const int32_t> GetBoundaryTriangles() const {
    return Span<const int32_t>(_boundaryTriangles.data(), _boundaryTriangles.size());
  }

  // Local bounds (meaningless for a plane, which is unbounded).
  const Real3& GetBoundsCenter() const { return _boundsCenter; }
  const Real3& GetBoundsHalfExtents() const { return _boundsHalf; }

  // Parameters: sphere radius; box half extents; plane normal and offset.
  double GetRadius() const { return _radius; }
  const Real3& GetHalfExtents() const { return _halfExtents; }
  const Real3& GetPlaneNormal() const { return _planeNormal; }
  double GetPlaneOffset() const { return _planeOffset; }

 private:
  ShapeType _type = ShapeType::eSphere;
  UnitMassProperties _mass;
  double _surfaceArea = 0.0;
  std::vector<Real3> _boundaryVertices;
  std::vector<int32_t> _boundaryTriangles;
  Real3 _boundsCenter{{0.0, 0.0, 0.0}};
  Real3 _boundsHalf{{0.0, 0.0, 0.0}};
  double _radius = 0.0;
  Real3 _halfExtents{{0.0, 0.0, 0.0}};
  Real3 _planeNormal{{0.0, 1.0, 0.0}};
  double _planeOffset = 0.0;
  std::shared_ptr<const SignedDistanceField> _distance;

  // SignedDistance out of line (the shapes other than a plane).
  double SolidSignedDistance(const Real3& point, Real3& gradient) const;
};

// Signed distance of an axis-aligned box with half extents `h` centred at the origin.
double BoxSignedDistance(const Real3& h, const Real3& p, Real3& gradient);
// Its Hessian: (I − n nᵀ)/d over the axes outside the box (an edge or corner region), else zero.
Mat3 BoxSignedDistanceHessian(const Real3& h, const Real3& p);

}  // namespace kelvo::physics
