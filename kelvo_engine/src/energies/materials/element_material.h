// Resolving a soft body's material into one ElementMaterial per element: the uniform
// SoftMaterialParams, overridden by per-element data of the same type, checked for the ranges
// the records document.
#pragma once

#include <cstdint>
#include <vector>

#include "energies/materials/material_types.h"
#include "kelvo_core/records/data_records.h"
#include "kelvo_core/records/material_params.h"
#include "kelvo_core/utils/error.h"

namespace kelvo::materials {

struct Lame {
  double mu = 0.0;
  double lambda = 0.0;
};

// mu = E / (2 (1 + nu)), lambda = E nu / ((1 + nu)(1 - 2 nu)).
Lame LameFromYoungPoisson(double youngsModulus, double poissonRatio);

// The PSD strategy the uniform record of params.type carries (MATERIAL_DEFAULT for the linear
// model, which has none; for ACTIVE_NEO_HOOKEAN the passive part's, else the active part's).
MaterialPsdStrategy UniformPsdStrategy(const SoftMaterialParams& params);

// Checks density and damping coefficients, and the values of the record that params.type
// selects. Sets `error` and returns false at the first value out of range.
bool CheckSoftMaterialParams(const SoftMaterialParams& params, Error& error);

// The element materials of a body with numElements elements. Per-element data whose type equals
// params.type replace the uniform values field by field (an empty array keeps the uniform value
// for every element); data of another type are ignored. The strategy is the per-element one when
// it is not MATERIAL_DEFAULT (the uniform one, when also specified, must then be equal), else the
// uniform one; MATERIAL_DEFAULT then becomes the model's default, and a strategy the model does
// not support is an error. Fills `out` with one entry per element, or with a single entry when
// no per-element data apply. On failure `out` is left unchanged.
bool MakeElementMaterials(const SoftMaterialParams& params, const PerElementSoftMaterialDataView* perElement,
                          int32_t numElements, std::vector<ElementMaterial>& out, Error& error);

}  // namespace kelvo::materials
