#pragma once

// Small numeric rules shared by the model repairs, checks and transforms.

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "kelvo_core/math/value_types.h"
#include "kelvo_core/utils/error.h"

namespace kelvo::model::detail {

// Unit rescaling: a vector whose length is within 1e-6 of one stays bit for bit; any other is
// multiplied by 1 / (length + DBL_MIN), so a zero vector stays zero.
inline void RescaleToUnit(double* v, int n) {
  double sumSquares = 0.0;
  for (int i = 0; i < n; ++i) sumSquares += v[i] * v[i];
  const double norm = std::sqrt(sumSquares);
  if (std::fabs(1.0 - norm) <= 1e-6) return;
  const double f = 1.0 / (norm + DBL_MIN);
  for (int i = 0; i < n; ++i) v[i] *= f;
}

inline void RescaleToUnit(Quaternion& q) {
  double v[4] = {q.x, q.y, q.z, q.w};
  RescaleToUnit(v, 4);
  q = Quaternion{v[0], v[1], v[2], v[3]};
}

// Exactly (0, 0, 0, w) as numbers (a negative zero equals zero).
inline bool IsExactly(const Quaternion& q, double w) { return q.x == 0.0 && q.y == 0.0 && q.z == 0.0 && q.w == w; }

// Unit rescaling, then (0, 0, 0, -1) becomes the identity.
inline Quaternion CanonicalRotation(Quaternion q) {
  RescaleToUnit(q);
  return IsExactly(q, -1.0) ? QuaternionIdentity() : q;
}

inline double QuaternionNorm(const Quaternion& q) { return std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w); }

// |a - b| <= max(1e-6, 1e-6 max(|a|, |b|)); false for NaN.
inline bool NearlyEqual(double a, double b) {
  return std::fabs(a - b) <= std::max(1e-6, 1e-6 * std::max(std::fabs(a), std::fabs(b)));
}

inline bool UniformByAbsoluteValue(const Real3& s) {
  const double a = std::fabs(s[0]);
  return a > 0.0 && NearlyEqual(a, std::fabs(s[1])) && NearlyEqual(a, std::fabs(s[2]));
}

inline bool ExactlyUniformByAbsoluteValue(const Real3& s) {
  return std::fabs(s[0]) == std::fabs(s[1]) && std::fabs(s[0]) == std::fabs(s[2]);
}

inline bool UniformAndPositive(const Real3& s) {
  return s[0] > 0.0 && NearlyEqual(s[0], s[1]) && NearlyEqual(s[0], s[2]);
}

// A mesh's nodes per element must be 2, 3 or 4; records the failure otherwise.
inline bool CheckElementSize(int32_t nodesPerElement, Error& error) {
  if (nodesPerElement >= 2 && nodesPerElement <= 4) return true;
  KELVO_SET_ERROR(error,
                  "Mesh element size must be 2 for a polyline mesh, 3 for triangle mesh, or 4 for tetrahedral mesh.");
  return false;
}

// Row-major rotation matrix of a quaternion.
inline void RotationMatrix(const Quaternion& q, double r[3][3]) {
  const double x = q.x, y = q.y, z = q.z, w = q.w;
  r[0][0] = 1 - 2 * (y * y + z * z);
  r[0][1] = 2 * (x * y - z * w);
  r[0][2] = 2 * (x * z + y * w);
  r[1][0] = 2 * (x * y + z * w);
  r[1][1] = 1 - 2 * (x * x + z * z);
  r[1][2] = 2 * (y * z - x * w);
  r[2][0] = 2 * (x * z - y * w);
  r[2][1] = 2 * (y * z + x * w);
  r[2][2] = 1 - 2 * (x * x + y * y);
}

// The rotation of a proper rotation matrix (columns of unit length).
Quaternion RotationFromMatrix(const double q[3][3]);

}  // namespace kelvo::model::detail
