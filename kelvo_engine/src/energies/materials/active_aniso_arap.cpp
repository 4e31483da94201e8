// Active anisotropic ARAP fiber term (after Kim, de Goes and Iben 2019):
//   Psi = alpha/2 (s sqrt(I5) - length)^2,  I5 = |F a|^2,  s = sign(a.(S a))
// with a the element's unit fiber direction at rest and S the stretch of the polar decomposition
// F = R S. The sign keeps a fiber that is turned inside out from counting as stretched. A length
// below 1 makes the fiber contract (the actuation); alpha is the fiber's axial stiffness.
//
// P = alpha (1 - s length/sqrt(I5)) F A with A = a a^T;
// dP/dF = alpha (1 - s length/sqrt(I5)) (A x I) + alpha s length / I5^(3/2) vec(F A) vec(F A)^T.
// Its eigenvalues are alpha along the fiber, alpha (1 - s length/sqrt(I5)) twice across it (negative
// while the fiber is shorter than its target) and zero on the six directions that leave F a alone.
#include <algorithm>
#include <cmath>

#include "energies/materials/material_terms.h"

namespace kelvo::materials {

Mat9 RightProductMap(const Mat3& A) {
  // vec(X A)(i + 3 j) = sum_l X(i, l) A(l, j).
  Mat9 map = Mat9::Zero();
  for (int j = 0; j < 3; ++j)
    for (int l = 0; l < 3; ++l)
      for (int i = 0; i < 3; ++i) map(i + 3 * j, i + 3 * l) = A(l, j);
  return map;
}

void AddFiberTerm(double alpha, double length, const Vec3& fiber, const Mat3& F, EvalLevel level, MaterialPoint& out) {
  const SignedSvd svd = ComputeSignedSvd(F);
  const Mat3 stretch = svd.V * svd.sigma.asDiagonal() * svd.V.transpose();
  const double s = fiber.dot(stretch * fiber) < 0.0 ? -1.0 : 1.0;
  const Vec3 Fa = F * fiber;
  const double I5 = Fa.squaredNorm();
  const double root = std::sqrt(I5);
  out.psi += 0.5 * alpha * (s * root - length) * (s * root - length);
  if (level == EvalLevel::kEnergy) return;
  // A fiber crushed to a point has no direction: its force is left out rather than made infinite.
  const double safeRoot = std::max(root, 1e-12);
  const double scale = alpha * (1.0 - s * length / safeRoot);
  const Mat3 A = fiber * fiber.transpose();
  out.P += scale * F * A;
  if (level != EvalLevel::kHessian) return;
  const Vec9 f = Flatten(F * A);
  out.dPdF += scale * RightProductMap(A);
  out.dPdF.noalias() += (alpha * s * length / (safeRoot * safeRoot * safeRoot)) * f * f.transpose();
}

}  // namespace kelvo::materials
