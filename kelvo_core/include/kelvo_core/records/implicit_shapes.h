/*
 * Plain value records for a box, a plane and a sphere, each with a compile-time description. The
 * records store numbers as given; nothing here checks or normalizes them. The RecordTable
 * specializations pair member pointers with two spellings of the name, a doc text and, for
 * lengths, a unit. They stand outside namespace kelvo because a template can be specialized only
 * in a namespace that encloses it.
 */
#pragma once

// The implicit shapes of a model: shapes given by a formula instead of a mesh.

#include "kelvo_core/math/value_types.h"
#include "kelvo_core/math/value_types_reflect.h"
#include "kelvo_core/reflect/reflect.h"

namespace kelvo {

// Oriented box: center, half extents along its local axes, rotation of the local frame.
struct Box {
  Real3 center{{0.0, 0.0, 0.0}};       // [m]
  // Half sizes: the default box spans -1 to 1 on each local axis, a cube with 2 m edges.
  Real3 halfExtents{{1.0, 1.0, 1.0}};  // [m]
  Quaternion rotation = QuaternionIdentity();

  friend bool operator==(const Box&, const Box&) = default;
};

// Plane {x : dot(normal, x) = distance}.
struct Plane {
  // Must have unit length for distance to be in metres: normal (0, 2, 0) with distance 2 describes
  // y = 1, not y = 2.
  Real3 normal{{0.0, 1.0, 0.0}};
  double distance = 0.0;  // [m]

  friend bool operator==(const Plane&, const Plane&) = default;
};

struct Sphere {
  Real3 center{{0.0, 0.0, 0.0}};  // [m]
  // The default sphere is a single point until a radius is set.
  double radius = 0.0;            // [m]

  friend bool operator==(const Sphere&, const Sphere&) = default;
};

}  // namespace kelvo

template <>
struct SReflect::RecordTable<kelvo::Box> {
  using T = kelvo::Box;
  static constexpr const char* name = "kelvo::Box";
  static constexpr const char* doc = "Oriented box represented by center, half extents, and rotation.";
  static constexpr auto fields =
      Fields(Field(&T::center, "center", "center", "Center position [m].", Units{"m"}),
             Field(&T::halfExtents, "halfExtents", "half_extents", "Half-size along each local axis [m].", Units{"m"}),
             Field(&T::rotation, "rotation", "rotation", "Orientation of the box local frame."));
};

template <>
struct SReflect::RecordTable<kelvo::Plane> {
  using T = kelvo::Plane;
  static constexpr const char* name = "kelvo::Plane";
  static constexpr const char* doc = "Plane represented by a unit normal and signed distance from the origin.";
  static constexpr auto fields =
      Fields(Field(&T::normal, "normal", "normal", "Unit normal vector."),
             Field(&T::distance, "distance", "distance", "Signed distance from the origin [m].", Units{"m"}));
};

template <>
struct SReflect::RecordTable<kelvo::Sphere> {
  using T = kelvo::Sphere;
  static constexpr const char* name = "kelvo::Sphere";
  static constexpr const char* doc = "Sphere represented by center and radius.";
  static constexpr auto fields = Fields(Field(&T::center, "center", "center", "Center position [m].", Units{"m"}),
                                        Field(&T::radius, "radius", "radius", "Radius [m].", Units{"m"}));
};
