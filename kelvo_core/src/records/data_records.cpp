/*
 * Finds the element count of a soft material from the array its type uses: Poisson ratios for the
 * first four types, ARAP stiffness for the two ARAP ones. An unlisted type asserts and counts as
 * zero elements.
 */
#include "kelvo_core/records/data_records.h"

#include "kelvo_core/utils/debug.h"

namespace kelvo {

int32_t PerElementSoftMaterialData::GetNumElements() const {
  switch (static_cast<uint32_t>(type)) {
    case uint32_t(SoftMaterialType::NEO_HOOKEAN):
    case uint32_t(SoftMaterialType::ST_VENANT_KIRCHHOFF):
    case uint32_t(SoftMaterialType::LINEAR_ELASTIC):
    case uint32_t(SoftMaterialType::ACTIVE_NEO_HOOKEAN):
      return ClampCount(poissonRatio.size());
    case uint32_t(SoftMaterialType::ACTIVE_SHAPE_TARGETING_ARAP):
    case uint32_t(SoftMaterialType::ARAP):
      return ClampCount(arapStiffness.size());
    default:
      KELVO_ASSERT_MSG(false, "Unexpected soft material type.");
      return 0;
  }
}

}  // namespace kelvo
