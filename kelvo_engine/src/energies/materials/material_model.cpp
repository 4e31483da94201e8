/*
 * Evaluates one element's material by resetting the result, looking up the model and calling its
 * function, then running the generic eigenvalue filter on dP/dF if the model reports that this is
 * still to be done.
 */
#include "energies/materials/material_model.h"

#include <cmath>

#include "energies/materials/psd_projection.h"
#include "kelvo_core/utils/debug.h"

namespace kelvo::materials {

void EvaluateMaterial(const ElementMaterial& material, const Mat3& F, EvalLevel level, MaterialPoint& out,
                      bool project) {
  // The reset is required, as shared terms such as AddFiberTerm add to `out`.
  out = MaterialPoint{};
  const MaterialModel* model = FindMaterialModel(material.type);
  // MATERIAL_DEFAULT needs its own test because Supports accepts it.
  if (model == nullptr || material.psdStrategy == MaterialPsdStrategy::MATERIAL_DEFAULT ||
      !model->Supports(material.psdStrategy)) {
    KELVO_ASSERT_MSG(false, "Element material not resolved for its model.");
    return;
  }
  const MaterialPsdStrategy strategy = project ? material.psdStrategy : MaterialPsdStrategy::NONE;
  const bool done = model->evaluate(material, F, level, strategy, out);
  if (level != EvalLevel::kHessian || done) return;
  EigenFilter filter = EigenFilter::kClamp;
  if (!EigenFilterOf(strategy, filter)) return;
  const double floor = PsdFloor(material.GetStiffnessScale());
  if (model->isotropic) {
    FilterIsotropicTangent(out.dPdF, F, filter, floor);
  } else {
    FilterEigenvalues(out.dPdF, filter, floor);
  }
}

}  // namespace kelvo::materials
