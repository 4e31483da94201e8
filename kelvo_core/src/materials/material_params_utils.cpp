/*
 * Checks per-element soft material data against the needs of its material type. An unknown type or
 * an unaccepted PSD strategy ends the check at once. After that, arrays the type uses are tested
 * for size and value range, and one failure does not stop the tests of the remaining arrays.
 * Arrays the type does not use only cause a warning. The limits and messages live in ArrayRule
 * constants, which CheckArray applies.
 */
#include "kelvo_core/materials/material_params_utils.h"

#include <cmath>
#include <cstdint>

#include "kelvo_core/utils/log.h"

namespace kelvo {

namespace {

// PSD strategies each material type accepts, one bit per strategy value (0 to 5).
constexpr uint32_t kAcceptedPsd[] = {
    0b011111,    // NeoHookean
    0b011111,    // StVenantKirchhoff
    0xffffffff,  // LinearElastic: anything
    0b010111,    // ActiveNeoHookean
    0b110111,    // ActiveShapeTargetingArap
    0b010111,    // Arap
};

// Limits for the values of one array. The same message serves a wrong size and a bad value.
struct ArrayRule {
  double low;
  bool lowInclusive;
  double high;  // exclusive
  const char* message;
};

// Leaves a side without a limit. Infinite values still fail, because CheckArray tests for
// finiteness separately.
constexpr double kUnbounded = INFINITY;
constexpr ArrayRule kYoungs{0.0, false, kUnbounded,
                            "Invalid material: youngs modulus array size must match the number of elements. Each "
                            "value must be finite and greater than zero."};
// Both ends are excluded: the usual Lamé formula E nu / ((1 + nu)(1 - 2 nu)) divides by zero at -1
// and at 0.5.
constexpr ArrayRule kPoisson{-1.0, false, 0.5,
                             "Invalid material: Poisson ratio array size must match the number of elements. Each "
                             "value must be in the range (-1, 0.5)."};
// Zero is accepted here, unlike for the stiffness values.
constexpr ArrayRule kAlpha{0.0, true, kUnbounded,
                           "Invalid material: Aniso alpha array size must match the number of elements. Each value "
                           "must also be finite and not negative."};
constexpr ArrayRule kLength{0.0, true, kUnbounded,
                            "Invalid material: Aniso length array size must match the number of elements. Each "
                            "value must also be finite and not negative."};
constexpr ArrayRule kTheta{-kUnbounded, false, kUnbounded,
                           "Invalid material: Aniso theta array must match the number of elements. Each value must "
                           "also be finite."};
constexpr ArrayRule kPhi{-kUnbounded, false, kUnbounded,
                         "Invalid material: Aniso phi array must match the number of elements. Each value must also "
                         "be finite."};
constexpr ArrayRule kArap{0.0, false, kUnbounded,
                          "Invalid material: ARAP stiffness array must match the number of elements. Each value must "
                          "also be finite and greater than zero."};

// A negative n counts as zero elements, so only an empty array passes. A wrong size skips the
// loop, and the loop stops at the first bad value, so each array reports at most one error.
void CheckArray(PySpan<const double> values, int32_t n, const ArrayRule& rule, Error& error) {
  bool ok = values.size == static_cast<size_t>(n < 0 ? 0 : n);
  for (size_t i = 0; ok && i < values.size; ++i) {
    const double v = values[i];
    ok = std::isfinite(v) && (rule.lowInclusive ? v >= rule.low : v > rule.low) && v < rule.high;
  }
  if (!ok) error.Set(rule.message, __FILE__, __LINE__);
}

// The do-while makes the macro a single statement, and passing the text through "%s" keeps percent
// signs in it from being read as format codes.
#define KELVO_WARN_UNUSED(condition, text)        \
  do {                                            \
    if (condition) KELVO_LOG_WARNING("%s", text); \
  } while (0)

}  // namespace

void ValidatePerElementSoftMaterialData(const PerElementSoftMaterialDataView& material, int32_t n, Error& error) {
  if (!error.IsOK()) return;
  // Negative enum values become very large when cast to unsigned, so one upper test rejects them
  // too and keeps the index into kAcceptedPsd within the table.
  const uint32_t type = static_cast<uint32_t>(material.type);
  const uint32_t psd = static_cast<uint32_t>(material.psdStrategy);
  if (type > 5) {
    KELVO_SET_ERROR(error, "Unsupported soft material type.");
    return;
  }
  // Linear elastic skips this test, whatever the strategy value. For the others the range test
  // comes first so that the shift stays small, then bit psd of the type's mask decides. With the
  // Arap mask 010111, strategy 3 shifts to 010 and is rejected, while strategy 4 shifts to 01 and
  // is accepted.
  if (type != uint32_t(SoftMaterialType::LINEAR_ELASTIC) && (psd > 5 || !(kAcceptedPsd[type] >> psd & 1u))) {
    KELVO_SET_ERROR(error, "PSD strategy not supported for this material type.");
    return;
  }
  // These two types take ARAP stiffness in place of Young's modulus and Poisson ratio, so exactly
  // one of the two groups is required and the other is warned about.
  const bool arapFamily =
      type == uint32_t(SoftMaterialType::ACTIVE_SHAPE_TARGETING_ARAP) || type == uint32_t(SoftMaterialType::ARAP);
  if (!arapFamily) {
    CheckArray(material.youngsModulus, n, kYoungs, error);
    CheckArray(material.poissonRatio, n, kPoisson, error);
  } else {
    KELVO_WARN_UNUSED(!material.youngsModulus.empty(),
                      "Material data has unused youngs modulus parameters. Did you mean to select a different "
                      "material type?");
    KELVO_WARN_UNUSED(!material.poissonRatio.empty(),
                      "Material data has unused poisson ratio parameters. Did you mean to select a different "
                      "material type?");
  }
  // All four anisotropic arrays are required together, each with one value per element. The two
  // angles may have any finite value.
  if (type == uint32_t(SoftMaterialType::ACTIVE_NEO_HOOKEAN)) {
    CheckArray(material.anisoAlpha, n, kAlpha, error);
    CheckArray(material.anisoLength, n, kLength, error);
    CheckArray(material.anisoTheta, n, kTheta, error);
    CheckArray(material.anisoPhi, n, kPhi, error);
  } else {
    KELVO_WARN_UNUSED(!material.anisoAlpha.empty() || !material.anisoLength.empty() || !material.anisoTheta.empty() ||
                          !material.anisoPhi.empty(),
                      "Material data has unused anisotropic parameters. Did you mean to select a different material "
                      "type?");
  }
  if (arapFamily) {
    CheckArray(material.arapStiffness, n, kArap, error);
  } else {
    KELVO_WARN_UNUSED(!material.arapStiffness.empty(),
                      "Material data has unused ARAP stiffness values. Did you mean to select a different material "
                      "type?");
  }
  if (type == uint32_t(SoftMaterialType::ACTIVE_SHAPE_TARGETING_ARAP)) {
    // The product is computed in size_t, so a large n cannot overflow a 32-bit int. Ten elements
    // need 60 values.
    if (material.shapeTargetTensor.size != 6 * static_cast<size_t>(n < 0 ? 0 : n)) {
      KELVO_SET_ERROR(error, "Invalid material: Shape target tensor array should have 6 values per element.");
    } else {
      for (double v : material.shapeTargetTensor) {
        if (!std::isfinite(v)) {
          KELVO_SET_ERROR(error, "Invalid material: Shape target tensor array contains non-finite values.");
          break;
        }
      }
    }
  } else {
    KELVO_WARN_UNUSED(!material.shapeTargetTensor.empty(),
                      "Material data has unused shape target tensor values. Did you mean to select a different "
                      "material type?");
  }
}

}  // namespace kelvo
