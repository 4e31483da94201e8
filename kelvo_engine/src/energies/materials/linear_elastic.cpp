// Linear (small-strain) elasticity: Psi = mu eps:eps + lambda/2 tr(eps)^2 with
// eps = sym(F) - I. Not invariant under rotation; its constant tangent is positive
// semi-definite for every valid Young's modulus and Poisson's ratio, so no strategy changes it.
#include "energies/materials/material_model.h"
#include "energies/materials/material_terms.h"

namespace kelvo::materials {

namespace {

bool EvaluateLinearElastic(const ElementMaterial& m, const Mat3& F, EvalLevel level, MaterialPsdStrategy,
                           MaterialPoint& out) {
  const Mat3 strain = 0.5 * (F + F.transpose()) - Mat3::Identity();
  const double trace = strain.trace();
  out.psi = m.mu * strain.squaredNorm() + 0.5 * m.lambda * trace * trace;
  if (level == EvalLevel::kEnergy) return true;
  out.P = 2.0 * m.mu * strain + m.lambda * trace * Mat3::Identity();
  if (level == EvalLevel::kHessian) {
    out.dPdF = TangentByColumns(
        [&](const Mat3& d) -> Mat3 { return m.mu * (d + d.transpose()) + m.lambda * d.trace() * Mat3::Identity(); });
  }
  return true;
}

}  // namespace

const MaterialModel kLinearElasticModel{SoftMaterialType::LINEAR_ELASTIC, MaterialPsdStrategy::NONE,
                                        kCommonStrategies, false,
                                        &EvaluateLinearElastic};

}  // namespace kelvo::materials
