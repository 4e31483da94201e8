/*
 * Builds simpler collider geometry for a shape, either a sphere or a box. A shape that already has
 * the wanted form is returned itself, shared rather than copied. A box or sphere turns into the
 * other primitive, and the remaining types become a signed distance field about the centre of
 * their bounds. Planes are refused before the switch, with null returned and the error set.
 */
#include "collision/collider_stand_ins.h"

#include <algorithm>

namespace kelvo::physics {

namespace {

// Distance to a sphere of radius r about c.
class SphereField final : public SignedDistanceField {
 public:
  SphereField(const Real3& center, double radius) : _center(center), _radius(radius) {}
  double Evaluate(const Real3& point, Real3& gradient) const override {
    const Real3 d = point - _center;
    const double length = Length(d);
    // At the centre no direction exists and the division would give NaN, so a fixed unit vector
    // stands in; the distance is then -radius.
    gradient = length > 0.0 ? d / length : Real3{{0.0, 1.0, 0.0}};
    return length - _radius;
  }

 private:
  Real3 _center;
  double _radius;
};

// Distance to the axis-aligned box of half extents h about c.
class BoxField final : public SignedDistanceField {
 public:
  BoxField(const Real3& center, const Real3& half) : _center(center), _half(half) {}
  double Evaluate(const Real3& point, Real3& gradient) const override {
    return BoxSignedDistance(_half, point - _center, gradient);
  }

 private:
  Real3 _center;
  Real3 _half;
};

bool RefusePlane(const Shape& shape, Error& error) {
  if (!shape.IsPlane()) return false;
  KELVO_SET_ERROR(error, "A plane has no sphere or box that stands in for it.");
  return true;
}

}  // namespace

std::shared_ptr<const Shape> SphereStandIn(const std::shared_ptr<const Shape>& shape, Error& error) {
  if (RefusePlane(*shape, error)) return nullptr;
  switch (shape->GetType()) {
    case ShapeType::eSphere:
      return shape;
    case ShapeType::eBox: {
      const Real3& h = shape->GetHalfExtents();
      // The smallest half extent keeps the sphere inside the box: half extents 1, 2, 3 give radius
      // 1.
      return Shape::CreateSphere(std::min({h[0], h[1], h[2]}), error);
    }
    default: {
      const Real3 center = shape->GetBoundsCenter();
      double radius = 0.0;
      for (const Real3& v : shape->GetBoundaryVertices()) radius = std::max(radius, Length(v - center));
      // Without vertices the loop leaves radius 0; the half diagonal still encloses the bounds, so
      // half extents 2, 3, 6 give 7.
      if (shape->GetBoundaryVertices().size == 0) radius = Length(shape->GetBoundsHalfExtents());
      return Shape::CreateField(std::make_shared<SphereField>(center, radius), center, Real3{{radius, radius, radius}},
                                error);
    }
  }
}

std::shared_ptr<const Shape> BoxStandIn(const std::shared_ptr<const Shape>& shape, Error& error) {
  if (RefusePlane(*shape, error)) return nullptr;
  switch (shape->GetType()) {
    case ShapeType::eBox:
      return shape;
    case ShapeType::eSphere: {
      const double r = shape->GetRadius();
      return Shape::CreateBox(Real3{{r, r, r}}, error);
    }
    default: {
      const Real3 center = shape->GetBoundsCenter();
      const Real3 half = shape->GetBoundsHalfExtents();
      return Shape::CreateField(std::make_shared<BoxField>(center, half), center, half, error);
    }
  }
}

}  // namespace kelvo::physics
