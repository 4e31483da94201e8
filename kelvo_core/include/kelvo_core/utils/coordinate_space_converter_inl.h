#pragma once

// The map between two coordinate spaces: a signed axis permutation R (p_target = R p_source) and a
// unit ratio K = target unitsPerMeter / source unitsPerMeter.

#include "kelvo_core/records/coordinate_space.h"
#include "kelvo_core/utils/debug.h"
#include "kelvo_core/utils/error.h"

namespace kelvo {

// Unit vector of each direction code (R, L, U, D, F, B) in a frame whose axes point right, up and
// forward.
inline constexpr double kDirectionVectors[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};

struct CoordinateSpaceConverter {
  double axisMatrix[3][3] = {};   // R: row = target axis, column = source axis
  double pointMatrix[4][4] = {};  // [K R | 0] over (0, 0, 0, 1)
  double unitScale = 1.0;         // K
  bool flipsHandedness = false;   // det(R) < 0

  // Both spaces must be valid; an invalid one is reported through the assertion hook.
  CoordinateSpaceConverter(const CoordinateSpace& fromSpace, const CoordinateSpace& toSpace) {
    for (const CoordinateSpace* space : {&fromSpace, &toSpace}) {
      Error error;
      CoordinateSpace::Validate(*space, error);
      if (!error.IsOK()) ReportAssertionFailure(error.file, error.line, "error.IsOK()", error.message);
    }
    for (int i = 0; i < 3; ++i) {
      const double* f = Direction(AxisCode(toSpace.axes, i));
      for (int j = 0; j < 3; ++j) {
        const double* e = Direction(AxisCode(fromSpace.axes, j));
        axisMatrix[i][j] = f[0] * e[0] + f[1] * e[1] + f[2] * e[2];
      }
    }
    unitScale = toSpace.unitsPerMeter / fromSpace.unitsPerMeter;
    const double(&r)[3][3] = axisMatrix;
    const double det = r[0][0] * (r[1][1] * r[2][2] - r[1][2] * r[2][1]) -
                       r[0][1] * (r[1][0] * r[2][2] - r[1][2] * r[2][0]) +
                       r[0][2] * (r[1][0] * r[2][1] - r[1][1] * r[2][0]);
    flipsHandedness = det < 0.0;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) pointMatrix[i][j] = unitScale * r[i][j];
    }
    pointMatrix[3][3] = 1.0;
  }

 private:
  static const double* Direction(uint16_t dir) {
    KELVO_ASSERT_MSG(dir < 6, "dir >= 0 && dir < isize(kDirectionVectors)");
    return kDirectionVectors[dir < 6 ? dir : 0];
  }
};

}  // namespace kelvo
