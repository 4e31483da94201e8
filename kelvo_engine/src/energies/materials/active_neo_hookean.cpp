// Active Neo-Hookean: the stable Neo-Hookean energy of the passive part plus the active fiber
// term of the anisotropic part (active_aniso_arap.cpp). PSD strategies act on the summed dP/dF.
#include "energies/materials/material_model.h"
#include "energies/materials/material_terms.h"

namespace kelvo::materials {

namespace {

bool EvaluateActiveNeoHookean(const ElementMaterial& m, const Mat3& F, EvalLevel level, MaterialPsdStrategy,
                              MaterialPoint& out) {
  AddStableNeoHookean(m.mu, m.lambda, F, level, false, out);
  AddFiberTerm(m.fiberAlpha, m.fiberLength, m.fiber, F, level, out);
  return false;
}

}  // namespace

const MaterialModel kActiveNeoHookeanModel{SoftMaterialType::ACTIVE_NEO_HOOKEAN, MaterialPsdStrategy::PROJECTION,
                                           kCommonStrategies, false, &EvaluateActiveNeoHookean};

}  // namespace kelvo::materials
