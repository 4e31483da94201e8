#pragma once

#include <cstddef>
#include <cstdint>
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

// Rotation matrix rows (fourth lane 0.0) and translation (fourth lane 1.0).
struct alignas(32) MatrixTransformRT {
  Simd rotation[3];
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
