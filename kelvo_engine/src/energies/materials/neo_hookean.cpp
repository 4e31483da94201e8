// Stable Neo-Hookean (Smith, de Goes and Kim 2018, with their log term):
//   Psi = mu'/2 (I_C - 3) - mu'/2 log((I_C + 1)/4) + lambda'/2 (J - 1)^2 - 3 mu'/4 (J - 1)
// with I_C = |F|^2, J = det F, and the Lame parameters re-parameterised as
// mu' = 4/3 mu, lambda' = lambda + 5/6 mu so that the small-strain limit is linear elasticity
// with (mu, lambda). This is lambda'/2 (J - alpha)^2 with alpha = 1 + 3 mu'/(4 lambda') up to a
// constant, written so that no division by lambda' occurs and Psi(I) = 0. Every term is defined
// for J <= 0, so inverted elements get finite energies and forces that push them back.
//
// Hessian: mu'(1 - 1/(I_C+1)) I + 2 mu'/(I_C+1)^2 f f^T + lambda' g g^T
//          + (lambda'(J - 1) - 3 mu'/4) d2J/dF2      (f = vec F, g = vec cof F).
// The first three are positive semi-definite; FAST drops the last, the only indefinite one.
//
// PROJECTION and ABS_EIGEN_PROJECTION use the Hessian's eigensystem in closed form. With the signed SVD
// F = U diag(s) V^T (U, V rotations) the tangent turned into the principal frame has
//   for each axis pair (i, j), k the third: the block [[shear, -c s_k], [-c s_k, shear]] over (ij, ji)
//     (c the coefficient of d2J/dF2), eigenvalues shear -/+ c s_k along vec(U (E_ij +/- E_ji) V^T) / sqrt(2);
//   over the stretches (ii): shear I + a s s^T + lambda' t t^T + c [[0, s2, s1], [s2, 0, s0], [s1, s0, 0]]
//     with t = (s1 s2, s0 s2, s0 s1), a 3x3 eigenproblem, modes vec(U diag(w) V^T);
// and nothing else. Only the modes whose eigenvalue is negative change: the tangent gets
// (filtered - eigenvalue) q q^T for each, so a tangent without negative eigenvalues is left as it is.
#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <cmath>

#include "energies/materials/material_model.h"
#include "energies/materials/material_terms.h"
#include "energies/materials/psd_projection.h"
#include "energies/materials/rotation_tangent.h"

namespace kelvo::materials {

namespace {

Mat3 Skew(const Vec3& v) {
  Mat3 s;
  s << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
  return s;
}

// d2J/dF2 in 3x3 blocks over the columns of F.
Mat9 VolumeCurvature(const Mat3& F) {
  Mat9 h = Mat9::Zero();
  const Mat3 s0 = Skew(F.col(0));
  const Mat3 s1 = Skew(F.col(1));
  const Mat3 s2 = Skew(F.col(2));
  h.block<3, 3>(0, 3) = -s2;
  h.block<3, 3>(0, 6) = s1;
  h.block<3, 3>(3, 0) = s2;
  h.block<3, 3>(3, 6) = -s0;
  h.block<3, 3>(6, 0) = -s1;
  h.block<3, 3>(6, 3) = s0;
  return h;
}

// Adds (filtered - value) q q^T to dPdF for q = vec(U X V^T) / |X| with X = sum_a w_a E_(a, b_a): the mode
// of `value`. Returns whether the eigenvalue was negative.
template <int N>
bool FilterMode(double value, EigenFilter filter, double floor, const SignedSvd& svd, const int (&rows)[N],
                const int (&cols)[N], const double (&w)[N], Mat9& dPdF) {
  if (!(value < 0.0)) return false;
  Mat3 X = Mat3::Zero();
  for (int n = 0; n < N; ++n) X.noalias() += w[n] * svd.U.col(rows[n]) * svd.V.col(cols[n]).transpose();
  const Vec9 q = Flatten(X);
  dPdF.noalias() += ((FilterEigenvalue(value, filter, floor) - value) * q) * q.transpose();
  return true;
}

bool EvaluateNeoHookean(const ElementMaterial& m, const Mat3& F, EvalLevel level, MaterialPsdStrategy strategy,
                        MaterialPoint& out) {
  AddStableNeoHookean(m.mu, m.lambda, F, level, strategy == MaterialPsdStrategy::FAST, out);
  EigenFilter filter = EigenFilter::kClamp;
  if (level != EvalLevel::kHessian || !EigenFilterOf(strategy, filter)) return strategy == MaterialPsdStrategy::FAST;
  FilterStableNeoHookeanTangent(m.mu, m.lambda, F, filter, PsdFloor(m.GetStiffnessScale()), out.dPdF);
  return true;
}

}  // namespace

Mat3 Cofactor(const Mat3& F) {
  Mat3 c;
  c.col(0) = F.col(1).cross(F.col(2));
  c.col(1) = F.col(2).cross(F.col(0));
  c.col(2) = F.col(0).cross(F.col(1));
  return c;
}

void AddStableNeoHookean(double mu, double lambda, const Mat3& F, EvalLevel level, bool fast, MaterialPoint& out) {
  const double muS = 4.0 / 3.0 * mu;
  const double lambdaS = lambda + 5.0 / 6.0 * mu;
  const double ic = F.squaredNorm();
  const Mat3 cof = Cofactor(F);
  const double J = F.col(0).dot(cof.col(0));
  out.psi += 0.5 * muS * (ic - 3.0) - 0.5 * muS * std::log((ic + 1.0) / 4.0) + 0.5 * lambdaS * (J - 1.0) * (J - 1.0) -
             0.75 * muS * (J - 1.0);
  if (level == EvalLevel::kEnergy) return;
  const double shear = muS * (1.0 - 1.0 / (ic + 1.0));
  const double volume = lambdaS * (J - 1.0) - 0.75 * muS;
  out.P += shear * F + volume * cof;
  if (level != EvalLevel::kHessian) return;
  const Vec9 f = Flatten(F);
  const Vec9 g = Flatten(cof);
  out.dPdF.diagonal().array() += shear;
  out.dPdF.noalias() += (2.0 * muS / ((ic + 1.0) * (ic + 1.0))) * f * f.transpose();
  out.dPdF.noalias() += lambdaS * g * g.transpose();
  if (!fast) out.dPdF += volume * VolumeCurvature(F);
}

bool FilterStableNeoHookeanTangent(double mu, double lambda, const Mat3& F, EigenFilter filter, double floor,
                                   Mat9& dPdF) {
  const double muS = 4.0 / 3.0 * mu;
  const double lambdaS = lambda + 5.0 / 6.0 * mu;
  const double ic = F.squaredNorm();
  const double J = F.col(0).dot(F.col(1).cross(F.col(2)));
  const double shear = muS * (1.0 - 1.0 / (ic + 1.0));
  const double c = lambdaS * (J - 1.0) - 0.75 * muS;
  const double a = 2.0 * muS / ((ic + 1.0) * (ic + 1.0));
  // The stretch block at singular values s (signed: the last carries the sign of J).
  auto stretchBlock = [&](const Vec3& s) {
    const Vec3 t(s[1] * s[2], s[0] * s[2], s[0] * s[1]);
    Mat3 stretch = a * s * s.transpose() + lambdaS * t * t.transpose();
    stretch.diagonal().array() += shear;
    stretch(0, 1) += c * s[2];
    stretch(0, 2) += c * s[1];
    stretch(1, 2) += c * s[0];
    stretch(1, 0) = stretch(0, 1);
    stretch(2, 0) = stretch(0, 2);
    stretch(2, 1) = stretch(1, 2);
    return stretch;
  };
  {
    // Most tangents have no negative eigenvalue: the singular values from the eigenvalues of F^T F (no SVD) show
    // it with a margin far above their rounding. Closer calls, and strongly compressed elements (where squaring
    // loses the small singular values' digits), take the SVD.
    Eigen::SelfAdjointEigenSolver<Mat3> squares;
    squares.computeDirect(F.transpose() * F, Eigen::EigenvaluesOnly);
    const Vec3& s2 = squares.eigenvalues();  // ascending
    if (s2[0] > 1e-4 * ic) {
      const Vec3 s(std::sqrt(s2[2]), std::sqrt(s2[1]), std::copysign(std::sqrt(s2[0]), J));
      const double scale = shear + std::abs(c) * s[0] + (a + lambdaS * ic) * ic;
      const double margin = 1e-8 * scale;
      Eigen::SelfAdjointEigenSolver<Mat3> eigen;
      eigen.computeDirect(stretchBlock(s), Eigen::EigenvaluesOnly);
      if (shear - std::abs(c) * s[0] > margin && eigen.eigenvalues()[0] > margin) return false;
    }
  }
  const SignedSvd svd = ComputeSignedSvd(F);
  const Vec3& s = svd.sigma;
  const double r = 1.0 / std::sqrt(2.0);
  bool changed = false;
  // The axis pairs (i, j) with the third axis k.
  static constexpr int kPairs[3][3] = {{0, 1, 2}, {0, 2, 1}, {1, 2, 0}};
  for (const auto& p : kPairs) {
    const int rows[2] = {p[0], p[1]}, cols[2] = {p[1], p[0]};
    changed |= FilterMode(shear - c * s[p[2]], filter, floor, svd, rows, cols, {r, r}, dPdF);
    changed |= FilterMode(shear + c * s[p[2]], filter, floor, svd, rows, cols, {r, -r}, dPdF);
  }
  // The iterative solver: the direct one loses digits of the eigenvectors of (nearly) repeated eigenvalues.
  const Eigen::SelfAdjointEigenSolver<Mat3> eigen(stretchBlock(s));
  static constexpr int kAxes[3] = {0, 1, 2};
  for (int e = 0; e < 3; ++e) {
    const Vec3 w = eigen.eigenvectors().col(e);
    changed |= FilterMode(eigen.eigenvalues()[e], filter, floor, svd, kAxes, kAxes, {w[0], w[1], w[2]}, dPdF);
  }
  // Exact symmetry, so that assembled systems stay symmetric to the last bit.
  if (changed) dPdF = (0.5 * (dPdF + dPdF.transpose())).eval();
  return changed;
}

const MaterialModel kNeoHookeanModel{SoftMaterialType::NEO_HOOKEAN, MaterialPsdStrategy::PROJECTION,
                                     kCommonStrategies | StrategyBit(MaterialPsdStrategy::FAST), true, &EvaluateNeoHookean};

}  // namespace kelvo::materials
