// The constitutive models of soft bodies behind one interface: energy density, first
// Piola-Kirchhoff stress and its derivative at a deformation gradient, with the PSD strategy of
// the element's material applied. Each model lives in its own file and is listed once in the
// table kMaterialModels below, indexed by SoftMaterialType.
#pragma once

#include <cstddef>
#include <cstdint>

#include "energies/materials/material_types.h"

namespace kelvo::materials {

// Fills out.psi, out.P (level kGradient and above) and out.dPdF (kHessian) for F. For kHessian
// the model applies `strategy` itself when it has a form of its own for it (FAST, PER_TERM_
// PROJECTION, or an analytic eigensystem) and returns true; it returns false when the generic
// eigenvalue filter of PROJECTION or ABS_EIGEN_PROJECTION is still to be applied to dP/dF.
using MaterialEvaluateFn = bool (*)(const ElementMaterial& material, const Mat3& F, EvalLevel level,
                                    MaterialPsdStrategy strategy, MaterialPoint& out);

struct TetRest;
struct ElementResult;

// Adds an element's energy, gradient and (kHessian) Hessian at F with shape gradients G, `strategy` applied (NONE
// for the exact Hessian): a model's closed form of AddMaterialPoint(rest, G, EvaluateMaterial(...)), equal to it up
// to rounding (the energy and gradient to the bit).
using MaterialElementFn = void (*)(const TetRest& rest, const Eigen::Matrix<double, 4, 3>& G,
                                   const ElementMaterial& material, const Mat3& F, EvalLevel level,
                                   MaterialPsdStrategy strategy, ElementResult& out);

struct MaterialModel {
  SoftMaterialType type;
  MaterialPsdStrategy defaultStrategy;  // what MATERIAL_DEFAULT stands for
  uint32_t supportedStrategies;         // bit (1 << strategy) for each strategy the model accepts
  bool isotropic;                       // the generic filters may use the principal frame of F
  MaterialEvaluateFn evaluate;
  MaterialElementFn element = nullptr;  // null: the element goes through evaluate's dP/dF
  bool elementAddsToBlocks = false;     // element adds its Hessian to ElementResult::sink when one is set

  bool Supports(MaterialPsdStrategy strategy) const {
    const auto bit = static_cast<uint32_t>(strategy);
    return bit < 32 && (supportedStrategies >> bit & 1u) != 0;
  }
};

constexpr uint32_t StrategyBit(MaterialPsdStrategy strategy) { return 1u << static_cast<uint32_t>(strategy); }
// MATERIAL_DEFAULT, NONE, PROJECTION and ABS_EIGEN_PROJECTION, which every model accepts.
inline constexpr uint32_t kCommonStrategies =
    StrategyBit(MaterialPsdStrategy::MATERIAL_DEFAULT) | StrategyBit(MaterialPsdStrategy::NONE) |
    StrategyBit(MaterialPsdStrategy::PROJECTION) | StrategyBit(MaterialPsdStrategy::ABS_EIGEN_PROJECTION);

// One per file.
extern const MaterialModel kNeoHookeanModel;
extern const MaterialModel kStVenantKirchhoffModel;
extern const MaterialModel kLinearElasticModel;
extern const MaterialModel kActiveNeoHookeanModel;
extern const MaterialModel kActiveShapeTargetingArapModel;
extern const MaterialModel kArapModel;

// Indexed by SoftMaterialType.
inline constexpr const MaterialModel* kMaterialModels[] = {&kNeoHookeanModel,       &kStVenantKirchhoffModel,
                                                           &kLinearElasticModel,    &kActiveNeoHookeanModel,
                                                           &kActiveShapeTargetingArapModel, &kArapModel};
static_assert(sizeof(kMaterialModels) / sizeof(kMaterialModels[0]) == static_cast<size_t>(SoftMaterialType::COUNT));

// The model of a type, or null for a value outside the enumeration. Inline: every element evaluation looks its
// model up.
inline const MaterialModel* FindMaterialModel(SoftMaterialType type) {
  const auto index = static_cast<uint32_t>(type);
  return index < static_cast<uint32_t>(SoftMaterialType::COUNT) ? kMaterialModels[index] : nullptr;
}

// Evaluates the element's model at F. The material must come from element_material.h (a known
// type and a strategy the model supports); anything else is reported through the assertion hook
// and gives a zero result. Without `project`, dP/dF is the model's exact derivative (strategy NONE)
// whatever the material's PSD strategy.
void EvaluateMaterial(const ElementMaterial& material, const Mat3& F, EvalLevel level, MaterialPoint& out,
                      bool project = true);

}  // namespace kelvo::materials
