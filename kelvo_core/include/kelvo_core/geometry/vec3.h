#pragma once

// Small three-component vector arithmetic used inside the geometry kernels. Interfaces
// exchange kelvo::Real3 and kelvo::Simd; the kernels convert at their edges.

#include <cfloat>
#include <cmath>
#include <limits>

#include "kelvo_core/math/value_types.h"

namespace kelvo::geo {

inline constexpr double kInf = std::numeric_limits<double>::infinity();

struct V3 {
  double x = 0.0, y = 0.0, z = 0.0;
};

inline V3 ToV3(const Real3& r) { return {r[0], r[1], r[2]}; }
inline V3 ToV3(const Simd& s) { return {s[0], s[1], s[2]}; }
inline Real3 ToReal3(const V3& v) { return Real3{{v.x, v.y, v.z}}; }
inline Simd ToSimd(const V3& v, double w = 0.0) { return Simd{{v.x, v.y, v.z, w}}; }

inline V3 operator+(const V3& a, const V3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline V3 operator-(const V3& a, const V3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline V3 operator-(const V3& a) { return {-a.x, -a.y, -a.z}; }
inline V3 operator*(const V3& a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline V3 operator*(double s, const V3& a) { return {a.x * s, a.y * s, a.z * s}; }
inline V3 operator/(const V3& a, double s) { return {a.x / s, a.y / s, a.z / s}; }
inline V3& operator+=(V3& a, const V3& b) {
  a = a + b;
  return a;
}
inline double Dot(const V3& a, const V3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline V3 Cross(const V3& a, const V3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double Length(const V3& a) { return std::sqrt(Dot(a, a)); }
inline V3 Min(const V3& a, const V3& b) {
  return {a.x < b.x ? a.x : b.x, a.y < b.y ? a.y : b.y, a.z < b.z ? a.z : b.z};
}
inline V3 Max(const V3& a, const V3& b) {
  return {a.x > b.x ? a.x : b.x, a.y > b.y ? a.y : b.y, a.z > b.z ? a.z : b.z};
}
// The conjugate rotation of q applied to v: v + s T + u x T, T = 2 (u x v), u = -(q.x, q.y, q.z).
inline V3 RotateInverse(const Quaternion& q, const V3& v) {
  const V3 u{-q.x, -q.y, -q.z};
  const V3 T = Cross(u, v) * 2.0;
  return v + T * q.w + Cross(u, T);
}
// v / (|v| + DBL_MIN): a zero vector stays zero.
inline V3 SafeNormalize(const V3& v) { return v / (Length(v) + DBL_MIN); }

inline bool IsFinite(const Real3& r) { return std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]); }

// Componentwise union of two boxes (fourth lanes kept at 1.0).
inline Aabb Union(const Aabb& a, const Aabb& b) {
  Aabb r;
  for (int i = 0; i < 3; ++i) {
    r.min[i] = a.min[i] < b.min[i] ? a.min[i] : b.min[i];
    r.max[i] = a.max[i] > b.max[i] ? a.max[i] : b.max[i];
  }
  return r;
}

}  // namespace kelvo::geo
