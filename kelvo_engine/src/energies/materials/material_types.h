// Value types shared by the soft-body material energies: small fixed-size matrices, the resolved
// per-element material and the result of one material-point evaluation.
//
// Conventions: a 3x3 matrix is flattened column by column (vec(F)[i + 3 j] = F(i, j)), so the
// 9x9 tangent dP/dF has entry (i + 3 j, k + 3 l) = d P(i, j) / d F(k, l). An element's twelve
// coordinates are its four nodes' positions, node by node (x0, y0, z0, x1, ...).
#pragma once

#include <Eigen/Core>
#include <cmath>
#include <cstdint>

#include "kelvo_core/records/core_enums.h"

namespace kelvo::materials {

using Vec3 = Eigen::Vector3d;
using Mat3 = Eigen::Matrix3d;
using Vec9 = Eigen::Matrix<double, 9, 1>;
using Mat9 = Eigen::Matrix<double, 9, 9>;
using Vec12 = Eigen::Matrix<double, 12, 1>;
using Mat12 = Eigen::Matrix<double, 12, 12>;

inline Vec9 Flatten(const Mat3& m) { return Eigen::Map<const Vec9>(m.data()); }
inline Mat3 Unflatten(const Vec9& v) { return Eigen::Map<const Mat3>(v.data()); }

// How much of an evaluation is wanted; each level includes the ones before it.
enum class EvalLevel : int32_t { kEnergy, kGradient, kHessian };

// Lagrangian stiffness at zero deformation, C0 = d2Psi/dE2 at E = 0, in the form every model
// here has: S = 2 mu E + lambda tr(E) I + fiberAlpha (a.E.a) a a^T. Stiffness damping uses it.
struct RestStiffness {
  double mu = 0.0;
  double lambda = 0.0;
  double fiberAlpha = 0.0;
  Vec3 fiber = Vec3::UnitX();

  // C0 : E, a symmetric 3x3 matrix for a symmetric E.
  Mat3 Apply(const Mat3& strain) const {
    const double fiberStrain = fiber.dot(strain * fiber);
    return 2.0 * mu * strain + lambda * strain.trace() * Mat3::Identity() +
           fiberAlpha * fiberStrain * fiber * fiber.transpose();
  }
};

// The material of one element, resolved from the uniform record and the per-element arrays
// (element_material.h): every value a model reads, with the PSD strategy already decided (never
// MATERIAL_DEFAULT).
struct ElementMaterial {
  SoftMaterialType type = SoftMaterialType::NEO_HOOKEAN;
  MaterialPsdStrategy psdStrategy = MaterialPsdStrategy::PROJECTION;
  // Lame parameters of the small-strain limit, from Young's modulus and Poisson's ratio
  // (Lame-based types).
  double mu = 0.0;
  double lambda = 0.0;
  // ARAP stiffness (ARAP family).
  double arapStiffness = 0.0;
  // Active fiber term (ACTIVE_NEO_HOOKEAN): stiffness alpha, target stretch, unit direction in
  // the rest configuration.
  double fiberAlpha = 0.0;
  double fiberLength = 1.0;
  Vec3 fiber = Vec3::UnitX();
  // Shape target S_t = I + offset (ACTIVE_SHAPE_TARGETING_ARAP), symmetric.
  Mat3 shapeTarget = Mat3::Identity();

  RestStiffness GetRestStiffness() const;
  // A stiffness of the material's order, used to scale the PSD floor (inline: every element that filters
  // its Hessian asks for it, and a call across units spills the element's vectors around it).
  double GetStiffnessScale() const {
    return std::abs(mu) + std::abs(lambda) + std::abs(arapStiffness) + std::abs(fiberAlpha);
  }

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// One material-point evaluation: energy density [J/m^3], first Piola-Kirchhoff stress [Pa] and
// its derivative dP/dF (9x9, with the PSD strategy applied).
struct MaterialPoint {
  double psi = 0.0;
  Mat3 P = Mat3::Zero();
  Mat9 dPdF = Mat9::Zero();

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace kelvo::materials
