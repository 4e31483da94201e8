// As-rigid-as-possible: Psi = mu |F - R|^2 with R the rotation of the polar decomposition of F,
// so Psi = mu sum (sigma_i - 1)^2 over the signed singular values, P = 2 mu (F - R), and
// dP/dF = 2 mu (I - dR/dF). The small-strain limit is linear elasticity with shear modulus mu and
// no volume term (Young's modulus 2 mu, Poisson's ratio 0).
//
// The Hessian's eigensystem is known: 2 mu on the six directions that do not turn R, and
// 2 mu (1 - 2/(sigma_i + sigma_j)) on the three twists, the only ones that can be negative.
// PROJECTION and ABS_EIGEN_PROJECTION filter those three values directly.
#include <algorithm>

#include "energies/materials/material_model.h"
#include "energies/materials/material_terms.h"
#include "energies/materials/psd_projection.h"

namespace kelvo::materials {

ArapTerm ComputeArapTerm(double mu, const Mat3& F, const Mat3* target, EvalLevel level) {
  ArapTerm term;
  const SignedSvd svd = ComputeSignedSvd(target ? Mat3(F * *target) : F);
  const Mat3 R = PolarRotation(svd);
  const Mat3 difference = target ? Mat3(F - R * *target) : Mat3(F - R);
  term.psi = mu * difference.squaredNorm();
  if (level == EvalLevel::kEnergy) return term;
  term.P = 2.0 * mu * difference;
  if (level == EvalLevel::kHessian) term.tangent = ComputeRotationTangent(svd);
  return term;
}

namespace {

bool EvaluateArap(const ElementMaterial& m, const Mat3& F, EvalLevel level, MaterialPsdStrategy strategy,
                  MaterialPoint& out) {
  const double mu = m.arapStiffness;
  const ArapTerm term = ComputeArapTerm(mu, F, nullptr, level);
  out.psi = term.psi;
  out.P = term.P;
  if (level != EvalLevel::kHessian) return true;
  EigenFilter filter = EigenFilter::kClamp;
  const bool filtering = EigenFilterOf(strategy, filter);
  const double floor = PsdFloor(m.GetStiffnessScale());
  out.dPdF = 2.0 * mu * Mat9::Identity();
  for (int k = 0; k < 3; ++k) {
    const double value = 2.0 * mu * (1.0 - term.tangent.coefficient[k]);
    const double filtered = filtering ? FilterEigenvalue(value, filter, floor) : value;
    out.dPdF.noalias() += (filtered - 2.0 * mu) * term.tangent.twist[k] * term.tangent.twist[k].transpose();
  }
  return true;
}

}  // namespace

const MaterialModel kArapModel{SoftMaterialType::ARAP, MaterialPsdStrategy::PROJECTION, kCommonStrategies, true,
                               &EvaluateArap};

}  // namespace kelvo::materials
