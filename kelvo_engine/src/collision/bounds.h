#pragma once

// Axis-aligned world bounds of the bodies over a step, the first test of every contact search: a
// sample whose body's bounds lie farther from a collider's bounds than the sample's contact reach
// cannot touch the collider within the step, so the search never evaluates its distance. The test
// only prunes; each search tests the pairs it keeps exactly as before.

#include <algorithm>
#include <cmath>
#include <limits>

#include "collision/shape.h"
#include "solver/physics_math.h"

namespace kelvo::physics {

struct WorldBounds {
  Real3 lo{{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
            std::numeric_limits<double>::infinity()}};
  Real3 hi{{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity()}};
  bool unbounded = false;  // a plane (or bounds that are not finite): near everything

  void Add(double x, double y, double z) {
    const double p[3] = {x, y, z};
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  }
  // The bounds of a shape whose local frame is at `rootPosition` with rotation `R` (a sphere's box
  // does not turn), grown by `pad` on every side.
  static WorldBounds OfShape(const Shape& s, const Mat3& R, const Real3& rootPosition, double pad = 0.0) {
    WorldBounds b;
    if (s.IsPlane()) {
      b.unbounded = true;
      return b;
    }
    const Real3 center = R * s.GetBoundsCenter() + rootPosition;
    Real3 half = s.GetBoundsHalfExtents();
    if (s.GetType() != ShapeType::eSphere) {
      Real3 h;
      for (int r = 0; r < 3; ++r) {
        h[r] = std::fabs(R(r, 0)) * half[0] + std::fabs(R(r, 1)) * half[1] + std::fabs(R(r, 2)) * half[2];
      }
      half = h;
    }
    half = half + pad;
    b.lo = center - half;
    b.hi = center + half;
    return b;
  }
  // The bounds of the points (x, y, z) at 3 i + 0, 1, 2 of `xyz` for each index i `forIndices` gives.
  template <typename ForIndices>
  static WorldBounds OfPoints(const double* xyz, ForIndices forIndices) {
    WorldBounds b;
    forIndices([&](size_t i) { b.Add(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]); });
    return b;
  }
};

// A lower bound of the distance between any point within `a` and any point within `b`: their largest
// gap along an axis (0 when they overlap or either is unbounded or not finite).
inline double Separation(const WorldBounds& a, const WorldBounds& b) {
  if (a.unbounded || b.unbounded) return 0.0;
  double gap = 0.0;
  for (int k = 0; k < 3; ++k) {
    const double ab = a.lo[k] - b.hi[k], ba = b.lo[k] - a.hi[k];
    if (!std::isfinite(ab) || !std::isfinite(ba)) return 0.0;
    gap = std::max({gap, ab, ba});
  }
  return gap;
}

}  // namespace kelvo::physics
