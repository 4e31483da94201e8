// A 3 x 3 linear system solved by LU with partial pivoting, written out for the free rotation's Newton
// iterations and the links' final angular velocities (a few per link and step).
//
// The operations are those of Eigen's PartialPivLU<Matrix3d>(A).solve(b), in the same order: the
// unblocked factorisation (the pivot the first row of the largest magnitude; a column whose magnitudes
// are all zero neither swapped nor divided; the trailing block updated as a - l u), then the unit lower
// and the upper triangular solves in their unrolled dot form (x_i - (a_i0 x_0 + a_i1 x_1), then the
// division by the pivot). So the results are the same bits, without the factorisation object's general
// work (its L1 norm kept for a condition estimate, its permutation and transposition vectors).
#pragma once

#include <cmath>
#include <utility>

#include "energies/rigid_coordinates.h"

namespace kelvo::bodies {

inline Vec3 SolvePartialPivot3(Mat3d a, Vec3 b) {
  for (int k = 0; k < 2; ++k) {
    int pivot = k;
    double biggest = std::abs(a(k, k));
    for (int i = k + 1; i < 3; ++i) {
      const double score = std::abs(a(i, k));
      if (score > biggest) {
        biggest = score;
        pivot = i;
      }
    }
    if (biggest != 0.0) {
      if (pivot != k) {
        a.row(k).swap(a.row(pivot));
        std::swap(b[k], b[pivot]);
      }
      for (int i = k + 1; i < 3; ++i) a(i, k) /= a(k, k);
    }
    for (int j = k + 1; j < 3; ++j) {
      for (int i = k + 1; i < 3; ++i) a(i, j) -= a(i, k) * a(k, j);
    }
  }
  b[1] -= a(1, 0) * b[0];
  b[2] -= a(2, 0) * b[0] + a(2, 1) * b[1];
  b[2] /= a(2, 2);
  b[1] -= a(1, 2) * b[2];
  b[1] /= a(1, 1);
  b[0] -= a(0, 1) * b[1] + a(0, 2) * b[2];
  b[0] /= a(0, 0);
  return b;
}

}  // namespace kelvo::bodies
