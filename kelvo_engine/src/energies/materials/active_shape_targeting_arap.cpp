// Active shape-targeting ARAP (after Klar et al. 2020): Psi = mu |F - R S_t|^2 with R the
// rotation of the polar decomposition of F S_t, where S_t = I + offset is the element's target
// shape. Zero exactly when F is a rotated target shape R S_t; with S_t = I it is plain ARAP.
//
// P = 2 mu (F - R S_t); dP/dF = H1 + H2 with H1 = 2 mu I (from |F|^2) and
// H2 = -2 mu M (dR/dG) M, M the map dF -> dF S_t and G = F S_t. PER_TERM_PROJECTION filters each
// summand on its own; H1 needs nothing, H2 is negative semi-definite and is clamped.
#include "energies/materials/material_model.h"
#include "energies/materials/material_terms.h"
#include "energies/materials/psd_projection.h"

namespace kelvo::materials {

namespace {

bool EvaluateShapeTargetingArap(const ElementMaterial& m, const Mat3& F, EvalLevel level, MaterialPsdStrategy strategy,
                                MaterialPoint& out) {
  const double mu = m.arapStiffness;
  const ArapTerm term = ComputeArapTerm(mu, F, &m.shapeTarget, level);
  out.psi = term.psi;
  out.P = term.P;
  if (level != EvalLevel::kHessian) return true;
  const Mat9 M = RightProductMap(m.shapeTarget);
  Mat9 rotationPart = -2.0 * mu * (M * term.tangent.Matrix() * M);
  rotationPart = (0.5 * (rotationPart + rotationPart.transpose())).eval();
  const bool perTerm = strategy == MaterialPsdStrategy::PER_TERM_PROJECTION;
  if (perTerm) FilterEigenvalues(rotationPart, EigenFilter::kClamp, PsdFloor(m.GetStiffnessScale()));
  out.dPdF = 2.0 * mu * Mat9::Identity() + rotationPart;
  return perTerm;
}

}  // namespace

const MaterialModel kActiveShapeTargetingArapModel{
    SoftMaterialType::ACTIVE_SHAPE_TARGETING_ARAP, MaterialPsdStrategy::PROJECTION,
    kCommonStrategies | StrategyBit(MaterialPsdStrategy::PER_TERM_PROJECTION), false, &EvaluateShapeTargetingArap};

}  // namespace kelvo::materials
