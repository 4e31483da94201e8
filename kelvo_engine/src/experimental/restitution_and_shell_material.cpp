// Closed forms of the experimental module: contact damping calibrated to a coefficient of
// restitution and its inverse, and shell coefficients from a 3D isotropic material (formulas
// with the declarations in kelvo/experimental.h).
#include <cmath>

#include "kelvo/experimental.h"

namespace kelvo::experimental {

namespace {

constexpr double kA = 9.0 / 2.0;
constexpr double kB = 8.0 / 3.0;

bool CheckImpactVelocity(double v, Error& error) {
  if (std::isfinite(v) && v > 0.0) return true;
  KELVO_SET_ERROR(error, "impactVelocity must be finite and positive.");
  return false;
}

}  // namespace

double CalibrateNormalViscousDampingCoefficient(double cor, double impactVelocity, Error& error) {
  if (!error.IsOK()) return 0.0;
  if (!(std::isfinite(cor) && cor > 0.0 && cor <= 1.0)) {
    KELVO_SET_ERROR(error, "cor must be finite and in the interval (0, 1].");
    return 0.0;
  }
  if (!CheckImpactVelocity(impactVelocity, error)) return 0.0;
  const double e = cor;
  const double alpha = (1.0 - e) * (1.0 + kA * e) / (e * (1.0 + kB * e));
  const double c = alpha / impactVelocity;
  if (!std::isfinite(c)) {
    KELVO_SET_ERROR(error, "The damping coefficient for this coefficient of restitution and impact velocity is "
                           "not finite.");
    return 0.0;
  }
  return c;
}

double EffectiveCoefficientOfRestitution(double normalViscousDampingCoefficient, double impactVelocity,
                                         Error& error) {
  if (!error.IsOK()) return 0.0;
  const double c = normalViscousDampingCoefficient;
  if (!(std::isfinite(c) && c >= 0.0)) {
    KELVO_SET_ERROR(error, "normalViscousDampingCoefficient must be finite and non-negative.");
    return 0.0;
  }
  if (!CheckImpactVelocity(impactVelocity, error)) return 0.0;
  const double alpha = c * impactVelocity;
  if (!std::isfinite(alpha)) return 0.0;  // the limit of the root for unbounded damping
  const double A = kA + kB * alpha;
  const double B = alpha + 1.0 - kA;
  const double root = std::sqrt(B * B + 4.0 * A);
  // The positive root of A e² + B e − 1 = 0, in the form that does not cancel for the sign of B.
  return B >= 0.0 ? 2.0 / (B + root) : (root - B) / (2.0 * A);
}

ShellMaterialParams ShellMaterialParamsFrom3dIsotropic(double youngsModulus3d, double poissonsRatio3d,
                                                       double density3d, double thickness, Error& error) {
  if (!error.IsOK()) return {};
  const double E = youngsModulus3d, nu = poissonsRatio3d, rho = density3d, h = thickness;
  if (!(std::isfinite(E) && E > 0.0)) {
    KELVO_SET_ERROR(error, "youngsModulus3d must be finite and positive.");
    return {};
  }
  if (!(nu > -1.0 && nu < 0.5)) {
    KELVO_SET_ERROR(error, "poissonsRatio3d must be in the interval (-1, 0.5).");
    return {};
  }
  // A shell actor needs mass: its density must be positive (as the shell material record's is).
  if (!(std::isfinite(rho) && rho > 0.0)) {
    KELVO_SET_ERROR(error, "density3d must be finite and positive.");
    return {};
  }
  if (!(std::isfinite(h) && h > 0.0)) {
    KELVO_SET_ERROR(error, "thickness must be finite and positive.");
    return {};
  }
  const double lambdaPlaneStress = E * nu / ((1.0 - nu) * (1.0 + nu));
  const double mu = E / (2.0 * (1.0 + nu));
  const double bendingScale = h * h * h / 12.0;
  ShellMaterialParams params;
  params.membraneLambda = lambdaPlaneStress * h;
  params.membraneMu = mu * h;
  params.bendingAlpha = lambdaPlaneStress * bendingScale;
  params.bendingBeta = mu * bendingScale;
  params.density = rho * h;
  params.massDampingCoefficient = 0.0;
  params.stiffnessDampingCoefficient = 0.0;
  // Extreme but finite inputs can overflow (h³ E); such a material is no material.
  if (!std::isfinite(params.membraneLambda) || !std::isfinite(params.membraneMu) ||
      !std::isfinite(params.bendingAlpha) || !std::isfinite(params.bendingBeta) || !std::isfinite(params.density)) {
    KELVO_SET_ERROR(error, "The shell material parameters are not finite for these inputs.");
    return {};
  }
  return params;
}

}  // namespace kelvo::experimental
