#pragma once

// Checks of per-element soft material data against the element count it must describe.

#include <cstdint>

#include "kelvo_core/records/data_records.h"
#include "kelvo_core/utils/error.h"

namespace kelvo {

// The type and PSD strategy must go together; every array the type uses must hold one value (six
// for shape-target tensors) per element within its range. Arrays the type does not use are logged as
// warnings (WARNING channel) and never fail.
void ValidatePerElementSoftMaterialData(const PerElementSoftMaterialDataView& material, int32_t numElements,
                                        Error& error);

}  // namespace kelvo
