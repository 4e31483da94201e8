// Several sums over the coordinates of vectors taken in one pass, each with the bits of its own Eigen reduction
// (x.dot(y), x.squaredNorm(), x.cwiseProduct(w).squaredNorm()), so that a caller that needs more than one of them
// reads its vectors once rather than once a sum. SumsInEigenOrder takes the products as the caller forms them,
// packet by packet; TermSumsInEigenOrder forms them from the vectors' coordinates with one expression.
#pragma once

#include <Eigen/Core>

#include <array>
#include <cstddef>

#if defined(EIGEN_VECTORIZE_SSE2) && !defined(EIGEN_VECTORIZE_AVX)
#include <emmintrin.h>
#define KELVO_SUMS_IN_EIGEN_ORDER 1
#endif

namespace kelvo::solver {

// The K sums over i in [0, n) of products of coordinates i, each added in the order Eigen's sum of a dynamic
// vector expression adds its coefficients on packets of two doubles (SSE2, as this build vectorizes): two packet
// accumulators over runs of four coordinates, then the second into the first, a last whole packet, the two
// lanes, and an odd last coordinate; a single coordinate is taken as it is, none sums to 0. packet(i) gives the
// K products of coordinates i and i + 1 (std::array<__m128d, K>), scalar(i) those of coordinate i
// (std::array<double, K>), each formed as Eigen's packets form them (x * y; (x * w) * (x * w) for a weighted
// square). Where Eigen vectorizes otherwise, `eigen` (the sums by Eigen) is returned instead.
template <size_t K, typename Packet, typename Scalar, typename EigenSums>
std::array<double, K> SumsInEigenOrder(Eigen::Index n, const Packet& packet, const Scalar& scalar,
                                       const EigenSums& eigen) {
#ifdef KELVO_SUMS_IN_EIGEN_ORDER
  (void)eigen;
  std::array<double, K> r{};
  if (n <= 0) return r;
  if (n == 1) return scalar(0);
  const Eigen::Index whole2 = (n / 4) * 4, whole = (n / 2) * 2;
  // The packet arrays take their type from packet(): spelled out, std::array<__m128d, K> makes GCC warn that
  // it ignores __m128d's attributes in a template argument (the type is the same either way).
  auto add = [](auto& to, const auto& v) {
    for (size_t k = 0; k < K; ++k) to[k] = _mm_add_pd(to[k], v[k]);
  };
  auto a = packet(0);
  if (whole > 2) {
    auto b = packet(2);
    for (Eigen::Index i = 4; i < whole2; i += 4) {
      add(a, packet(i));
      add(b, packet(i + 2));
    }
    add(a, b);
    if (whole > whole2) add(a, packet(whole2));
  }
  for (size_t k = 0; k < K; ++k) r[k] = _mm_cvtsd_f64(_mm_add_sd(a[k], _mm_unpackhi_pd(a[k], a[k])));
  if (n > whole) {
    const std::array<double, K> last = scalar(n - 1);
    for (size_t k = 0; k < K; ++k) r[k] += last[k];
  }
  return r;
#else
  (void)n;
  (void)packet;
  (void)scalar;
  return eigen();
#endif
}

// The K sums over i in [0, n) of terms(x[i]...) (SumsInEigenOrder), `x` the vectors' first coordinates (n each).
// terms is called with doubles and with packets of two (__m128d, whose * and - act lane by lane, as Eigen's
// packet operations) and returns std::array of its K terms, each formed as Eigen's expression forms it: for
// [](auto x, auto w) { const auto v = x * w; return std::array{x * x, v * v}; } the bits of x.squaredNorm() and
// x.cwiseProduct(w).squaredNorm(). `eigen` gives the sums by Eigen where this build vectorizes otherwise.
template <size_t K, typename Terms, typename EigenSums, typename... Coordinates>
std::array<double, K> TermSumsInEigenOrder(Eigen::Index n, const Terms& terms, const EigenSums& eigen,
                                           const Coordinates*... x) {
  return SumsInEigenOrder<K>(
      n,
      [&](Eigen::Index i) {
#ifdef KELVO_SUMS_IN_EIGEN_ORDER
        return terms(_mm_loadu_pd(x + i)...);
#else
        return i;
#endif
      },
      [&](Eigen::Index i) { return terms(x[i]...); }, eigen);
}

}  // namespace kelvo::solver
