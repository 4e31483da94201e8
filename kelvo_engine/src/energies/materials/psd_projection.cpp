/*
 * Removes negative eigenvalues from symmetric matrices in place, by two routes. The general one
 * decomposes the whole matrix; the other turns a 9x9 tangent into the principal frame of F, solves
 * one 3x3 and three 2x2 blocks there and turns the result back. Both replace values through
 * FilterEigenvalue and write to the matrix only after finding a negative one.
 */
#include "energies/materials/psd_projection.h"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>

namespace kelvo::materials {

template <int N>
bool FilterEigenvalues(Eigen::Matrix<double, N, N>& m, EigenFilter filter, double floor) {
  using Matrix = Eigen::Matrix<double, N, N>;
  Eigen::SelfAdjointEigenSolver<Matrix> eigen(m);
  auto values = eigen.eigenvalues();
  // False covers a failed decomposition as well as nothing to filter, and m is still as passed in.
  // The negated test also sends a NaN minimum here.
  if (eigen.info() != Eigen::Success || !(values.minCoeff() < 0.0)) return false;
  for (int i = 0; i < N; ++i) values[i] = FilterEigenvalue(values[i], filter, floor);
  const Matrix& vectors = eigen.eigenvectors();
  m.noalias() = vectors * values.asDiagonal() * vectors.transpose();
  // Exact symmetry, so that assembled systems stay symmetric to the last bit.
  m = (0.5 * (m + m.transpose())).eval();
  return true;
}

template bool FilterEigenvalues<9>(Mat9&, EigenFilter, double);
template bool FilterEigenvalues<12>(Mat12&, EigenFilter, double);

bool FilterIsotropicTangent(Mat9& dPdF, const Mat3& F, EigenFilter filter, double floor) {
  const SignedSvd svd = ComputeSignedSvd(F);
  // Q = V (x) U maps the principal frame to the material one: vec(U X V^T) = Q vec(X).
  Mat9 Q;
  for (int l = 0; l < 3; ++l)
    for (int k = 0; k < 3; ++k)
      for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) Q(i + 3 * j, k + 3 * l) = svd.U(i, k) * svd.V(j, l);
  // Coefficient-wise products: Eigen sends fixed products this size to its blocked GEMM, several times slower.
  const Mat9 dPdFQ = dPdF.lazyProduct(Q);
  const Mat9 rotated = Q.transpose().lazyProduct(dPdFQ);

  // Stretch block over (0,0), (1,1), (2,2); twist-flip pairs over (i,j) and (j,i).
  static constexpr int kStretch[3] = {0, 4, 8};
  // Indices run column by column, i + 3j: entry (0,1) is 3 and (1,0) is 1, the first pair.
  static constexpr int kPairs[3][2] = {{3, 1}, {6, 2}, {7, 5}};
  Mat3 stretch;
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) stretch(a, b) = 0.5 * (rotated(kStretch[a], kStretch[b]) + rotated(kStretch[b], kStretch[a]));
  Eigen::SelfAdjointEigenSolver<Mat3> stretchEigen;
  stretchEigen.computeDirect(stretch);
  Vec3 stretchValues = stretchEigen.eigenvalues();
  bool negative = stretchValues.minCoeff() < 0.0;

  // Held until every block is solved, since one negative value in any block means the whole matrix
  // is rebuilt.
  Eigen::Matrix2d pairVectors[3];
  Eigen::Vector2d pairValues[3];
  for (int p = 0; p < 3; ++p) {
    Eigen::Matrix2d block;
    const int a = kPairs[p][0], b = kPairs[p][1];
    block << rotated(a, a), 0.5 * (rotated(a, b) + rotated(b, a)), 0.5 * (rotated(a, b) + rotated(b, a)), rotated(b, b);
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> eigen;
    eigen.computeDirect(block);
    pairVectors[p] = eigen.eigenvectors();
    pairValues[p] = eigen.eigenvalues();
    negative = negative || pairValues[p].minCoeff() < 0.0;
  }
  if (!negative) return false;

  // Entries coupling different blocks stay zero: for an isotropic tangent they vanish up to
  // rounding, for another they would be lost.
  Mat9 filtered = Mat9::Zero();
  for (int i = 0; i < 3; ++i) stretchValues[i] = FilterEigenvalue(stretchValues[i], filter, floor);
  const Mat3 stretchFiltered =
      stretchEigen.eigenvectors() * stretchValues.asDiagonal() * stretchEigen.eigenvectors().transpose();
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) filtered(kStretch[a], kStretch[b]) = stretchFiltered(a, b);
  for (int p = 0; p < 3; ++p) {
    // With floor 1e-10, (-5, 3) becomes (1e-10, 3) under kClamp and (5, 3) under kAbsolute; each
    // value keeps its index, so it still matches its eigenvector.
    for (int i = 0; i < 2; ++i) pairValues[p][i] = FilterEigenvalue(pairValues[p][i], filter, floor);
    const Eigen::Matrix2d block = pairVectors[p] * pairValues[p].asDiagonal() * pairVectors[p].transpose();
    const int index[2] = {kPairs[p][0], kPairs[p][1]};
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) filtered(index[i], index[j]) = block(i, j);
  }
  const Mat9 filteredQt = filtered.lazyProduct(Q.transpose());
  dPdF.noalias() = Q.lazyProduct(filteredQt);
  // The eval() completes the average before dPdF, which it reads, is overwritten.
  dPdF = (0.5 * (dPdF + dPdF.transpose())).eval();
  return true;
}

}  // namespace kelvo::materials
