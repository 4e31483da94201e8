#include "energies/materials/rotation_tangent.h"

#include <Eigen/LU>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvo::materials {

// GCC 12 reports Eigen's 3x3 JacobiSVD internals as possibly uninitialised; they are not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
SignedSvd ComputeSignedSvd(const Mat3& F) {
  Eigen::JacobiSVD<Mat3> svd(F, Eigen::ComputeFullU | Eigen::ComputeFullV);
  SignedSvd out;
  out.U = svd.matrixU();
  out.V = svd.matrixV();
  out.sigma = svd.singularValues();
  // Make both factors rotations; a reflection moves into the smallest singular value.
  if (out.U.determinant() < 0.0) {
    out.U.col(2) *= -1.0;
    out.sigma[2] *= -1.0;
  }
  if (out.V.determinant() < 0.0) {
    out.V.col(2) *= -1.0;
    out.sigma[2] *= -1.0;
  }
  return out;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

Mat9 RotationTangent::Matrix() const {
  Mat9 m = Mat9::Zero();
  for (int k = 0; k < 3; ++k) m.noalias() += coefficient[k] * twist[k] * twist[k].transpose();
  return m;
}

RotationTangent ComputeRotationTangent(const SignedSvd& svd) {
  static constexpr int kPairs[3][2] = {{1, 2}, {0, 2}, {0, 1}};
  // A pair of vanishing singular values leaves the rotation undetermined; bound its rate.
  const double floor = std::max(svd.sigma.cwiseAbs().maxCoeff(), 1.0) * 1e-12;
  RotationTangent out;
  for (int k = 0; k < 3; ++k) {
    const int i = kPairs[k][0];
    const int j = kPairs[k][1];
    const Mat3 t = (svd.U.col(i) * svd.V.col(j).transpose() - svd.U.col(j) * svd.V.col(i).transpose()) /
                   std::sqrt(2.0);
    out.twist[k] = Flatten(t);
    out.coefficient[k] = 2.0 / std::max(svd.sigma[i] + svd.sigma[j], floor);
  }
  return out;
}

}  // namespace kelvo::materials
