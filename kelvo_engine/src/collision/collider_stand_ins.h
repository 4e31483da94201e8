#pragma once

// The geometry a rigid body or link answers with as a collider when it asks for an approximation of
// its shape (ColliderType SPHERE and BOX): other bodies' samples meet the stand-in, while the body's
// own samples, mass and surface stay those of its shape.

#include <memory>

#include "collision/shape.h"

namespace kelvo::physics {

// A sphere for the shape: a sphere itself, the inscribed sphere of a box, the bounding sphere of a
// mesh's vertices about its bounds' centre. Null with `error` set for a plane.
std::shared_ptr<const Shape> SphereStandIn(const std::shared_ptr<const Shape>& shape, Error& error);

// The shape's axis-aligned bounding box in its local frame: a box itself, the cube about a sphere, a
// mesh's bounds. Null with `error` set for a plane.
std::shared_ptr<const Shape> BoxStandIn(const std::shared_ptr<const Shape>& shape, Error& error);

}  // namespace kelvo::physics
