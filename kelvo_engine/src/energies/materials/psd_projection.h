// Eigenvalue filters that make a symmetric Hessian positive semi-definite.
#pragma once

#include <Eigen/Core>

#include "energies/materials/material_types.h"
#include "energies/materials/rotation_tangent.h"

namespace kelvo::materials {

enum class EigenFilter : int32_t {
  kClamp,     // negative eigenvalues become the floor: U max(L, eps) U^T
  kAbsolute,  // negative eigenvalues become their magnitude (at least the floor): U max(|L|, eps) U^T
};

// The filter of PROJECTION (kClamp) and ABS_EIGEN_PROJECTION (kAbsolute); false for the other
// strategies.
inline bool EigenFilterOf(MaterialPsdStrategy strategy, EigenFilter& filter) {
  if (strategy == MaterialPsdStrategy::PROJECTION) {
    filter = EigenFilter::kClamp;
    return true;
  }
  if (strategy == MaterialPsdStrategy::ABS_EIGEN_PROJECTION) {
    filter = EigenFilter::kAbsolute;
    return true;
  }
  return false;
}

// The small positive value a negative eigenvalue is raised to, relative to the material's
// stiffness scale.
inline double PsdFloor(double stiffnessScale) { return 1e-10 * stiffnessScale; }

// One eigenvalue through the filter: kept when not negative.
inline double FilterEigenvalue(double value, EigenFilter filter, double floor) {
  if (value >= 0.0) return value;
  return filter == EigenFilter::kClamp ? floor : (-value > floor ? -value : floor);
}

// Filters the eigenvalues of the symmetric matrix m (its lower triangle is read). Eigenvalues at
// or above zero are kept, and a matrix that has no negative eigenvalue is returned unchanged, bit
// for bit. Returns whether m changed. Instantiated for 9x9 (dP/dF) and 12x12 (element Hessians).
template <int N>
bool FilterEigenvalues(Eigen::Matrix<double, N, N>& m, EigenFilter filter, double floor);

extern template bool FilterEigenvalues<9>(Mat9&, EigenFilter, double);
extern template bool FilterEigenvalues<12>(Mat12&, EigenFilter, double);

// The same filter for the tangent of an isotropic energy at F, without a 9x9 eigendecomposition.
// In the principal frame of F (F = U diag(sigma) V^T) such a tangent splits into one 3x3 block
// (the stretches) and three 2x2 blocks (the twist and flip pair of each axis pair); their
// eigenvalues are filtered and the frame turned back. Equals FilterEigenvalues<9> up to rounding;
// a tangent with no negative eigenvalue is returned unchanged, bit for bit.
bool FilterIsotropicTangent(Mat9& dPdF, const Mat3& F, EigenFilter filter, double floor);

}  // namespace kelvo::materials
