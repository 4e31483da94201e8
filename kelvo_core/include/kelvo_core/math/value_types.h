#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace kelvo {

// Fixed-size array of exactly N elements of T, trivially copyable, exchanged with the
// engine by value and by reference.
template <typename T, size_t N>
struct NdArray {
  T data[N];

  static constexpr size_t Size = N;
  using value_type = T;

  constexpr T& operator[](size_t i) { return data[i]; }
  constexpr const T& operator[](size_t i) const { return data[i]; }
  constexpr T* begin() { return data; }
  constexpr T* end() { return data + N; }
  constexpr const T* begin() const { return data; }
  constexpr const T* end() const { return data + N; }

  friend constexpr bool operator==(const NdArray& a, const NdArray& b) {
    for (size_t i = 0; i < N; ++i) {
      if (!(a.data[i] == b.data[i])) return false;
    }
    return true;
  }
  friend constexpr bool operator!=(const NdArray& a, const NdArray& b) { return !(a == b); }
};

using Int3 = NdArray<int32_t, 3>;
using Real2 = NdArray<double, 2>;
using Real3 = NdArray<double, 3>;
using Real6 = NdArray<double, 6>;
using Color = NdArray<uint8_t, 4>;  // red, green, blue, alpha

static_assert(std::is_trivially_copyable_v<Real3> && sizeof(Real3) == 24);

// Rotation quaternion: x, y, z (vector part), w (scalar part). Nothing normalizes it implicitly.
struct alignas(32) Quaternion {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  double w = 1.0;

  friend constexpr bool operator==(const Quaternion& a, const Quaternion& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
  }
  friend constexpr bool operator!=(const Quaternion& a, const Quaternion& b) { return !(a == b); }
};

static_assert(sizeof(Quaternion) == 32 && alignof(Quaternion) == 32);

// Rigid transform: maps p to rotation(p) + translation.
struct alignas(32) TransformRT {
  Quaternion rotation;
  Real3 translation{{0.0, 0.0, 0.0}};

  friend constexpr bool operator==(const TransformRT& a, const TransformRT& b) {
    return a.rotation == b.rotation && a.translation == b.translation;
  }
  friend constexpr bool operator!=(const TransformRT& a, const TransformRT& b) { return !(a == b); }
};

static_assert(sizeof(TransformRT) == 64 && alignof(TransformRT) == 32);

// Four-lane double vector of the core library.
struct alignas(32) Simd {
  double v[4] = {0.0, 0.0, 0.0, 0.0};

  double& operator[](size_t i) { return v[i]; }
  const double& operator[](size_t i) const { return v[i]; }
  friend bool operator==(const Simd& a, const Simd& b) {
    return a.v[0] == b.v[0] && a.v[1] == b.v[1] && a.v[2] == b.v[2] && a.v[3] == b.v[3];
  }
};

// Axis-aligned box; the corners' fourth lane is always 1.0. No ordering is enforced.
struct alignas(32) Aabb {
  Simd min{{0.0, 0.0, 0.0, 1.0}};
  Simd max{{0.0, 0.0, 0.0, 1.0}};

  friend bool operator==(const Aabb& a, const Aabb& b) { return a.min == b.min && a.max == b.max; }
};

// Rotation matrix rows (fourth lane 0.0) and translation (fourth lane 1.0); the identity by default.
struct alignas(32) MatrixTransformRT {
  Simd rotation[3] = {Simd{{1.0, 0.0, 0.0, 0.0}}, Simd{{0.0, 1.0, 0.0, 0.0}}, Simd{{0.0, 0.0, 1.0, 0.0}}};
  Simd translation{{0.0, 0.0, 0.0, 1.0}};

  friend bool operator==(const MatrixTransformRT& a, const MatrixTransformRT& b) {
    return a.rotation[0] == b.rotation[0] && a.rotation[1] == b.rotation[1] && a.rotation[2] == b.rotation[2] &&
           a.translation == b.translation;
  }
};

// Oriented box: a transform and half extents (fourth lane 0.0).
struct alignas(32) Obb {
  MatrixTransformRT transform;
  Simd halfExtents;

  friend bool operator==(const Obb& a, const Obb& b) {
    return a.transform == b.transform && a.halfExtents == b.halfExtents;
  }
};

static_assert(sizeof(Aabb) == 64 && sizeof(MatrixTransformRT) == 128 && sizeof(Obb) == 160);

}  // namespace kelvo

// ---------------------------------------------------------------------------------------------
// Algebra of the value types. Everything is inline and works on values; nothing normalizes a
// quaternion unless the function says so.
// ---------------------------------------------------------------------------------------------
namespace kelvo {

// Element arithmetic. Integer elements wrap (two's complement modulo 2^bits), so no operation
// is undefined; integer division truncates toward zero, and the most negative value divided by
// -1 wraps to itself. An integer division by zero is a caller error: it reports nothing here
// and yields 0 (callers that take user input test the divisor first, see HasZeroElement).
namespace detail {
template <typename T>
constexpr T WrapAdd(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
  } else {
    return a + b;
  }
}
template <typename T>
constexpr T WrapSub(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
  } else {
    return a - b;
  }
}
template <typename T>
constexpr T WrapMul(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    // Promote to an unsigned type at least as wide as unsigned int, so that uint8_t and
    // int32_t products never overflow a signed intermediate.
    using U = std::common_type_t<std::make_unsigned_t<T>, unsigned int>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) * static_cast<U>(b)));
  } else {
    return a * b;
  }
}
template <typename T>
constexpr T WrapDiv(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    if (b == 0) return 0;
    if constexpr (std::is_signed_v<T>) {
      if (b == -1) return WrapSub<T>(0, a);
    }
    return static_cast<T>(a / b);
  } else {
    return a / b;
  }
}
template <typename T>
constexpr T WrapNeg(T a) {
  if constexpr (std::is_integral_v<T>) {
    return WrapSub<T>(0, a);
  } else {
    return -a;
  }
}
}  // namespace detail

// (operators hand Map a lambda, not a function pointer, so the element operation inlines in every
// caller however large its translation unit)
template <typename T, size_t N, typename F>
constexpr NdArray<T, N> Map(const NdArray<T, N>& a, const NdArray<T, N>& b, F f) {
  NdArray<T, N> r{};
  for (size_t i = 0; i < N; ++i) r[i] = f(a[i], b[i]);
  return r;
}

template <typename T, size_t N>
constexpr NdArray<T, N> operator+(const NdArray<T, N>& a, const NdArray<T, N>& b) {
  return Map(a, b, [](T x, T y) { return detail::WrapAdd<T>(x, y); });
}
template <typename T, size_t N>
constexpr NdArray<T, N> operator-(const NdArray<T, N>& a, const NdArray<T, N>& b) {
  return Map(a, b, [](T x, T y) { return detail::WrapSub<T>(x, y); });
}
template <typename T, size_t N>
constexpr NdArray<T, N> operator*(const NdArray<T, N>& a, const NdArray<T, N>& b) {
  return Map(a, b, [](T x, T y) { return detail::WrapMul<T>(x, y); });
}
template <typename T, size_t N>
constexpr NdArray<T, N> operator/(const NdArray<T, N>& a, const NdArray<T, N>& b) {
  return Map(a, b, [](T x, T y) { return detail::WrapDiv<T>(x, y); });
}

// A scalar on either side: Filled(s) has every element s.
template <typename T, size_t N>
constexpr NdArray<T, N> Filled(T s) {
  NdArray<T, N> r{};
  for (size_t i = 0; i < N; ++i) r[i] = s;
  return r;
}
template <typename T, size_t N>
constexpr NdArray<T, N> operator+(const NdArray<T, N>& a, std::type_identity_t<T> s) { return a + Filled<T, N>(s); }
template <typename T, size_t N>
constexpr NdArray<T, N> operator-(const NdArray<T, N>& a, std::type_identity_t<T> s) { return a - Filled<T, N>(s); }
template <typename T, size_t N>
constexpr NdArray<T, N> operator*(const NdArray<T, N>& a, std::type_identity_t<T> s) { return a * Filled<T, N>(s); }
template <typename T, size_t N>
constexpr NdArray<T, N> operator/(const NdArray<T, N>& a, std::type_identity_t<T> s) { return a / Filled<T, N>(s); }
template <typename T, size_t N>
constexpr NdArray<T, N> operator+(std::type_identity_t<T> s, const NdArray<T, N>& a) { return Filled<T, N>(s) + a; }
template <typename T, size_t N>
constexpr NdArray<T, N> operator-(std::type_identity_t<T> s, const NdArray<T, N>& a) { return Filled<T, N>(s) - a; }
template <typename T, size_t N>
constexpr NdArray<T, N> operator*(std::type_identity_t<T> s, const NdArray<T, N>& a) { return Filled<T, N>(s) * a; }
template <typename T, size_t N>
constexpr NdArray<T, N> operator/(std::type_identity_t<T> s, const NdArray<T, N>& a) { return Filled<T, N>(s) / a; }

template <typename T, size_t N>
constexpr NdArray<T, N> operator-(const NdArray<T, N>& a) {
  NdArray<T, N> r{};
  for (size_t i = 0; i < N; ++i) r[i] = detail::WrapNeg(a[i]);
  return r;
}

template <typename T, size_t N, typename Rhs>
constexpr NdArray<T, N>& operator+=(NdArray<T, N>& a, const Rhs& b) { return a = a + b; }
template <typename T, size_t N, typename Rhs>
constexpr NdArray<T, N>& operator-=(NdArray<T, N>& a, const Rhs& b) { return a = a - b; }
template <typename T, size_t N, typename Rhs>
constexpr NdArray<T, N>& operator*=(NdArray<T, N>& a, const Rhs& b) { return a = a * b; }
template <typename T, size_t N, typename Rhs>
constexpr NdArray<T, N>& operator/=(NdArray<T, N>& a, const Rhs& b) { return a = a / b; }

// True when an integer division by this divisor would divide by zero.
template <typename T, size_t N>
constexpr bool HasZeroElement(const NdArray<T, N>& a) {
  for (size_t i = 0; i < N; ++i) {
    if (a[i] == T(0)) return true;
  }
  return false;
}

inline double Dot(const Real3& a, const Real3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

inline Real3 Cross(const Real3& a, const Real3& b) {
  return Real3{{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]}};
}

// Euclidean length without overflow or underflow of the squares.
inline double Length(const Real3& a) { return std::hypot(a[0], a[1], a[2]); }

// ---------------------------------------------------------------------------------------------
// Normalization. The length gets the smallest positive normal double added, so a zero input
// stays exactly zero. When the sum of squares would underflow or overflow (components below
// about 1e-144 or above about 1e144), the input is first scaled by a power of two, which is
// exact, so tiny and huge finite inputs still come out with unit length. Non-finite inputs
// give non-finite results.
// ---------------------------------------------------------------------------------------------
namespace detail {
constexpr double kSafeSumMin = 0x1p-960;
constexpr double kSafeSumMax = 0x1p+960;

// Scales the components so that the largest magnitude lies in [1, 2) when `sumSquares` left
// the safe range; returns false (leaving them unchanged) when no scaling is needed or possible.
inline bool RescaleForNormalize(double* v, int n, double sumSquares) {
  if (sumSquares >= kSafeSumMin && sumSquares <= kSafeSumMax) return false;
  double maxAbs = 0.0;
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) return false;
    maxAbs = std::fmax(maxAbs, std::fabs(v[i]));
  }
  if (maxAbs == 0.0) return false;
  const int e = std::ilogb(maxAbs);
  for (int i = 0; i < n; ++i) v[i] = std::ldexp(v[i], -e);
  return true;
}

inline double SumSquares(const Real2& v) { return v[0] * v[0] + v[1] * v[1]; }
inline double SumSquares(const Real3& v) { return std::fma(v[0], v[0], v[1] * v[1]) + v[2] * v[2]; }
}  // namespace detail

template <size_t N>
inline NdArray<double, N> NormalizeVector(NdArray<double, N> v) {
  static_assert(N == 2 || N == 3);
  double s = detail::SumSquares(v);
  if (detail::RescaleForNormalize(v.data, int(N), s)) s = detail::SumSquares(v);
  const double r = 1.0 / (std::sqrt(s) + DBL_MIN);
  for (size_t i = 0; i < N; ++i) v[i] = r * v[i];
  return v;
}

inline Real2 Normalize(const Real2& v) { return NormalizeVector(v); }
inline Real3 Normalize(const Real3& v) { return NormalizeVector(v); }

inline Quaternion Normalize(const Quaternion& q) {
  double c[4] = {q.x, q.y, q.z, q.w};
  auto sum = [&c]() { return (c[0] * c[0] + c[2] * c[2]) + (c[1] * c[1] + c[3] * c[3]); };
  double s = sum();
  if (detail::RescaleForNormalize(c, 4, s)) s = sum();
  const double d = std::sqrt(s) + DBL_MIN;
  return Quaternion{c[0] / d, c[1] / d, c[2] / d, c[3] / d};
}

// ---------------------------------------------------------------------------------------------
// Quaternions (x, y, z vector part, w scalar part).
// ---------------------------------------------------------------------------------------------
constexpr Quaternion QuaternionIdentity() { return Quaternion{0.0, 0.0, 0.0, 1.0}; }

// The identity rotation and transform, published to Python as QUATERNION_IDENTITY and
// TRANSFORM_RT_IDENTITY.
inline constexpr Quaternion QUATERNION_IDENTITY = QuaternionIdentity();
inline constexpr TransformRT TRANSFORM_RT_IDENTITY{QuaternionIdentity(), Real3{{0.0, 0.0, 0.0}}};
constexpr Quaternion QuaternionZero() { return Quaternion{0.0, 0.0, 0.0, 0.0}; }

// Component i: 0 x, 1 y, 2 z, 3 w.
inline constexpr double Quaternion::* kQuaternionComponents[4] = {&Quaternion::x, &Quaternion::y, &Quaternion::z,
                                                                  &Quaternion::w};

constexpr Quaternion operator+(const Quaternion& a, const Quaternion& b) {
  return Quaternion{a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w};
}
constexpr Quaternion operator-(const Quaternion& a, const Quaternion& b) {
  return Quaternion{a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w};
}
constexpr Quaternion operator*(const Quaternion& a, double s) { return Quaternion{a.x * s, a.y * s, a.z * s, a.w * s}; }
constexpr Quaternion operator*(double s, const Quaternion& a) { return a * s; }
constexpr Quaternion operator/(const Quaternion& a, double s) { return Quaternion{a.x / s, a.y / s, a.z / s, a.w / s}; }
constexpr Quaternion operator-(const Quaternion& a) { return Quaternion{-a.x, -a.y, -a.z, -a.w}; }

// Hamilton product, a on the left: as rotations, a * b applies b first, then a.
constexpr Quaternion operator*(const Quaternion& a, const Quaternion& b) {
  // Accumulated term by term in a fixed order, so results are reproducible bit for bit.
  double x = a.w * b.x, y = a.w * b.y, z = a.w * b.z, w = a.w * b.w;
  x += a.z * -b.y; y += a.z * b.x; z += a.z * b.w; w += a.z * -b.z;
  x += a.y * b.z; y += a.y * b.w; z += a.y * -b.x; w += a.y * -b.y;
  x += a.x * b.w; y += a.x * -b.z; z += a.x * b.y; w += a.x * -b.x;
  return Quaternion{x, y, z, w};
}
constexpr Quaternion& operator*=(Quaternion& a, const Quaternion& b) { return a = a * b; }

constexpr Quaternion Conjugate(const Quaternion& q) { return Quaternion{-q.x, -q.y, -q.z, q.w}; }

// Rotates v by q with the unit-quaternion formula (q is not normalized first):
// T = 2 (c x v), result v + w T + c x T, with c the vector part.
inline Real3 Rotate(const Quaternion& q, const Real3& v) {
  const Real3 c{{q.x, q.y, q.z}};
  const Real3 t = Cross(c, v) * 2.0;
  return v + t * q.w + Cross(c, t);
}

// Rotation vector (axis times angle, length in [0, pi]) of the normalized quaternion. The
// angle comes from atan2, accurate at every angle, and the axis keeps its direction for
// rotations of any size above zero.
inline Real3 ToRotationVector(const Quaternion& q) {
  Quaternion n = Normalize(q);
  if (n.w < 0.0) n = -n;
  const double s = std::hypot(n.x, n.y, n.z);
  if (s == 0.0) return Real3{{0.0, 0.0, 0.0}};
  const double angle = 2.0 * std::atan2(s, n.w);
  return Real3{{n.x / s * angle, n.y / s * angle, n.z / s * angle}};
}

// Rotation by `angle` radians about `axis` (normalized here; a zero axis gives (0, 0, 0, cos)).
inline Quaternion FromAxisAngle(const Real3& axis, double angle) {
  const Real3 a = Normalize(axis);
  const double h = angle * 0.5;
  const double s = std::sin(h);
  return Quaternion{a[0] * s, a[1] * s, a[2] * s, std::cos(h)};
}

// Rotation whose axis times angle is `v`; below an angle of 1e-9 the first-order form
// (v / 2, 1), which is exact to double precision there.
inline Quaternion FromRotationVector(const Real3& v) {
  const double theta = Length(v);
  if (theta > 1e-9) {
    const double h = theta * 0.5;
    const double s = std::sin(h);
    return Quaternion{v[0] / theta * s, v[1] / theta * s, v[2] / theta * s, std::cos(h)};
  }
  return Quaternion{v[0] * 0.5, v[1] * 0.5, v[2] * 0.5, 1.0};
}

inline Quaternion RotationX(double angle) { return Quaternion{std::sin(angle * 0.5), 0.0, 0.0, std::cos(angle * 0.5)}; }
inline Quaternion RotationY(double angle) { return Quaternion{0.0, std::sin(angle * 0.5), 0.0, std::cos(angle * 0.5)}; }
inline Quaternion RotationZ(double angle) { return Quaternion{0.0, 0.0, std::sin(angle * 0.5), std::cos(angle * 0.5)}; }

// ---------------------------------------------------------------------------------------------
// Rigid transforms: p -> Rotate(rotation, p) + translation.
// ---------------------------------------------------------------------------------------------
inline TransformRT TransformIdentity() { return TransformRT{}; }

inline Real3 TransformPoint(const TransformRT& t, const Real3& p) { return Rotate(t.rotation, p) + t.translation; }

// The point mapped by the inverse transform.
inline Real3 TransformPointInverse(const TransformRT& t, const Real3& p) {
  return Rotate(Conjugate(t.rotation), p - t.translation);
}

inline TransformRT Inverse(const TransformRT& t) {
  const Quaternion c = Conjugate(t.rotation);
  return TransformRT{c, Rotate(c, -t.translation)};
}

// Composition, a on the left: (a * b)(p) = a(b(p)).
inline TransformRT operator*(const TransformRT& a, const TransformRT& b) {
  return TransformRT{a.rotation * b.rotation, Rotate(a.rotation, b.translation) + a.translation};
}
inline TransformRT& operator*=(TransformRT& a, const TransformRT& b) { return a = a * b; }

// ---------------------------------------------------------------------------------------------
// Boxes.
// ---------------------------------------------------------------------------------------------
inline Simd ToSimd(const Real3& v, double lane3) { return Simd{{v[0], v[1], v[2], lane3}}; }
inline Real3 ToReal3(const Simd& v) { return Real3{{v[0], v[1], v[2]}}; }

inline Aabb MakeAabb(const Real3& min, const Real3& max) { return Aabb{ToSimd(min, 1.0), ToSimd(max, 1.0)}; }
inline Real3 GetCenter(const Aabb& box) { return (ToReal3(box.min) + ToReal3(box.max)) * 0.5; }
inline Real3 GetSize(const Aabb& box) { return ToReal3(box.max) - ToReal3(box.min); }

// The matrix whose columns are the unit axes rotated by the (unnormalized) quaternion.
inline MatrixTransformRT ToMatrixTransform(const TransformRT& t) {
  MatrixTransformRT m;
  for (int column = 0; column < 3; ++column) {
    Real3 axis{{0.0, 0.0, 0.0}};
    axis[column] = 1.0;
    const Real3 rotated = Rotate(t.rotation, axis);
    for (int row = 0; row < 3; ++row) m.rotation[row][column] = rotated[row];
  }
  for (int row = 0; row < 3; ++row) m.rotation[row][3] = 0.0;
  m.translation = ToSimd(t.translation, 1.0);
  return m;
}

inline Obb MakeObb(const TransformRT& t, const Real3& halfExtents) {
  return Obb{ToMatrixTransform(t), ToSimd(halfExtents, 0.0)};
}
inline Real3 GetCenter(const Obb& box) { return ToReal3(box.transform.translation); }
inline Real3 GetHalfExtents(const Obb& box) { return ToReal3(box.halfExtents); }
inline Real3 GetSize(const Obb& box) { return GetHalfExtents(box) * 2.0; }

}  // namespace kelvo
