#pragma once

// Small 3x3 matrix algebra for the rigid-body core. Vectors are kelvo::Real3 with the
// element-wise operators of value_types.h. Every operation accumulates in a fixed order, so
// results are reproducible bit for bit.

#include <cmath>

#include "kelvo_core/math/value_types.h"

namespace kelvo::physics {

struct Mat3 {
  // Rows.
  Real3 r[3] = {Real3{{0.0, 0.0, 0.0}}, Real3{{0.0, 0.0, 0.0}}, Real3{{0.0, 0.0, 0.0}}};

  double& operator()(int i, int j) { return r[i][j]; }
  double operator()(int i, int j) const { return r[i][j]; }

  static Mat3 Zero() { return Mat3{}; }
  static Mat3 Identity() { return Diagonal(1.0, 1.0, 1.0); }
  static Mat3 Diagonal(double a, double b, double c) {
    Mat3 m;
    m.r[0][0] = a;
    m.r[1][1] = b;
    m.r[2][2] = c;
    return m;
  }
  // Outer product a b^T.
  static Mat3 Outer(const Real3& a, const Real3& b) {
    Mat3 m;
    for (int i = 0; i < 3; ++i) m.r[i] = b * a[i];
    return m;
  }
  // Cross-product matrix: Skew(a) v = a x v.
  static Mat3 Skew(const Real3& a) {
    Mat3 m;
    m.r[0] = Real3{{0.0, -a[2], a[1]}};
    m.r[1] = Real3{{a[2], 0.0, -a[0]}};
    m.r[2] = Real3{{-a[1], a[0], 0.0}};
    return m;
  }
  // Symmetric tensor from the upper triangle [xx, xy, xz, yy, yz, zz].
  static Mat3 FromUpperTriangle(const Real6& u) {
    Mat3 m;
    m.r[0] = Real3{{u[0], u[1], u[2]}};
    m.r[1] = Real3{{u[1], u[3], u[4]}};
    m.r[2] = Real3{{u[2], u[4], u[5]}};
    return m;
  }
  Real6 UpperTriangle() const { return Real6{{r[0][0], r[0][1], r[0][2], r[1][1], r[1][2], r[2][2]}}; }

  Mat3 Transposed() const {
    Mat3 m;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) m.r[i][j] = r[j][i];
    return m;
  }
  double Trace() const { return r[0][0] + r[1][1] + r[2][2]; }
  double Determinant() const { return Dot(r[0], Cross(r[1], r[2])); }
  bool IsFinite() const {
    for (const Real3& row : r)
      for (double v : row)
        if (!std::isfinite(v)) return false;
    return true;
  }

  // Inverse by cofactors; the zero matrix when singular.
  Mat3 Inverse() const {
    const Real3 c0 = Cross(r[1], r[2]);
    const Real3 c1 = Cross(r[2], r[0]);
    const Real3 c2 = Cross(r[0], r[1]);
    const double det = Dot(r[0], c0);
    if (det == 0.0 || !std::isfinite(det)) return Mat3{};
    const double inv = 1.0 / det;
    Mat3 m;
    // Columns of the inverse are the cofactor rows.
    for (int i = 0; i < 3; ++i) {
      m.r[i] = Real3{{c0[i] * inv, c1[i] * inv, c2[i] * inv}};
    }
    return m;
  }
};

inline Real3 operator*(const Mat3& m, const Real3& v) {
  return Real3{{Dot(m.r[0], v), Dot(m.r[1], v), Dot(m.r[2], v)}};
}
inline Mat3 operator*(const Mat3& a, const Mat3& b) {
  Mat3 m;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m.r[i][j] = a.r[i][0] * b.r[0][j] + a.r[i][1] * b.r[1][j] + a.r[i][2] * b.r[2][j];
  return m;
}
inline Mat3 operator+(const Mat3& a, const Mat3& b) {
  Mat3 m;
  for (int i = 0; i < 3; ++i) m.r[i] = a.r[i] + b.r[i];
  return m;
}
inline Mat3 operator-(const Mat3& a, const Mat3& b) {
  Mat3 m;
  for (int i = 0; i < 3; ++i) m.r[i] = a.r[i] - b.r[i];
  return m;
}
inline Mat3 operator*(const Mat3& a, double s) {
  Mat3 m;
  for (int i = 0; i < 3; ++i) m.r[i] = a.r[i] * s;
  return m;
}

// Rotation matrix of a unit quaternion.
inline Mat3 RotationMatrix(const Quaternion& q) {
  const double xx = q.x * q.x, yy = q.y * q.y, zz = q.z * q.z;
  const double xy = q.x * q.y, xz = q.x * q.z, yz = q.y * q.z;
  const double wx = q.w * q.x, wy = q.w * q.y, wz = q.w * q.z;
  Mat3 m;
  m.r[0] = Real3{{1.0 - 2.0 * (yy + zz), 2.0 * (xy - wz), 2.0 * (xz + wy)}};
  m.r[1] = Real3{{2.0 * (xy + wz), 1.0 - 2.0 * (xx + zz), 2.0 * (yz - wx)}};
  m.r[2] = Real3{{2.0 * (xz - wy), 2.0 * (yz + wx), 1.0 - 2.0 * (xx + yy)}};
  return m;
}

// R M R^T: a tensor given in local axes, expressed in world axes.
inline Mat3 RotateTensor(const Mat3& rotation, const Mat3& local) { return rotation * local * rotation.Transposed(); }

inline bool IsFinite(const Real3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// Coordinates, positions and velocities handed in are refused beyond this size: volumes,
// inertias and the solver's squares of them would not stay finite, and a state the step cannot
// keep finite would only fail later, step after step.
inline constexpr double kMaxStateValue = 1e150;
inline constexpr const char* kStateTooLarge =
    "The values must be at most 1e150 in size (the step could not keep them finite).";
inline bool IsWithinStateBound(const Real3& v) {
  return std::fabs(v[0]) <= kMaxStateValue && std::fabs(v[1]) <= kMaxStateValue && std::fabs(v[2]) <= kMaxStateValue;
}
inline bool IsFinite(const Quaternion& q) {
  return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
}
inline bool IsFinite(const TransformRT& t) { return IsFinite(t.rotation) && IsFinite(t.translation); }
inline bool IsFinite(const Real6& v) {
  for (double x : v)
    if (!std::isfinite(x)) return false;
  return true;
}
inline bool IsZero(const Real3& v) { return v[0] == 0.0 && v[1] == 0.0 && v[2] == 0.0; }

constexpr Real3 kZero3{{0.0, 0.0, 0.0}};

}  // namespace kelvo::physics
