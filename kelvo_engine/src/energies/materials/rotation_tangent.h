// Polar decomposition through the rotation-variant SVD, and the derivative of the rotation
// factor: what the ARAP-family energies share.
#pragma once

#include "energies/materials/material_types.h"

namespace kelvo::materials {

// F = U diag(sigma) V^T with U and V proper rotations. The singular values are sorted by
// magnitude, largest first; only the last may be negative (an inverted F), so the sum of any two
// is never negative.
struct SignedSvd {
  Mat3 U = Mat3::Identity();
  Mat3 V = Mat3::Identity();
  Vec3 sigma = Vec3::Ones();

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

SignedSvd ComputeSignedSvd(const Mat3& F);

// The rotation R = U V^T of the polar decomposition F = R S.
inline Mat3 PolarRotation(const SignedSvd& svd) { return svd.U * svd.V.transpose(); }

// dR/dF is symmetric with rank 3: sum_k c_k t_k t_k^T over the three twist modes
// t_k = vec(U T_k V^T), T_k = (e_i e_j^T - e_j e_i^T)/sqrt(2) for the pair (i, j) other than k,
// with c_k = 2 / (sigma_i + sigma_j). Every other direction leaves R unchanged.
struct RotationTangent {
  Vec9 twist[3];
  double coefficient[3] = {0.0, 0.0, 0.0};

  Mat9 Matrix() const;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

RotationTangent ComputeRotationTangent(const SignedSvd& svd);

}  // namespace kelvo::materials
