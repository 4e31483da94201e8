/*
 * Turns a soft body's parameter record and optional per-element arrays into checked element
 * materials with Lame parameters, unit fiber directions, full target matrices and a concrete PSD
 * strategy. MakeElementMaterials drives the work: it checks the uniform record, builds one uniform
 * material, settles the strategy against the model, then copies that material per element and
 * overwrites the fields whose arrays are filled. The switches on params.type read the selected
 * record, so the type has to be validated before the model lookup. A failure comes back as false
 * with a message in `error`, and the same small range checks serve uniform and per-element values.
 */
#include "energies/materials/element_material.h"

#include <algorithm>
#include <cmath>

#include "energies/materials/material_model.h"

namespace kelvo::materials {

namespace {

bool Finite(double v) { return std::isfinite(v); }

bool CheckYoungPoisson(double youngsModulus, double poissonRatio, Error& error) {
  if (!Finite(youngsModulus) || youngsModulus <= 0.0) {
    KELVO_SET_ERROR(error, "The Young's modulus of a soft material must be positive and finite.");
    return false;
  }
  // Both ends are excluded because LameFromYoungPoisson divides by 1 + nu and 1 - 2 nu, which
  // vanish there. The negated form also rejects NaN, for which both comparisons are false.
  if (!(poissonRatio > -1.0 && poissonRatio < 0.5)) {
    KELVO_SET_ERROR(error, "The Poisson's ratio of a soft material must lie in (-1, 0.5).");
    return false;
  }
  return true;
}

bool CheckArapStiffness(double stiffness, Error& error) {
  if (!Finite(stiffness) || stiffness <= 0.0) {
    KELVO_SET_ERROR(error, "The ARAP stiffness of a soft material must be positive and finite.");
    return false;
  }
  return true;
}

// Zero is allowed for both values: alpha = 0 switches the fiber term off, and length = 0 makes the
// fiber pull toward a point.
bool CheckFiber(double alpha, double length, Error& error) {
  if (!Finite(alpha) || alpha < 0.0 || !Finite(length) || length < 0.0) {
    KELVO_SET_ERROR(error, "The fiber stiffness and reference length must be non-negative and finite.");
    return false;
  }
  return true;
}

bool CheckFiniteValues(const double* values, size_t count, Error& error) {
  for (size_t i = 0; i < count; ++i) {
    if (!Finite(values[i])) {
      KELVO_SET_ERROR(error, "A fiber angle or shape target value of a soft material is not finite.");
      return false;
    }
  }
  return true;
}

// Builds I + offset from six values in the order xx, xy, xz, yy, yz, zz and mirrors the
// off-diagonal ones. Six zeros give the identity; (0.2, 0, 0, 0, 0, 0) gives a target 1.2 times as
// long along x. Keep the result symmetric: ComputeArapTerm takes R from F S_t, which is the
// best-fitting rotation for |F - R S_t| only if S_t equals its transpose.
Mat3 ShapeTarget(const double* s) {
  Mat3 t;
  t << 1.0 + s[0], s[1], s[2], s[1], 1.0 + s[3], s[4], s[2], s[4], 1.0 + s[5];
  return t;
}

// Young's modulus and Poisson's ratio of the Lame-based record that params.type selects; false
// for the ARAP family and unknown types.
bool SelectedYoungPoisson(const SoftMaterialParams& params, double& young, double& poisson) {
  // The lambda is generic because the records need to share only these two field names, not a
  // type. The outputs are written only when the function returns true.
  auto take = [&](const auto& record) {
    young = record.youngsModulus;
    poisson = record.poissonRatio;
    return true;
  };
  switch (params.type) {
    case SoftMaterialType::NEO_HOOKEAN:
      return take(params.neoHookean);
    case SoftMaterialType::ST_VENANT_KIRCHHOFF:
      return take(params.stVenantKirchhoff);
    case SoftMaterialType::LINEAR_ELASTIC:
      return take(params.linearElastic);
    case SoftMaterialType::ACTIVE_NEO_HOOKEAN:
      return take(params.activeNeoHookean.passiveIsotropic);
    default:
      return false;
  }
}

// The unsigned comparison also turns away negative values, which wrap to large numbers.
bool IsKnownType(SoftMaterialType type) {
  return static_cast<uint32_t>(type) < static_cast<uint32_t>(SoftMaterialType::COUNT);
}

// The uniform material of params.type (checked by CheckSoftMaterialParams), strategy not yet
// resolved.
bool MakeUniform(const SoftMaterialParams& params, ElementMaterial& m, Error& error) {
  m = ElementMaterial{};
  m.type = params.type;
  double young = 0.0;
  double poisson = 0.0;
  if (SelectedYoungPoisson(params, young, poisson)) {
    const Lame lame = LameFromYoungPoisson(young, poisson);
    m.mu = lame.mu;
    m.lambda = lame.lambda;
  }
  switch (params.type) {
    case SoftMaterialType::ACTIVE_NEO_HOOKEAN: {
      const ActiveAnisoArapMaterialParams& active = params.activeNeoHookean.activeAnisotropic;
      const Vec3 dir(active.anisoDir[0], active.anisoDir[1], active.anisoDir[2]);
      const double norm = dir.norm();
      // One test on the norm covers the three components, since a NaN or infinity in any of them
      // makes it non-finite. AddFiberTerm takes |F a| as the fiber's stretch and so needs a unit
      // vector: (0, 3, 4) has norm 5 and becomes (0, 0.6, 0.8).
      if (!Finite(norm) || norm == 0.0) {
        KELVO_SET_ERROR(error, "The fiber direction of a soft material must be finite and non-zero.");
        return false;
      }
      m.fiber = dir / norm;
      m.fiberAlpha = active.alpha;
      m.fiberLength = active.length;
      return true;
    }
    case SoftMaterialType::ACTIVE_SHAPE_TARGETING_ARAP: {
      const ActiveShapeTargetingArapMaterialParams& p = params.activeShapeTargetingArap;
      m.arapStiffness = p.stiffness;
      // The offsets are tested here because CheckElement looks only at the stiffness for this
      // type.
      if (!CheckFiniteValues(p.shapeTargetTensor.data, 6, error)) return false;
      m.shapeTarget = ShapeTarget(p.shapeTargetTensor.data);
      return true;
    }
    case SoftMaterialType::ARAP:
      m.arapStiffness = params.arap.stiffness;
      return true;
    default:
      return true;
  }
}

bool IsKnownStrategy(MaterialPsdStrategy strategy) {
  return static_cast<uint32_t>(strategy) < static_cast<uint32_t>(MaterialPsdStrategy::COUNT);
}

// The strategy of the body, from the uniform one and the per-element one (MATERIAL_DEFAULT when
// absent), resolved against the model.
bool ResolveStrategy(const MaterialModel& model, MaterialPsdStrategy uniform, MaterialPsdStrategy perElement,
                     MaterialPsdStrategy& out, Error& error) {
  if (!IsKnownStrategy(uniform) || !IsKnownStrategy(perElement)) {
    KELVO_SET_ERROR(error, "The PSD strategy of a soft material is not a known strategy.");
    return false;
  }
  MaterialPsdStrategy chosen = uniform;
  // An explicit uniform strategy may be repeated per element but not contradicted: NONE against
  // PROJECTION fails, while MATERIAL_DEFAULT with PROJECTION gives PROJECTION.
  if (perElement != MaterialPsdStrategy::MATERIAL_DEFAULT) {
    if (uniform != MaterialPsdStrategy::MATERIAL_DEFAULT && uniform != perElement) {
      KELVO_SET_ERROR(error, "The per-element PSD strategy differs from the PSD strategy of the uniform material.");
      return false;
    }
    chosen = perElement;
  }
  // MATERIAL_DEFAULT passes this test, being part of kCommonStrategies, and is replaced only
  // afterwards. It must not survive, as EvaluateMaterial refuses a material that still carries it.
  if (!model.Supports(chosen)) {
    KELVO_SET_ERROR(error, "The PSD strategy is not supported by the soft material type.");
    return false;
  }
  out = chosen == MaterialPsdStrategy::MATERIAL_DEFAULT ? model.defaultStrategy : chosen;
  return true;
}

// Covers the ranges that can be judged on the finished material. Young's modulus and Poisson's
// ratio have to be checked before their conversion to mu and lambda, so the purely Lame-based
// types pass here.
bool CheckElement(const ElementMaterial& m, Error& error) {
  switch (m.type) {
    case SoftMaterialType::ACTIVE_SHAPE_TARGETING_ARAP:
    case SoftMaterialType::ARAP:
      return CheckArapStiffness(m.arapStiffness, error);
    case SoftMaterialType::ACTIVE_NEO_HOOKEAN:
      return CheckFiber(m.fiberAlpha, m.fiberLength, error);
    default:
      return true;
  }
}

// The length must match exactly because the element loop indexes these arrays without a bounds
// check.
bool SizeFits(const PySpan<const double>& values, size_t count) { return values.size == 0 || values.size == count; }

}  // namespace

// E = 1000 and nu = 0.25 give mu = 1000 / 2.5 = 400 and lambda = 250 / (1.25 * 0.5) = 400. Lambda
// grows without bound as nu nears 0.5 and is negative for nu below 0. Nothing is checked here, so
// CheckYoungPoisson has to run first.
Lame LameFromYoungPoisson(double youngsModulus, double poissonRatio) {
  Lame lame;
  lame.mu = youngsModulus / (2.0 * (1.0 + poissonRatio));
  lame.lambda = youngsModulus * poissonRatio / ((1.0 + poissonRatio) * (1.0 - 2.0 * poissonRatio));
  return lame;
}

MaterialPsdStrategy UniformPsdStrategy(const SoftMaterialParams& params) {
  switch (params.type) {
    case SoftMaterialType::NEO_HOOKEAN:
      return params.neoHookean.psdStrategy;
    case SoftMaterialType::ST_VENANT_KIRCHHOFF:
      return params.stVenantKirchhoff.psdStrategy;
    case SoftMaterialType::ACTIVE_NEO_HOOKEAN: {
      // Both parts are summed into one dP/dF before it is filtered, so a single strategy has to
      // serve the two.
      const MaterialPsdStrategy passive = params.activeNeoHookean.passiveIsotropic.psdStrategy;
      return passive != MaterialPsdStrategy::MATERIAL_DEFAULT ? passive
                                                              : params.activeNeoHookean.activeAnisotropic.psdStrategy;
    }
    case SoftMaterialType::ACTIVE_SHAPE_TARGETING_ARAP:
      return params.activeShapeTargetingArap.psdStrategy;
    case SoftMaterialType::ARAP:
      return params.arap.psdStrategy;
    default:
      return MaterialPsdStrategy::MATERIAL_DEFAULT;
  }
}

bool CheckSoftMaterialParams(const SoftMaterialParams& params, Error& error) {
  if (!Finite(params.density) || params.density <= 0.0) {
    KELVO_SET_ERROR(error, "The density of a soft material must be positive and finite.");
    return false;
  }
  if (!Finite(params.massDampingCoefficient) || params.massDampingCoefficient < 0.0 ||
      !Finite(params.stiffnessDampingCoefficient) || params.stiffnessDampingCoefficient < 0.0) {
    KELVO_SET_ERROR(error, "The damping coefficients of a soft material must be non-negative and finite.");
    return false;
  }
  if (!IsKnownType(params.type)) {
    KELVO_SET_ERROR(error, "The soft material type is not a known material model.");
    return false;
  }
  double young = 0.0;
  double poisson = 0.0;
  // The type is known by now, so false from SelectedYoungPoisson means that the type has no such
  // pair and there is nothing to check.
  if (SelectedYoungPoisson(params, young, poisson) && !CheckYoungPoisson(young, poisson, error)) return false;
  // A scratch material carries the raw values to CheckElement, which holds uniform and per-element
  // input to the same limits. Fields foreign to the type may hold anything, as only those of
  // m.type are read. The fiber direction and the shape target are left to MakeUniform.
  ElementMaterial m;
  m.type = params.type;
  m.arapStiffness = params.type == SoftMaterialType::ARAP ? params.arap.stiffness
                                                          : params.activeShapeTargetingArap.stiffness;
  m.fiberAlpha = params.activeNeoHookean.activeAnisotropic.alpha;
  m.fiberLength = params.activeNeoHookean.activeAnisotropic.length;
  return CheckElement(m, error);
}

bool MakeElementMaterials(const SoftMaterialParams& params, const PerElementSoftMaterialDataView* perElement,
                          int32_t numElements, std::vector<ElementMaterial>& out, Error& error) {
  // Has to come before the cast to size_t below, where -1 would turn into a huge count.
  if (numElements < 0) {
    KELVO_SET_ERROR(error, "A soft body cannot have a negative number of elements.");
    return false;
  }
  ElementMaterial uniform;
  // The type check inside CheckSoftMaterialParams is what allows the FindMaterialModel result to
  // be dereferenced below. The uniform record must be valid even if arrays replace its values.
  if (!CheckSoftMaterialParams(params, error) || !MakeUniform(params, uniform, error)) return false;
  const MaterialModel& model = *FindMaterialModel(params.type);
  const bool applies = perElement != nullptr && perElement->type == params.type;
  if (!ResolveStrategy(model, UniformPsdStrategy(params),
                       applies ? perElement->psdStrategy : MaterialPsdStrategy::MATERIAL_DEFAULT, uniform.psdStrategy,
                       error)) {
    return false;
  }
  // The single entry stands for the whole body whatever numElements is, even 0. When the data do
  // apply, zero elements give an empty vector instead.
  if (!applies) {
    out.assign(1, uniform);
    return true;
  }

  const PerElementSoftMaterialDataView& data = *perElement;
  const size_t n = static_cast<size_t>(numElements);
  const PySpan<const double>* arrays[] = {&data.youngsModulus, &data.poissonRatio, &data.anisoAlpha,
                                          &data.anisoLength,   &data.anisoTheta,   &data.anisoPhi,
                                          &data.arapStiffness};
  for (const PySpan<const double>* values : arrays) {
    if (!SizeFits(*values, n)) {
      KELVO_SET_ERROR(error, "Per-element material arrays must be empty or hold one value per element.");
      return false;
    }
  }
  if (data.shapeTargetTensor.size != 0 && data.shapeTargetTensor.size != 6 * n) {
    KELVO_SET_ERROR(error, "The per-element shape target tensor must be empty or hold six values per element.");
    return false;
  }
  // Angles and offsets are tested up front because the loop has no check for them. The other
  // arrays are tested there, element by element, after merging with the uniform values.
  if (!CheckFiniteValues(data.anisoTheta.data, data.anisoTheta.size, error) ||
      !CheckFiniteValues(data.anisoPhi.data, data.anisoPhi.size, error) ||
      !CheckFiniteValues(data.shapeTargetTensor.data, data.shapeTargetTensor.size, error)) {
    return false;
  }

  double uniformYoung = 0.0;
  double uniformPoisson = 0.0;
  SelectedYoungPoisson(params, uniformYoung, uniformPoisson);
  // The uniform fiber as two angles, so that an element may override one and keep the other: theta
  // turns from x toward z, phi rises toward y. A fiber (0, 0, 1) gives theta = pi/2 and phi = 0.
  // The clamp keeps a y that rounding pushed just past 1 from making asin return NaN.
  const double uniformTheta = std::atan2(uniform.fiber.z(), uniform.fiber.x());
  const double uniformPhi = std::asin(std::clamp(uniform.fiber.y(), -1.0, 1.0));
  auto pick = [](const PySpan<const double>& values, size_t i, double fallback) {
    return values.size != 0 ? values.data[i] : fallback;
  };

  std::vector<ElementMaterial> materials(n, uniform);
  for (size_t i = 0; i < n; ++i) {
    ElementMaterial& m = materials[i];
    // Each pair is converted as a whole because lambda depends on both values; a missing one comes
    // from the uniform record, and the check sees the merged pair.
    if (data.youngsModulus.size != 0 || data.poissonRatio.size != 0) {
      const double young = pick(data.youngsModulus, i, uniformYoung);
      const double poisson = pick(data.poissonRatio, i, uniformPoisson);
      if (!CheckYoungPoisson(young, poisson, error)) return false;
      const Lame lame = LameFromYoungPoisson(young, poisson);
      m.mu = lame.mu;
      m.lambda = lame.lambda;
    }
    m.arapStiffness = pick(data.arapStiffness, i, m.arapStiffness);
    m.fiberAlpha = pick(data.anisoAlpha, i, m.fiberAlpha);
    m.fiberLength = pick(data.anisoLength, i, m.fiberLength);
    // Without angle arrays the uniform direction stays as it is, spared the rounding of a trip
    // through angles.
    if (data.anisoTheta.size != 0 || data.anisoPhi.size != 0) {
      const Real3 dir = ActiveAnisoArapMaterialParams::ComputeFiberDirection(pick(data.anisoTheta, i, uniformTheta),
                                                                              pick(data.anisoPhi, i, uniformPhi));
      m.fiber = Vec3(dir[0], dir[1], dir[2]).normalized();
    }
    // Each element owns six consecutive values, so element 2 starts at offset 12.
    if (data.shapeTargetTensor.size != 0) m.shapeTarget = ShapeTarget(data.shapeTargetTensor.data + 6 * i);
    if (!CheckElement(m, error)) return false;
  }
  // The list is built in a local vector and handed over only after the last element has passed, so
  // an early return cannot leave `out` half filled.
  out = std::move(materials);
  return true;
}

// Reports the moduli that describe the element near rest. ARAP's small-strain limit has shear
// modulus equal to its stiffness and no volume term, so those types set mu alone.
RestStiffness ElementMaterial::GetRestStiffness() const {
  RestStiffness c;
  switch (type) {
    case SoftMaterialType::ACTIVE_SHAPE_TARGETING_ARAP:
    case SoftMaterialType::ARAP:
      c.mu = arapStiffness;
      break;
    case SoftMaterialType::ACTIVE_NEO_HOOKEAN:
      c.mu = mu;
      c.lambda = lambda;
      c.fiberAlpha = fiberAlpha;
      c.fiber = fiber;
      break;
    default:
      c.mu = mu;
      c.lambda = lambda;
      break;
  }
  return c;
}

}  // namespace kelvo::materials
