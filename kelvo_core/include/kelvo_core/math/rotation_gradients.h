#pragma once

// Gradients with respect to a rotation in three parameterizations, and the maps between them.
//
//   Lie (local)       the increment δ of R' = R exp(δ), in body axes (the solver's rotation DoFs)
//   rotation vector   r with R = exp(r), |r| in [0, π] as ToRotationVector gives it
//   quaternion        q = (x, y, z, w), unit; R' = q ⊗ exp_q(δ)
//
// With the right Jacobian Jr of the exponential, exp(r + dr) = exp(r) exp(Jr(r) dr), so
//   g_r = Jr(r)ᵀ g_δ        and        g_δ = Jr(r)⁻ᵀ g_r.
// For quaternions, G(q) = d(q ⊗ exp_q(δ))/dδ = ½ [w I + [v]× ; −vᵀ] (4x3, rows x y z w) with
// GᵀG = ¼ I, so
//   g_δ = Gᵀ g_q = ½ (w g_v − v × g_v − g_w v)
//   g_q = 4 G g_δ = (2 (w g_δ + v × g_δ), −2 v·g_δ)
// The second is the gradient of the loss extended to every non-zero quaternion by normalisation
// (L(q/|q|)): it is tangent to the unit sphere, and mapping it back gives g_δ exactly. A
// quaternion gradient with a radial part loses that part on the way to g_δ (it changes no
// rotation).

#include <cmath>

#include "kelvo_core/math/value_types.h"

namespace kelvo::rotation_gradients {

struct Mat3 {
  double m[3][3];
  Real3 MulTransposed(const Real3& g) const {  // mᵀ g
    Real3 out{};
    for (int j = 0; j < 3; ++j) out[j] = m[0][j] * g[0] + m[1][j] * g[1] + m[2][j] * g[2];
    return out;
  }
};

// I + a [v]× + b [v]×², with [v]×² = v vᵀ − |v|² I.
inline Mat3 SkewPolynomial(const Real3& v, double a, double b) {
  const double n2 = Dot(v, v);
  Mat3 out{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) out.m[i][j] = (i == j ? 1.0 - b * n2 : 0.0) + b * v[i] * v[j];
  }
  out.m[0][1] -= a * v[2];
  out.m[1][0] += a * v[2];
  out.m[0][2] += a * v[1];
  out.m[2][0] -= a * v[1];
  out.m[1][2] -= a * v[0];
  out.m[2][1] += a * v[0];
  return out;
}

// Jr(v) = I − (1 − cos θ)/θ² [v]× + (θ − sin θ)/θ³ [v]×²; series below θ = 0.05, where the
// closed forms lose digits to cancellation.
inline Mat3 RightJacobian(const Real3& v) {
  const double t2 = Dot(v, v);
  const double t = std::sqrt(t2);
  double b, c;
  if (t < 0.05) {
    b = 0.5 - t2 / 24.0 + t2 * t2 / 720.0;
    c = 1.0 / 6.0 - t2 / 120.0 + t2 * t2 / 5040.0;
  } else {
    const double s = std::sin(0.5 * t);
    b = 2.0 * s * s / t2;  // (1 − cos θ)/θ² without cancellation
    c = (t - std::sin(t)) / (t2 * t);
  }
  return SkewPolynomial(v, -b, c);
}

// Jr(v)⁻¹ = I + ½ [v]× + (1/θ² − cot(θ/2)/(2θ)) [v]×², defined for θ < 2π.
inline Mat3 InverseRightJacobian(const Real3& v) {
  const double t2 = Dot(v, v);
  const double t = std::sqrt(t2);
  double d;
  if (t < 0.05) {
    d = 1.0 / 12.0 + t2 / 720.0 + t2 * t2 / 30240.0;
  } else {
    d = 1.0 / t2 - 1.0 / (2.0 * t * std::tan(0.5 * t));
  }
  return SkewPolynomial(v, 0.5, d);
}

inline Real3 LieToRotationVector(const Real3& r, const Real3& gLie) { return RightJacobian(r).MulTransposed(gLie); }
inline Real3 RotationVectorToLie(const Real3& r, const Real3& gRotVec) {
  return InverseRightJacobian(r).MulTransposed(gRotVec);
}

// `q` must be a unit quaternion.
inline Quaternion LieToQuaternion(const Quaternion& q, const Real3& gLie) {
  const Real3 v{{q.x, q.y, q.z}};
  const Real3 gv = 2.0 * (q.w * gLie + Cross(v, gLie));
  return Quaternion{gv[0], gv[1], gv[2], -2.0 * Dot(v, gLie)};
}
inline Real3 QuaternionToLie(const Quaternion& q, const Quaternion& gQuat) {
  const Real3 v{{q.x, q.y, q.z}};
  const Real3 gv{{gQuat.x, gQuat.y, gQuat.z}};
  return 0.5 * (q.w * gv - Cross(v, gv) - gQuat.w * v);
}

}  // namespace kelvo::rotation_gradients
