/*
 * Turns packed axis codes into unit vectors and checks that a coordinate space is usable. Codes
 * come in pairs, an even one for the positive direction and the next odd one for its negative, and
 * both methods rest on that.
 */
#include "kelvo_core/records/coordinate_space.h"

#include <cmath>

namespace kelvo {

Real3 CoordinateSpace::Direction(AxisDirection positive) const {
  Real3 result{{0.0, 0.0, 0.0}};
  for (int axis = 0; axis < 3; ++axis) {
    const uint16_t code = AxisCode(axes, axis);
    if (code == positive) result[axis] = 1.0;
    if (code == positive + 1) result[axis] = -1.0;
  }
  return result;
}

void CoordinateSpace::Validate(const CoordinateSpace& space, Error& error) {
  if (!error.IsOK()) return;
  const uint16_t value = static_cast<uint16_t>(space.axes);
  bool valid = value <= 511;
  int pairs[3] = {};
  for (int axis = 0; axis < 3 && valid; ++axis) {
    const uint16_t code = AxisCode(space.axes, axis);
    valid = code <= 5;
    // Opposite directions share a pair: codes 4 and 5 both give 2, so X on 4 and Y on 5 is
    // rejected.
    pairs[axis] = code / 2;
  }
  valid = valid && pairs[0] != pairs[1] && pairs[0] != pairs[2] && pairs[1] != pairs[2];
  if (!valid) {
    KELVO_SET_ERROR(error, "CoordinateSpaceAxes must map X, Y, and Z to three different orthogonal directions.");
    return;
  }
  if (!(std::isfinite(space.unitsPerMeter) && space.unitsPerMeter > 0.0)) {
    KELVO_SET_ERROR(error, "CoordinateSpace::unitsPerMeter must be finite and greater than zero.");
  }
}

}  // namespace kelvo
