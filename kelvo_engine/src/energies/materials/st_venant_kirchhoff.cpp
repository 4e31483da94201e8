// St. Venant-Kirchhoff: Psi = mu E:E + lambda/2 tr(E)^2 with the Green strain
// E = (F^T F - I)/2; S = 2 mu E + lambda tr(E) I, P = F S.
//
// dP = dF S + F dS: the material term F dS is positive semi-definite for a valid Poisson's
// ratio, the geometric term dF S is indefinite under compression. FAST keeps only the positive
// part of S in the geometric term, which needs no 9x9 eigendecomposition.
#include <Eigen/Eigenvalues>

#include "energies/materials/material_model.h"
#include "energies/materials/material_terms.h"

namespace kelvo::materials {

namespace {

Mat3 PositivePart(const Mat3& symmetric) {
  Eigen::SelfAdjointEigenSolver<Mat3> eigen(symmetric);
  const Vec3 values = eigen.eigenvalues().cwiseMax(0.0);
  return eigen.eigenvectors() * values.asDiagonal() * eigen.eigenvectors().transpose();
}

bool EvaluateStVenantKirchhoff(const ElementMaterial& m, const Mat3& F, EvalLevel level, MaterialPsdStrategy strategy,
                               MaterialPoint& out) {
  const Mat3 E = 0.5 * (F.transpose() * F - Mat3::Identity());
  const double trace = E.trace();
  out.psi = m.mu * E.squaredNorm() + 0.5 * m.lambda * trace * trace;
  if (level == EvalLevel::kEnergy) return true;
  const Mat3 S = 2.0 * m.mu * E + m.lambda * trace * Mat3::Identity();
  out.P = F * S;
  if (level != EvalLevel::kHessian) return true;
  const bool fast = strategy == MaterialPsdStrategy::FAST;
  const Mat3 geometric = fast ? PositivePart(S) : S;
  out.dPdF = TangentByColumns([&](const Mat3& d) -> Mat3 {
    const Mat3 dE = 0.5 * (F.transpose() * d + d.transpose() * F);
    return d * geometric + F * (2.0 * m.mu * dE + m.lambda * dE.trace() * Mat3::Identity());
  });
  return fast;
}

}  // namespace

const MaterialModel kStVenantKirchhoffModel{SoftMaterialType::ST_VENANT_KIRCHHOFF, MaterialPsdStrategy::PROJECTION,
                                            kCommonStrategies | StrategyBit(MaterialPsdStrategy::FAST), true,
                                            &EvaluateStVenantKirchhoff};

}  // namespace kelvo::materials
