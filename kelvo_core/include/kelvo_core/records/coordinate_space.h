#pragma once

// Axis convention and length unit of an application's spatial data.

#include "kelvo_core/math/value_types.h"
#include "kelvo_core/records/core_enums.h"
#include "kelvo_core/reflect/reflect.h"
#include "kelvo_core/utils/error.h"

namespace kelvo {

struct CoordinateSpace {
  CoordinateSpaceAxes axes = CoordinateSpaceAxes::DEFAULT;
  double unitsPerMeter = 1.0;

  static CoordinateSpace Default() { return {CoordinateSpaceAxes::FLU, 1.0}; }
  static CoordinateSpace Unreal() { return {CoordinateSpaceAxes::FRU, 100.0}; }
  static CoordinateSpace Unity() { return {CoordinateSpaceAxes::RUF, 1.0}; }
  static CoordinateSpace OpenGl() { return {CoordinateSpaceAxes::RUB, 1.0}; }
  static CoordinateSpace Filament() { return {CoordinateSpaceAxes::RUB, 1.0}; }

  // The world directions expressed in this space's own axes (not validated: an incomplete
  // convention may give several non-zero components, or none).
  Real3 GetRight() const { return Direction(kRight); }
  Real3 GetUp() const { return Direction(kUp); }
  Real3 GetForward() const { return Direction(kForward); }

  // Records a failure in `error` (unless it already holds one) when the axes do not map X, Y and
  // Z to three different direction pairs, or when unitsPerMeter is not finite and positive.
  static void Validate(const CoordinateSpace& space, Error& error);

  friend bool operator==(const CoordinateSpace&, const CoordinateSpace&) = default;

 private:
  Real3 Direction(AxisDirection positive) const;
};

}  // namespace kelvo

template <>
struct SReflect::RecordTable<kelvo::CoordinateSpace> {
  using T = kelvo::CoordinateSpace;
  static constexpr const char* name = "kelvo::CoordinateSpace";
  static constexpr const char* doc = "Coordinate-axis convention and linear unit scale.";
  static constexpr auto fields = Fields(
      Field(&T::axes, "axes", "axes", "Semantic direction of the positive X, Y, and Z axes."),
      Field(&T::unitsPerMeter, "unitsPerMeter", "units_per_meter",
            "Length of one meter, expressed in this space's linear units.\n\nNote:\n    Must be positive and finite. "
            "For example, 100 for a space measured in\n    centimeters."));
};
