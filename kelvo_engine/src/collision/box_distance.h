#pragma once

// The signed distance of an axis-aligned box, inline for the loops that measure many samples against boxes (the
// contact terms' gaps); BoxSignedDistance (shape.h) is the same out of line.

#include <algorithm>
#include <cmath>

#include "solver/physics_math.h"

namespace kelvo::physics {

// Signed distance of an axis-aligned box with half extents `h` centred at the origin, with its unit outward gradient.
inline double BoxDistance(const Real3& h, const Real3& p, Real3& gradient) {
  auto signOf = [](double v) { return v < 0.0 ? -1.0 : 1.0; };
  const Real3 q{{std::fabs(p[0]) - h[0], std::fabs(p[1]) - h[1], std::fabs(p[2]) - h[2]}};
  if (q[0] > 0.0 || q[1] > 0.0 || q[2] > 0.0) {
    const Real3 m{{std::max(q[0], 0.0), std::max(q[1], 0.0), std::max(q[2], 0.0)}};
    // Past one face only (the other excesses zero): the length below is that excess e itself, since the square
    // root of a square rounded to a normal number is the number (binary, round to nearest), so the face's
    // coordinate of the gradient is e / e = 1 and the others are their zeros' signs; the same bits without the
    // square root and the divisions, whose latency is most of this call for a sample resting over a face.
    const int k = q[0] > 0.0 ? 0 : (q[1] > 0.0 ? 1 : 2);
    if (m[(k + 1) % 3] == 0.0 && m[(k + 2) % 3] == 0.0 && q[k] >= 0x1p-500 && q[k] <= 0x1p+500) {
      gradient = Real3{{m[0] * signOf(p[0]), m[1] * signOf(p[1]), m[2] * signOf(p[2])}};
      gradient[k] = signOf(p[k]);
      return q[k];
    }
    const double len = std::sqrt(Dot(m, m));  // (not hypot: the excess over the box is a length)
    gradient = Real3{{m[0] / len * signOf(p[0]), m[1] / len * signOf(p[1]), m[2] / len * signOf(p[2])}};
    return len;
  }
  int k = 0;
  if (q[1] > q[k]) k = 1;
  if (q[2] > q[k]) k = 2;
  gradient = kZero3;
  gradient[k] = signOf(p[k]);
  return q[k];
}

}  // namespace kelvo::physics
