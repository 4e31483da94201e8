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
#include <Eigen/Geometry>
#include <cmath>

#include "energies/materials/material_model.h"
#include "energies/materials/material_terms.h"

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

bool EvaluateNeoHookean(const ElementMaterial& m, const Mat3& F, EvalLevel level, MaterialPsdStrategy strategy,
                        MaterialPoint& out) {
  AddStableNeoHookean(m.mu, m.lambda, F, level, strategy == MaterialPsdStrategy::FAST, out);
  return strategy == MaterialPsdStrategy::FAST;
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

const MaterialModel kNeoHookeanModel{SoftMaterialType::NEO_HOOKEAN, MaterialPsdStrategy::PROJECTION,
                                     kCommonStrategies | StrategyBit(MaterialPsdStrategy::FAST), true, &EvaluateNeoHookean};

}  // namespace kelvo::materials
