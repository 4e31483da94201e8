// Building blocks that several material models share. Each Add... function adds its term to
// `out` up to `level`.
#pragma once

#include "energies/materials/material_types.h"
#include "energies/materials/psd_projection.h"
#include "energies/materials/rotation_tangent.h"

namespace kelvo::materials {

// dP/dF assembled column by column from the directional derivative dP(dF) at each unit dF.
template <typename DirectionalDerivative>
Mat9 TangentByColumns(const DirectionalDerivative& dP) {
  Mat9 tangent;
  for (int k = 0; k < 9; ++k) {
    Mat3 unit = Mat3::Zero();
    unit.data()[k] = 1.0;
    tangent.col(k) = Flatten(dP(unit));
  }
  return tangent;
}

// The matrix of X -> X A on flattened matrices: vec(X A) = RightProductMap(A) vec(X).
Mat9 RightProductMap(const Mat3& A);

// Cofactor matrix dJ/dF (columns f1 x f2, f2 x f0, f0 x f1); defined for singular F too. Inline: a function of the
// library's interface is not inlined into its callers otherwise (the library is compiled as position-independent
// code), and the element kernels call it once per element.
inline Mat3 Cofactor(const Mat3& F) {
  Mat3 c;
  c.col(0) = F.col(1).cross(F.col(2));
  c.col(1) = F.col(2).cross(F.col(0));
  c.col(2) = F.col(0).cross(F.col(1));
  return c;
}

// Stable Neo-Hookean energy (Smith, de Goes and Kim 2018) with the Lame parameters of its
// small-strain limit (mu, lambda); `fast` leaves out the indefinite volume-curvature term.
void AddStableNeoHookean(double mu, double lambda, const Mat3& F, EvalLevel level, bool fast, MaterialPoint& out);

// The eigenvalue filter of the stable Neo-Hookean tangent dPdF at F (AddStableNeoHookean's, not fast) through its
// eigensystem in closed form: equals FilterEigenvalues<9> up to rounding. Returns whether dPdF changed (it is left
// unchanged, bit for bit, without a negative eigenvalue).
bool FilterStableNeoHookeanTangent(double mu, double lambda, const Mat3& F, EigenFilter filter, double floor,
                                   Mat9& dPdF);

// Active fiber term alpha/2 (s |F a| - length)^2, s the sign of a.(S a) with S the stretch of F.
void AddFiberTerm(double alpha, double length, const Vec3& fiber, const Mat3& F, EvalLevel level,
                  MaterialPoint& out);

// mu |F - R A|^2 with R the rotation of the polar decomposition of F A (A = I without a target):
// energy and stress, and the rotation tangent of F A for the Hessian 2 mu (I - M dR/dG M).
struct ArapTerm {
  double psi = 0.0;
  Mat3 P = Mat3::Zero();
  RotationTangent tangent;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};
ArapTerm ComputeArapTerm(double mu, const Mat3& F, const Mat3* target, EvalLevel level);

}  // namespace kelvo::materials
