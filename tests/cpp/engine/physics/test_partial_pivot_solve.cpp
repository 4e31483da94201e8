// The written-out 3 x 3 partial-pivot solve against Eigen's PartialPivLU, bit for bit: the free
// rotation and the links' final angular velocities took their values from Eigen's, and the stepped
// states must not move by a bit.

#include <gtest/gtest.h>

#include <Eigen/LU>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "energies/solve3.h"

namespace test_partial_pivot_solve {

namespace {

using kelvo::bodies::Mat3d;
using kelvo::bodies::Vec3;

// The same bits in every entry; where both are NaN, any NaN (its sign and payload follow the order the
// compiler gives a product's operands).
bool SameBits(const Vec3& a, const Vec3& b) {
  for (int i = 0; i < 3; ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0) return false;
  }
  return true;
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Case {
  const char* what;
  // Entries drawn from `values` with probability `share`, else uniform in [-1, 1].
  std::vector<double> values;
  double share;
};

TEST(PartialPivotSolve, SameBitsAsEigen) {
  const Case cases[] = {
      {"uniform entries", {}, 0.0},
      // equal magnitudes (the pivot is the first of the largest), signed zeros, zero pivots, singular
      {"ties, signed zeros and zero columns", {0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 2.0, 1e-300}, 1.0},
      {"some entries from the ties", {0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 2.0, 1e-300}, 0.3},
      {"non-finite entries", {0.0, -0.0, 1.0, -0.5, kInf, -kInf, kNaN}, 0.4},
  };
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (const Case& c : cases) {
    std::uniform_int_distribution<size_t> pick(0, c.values.empty() ? 0 : c.values.size() - 1);
    const auto draw = [&] { return !c.values.empty() && uniform(rng) < 2.0 * c.share - 1.0 ? c.values[pick(rng)] : uniform(rng); };
    int differing = 0;
    for (int trial = 0; trial < 20000; ++trial) {
      Mat3d a;
      Vec3 b;
      for (int i = 0; i < 9; ++i) a.data()[i] = draw();
      for (int i = 0; i < 3; ++i) b[i] = draw();
      const Vec3 expected = a.partialPivLu().solve(b);
      const Vec3 got = kelvo::bodies::SolvePartialPivot3(a, b);
      if (!SameBits(expected, got) && ++differing <= 3) {
        ADD_FAILURE() << c.what << "\nA\n" << a << "\nb " << b.transpose() << "\nEigen " << expected.transpose()
                      << "\nwritten out " << got.transpose();
      }
    }
    EXPECT_EQ(differing, 0) << c.what;
  }
}

}  // namespace

}  // namespace test_partial_pivot_solve
