// Second-order forward differentiation for the small stencils of the rod and shell energies: a
// Jet<N> carries a value with its gradient and Hessian over N local coordinates, so one energy
// written once as a template over its scalar gives the value (double) or all three (Jet<N>).
// Every operation is exact to round-off; stencils are small (at most 18 coordinates), so the
// dense N x N products stay cheap.
#pragma once

#include <Eigen/Core>
#include <cmath>
#include <type_traits>

namespace kelvo::energies::jet {

// Order 2 carries the Hessian; order 1 only the gradient (for evaluations that need no Hessian,
// at a cost linear instead of quadratic in N).
template <int N, int Order = 2>
struct Jet {
  using Vec = Eigen::Matrix<double, N, 1>;
  using Mat = std::conditional_t<Order == 2, Eigen::Matrix<double, N, N>, Eigen::Matrix<double, 0, 0>>;
  double v = 0.0;
  Vec g = Vec::Zero();
  Mat h = Mat::Zero();

  Jet() = default;
  Jet(double value) : v(value) {}  // NOLINT: constants mix freely with jets
  // The coordinate `i` of the stencil, at `value`.
  static Jet Variable(double value, int i) {
    Jet j(value);
    j.g[i] = 1.0;
    return j;
  }
};

// f(a) from f(a.v), f'(a.v) and f''(a.v).
template <int N, int O>
Jet<N, O> Chain(const Jet<N, O>& a, double f, double d1, double d2) {
  Jet<N, O> r;
  r.v = f;
  r.g = d1 * a.g;
  if constexpr (O == 2) r.h = d1 * a.h + d2 * a.g.lazyProduct(a.g.transpose());
  return r;
}

template <int N, int O>
Jet<N, O> operator+(const Jet<N, O>& a, const Jet<N, O>& b) {
  Jet<N, O> r;
  r.v = a.v + b.v;
  r.g = a.g + b.g;
  if constexpr (O == 2) r.h = a.h + b.h;
  return r;
}
template <int N, int O>
Jet<N, O> operator-(const Jet<N, O>& a, const Jet<N, O>& b) {
  Jet<N, O> r;
  r.v = a.v - b.v;
  r.g = a.g - b.g;
  if constexpr (O == 2) r.h = a.h - b.h;
  return r;
}
template <int N, int O>
Jet<N, O> operator-(const Jet<N, O>& a) {
  Jet<N, O> r;
  r.v = -a.v;
  r.g = -a.g;
  if constexpr (O == 2) r.h = -a.h;
  return r;
}
template <int N, int O>
Jet<N, O> operator*(const Jet<N, O>& a, const Jet<N, O>& b) {
  Jet<N, O> r;
  r.v = a.v * b.v;
  r.g = a.v * b.g + b.v * a.g;
  // (one pass over the Hessian: the outer products are formed coefficient by coefficient)
  if constexpr (O == 2) r.h = a.v * b.h + b.v * a.h + a.g.lazyProduct(b.g.transpose()) + b.g.lazyProduct(a.g.transpose());
  return r;
}
template <int N, int O>
Jet<N, O> operator*(double s, const Jet<N, O>& a) {
  Jet<N, O> r;
  r.v = s * a.v;
  r.g = s * a.g;
  if constexpr (O == 2) r.h = s * a.h;
  return r;
}
template <int N, int O>
Jet<N, O> operator*(const Jet<N, O>& a, double s) {
  return s * a;
}
template <int N, int O>
Jet<N, O> operator+(const Jet<N, O>& a, double s) {
  Jet<N, O> r = a;
  r.v += s;
  return r;
}
template <int N, int O>
Jet<N, O> operator+(double s, const Jet<N, O>& a) {
  return a + s;
}
template <int N, int O>
Jet<N, O> operator-(const Jet<N, O>& a, double s) {
  return a + (-s);
}
template <int N, int O>
Jet<N, O> operator-(double s, const Jet<N, O>& a) {
  return (-a) + s;
}
template <int N, int O>
Jet<N, O> Inverse(const Jet<N, O>& a) {
  const double i = 1.0 / a.v;
  return Chain(a, i, -i * i, 2.0 * i * i * i);
}
template <int N, int O>
Jet<N, O> operator/(const Jet<N, O>& a, const Jet<N, O>& b) {
  return a * Inverse(b);
}
template <int N, int O>
Jet<N, O> operator/(const Jet<N, O>& a, double s) {
  return a * (1.0 / s);
}
template <int N, int O>
Jet<N, O> operator/(double s, const Jet<N, O>& a) {
  return s * Inverse(a);
}

template <int N, int O>
Jet<N, O> sqrt(const Jet<N, O>& a) {
  const double s = std::sqrt(a.v);
  return Chain(a, s, 0.5 / s, -0.25 / (s * a.v));
}
template <int N, int O>
Jet<N, O> sin(const Jet<N, O>& a) {
  return Chain(a, std::sin(a.v), std::cos(a.v), -std::sin(a.v));
}
template <int N, int O>
Jet<N, O> cos(const Jet<N, O>& a) {
  return Chain(a, std::cos(a.v), -std::sin(a.v), -std::cos(a.v));
}
// atan2(y, x) with its mixed second derivatives.
template <int N, int O>
Jet<N, O> atan2(const Jet<N, O>& y, const Jet<N, O>& x) {
  const double r2 = x.v * x.v + y.v * y.v;
  const double fy = x.v / r2, fx = -y.v / r2;
  Jet<N, O> r;
  r.v = std::atan2(y.v, x.v);
  r.g = fy * y.g + fx * x.g;
  if constexpr (O == 2) {
    const double fyy = -2.0 * x.v * y.v / (r2 * r2), fxx = -fyy, fxy = (y.v * y.v - x.v * x.v) / (r2 * r2);
    r.h = fy * y.h + fx * x.h + fyy * y.g.lazyProduct(y.g.transpose()) + fxx * x.g.lazyProduct(x.g.transpose()) +
          fxy * (x.g.lazyProduct(y.g.transpose()) + y.g.lazyProduct(x.g.transpose()));
  }
  return r;
}

inline double Value(double a) { return a; }
template <int N, int O>
double Value(const Jet<N, O>& a) {
  return a.v;
}

// A 3-vector over any scalar, with the few operations the stencils need.
template <typename T>
struct V3 {
  T x, y, z;
};
template <typename T>
V3<T> operator+(const V3<T>& a, const V3<T>& b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
template <typename T>
V3<T> operator-(const V3<T>& a, const V3<T>& b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
template <typename T, typename S>
V3<T> operator*(const S& s, const V3<T>& a) {
  return {s * a.x, s * a.y, s * a.z};
}
template <typename T>
T Dot(const V3<T>& a, const V3<T>& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
template <typename T>
V3<T> Cross(const V3<T>& a, const V3<T>& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
template <typename T>
T Norm(const V3<T>& a) {
  using std::sqrt;
  return sqrt(Dot(a, a));
}
// A constant vector as a vector of scalars T.
template <typename T>
V3<T> Constant(const Eigen::Vector3d& a) {
  return {T(a.x()), T(a.y()), T(a.z())};
}

}  // namespace kelvo::energies::jet
