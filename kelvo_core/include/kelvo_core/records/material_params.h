/*
 * Stores the parameters of several soft-body constitutive models and gathers them in one material
 * record with density and damping. SoftMaterialParams holds a full record for each model side by
 * side, so a reader looks at the type first and then at the matching member. Apart from the
 * conversions between a fiber direction and its angles, the records carry no logic, and the ranges
 * named in the doc texts are not enforced here. The reflection tables after the namespace describe
 * the same members by pointer, so a new member has to be added to its struct and to its table.
 */
#pragma once

// Constitutive-model parameters of soft bodies and the homogeneous soft material that selects
// one of them.

#include <cmath>

#include "kelvo_core/math/value_types.h"
#include "kelvo_core/records/core_enums.h"
#include "kelvo_core/reflect/reflect.h"

namespace kelvo {

// Has no PSD strategy, unlike the other models: a linear elastic energy is quadratic in the
// displacement, so its Hessian is constant, and it is positive semi-definite for parameters in the
// documented ranges.
struct LinearElasticMaterialParams {
  double youngsModulus = 100000.0;  // [Pa]
  // The usual conversion lambda = E nu / ((1 + nu)(1 - 2 nu)) shows why 0.5 is excluded: the
  // denominator reaches zero there. With E = 100000, the default 0.45 gives lambda of about 310000
  // Pa, while 0.49 already gives about 1640000 Pa, a much stiffer response to volume change.
  double poissonRatio = 0.45;

  friend bool operator==(const LinearElasticMaterialParams&, const LinearElasticMaterialParams&) = default;
};

struct StVenantKirchhoffMaterialParams {
  double youngsModulus = 100000.0;  // [Pa]
  double poissonRatio = 0.45;
  // Kept per model rather than once per material, so a change here leaves the strategy of the
  // other models as it was.
  MaterialPsdStrategy psdStrategy = MaterialPsdStrategy::PROJECTION;

  friend bool operator==(const StVenantKirchhoffMaterialParams&, const StVenantKirchhoffMaterialParams&) = default;
};

// Same members and defaults as StVenantKirchhoffMaterialParams, but a distinct type: each has its
// own reflection table, and this one also serves as the passive part of
// ActiveNeoHookeanMaterialParams.
struct NeoHookeanMaterialParams {
  double youngsModulus = 100000.0;  // [Pa]
  double poissonRatio = 0.45;
  MaterialPsdStrategy psdStrategy = MaterialPsdStrategy::PROJECTION;

  friend bool operator==(const NeoHookeanMaterialParams&, const NeoHookeanMaterialParams&) = default;
};

// Active anisotropic ARAP fiber term. The fiber direction is read in spherical angles whose pole
// is +y: theta in the x-z plane from +x towards +z, phi the elevation towards +y.
struct ActiveAnisoArapMaterialParams {
  double alpha = 1000.0;  // [Pa]
  double length = 1.0;
  // Expected to have unit length, since GetPhi reads y directly as a sine. The default +x
  // corresponds to theta = 0 and phi = 0.
  Real3 anisoDir{{1.0, 0.0, 0.0}};
  MaterialPsdStrategy psdStrategy = MaterialPsdStrategy::PROJECTION;

  // Depends only on the ratio and signs of z and x, so the length of anisoDir does not matter
  // here. The result lies in [-pi, pi]; (0, 0, 1) gives pi/2. At the pole (0, 1, 0) theta is
  // undefined and atan2(0, 0) returns 0, which is harmless because the direction no longer depends
  // on theta there.
  double GetTheta() const { return std::atan2(anisoDir[2], anisoDir[0]); }
  // The result lies in [-pi/2, pi/2] and is an elevation only for a unit vector: (0, 1, 0) gives
  // pi/2, whereas (0, 0.5, 0) points the same way and gives pi/6.
  double GetPhi() const { return std::asin(anisoDir[1]); }  // not normalized first: |y| > 1 gives NaN
  // Inverse of GetTheta and GetPhi, with angles in radians. The result has unit length up to
  // rounding, because cos(phi)^2 (cos(theta)^2 + sin(theta)^2) + sin(phi)^2 = 1. For theta = 90
  // and phi = 30 degrees it gives (0, 0.5, 0.866), from which the getters recover both angles. A
  // phi beyond 90 degrees comes back as a different pair: theta = 0, phi = 120 degrees gives
  // (-0.5, 0.866, 0), read back as theta = 180, phi = 60. Being static, it changes no record; the
  // caller stores the result in anisoDir.
  static Real3 ComputeFiberDirection(double theta, double phi) {
    return Real3{{std::cos(phi) * std::cos(theta), std::sin(phi), std::cos(phi) * std::sin(theta)}};
  }

  friend bool operator==(const ActiveAnisoArapMaterialParams&, const ActiveAnisoArapMaterialParams&) = default;
};

// Nests two complete records, so the passive and active parts each have their own PSD strategy and
// can differ. The passive part is also separate from SoftMaterialParams::neoHookean: setting one
// does not change the other.
struct ActiveNeoHookeanMaterialParams {
  NeoHookeanMaterialParams passiveIsotropic;
  ActiveAnisoArapMaterialParams activeAnisotropic;

  friend bool operator==(const ActiveNeoHookeanMaterialParams&, const ActiveNeoHookeanMaterialParams&) = default;
};

// One stiffness replaces the Young's modulus and Poisson's ratio pair, so resistance to volume
// change cannot be set separately here.
struct ArapMaterialParams {
  double stiffness = 1000.0;  // [Pa]
  MaterialPsdStrategy psdStrategy = MaterialPsdStrategy::PROJECTION;

  friend bool operator==(const ArapMaterialParams&, const ArapMaterialParams&) = default;
};

// The shape target tensor holds s0..s5 of S_t = I + [[s0, s1, s2], [s1, s3, s4], [s2, s4, s5]].
struct ActiveShapeTargetingArapMaterialParams {
  double stiffness = 1000.0;  // [Pa]
  // Upper triangle, row by row, stored as an offset from the identity. All zeros give S_t = I, the
  // undeformed shape. For a target stretched by 20 percent along x, s0 is 0.2 and S_t = diag(1.2,
  // 1, 1); writing 1.2 would ask for a stretch of 2.2. An off-diagonal value such as s1 fills both
  // the xy and yx entries.
  Real6 shapeTargetTensor{{0.0, 0.0, 0.0, 0.0, 0.0, 0.0}};
  MaterialPsdStrategy psdStrategy = MaterialPsdStrategy::PROJECTION;

  friend bool operator==(const ActiveShapeTargetingArapMaterialParams&,
                         const ActiveShapeTargetingArapMaterialParams&) = default;
};

inline constexpr double DEFAULT_DENSITY = 1000.0;  // [kg/m^3]

// One record per constitutive model; `type` selects the one that applies.
struct SoftMaterialParams {
  // Changing the type leaves the parameter records untouched, so values set for one model are
  // still there when it is selected again. The matching record must be filled as well, or its
  // defaults apply.
  SoftMaterialType type = SoftMaterialType::NEO_HOOKEAN;
  NeoHookeanMaterialParams neoHookean;
  StVenantKirchhoffMaterialParams stVenantKirchhoff;
  LinearElasticMaterialParams linearElastic;
  ActiveNeoHookeanMaterialParams activeNeoHookean;
  ActiveShapeTargetingArapMaterialParams activeShapeTargetingArap;
  ArapMaterialParams arap;
  double density = DEFAULT_DENSITY;          // [kg/m^3]
  // Acting alone, the force alpha M v makes the velocity decay as exp(-alpha t): with 2 1/s, about
  // 37 percent is left after 0.5 s.
  double massDampingCoefficient = 0.0;       // [1/s]
  // A time scale that multiplies a stiffness, hence seconds: Pa times s times a strain rate in 1/s
  // gives a stress in Pa.
  double stiffnessDampingCoefficient = 0.0;  // [s]
  bool stiffnessDampingIncludeGeometricTerm = false;

  // Compares the records of the unselected models too, so two materials that differ only in unused
  // parameters are unequal.
  friend bool operator==(const SoftMaterialParams&, const SoftMaterialParams&) = default;
};

}  // namespace kelvo

// Shared doc texts, kept as macros because adjacent string literals are joined at compile time.
// Macros ignore namespaces and these are not undefined at the end of the header, so the KELVO_
// prefix is what keeps them apart from names in an including file.
#define KELVO_YOUNGS_MODULUS_DOC "Young's modulus [Pa]. Must be positive."
#define KELVO_POISSON_RATIO_DOC \
  "Poisson's ratio (dimensionless).\n\nNote:\n    Must be in (-1, 0.5). Near 0.5 = nearly incompressible."
#define KELVO_PSD_STRATEGY_DOC \
  "Strategy for ensuring positive semi-definite Hessian matrices.\n\nSee Also:\n    " \
  ":class:`~ranvilor.physics.MaterialPsdStrategy`"
#define KELVO_ARAP_STIFFNESS_DOC "ARAP stiffness parameter (μ) [Pa].\n\nNote:\n    Must be greater than zero."
// The argument must be a string literal, since it is joined with its neighbours; a const char*
// variable would not compile. It takes the snake_case method name, such as "get_phi".
#define KELVO_FIBER_METHOD(name) ":meth:`~ranvilor.physics.ActiveAnisoArapMaterialParams." name "`"

template <>
struct SReflect::RecordTable<kelvo::LinearElasticMaterialParams> {
  using T = kelvo::LinearElasticMaterialParams;
  static constexpr const char* name = "kelvo::LinearElasticMaterialParams";
  static constexpr const char* doc = "Parameters for a linear elastic material model.";
  // The first string matches the C++ member, the second is its snake_case form. Poisson's ratio is
  // dimensionless and therefore passes no Units.
  static constexpr auto fields =
      Fields(Field(&T::youngsModulus, "youngsModulus", "youngs_modulus", KELVO_YOUNGS_MODULUS_DOC, Units{"Pa"}),
             Field(&T::poissonRatio, "poissonRatio", "poisson_ratio", KELVO_POISSON_RATIO_DOC));
};

template <>
struct SReflect::RecordTable<kelvo::StVenantKirchhoffMaterialParams> {
  using T = kelvo::StVenantKirchhoffMaterialParams;
  static constexpr const char* name = "kelvo::StVenantKirchhoffMaterialParams";
  static constexpr const char* doc = "Parameters for the St. Venant-Kirchhoff material model.";
  static constexpr auto fields =
      Fields(Field(&T::youngsModulus, "youngsModulus", "youngs_modulus", KELVO_YOUNGS_MODULUS_DOC, Units{"Pa"}),
             Field(&T::poissonRatio, "poissonRatio", "poisson_ratio", KELVO_POISSON_RATIO_DOC),
             Field(&T::psdStrategy, "psdStrategy", "psd_strategy", KELVO_PSD_STRATEGY_DOC));
};

template <>
struct SReflect::RecordTable<kelvo::NeoHookeanMaterialParams> {
  using T = kelvo::NeoHookeanMaterialParams;
  static constexpr const char* name = "kelvo::NeoHookeanMaterialParams";
  static constexpr const char* doc = "Parameters for the stable Neo-Hookean material model.";
  static constexpr auto fields =
      Fields(Field(&T::youngsModulus, "youngsModulus", "youngs_modulus", KELVO_YOUNGS_MODULUS_DOC, Units{"Pa"}),
             Field(&T::poissonRatio, "poissonRatio", "poisson_ratio", KELVO_POISSON_RATIO_DOC),
             Field(&T::psdStrategy, "psdStrategy", "psd_strategy", KELVO_PSD_STRATEGY_DOC));
};

template <>
struct SReflect::RecordTable<kelvo::ActiveAnisoArapMaterialParams> {
  using T = kelvo::ActiveAnisoArapMaterialParams;
  static constexpr const char* name = "kelvo::ActiveAnisoArapMaterialParams";
  static constexpr const char* doc = "Parameters for the active anisotropic ARAP material component.";
  static constexpr auto fields = Fields(
      Field(&T::alpha, "alpha", "alpha",
            "Anisotropic stiffness (α) along fiber direction [Pa].\n\nNote:\n    Must not be negative.", Units{"Pa"}),
      Field(&T::length, "length", "length",
            "Anisotropic reference length (dimensionless).\n\nNote:\n    Must not be negative."),
      Field(&T::anisoDir, "anisoDir", "aniso_dir",
            "Fiber direction unit vector with components (cos(φ)cos(θ), sin(φ),\ncos(φ)sin(θ)).\n\nSee Also:\n    " KELVO_FIBER_METHOD(
                "compute_fiber_direction") ",\n    " KELVO_FIBER_METHOD("get_theta") ",\n    " KELVO_FIBER_METHOD("get_phi")),
      Field(&T::psdStrategy, "psdStrategy", "psd_strategy", KELVO_PSD_STRATEGY_DOC));
};

template <>
struct SReflect::RecordTable<kelvo::ActiveNeoHookeanMaterialParams> {
  using T = kelvo::ActiveNeoHookeanMaterialParams;
  static constexpr const char* name = "kelvo::ActiveNeoHookeanMaterialParams";
  static constexpr const char* doc =
      "Parameters for a material combining passive Neo-Hookean and active anisotropic\nterms.";
  // Both member types have their own tables earlier in this header. A specialization must be
  // declared before any use that would instantiate the primary template, so keep nested records
  // ahead of the records that contain them.
  static constexpr auto fields = Fields(
      Field(&T::passiveIsotropic, "passiveIsotropic", "passive_isotropic",
            "Passive isotropic hyperelastic component parameters (Neo-Hookean).\n\nSee Also:\n    "
            ":class:`~ranvilor.physics.NeoHookeanMaterialParams`"),
      Field(&T::activeAnisotropic, "activeAnisotropic", "active_anisotropic",
            "Active anisotropic fiber contraction component parameters (Active Aniso ARAP).\n\nSee Also:\n    "
            ":class:`~ranvilor.physics.ActiveAnisoArapMaterialParams`"));
};

template <>
struct SReflect::RecordTable<kelvo::ArapMaterialParams> {
  using T = kelvo::ArapMaterialParams;
  static constexpr const char* name = "kelvo::ArapMaterialParams";
  static constexpr const char* doc = "Parameters for an as-rigid-as-possible material model.";
  static constexpr auto fields =
      Fields(Field(&T::stiffness, "stiffness", "stiffness", KELVO_ARAP_STIFFNESS_DOC, Units{"Pa"}),
             Field(&T::psdStrategy, "psdStrategy", "psd_strategy", KELVO_PSD_STRATEGY_DOC));
};

template <>
struct SReflect::RecordTable<kelvo::ActiveShapeTargetingArapMaterialParams> {
  using T = kelvo::ActiveShapeTargetingArapMaterialParams;
  static constexpr const char* name = "kelvo::ActiveShapeTargetingArapMaterialParams";
  static constexpr const char* doc = "Parameters for an active ARAP material targeting a preferred shape tensor.";
  // The six tensor values form one field, so their order is part of the field's meaning and is
  // stated in its doc text.
  static constexpr auto fields = Fields(
      Field(&T::stiffness, "stiffness", "stiffness", KELVO_ARAP_STIFFNESS_DOC, Units{"Pa"}),
      Field(&T::shapeTargetTensor, "shapeTargetTensor", "shape_target_tensor",
            "Shape target tensor (6 values).\n\nDefines the shape target tensor as a symmetric 3x3 matrix added to "
            "the identity:\nS_t = I + [[s0, s1, s2], [s1, s3, s4], [s2, s4, s5]]. The shape target tensor\nspecifies "
            "the desired local shape of the object. The model then resists\ndeformation from this target shape while "
            "allowing rigid rotation."),
      Field(&T::psdStrategy, "psdStrategy", "psd_strategy", KELVO_PSD_STRATEGY_DOC));
};

template <>
struct SReflect::RecordTable<kelvo::SoftMaterialParams> {
  using T = kelvo::SoftMaterialParams;
  static constexpr const char* name = "kelvo::SoftMaterialParams";
  static constexpr const char* doc = "Parameters for a homogeneous soft material.";
  // PreviouslyKnownAs ties a former field name to the current member: stableNeoHookean to
  // neoHookean, and activeStableNeoHookean to activeNeoHookean. Without these tags the table would
  // hold no link from the older names to the members.
  static constexpr auto fields = Fields(
      Field(&T::type, "type", "type", "Material constitutive model."),
      Field(&T::neoHookean, "neoHookean", "neo_hookean", "Parameters for the Neo-Hookean material model.",
            PreviouslyKnownAs{"stableNeoHookean"}),
      Field(&T::stVenantKirchhoff, "stVenantKirchhoff", "st_venant_kirchhoff",
            "Parameters for the St. Venant-Kirchhoff material model."),
      Field(&T::linearElastic, "linearElastic", "linear_elastic", "Parameters for the Linear Elastic material model."),
      Field(&T::activeNeoHookean, "activeNeoHookean", "active_neo_hookean",
            "Parameters for the Active Neo-Hookean material model.", PreviouslyKnownAs{"activeStableNeoHookean"}),
      Field(&T::activeShapeTargetingArap, "activeShapeTargetingArap", "active_shape_targeting_arap",
            "Parameters for the Active Shape Targeting ARAP material model."),
      Field(&T::arap, "arap", "arap", "Parameters for the ARAP material model."),
      Field(&T::density, "density", "density",
            "Material density in the undeformed configuration [kg/m³]. Must be positive.", Units{"kg/m^3"}),
      Field(&T::massDampingCoefficient, "massDampingCoefficient", "mass_damping_coefficient",
            "Mass damping coefficient [1/s]. Applies a velocity-proportional force `α·M·v`.\n\nMust be non-negative. "
            "Active only when the actor has inertia. A nonzero value\nwith no inertia is valid but inactive (logged "
            "as a warning at actor\ninitialization).",
            Units{"1/s"}),
      Field(&T::stiffnessDampingCoefficient, "stiffnessDampingCoefficient", "stiffness_damping_coefficient",
            "Stiffness damping coefficient `β` [s]. Adds a strain-rate-proportional viscous\nstress.\n\nMust be "
            "non-negative. Active only when the actor has stress. A nonzero value\nwith no stress is valid but "
            "inactive (logged as a warning at actor\ninitialization).\n\nThis is a total-Lagrangian variant of "
            "Kelvin–Voigt damping: it adds a viscous\nsecond Piola–Kirchhoff stress\n\n::\n\n      S_visc = β · C₀ : "
            "Ė\n\nwhere `Ė` is the material time derivative of the Green–Lagrange strain, and `C₀\n= ∂²Ψ/∂E²` is the "
            "Lagrangian material stiffness evaluated at zero deformation.\n\nNote:\n    While the parameterization "
            "in terms of a timescale β is similar, this\n    differs from standard Rayleigh damping using the global "
            "assembled stiffness\n    matrix; it depends only on strain rate, therefore dissipating energy only\n    "
            "during deformation.",
            Units{"s"}),
      Field(&T::stiffnessDampingIncludeGeometricTerm, "stiffnessDampingIncludeGeometricTerm",
            "stiffness_damping_include_geometric_term",
            "[Experimental] Include the geometric term in the stiffness-damping tangent.\nDefaults to `false`.\n\n"
            "Only affects the Jacobian for Newton iteration, not the energy, residual, or\nconverged solution. When "
            "`false` (default), the viscous tangent uses a cheaper\nquasi-Newton approximation. When `true`, the "
            "Newton Jacobian includes a\ngeometric term, which is proportional to the per-stage strain increment and "
            "may\nimprove nonlinear solver convergence in certain scenarios.\n\nWarning:\n    This is an "
            "experimental feature. It may be changed or removed in the future.\n    Use at your own risk."));
};
