// Stable Neo-Hookean (Smith, de Goes and Kim 2018, with their log term):
//   Psi = mu'/2 (I_C - 3) - mu'/2 log((I_C + 1)/4) + lambda'/2 (J - 1)^2 - 3 mu'/4 (J - 1)
// with I_C = |F|^2, J = det F, and the Lame parameters re-parameterised as
// mu' = 4/3 mu, lambda' = lambda + 5/6 mu so that the small-strain limit is linear elasticity
// with (mu, lambda). This is lambda'/2 (J - alpha)^2 with alpha = 1 + 3 mu'/(4 lambda') up to a
// constant, written so that no division by lambda' occurs and Psi(I) = 0. Every term is defined
// for J <= 0, so inverted elements get finite energies and forces that push them back.
//
// Hessian: mu'(1 - 1/(I_C+1)) I + 2 mu'/(I_C+1)^2 f f^T + lambda' g g^T
//          + (lambda'(J - 1) - 3 mu'/4) d2J/dF2      (f = vec F, g = vec cof F).
// The first three are positive semi-definite; FAST drops the last, the only indefinite one.
//
// PROJECTION and ABS_EIGEN_PROJECTION use the Hessian's eigensystem in closed form. With the signed SVD
// F = U diag(s) V^T (U, V rotations) the tangent turned into the principal frame has
//   for each axis pair (i, j), k the third: the block [[shear, -c s_k], [-c s_k, shear]] over (ij, ji)
//     (c the coefficient of d2J/dF2), eigenvalues shear -/+ c s_k along vec(U (E_ij +/- E_ji) V^T) / sqrt(2);
//   over the stretches (ii): shear I + a s s^T + lambda' t t^T + c [[0, s2, s1], [s2, 0, s0], [s1, s0, 0]]
//     with t = (s1 s2, s0 s2, s0 s1), a 3x3 eigenproblem, modes vec(U diag(w) V^T);
// and nothing else. Only the modes whose eigenvalue is negative change: the tangent gets
// (filtered - eigenvalue) q q^T for each, so a tangent without negative eigenvalues is left as it is.
#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/Jacobi>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "base/avx_target.h"
#include "energies/materials/material_model.h"
#include "energies/materials/material_terms.h"
#include "energies/materials/psd_projection.h"
#include "energies/materials/rotation_tangent.h"
#include "energies/materials/tet_element.h"

namespace kelvo::materials {

namespace {

// Four values as one vector (a 256-bit register in the AVX copy, two SSE2 pairs in the other), read and written at
// any double's address.
using Four = double __attribute__((vector_size(32), aligned(8), may_alias));
using FourIndex = int64_t __attribute__((vector_size(32)));

Mat3 Skew(const Vec3& v) {
  Mat3 s;
  s << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
  return s;
}

// d2J/dF2 in 3x3 blocks over the columns of F.
Mat9 VolumeCurvature(const Mat3& F) {
  Mat9 h = Mat9::Zero();
  const Mat3 s0 = Skew(F.col(0));
  const Mat3 s1 = Skew(F.col(1));
  const Mat3 s2 = Skew(F.col(2));
  h.block<3, 3>(0, 3) = -s2;
  h.block<3, 3>(0, 6) = s1;
  h.block<3, 3>(3, 0) = s2;
  h.block<3, 3>(3, 6) = -s0;
  h.block<3, 3>(6, 0) = -s1;
  h.block<3, 3>(6, 3) = s0;
  return h;
}

bool EvaluateNeoHookean(const ElementMaterial& m, const Mat3& F, EvalLevel level, MaterialPsdStrategy strategy,
                        MaterialPoint& out) {
  AddStableNeoHookean(m.mu, m.lambda, F, level, strategy == MaterialPsdStrategy::FAST, out);
  EigenFilter filter = EigenFilter::kClamp;
  if (level != EvalLevel::kHessian || !EigenFilterOf(strategy, filter)) return strategy == MaterialPsdStrategy::FAST;
  FilterStableNeoHookeanTangent(m.mu, m.lambda, F, filter, PsdFloor(m.GetStiffnessScale()), out.dPdF);
  return true;
}

// The coefficients of the tangent at F: shear I + a f f^T + lambda' g g^T + c d2J/dF2.
struct TangentCoefficients {
  double muS, lambdaS, ic, J, shear, a, c;
};

TangentCoefficients CoefficientsAt(double mu, double lambda, const Mat3& F, double J) {
  TangentCoefficients k;
  k.muS = 4.0 / 3.0 * mu;
  k.lambdaS = lambda + 5.0 / 6.0 * mu;
  k.ic = F.squaredNorm();
  k.J = J;
  k.shear = k.muS * (1.0 - 1.0 / (k.ic + 1.0));
  k.a = 2.0 * k.muS / ((k.ic + 1.0) * (k.ic + 1.0));
  k.c = k.lambdaS * (J - 1.0) - 0.75 * k.muS;
  return k;
}

// What the filter changes: the tangent gets weight vec(X) vec(X)^T per mode (at most the nine eigenvectors). Each X
// is kept column by column, four values a column (the fourth unused), so that a column is one vector.
struct FilterModes {
  using Matrix = Eigen::Map<const Mat3, Eigen::Unaligned, Eigen::OuterStride<4>>;
  int count = 0;
  double weight[9];
  double X[9][12];

  Matrix Mode(int m) const { return Matrix(X[m]); }
};

// The eigensystem of a symmetric 3x3 matrix by cyclic Jacobi rotations: its eigenvalues, largest first, and their
// eigenvectors as the columns of a rotation or reflection. Unlike a direct solver it keeps them orthonormal to
// rounding when eigenvalues are (nearly) repeated.
void JacobiEigenDescending(Mat3 A, Vec3& values, Mat3& vectors) {
  Mat3 V = Mat3::Identity();
  static constexpr int kPlanes[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  // Converged when the off-diagonal entries are at the rounding of the largest one (rotations leave them there).
  const double scale = A.cwiseAbs().maxCoeff();
  for (int sweep = 0; sweep < 12; ++sweep) {
    const double off = std::abs(A(0, 1)) + std::abs(A(0, 2)) + std::abs(A(1, 2));
    if (!(off > 4e-15 * scale)) break;
    for (const auto& pq : kPlanes) {
      Eigen::JacobiRotation<double> rotation;
      if (!rotation.makeJacobi(A, pq[0], pq[1])) continue;
      A.applyOnTheLeft(pq[0], pq[1], rotation.adjoint());
      A.applyOnTheRight(pq[0], pq[1], rotation);
      V.applyOnTheRight(pq[0], pq[1], rotation);
    }
  }
  // Sorted by insertion (what a sort of three does), an equal value staying after the ones before it.
  auto before = [&](int i, int j) { return A(i, i) > A(j, j); };
  int order[3] = {0, 1, 2};
  if (before(1, 0)) std::swap(order[0], order[1]);
  if (before(2, order[0])) {
    order[2] = order[1];
    order[1] = order[0];
    order[0] = 2;
  } else if (before(2, order[1])) {
    order[2] = order[1];
    order[1] = 2;
  }
  values = Vec3(A(order[0], order[0]), A(order[1], order[1]), A(order[2], order[2]));
  vectors << V.col(order[0]), V.col(order[1]), V.col(order[2]);
}

// The eigensystem of the symmetric 3x3 A as JacobiEigenDescending gives it, without trigonometry or iterated
// rotations unless its largest gap may be below 1e-3 of its largest eigenvalue. A - m I (m the mean eigenvalue) has
// the eigenvalues t, roots of t^3 - 3 p t - 2 q (6 p their sum of squares, 2 q their product), all within 2 sqrt(p)
// of zero; the one farthest from the other two (its gap at least half their spread, which is at least 3 sqrt(p)) is
// the largest when q >= 0, else the smallest, 2 sqrt(p) cos(acos(|q| / p^1.5) / 3) from zero on its side. It comes
// from Newton's steps (until they reach rounding) from a cubic in |q| / p^1.5 within 7e-5 of that cosine, its
// eigenvector from the kernel of A less it (accurate to rounding over its gap), and the other two from A within the
// plane normal to that vector by one plane rotation (orthonormal to rounding however close they come).
// Returns the sign of the vectors' determinant where their construction fixes it (the closed form's), else 0.
int SymmetricEigenDescending(const Mat3& A, Vec3& values, Mat3& vectors) {
  const double m = A.trace() / 3.0;
  const double b00 = A(0, 0) - m, b11 = A(1, 1) - m, b22 = A(2, 2) - m;
  const double a01 = A(0, 1), a02 = A(0, 2), a12 = A(1, 2);
  const double p = (b00 * b00 + b11 * b11 + b22 * b22 + 2.0 * (a01 * a01 + a02 * a02 + a12 * a12)) / 6.0;
  const double q = 0.5 * (b00 * (b11 * b22 - a12 * a12) - a01 * (a01 * b22 - a12 * a02) + a02 * (a01 * a12 - b11 * a02));
  const double root = std::sqrt(p);
  if (!(1.5 * root > 1e-3 * (std::abs(m) + 2.0 * root))) {
    JacobiEigenDescending(A, values, vectors);
    return 0;
  }
  const double side = q >= 0.0 ? 1.0 : -1.0;
  const double ratio = std::min(std::abs(q) / (p * root), 1.0);
  double t = side * 2.0 * root * (((0.00937448 * ratio - 0.04063051) * ratio + 0.16521472) * ratio + 0.86609252);
  // (a simple root, its derivative 3 (t^2 - p) at least 6 p there: the steps shrink quadratically)
  for (int i = 0; i < 16; ++i) {
    const double step = ((t * t - 3.0 * p) * t - 2.0 * q) / (3.0 * (t * t - p));
    t -= step;
    if (!(std::abs(step) > 4e-16 * std::abs(t))) break;
  }
  const double apart = m + t;
  Mat3 M = A;
  M.diagonal().array() -= apart;
  const Vec3 crosses[3] = {M.row(0).cross(M.row(1)), M.row(0).cross(M.row(2)), M.row(1).cross(M.row(2))};
  const double squares[3] = {crosses[0].squaredNorm(), crosses[1].squaredNorm(), crosses[2].squaredNorm()};
  int longest = 0;
  for (int c = 1; c < 3; ++c) {
    if (squares[c] > squares[longest]) longest = c;
  }
  const double length = std::sqrt(squares[longest]);  // (the norm as Eigen makes it)
  if (!(length > 0.0)) {
    JacobiEigenDescending(A, values, vectors);
    return 0;
  }
  const Vec3 w = crosses[longest] / length;
  const Vec3 u = w.unitOrthogonal();
  const Vec3 v = w.cross(u);
  const Vec3 Au = A * u, Av = A * v;
  const double c00 = u.dot(Au), c01 = 0.5 * (u.dot(Av) + v.dot(Au)), c11 = v.dot(Av);
  // The rotation by the smaller angle that zeroes c01: (c u - s v, s u + c v) with eigenvalues c00 - r c01, c11 + r c01.
  double c = 1.0, s = 0.0, r = 0.0;
  if (c01 != 0.0) {
    const double theta = (c11 - c00) / (2.0 * c01);
    r = std::copysign(1.0, theta) / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
    c = 1.0 / std::sqrt(r * r + 1.0);
    s = r * c;
  }
  double low = c00 - r * c01, high = c11 + r * c01;
  Vec3 lowVector = c * u - s * v, highVector = s * u + c * v;
  // (u, v, w) is right-handed (v = w x u), and so is (lowVector, highVector, w): (high, low, w) is a reflection
  // unless the two are swapped here, and (w, high, low) is the same columns turned cyclically.
  const bool swapped = low > high;
  if (swapped) {
    std::swap(low, high);
    std::swap(lowVector, highVector);
  }
  if (side > 0.0) {
    values = Vec3(apart, high, low);
    vectors << w, highVector, lowVector;
  } else {
    values = Vec3(high, low, apart);
    vectors << highVector, lowVector, w;
  }
  return swapped ? 1 : -1;
}

// The stretch block at singular values s (signed: the last carries the sign of J).
Mat3 StretchBlock(const TangentCoefficients& k, const Vec3& s) {
  const Vec3 t(s[1] * s[2], s[0] * s[2], s[0] * s[1]);
  Mat3 stretch = k.a * s * s.transpose() + k.lambdaS * t * t.transpose();
  stretch.diagonal().array() += k.shear;
  stretch(0, 1) += k.c * s[2];
  stretch(0, 2) += k.c * s[1];
  stretch(1, 2) += k.c * s[0];
  stretch(1, 0) = stretch(0, 1);
  stretch(2, 0) = stretch(0, 2);
  stretch(2, 1) = stretch(1, 2);
  return stretch;
}

// The modes of the negative eigenvalues of the tangent at F with their filtered - raw eigenvalue. Flattened: left to
// itself the compiler calls the stretch block, F^T F, F V, the determinants and A u out of line.
__attribute__((flatten)) void FindFilterModes(const TangentCoefficients& k, const Mat3& F, EigenFilter filter,
                                              double floor, FilterModes& out) {
  out.count = 0;
  SignedSvd svd;
  bool framed = false;
  bool stretchDefinite = false;  // the stretch block clearly positive definite: it adds no mode
  {
    // Most tangents have no negative eigenvalue: the singular values from the eigenvalues of F^T F (no SVD) show
    // it with a margin far above their rounding. Closer calls, and strongly compressed elements (where squaring
    // loses the small singular values' digits), need the frames.
    // With their vectors at once: few tangents leave before the frames below need them.
    const Mat3 FtF = F.transpose() * F;
    Vec3 s2;  // descending
    Mat3 V;
    const int handedness = SymmetricEigenDescending(FtF, s2, V);
    if (s2[2] > 1e-4 * k.ic) {
      const Vec3 s(std::sqrt(s2[0]), std::sqrt(s2[1]), std::copysign(std::sqrt(s2[2]), k.J));
      const double scale = k.shear + std::abs(k.c) * s[0] + (k.a + k.lambdaS * k.ic) * k.ic;
      const double margin = 1e-8 * scale;
      // The stretch block minus the margin positive definite: its leading minors positive.
      Mat3 S = StretchBlock(k, s);
      S.diagonal().array() -= margin;
      stretchDefinite = S(0, 0) > 0.0 && S(0, 0) * S(1, 1) - S(0, 1) * S(0, 1) > 0.0 && S.determinant() > 0.0;
      if (k.shear - std::abs(k.c) * s[0] > margin && stretchDefinite) return;
      // V from the eigenvectors of F^T F (orthonormal to rounding, whatever the gaps), U from F V, both made
      // rotations; the sign of J goes to the smallest singular value. F is far from singular here, so F V loses no
      // digits.
      {
        svd.V = V;
        if (handedness != 0 ? handedness < 0 : svd.V.determinant() < 0.0) svd.V.col(2) *= -1.0;
        const Mat3 FV = F * svd.V;
        const Vec3 u0 = FV.col(0).normalized();
        const Vec3 u1 = (FV.col(1) - FV.col(1).dot(u0) * u0).normalized();
        svd.U << u0, u1, u0.cross(u1);
        svd.sigma = Vec3(u0.dot(FV.col(0)), u1.dot(FV.col(1)), svd.U.col(2).dot(FV.col(2)));
        framed = true;
      }
    }
  }
  if (!framed) svd = ComputeSignedSvd(F);
  const Vec3& s = svd.sigma;
  // X = sum_n w_n u_(rows n) v_(cols n)^T, of unit norm: each column from zero, the terms added in turn, each the
  // product of w_n u_(rows n) by an entry of V (Eigen's sum of outer products, to the bit), a column to a vector.
  const Four u[3] = {Four{svd.U(0, 0), svd.U(1, 0), svd.U(2, 0), 0.0}, Four{svd.U(0, 1), svd.U(1, 1), svd.U(2, 1), 0.0},
                     Four{svd.U(0, 2), svd.U(1, 2), svd.U(2, 2), 0.0}};
  auto add = [&](double value, auto rows, auto cols, auto w) {
    if (!(value < 0.0)) return;
    Four scaled[std::tuple_size_v<decltype(w)>];
    for (size_t n = 0; n < w.size(); ++n) scaled[n] = w[n] * u[rows[n]];
    double* X = out.X[out.count];
    for (int c = 0; c < 3; ++c) {
      Four column = Four{0.0, 0.0, 0.0, 0.0} + scaled[0] * svd.V(c, cols[0]);
      for (size_t n = 1; n < w.size(); ++n) column += scaled[n] * svd.V(c, cols[n]);
      *reinterpret_cast<Four*>(X + 4 * c) = column;
    }
    out.weight[out.count++] = FilterEigenvalue(value, filter, floor) - value;
  };
  const double r = 1.0 / std::sqrt(2.0);
  // The axis pair (i, j) with the third axis k, written out for each pair (their rows and columns known to the
  // compiler).
  auto pairModes = [&](auto i, auto j, auto third) __attribute__((always_inline)) {
    constexpr std::array<int, 2> rows{decltype(i)::value, decltype(j)::value};
    constexpr std::array<int, 2> cols{decltype(j)::value, decltype(i)::value};
    add(k.shear - k.c * s[decltype(third)::value], rows, cols, std::array<double, 2>{r, r});
    add(k.shear + k.c * s[decltype(third)::value], rows, cols, std::array<double, 2>{r, -r});
  };
  using A0 = std::integral_constant<int, 0>;
  using A1 = std::integral_constant<int, 1>;
  using A2 = std::integral_constant<int, 2>;
  pairModes(A0(), A1(), A2());
  pairModes(A0(), A2(), A1());
  pairModes(A1(), A2(), A0());
  // A stretch block found clearly positive definite above, or now (its leading minors, less a margin far above
  // their rounding), adds no mode: no eigensystem. Near rest its eigenvalues are all positive, two of them repeated.
  if (stretchDefinite) return;
  const Mat3 stretch = StretchBlock(k, s);
  {
    Mat3 S = stretch;
    S.diagonal().array() -= 1e-8 * (std::abs(S(0, 0)) + std::abs(S(1, 1)) + std::abs(S(2, 2)) + std::abs(S(0, 1)) +
                                    std::abs(S(0, 2)) + std::abs(S(1, 2)));
    if (S(0, 0) > 0.0 && S(0, 0) * S(1, 1) - S(0, 1) * S(0, 1) > 0.0 && S.determinant() > 0.0) return;
  }
  // The direct solver, unless eigenvalues come close: it loses digits of the eigenvectors of (nearly) repeated
  // eigenvalues, where the iterative one does not. The direct one's vectors only when one of its values is negative
  // (no mode is added otherwise).
  Eigen::SelfAdjointEigenSolver<Mat3> eigen;
  eigen.computeDirect(stretch, Eigen::EigenvaluesOnly);
  const Vec3 values = eigen.eigenvalues();
  if (std::min(values[1] - values[0], values[2] - values[1]) <= 1e-3 * values.cwiseAbs().maxCoeff()) {
    eigen.compute(stretch);
  } else if (values[0] < 0.0 || values[1] < 0.0 || values[2] < 0.0) {
    eigen.computeDirect(stretch);
  } else {
    return;
  }
  static constexpr std::array<int, 3> kAxes{0, 1, 2};
  for (int e = 0; e < 3; ++e) {
    const Vec3 w = eigen.eigenvectors().col(e);
    add(eigen.eigenvalues()[e], kAxes, kAxes, std::array<double, 3>{w[0], w[1], w[2]});
  }
}

}  // namespace

void AddStableNeoHookean(double mu, double lambda, const Mat3& F, EvalLevel level, bool fast, MaterialPoint& out) {
  const double muS = 4.0 / 3.0 * mu;
  const double lambdaS = lambda + 5.0 / 6.0 * mu;
  const double ic = F.squaredNorm();
  const Mat3 cof = Cofactor(F);
  const double J = F.col(0).dot(cof.col(0));
  out.psi += 0.5 * muS * (ic - 3.0) - 0.5 * muS * std::log((ic + 1.0) / 4.0) + 0.5 * lambdaS * (J - 1.0) * (J - 1.0) -
             0.75 * muS * (J - 1.0);
  if (level == EvalLevel::kEnergy) return;
  const double shear = muS * (1.0 - 1.0 / (ic + 1.0));
  const double volume = lambdaS * (J - 1.0) - 0.75 * muS;
  out.P += shear * F + volume * cof;
  if (level != EvalLevel::kHessian) return;
  const Vec9 f = Flatten(F);
  const Vec9 g = Flatten(cof);
  out.dPdF.diagonal().array() += shear;
  out.dPdF.noalias() += (2.0 * muS / ((ic + 1.0) * (ic + 1.0))) * f * f.transpose();
  out.dPdF.noalias() += lambdaS * g * g.transpose();
  if (!fast) out.dPdF += volume * VolumeCurvature(F);
}

bool FilterStableNeoHookeanTangent(double mu, double lambda, const Mat3& F, EigenFilter filter, double floor,
                                   Mat9& dPdF) {
  FilterModes modes;
  FindFilterModes(CoefficientsAt(mu, lambda, F, F.col(0).dot(F.col(1).cross(F.col(2)))), F, filter, floor, modes);
  for (int m = 0; m < modes.count; ++m) {
    const Vec9 q = Flatten(modes.Mode(m));
    dPdF.noalias() += (modes.weight[m] * q) * q.transpose();
  }
  // Exact symmetry, so that assembled systems stay symmetric to the last bit.
  if (modes.count > 0) dPdF = (0.5 * (dPdF + dPdF.transpose())).eval();
  return modes.count > 0;
}

namespace {

// A G^T (A 3x3, G an element's 4x3 shape gradients, g its columns: Four values over the nodes each) as the element's
// 12 values node by node (value 3 a + r: row r of node a's column), each sum as Eigen's product of A by the
// transpose makes it, to the bit: rows 0 and 1 summed from the first term, row 2 from the last. The nodes are the
// lanes (three products and two sums a row for all four), then turned into node order by six shuffles.
template <typename Matrix>
__attribute__((always_inline)) inline void TimesShapeColumns(const Matrix& A, const Four (&g)[3], double* out) {
  const Four v0 = (A(0, 0) * g[0] + A(0, 1) * g[1]) + A(0, 2) * g[2];
  const Four v1 = (A(1, 0) * g[0] + A(1, 1) * g[1]) + A(1, 2) * g[2];
  const Four v2 = A(2, 0) * g[0] + (A(2, 1) * g[1] + A(2, 2) * g[2]);
  const Four x = __builtin_shuffle(v0, v1, FourIndex{0, 4, 2, 6});  // (v0[0], v1[0], v0[2], v1[2])
  const Four y = __builtin_shuffle(v2, v0, FourIndex{0, 5, 2, 7});  // (v2[0], v0[1], v2[2], v0[3])
  const Four z = __builtin_shuffle(v1, v2, FourIndex{1, 5, 3, 7});  // (v1[1], v2[1], v1[3], v2[3])
  *reinterpret_cast<Four*>(out) = __builtin_shuffle(x, y, FourIndex{0, 1, 4, 5});
  *reinterpret_cast<Four*>(out + 4) = __builtin_shuffle(z, x, FourIndex{0, 1, 6, 7});
  *reinterpret_cast<Four*>(out + 8) = __builtin_shuffle(y, z, FourIndex{2, 3, 6, 7});
}

// Also compiled for AVX, taken where the processor runs it (the same operations in AVX's encoding, none fused: the
// same bits in fewer instructions, its loads folded into the arithmetic).
KELVO_AVX_CLONES __attribute__((flatten)) void AddNeoHookeanElement(
    const TetRest& rest, const Eigen::Matrix<double, 4, 3>& G, const ElementMaterial& m, const Mat3& F, EvalLevel level,
    MaterialPsdStrategy strategy, ElementResult& out) {
  // Energy and gradient as AddStableNeoHookean and AddMaterialPoint give them, operation for operation (the same
  // bits), without the material point's 9x9 tangent. Flattened: left to itself the compiler calls Eigen's loops (for
  // P, or for its product) and the filter's modes out of line.
  const Mat3 cof = Cofactor(F);
  const double J = F.col(0).dot(cof.col(0));
  const TangentCoefficients k = CoefficientsAt(m.mu, m.lambda, F, J);
  const double ic = k.ic;
  const double volume = rest.volume;
  if (out.sink == nullptr || out.sink->energy) {
    double psi = 0.0;
    psi += 0.5 * k.muS * (ic - 3.0) - 0.5 * k.muS * std::log((ic + 1.0) / 4.0) +
           0.5 * k.lambdaS * (J - 1.0) * (J - 1.0) - 0.75 * k.muS * (J - 1.0);
    out.energy += volume * psi;
  }
  if (level == EvalLevel::kEnergy) return;
  const Four g[3] = {*reinterpret_cast<const Four*>(G.col(0).data()), *reinterpret_cast<const Four*>(G.col(1).data()),
                     *reinterpret_cast<const Four*>(G.col(2).data())};
  if (out.sink == nullptr || out.sink->gradient) {
    // (Flattened on its own: fewer instructions than inline in the whole.) volume (P G^T) as Eigen makes it: the
    // volume taken into P first.
    [&]() __attribute__((flatten)) {
      const double shear = k.muS * (1.0 - 1.0 / (ic + 1.0));
      const Mat3 P = volume * (shear * F + k.c * cof);
      Vec12 gradient;
      TimesShapeColumns(P, g, gradient.data());
      out.gradient += gradient;
    }();
  }
  if (level != EvalLevel::kHessian) return;
  // B^T (dP/dF) B block by block over nodes a and b with g_a = G.row(a):
  //   shear (g_a . g_b) I + a (F g_a)(F g_b)^T + lambda' (cof F g_a)(cof F g_b)^T - c [F (g_a x g_b)]_x,
  // the last the derivative of cof F g_a along node b, and each filter mode w vec(X) vec(X)^T adds
  // w (X g_a)(X g_b)^T. The rank-one terms go in as columns of 12 values (node by node) with their weights; each
  // block of the upper triangle is computed once and mirrored.
  const double c = strategy == MaterialPsdStrategy::FAST ? 0.0 : k.c;
  FilterModes modes;
  EigenFilter filter = EigenFilter::kClamp;
  if (EigenFilterOf(strategy, filter)) FindFilterModes(k, F, filter, PsdFloor(m.GetStiffnessScale()), modes);
  const int columns = 2 + modes.count;
  Eigen::Matrix<double, 12, 11> Q;  // weighted, and plain
  Eigen::Matrix<double, 12, 11> R;
  auto addColumn = [&](int n, const auto& A, double weight) __attribute__((always_inline)) {
    TimesShapeColumns(A, g, &R(0, n));
    for (int p = 0; p < 3; ++p)
      *reinterpret_cast<Four*>(&Q(4 * p, n)) = weight * *reinterpret_cast<const Four*>(&R(4 * p, n));
  };
  addColumn(0, F, k.a);
  addColumn(1, cof, k.lambdaS);
  for (int n = 0; n < modes.count; ++n) addColumn(2 + n, modes.Mode(n), modes.weight[n]);
  // G G^T a column to a vector (the nodes as lanes), each entry summed as Eigen's product sums it: the first two
  // terms, then the third.
  Eigen::Matrix4d shapes;
  for (int b = 0; b < 4; ++b)
    *reinterpret_cast<Four*>(shapes.col(b).data()) = (g[0] * G(b, 0) + g[1] * G(b, 1)) + g[2] * G(b, 2);
  // The rank-one terms' sum, in the blocks on and above the diagonal alone (the only ones read): the columns of node
  // b down to its own rows, each summed term by term in the order of the columns of Q, four rows to a vector (the
  // rows past node b's, up to the next four, summed too and not read). Each entry is the product of the first term,
  // then each further product added in turn: Eigen's column sums, to the bit, in a quarter of the vector operations
  // where the AVX copy runs (Eigen's packets here are SSE2's pairs, with a scalar tail for three rows).
  // The count of terms is a constant for the few counts most elements have (no filter mode to three of them): their
  // loops written out, the same sums in the same order.
  Mat12 T;
  auto nodeColumns = [&](auto node, auto count) __attribute__((always_inline)) {
    constexpr int b = decltype(node)::value, fours = b == 0 ? 1 : b == 1 ? 2 : 3;
    for (int j = 3 * b; j < 3 * b + 3; ++j) {
      Four column[fours];
      for (int p = 0; p < fours; ++p) column[p] = *reinterpret_cast<const Four*>(&Q(4 * p, 0)) * R(j, 0);
      for (int n = 1; n < int(count); ++n) {
        const double r = R(j, n);
        for (int p = 0; p < fours; ++p) column[p] += *reinterpret_cast<const Four*>(&Q(4 * p, n)) * r;
      }
      for (int p = 0; p < fours; ++p) *reinterpret_cast<Four*>(&T(4 * p, j)) = column[p];
    }
  };
  using N0 = std::integral_constant<int, 0>;
  using N1 = std::integral_constant<int, 1>;
  using N2 = std::integral_constant<int, 2>;
  using N3 = std::integral_constant<int, 3>;
  auto allColumns = [&](auto count) __attribute__((always_inline)) {
    nodeColumns(N0(), count);
    nodeColumns(N1(), count);
    nodeColumns(N2(), count);
    nodeColumns(N3(), count);
  };
  switch (columns) {
    case 2: allColumns(std::integral_constant<int, 2>()); break;
    case 3: allColumns(std::integral_constant<int, 3>()); break;
    case 4: allColumns(std::integral_constant<int, 4>()); break;
    case 5: allColumns(std::integral_constant<int, 5>()); break;
    default: allColumns(columns); break;
  }
  // Each block (a, b) on and above the diagonal goes in once, with its mirror (b, a): into H (column-major), or into
  // the sink's blocks (row-major) with its diagonal term (the blocks' places known to the compiler: one add per entry,
  // written out). Entry (r, c) of a target block t is t[rowStride * r + columnStride * c].
  double cF[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) cF[i][j] = c * F(i, j);
  // What each entry of an off-diagonal block (a, b) adds to the rank-one sum, row by row (the first eight as two
  // vectors, the last alone): the diagonal term d = shear (g_a . g_b) on the diagonal, and off it -[n]_x with
  // n = c F (g_a x g_b). An entry with nothing to add adds -0 (x + -0 is x, whatever x is); x - n is x + -n. The six
  // pairs a < b (numbered (0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)) as the lanes of vectors, four and two (the
  // second four's last two lanes repeat its first two): n with the operations and order of Eigen's product (c F times
  // the cross product, the first two rows summed from the first term, the last from the last), then turned into
  // each pair's two vectors by a transpose.
  Four pairTerms[8][2];
  {
    const Four negativeZero = {-0.0, -0.0, -0.0, -0.0};
    // c F's entries, each in every lane (made once for both vectors of pairs).
    Four cFLanes[3][3];
    if (c != 0.0) {
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) cFLanes[i][j] = Four{cF[i][j], cF[i][j], cF[i][j], cF[i][j]};
    }
    // Lane p of r0..r3 as out[2 p] (every second vector: a pair's two vectors are adjacent).
    auto transpose = [](const Four& r0, const Four& r1, const Four& r2, const Four& r3, Four* out)
        __attribute__((always_inline)) {
      const Four t0 = __builtin_shuffle(r0, r1, FourIndex{0, 4, 2, 6});  // (r0[0], r1[0], r0[2], r1[2])
      const Four t1 = __builtin_shuffle(r0, r1, FourIndex{1, 5, 3, 7});  // (r0[1], r1[1], r0[3], r1[3])
      const Four t2 = __builtin_shuffle(r2, r3, FourIndex{0, 4, 2, 6});
      const Four t3 = __builtin_shuffle(r2, r3, FourIndex{1, 5, 3, 7});
      out[0] = __builtin_shuffle(t0, t2, FourIndex{0, 1, 4, 5});
      out[2] = __builtin_shuffle(t1, t3, FourIndex{0, 1, 4, 5});
      out[4] = __builtin_shuffle(t0, t2, FourIndex{2, 3, 6, 7});
      out[6] = __builtin_shuffle(t1, t3, FourIndex{2, 3, 6, 7});
    };
    auto pairs = [&](auto half) __attribute__((always_inline)) {
      constexpr int h = decltype(half)::value;
      constexpr FourIndex first = h == 0 ? FourIndex{0, 0, 0, 1} : FourIndex{1, 2, 1, 2};
      constexpr FourIndex second = h == 0 ? FourIndex{1, 2, 3, 2} : FourIndex{3, 3, 3, 3};
      const Four d = k.shear * Four{shapes(first[0], second[0]), shapes(first[1], second[1]),
                                    shapes(first[2], second[2]), shapes(first[3], second[3])};
      Four n[3] = {negativeZero, negativeZero, negativeZero}, negative[3] = {negativeZero, negativeZero, negativeZero};
      if (c != 0.0) {
        Four ga[3], gb[3];
        for (int i = 0; i < 3; ++i) {
          ga[i] = __builtin_shuffle(g[i], first);
          gb[i] = __builtin_shuffle(g[i], second);
        }
        const Four cross[3] = {ga[1] * gb[2] - ga[2] * gb[1], ga[2] * gb[0] - ga[0] * gb[2],
                               ga[0] * gb[1] - ga[1] * gb[0]};
        for (int i = 0; i < 2; ++i)
          n[i] = cFLanes[i][0] * cross[0] + cFLanes[i][1] * cross[1] + cFLanes[i][2] * cross[2];
        n[2] = cFLanes[2][0] * cross[0] + (cFLanes[2][1] * cross[1] + cFLanes[2][2] * cross[2]);
        for (int i = 0; i < 3; ++i) negative[i] = -n[i];
      }
      // Pair p's first vector (d, n2, -n1, -n2), its second (d, n0, n1, -n0).
      transpose(d, n[2], negative[1], negative[2], &pairTerms[4 * h][0]);
      transpose(d, n[0], n[1], negative[0], &pairTerms[4 * h][1]);
    };
    pairs(std::integral_constant<int, 0>());
    pairs(std::integral_constant<int, 1>());
  }
  auto addBlocks = [&](auto intoSink) __attribute__((always_inline)) {
    constexpr bool toSink = decltype(intoSink)::value;
    constexpr int rowStride = toSink ? 3 : 1, columnStride = toSink ? 1 : 12;
    double* H = out.hessian.data();
    const ElementBlockSink* sink = out.sink;
    double discard[9] = {};  // (the blocks of a held node: no branch per entry)
    const double diagonal = toSink ? sink->diagonal : 0.0;
    auto target = [&](int a, int b) __attribute__((always_inline)) -> double* {
      if constexpr (toSink) {
        const int32_t slot = sink->slots[4 * a + b];
        return slot < 0 ? discard : sink->blocks + 9 * size_t(slot);
      } else {
        return H + 36 * b + 3 * a;
      }
    };
    auto addBlock = [&](auto nodeA, auto nodeB) __attribute__((always_inline)) {
      constexpr int a = decltype(nodeA)::value, b = decltype(nodeB)::value;
      if constexpr (a == b && toSink) {
        // Symmetric: entry (i, j) below the diagonal is the upper one's (j, i). The nine values of the target in
        // their order as two vectors and one value, each (T + term) volume + damping: the term d on the diagonal,
        // -0 off it (x + -0 is x), and likewise the damping's diagonal term.
        double* t = target(a, a);
        const double d = k.shear * shapes(a, a);
        auto at = [&](int i, int j) __attribute__((always_inline)) { return T(3 * a + i, 3 * a + j); };
        const Four first = {at(0, 0), at(0, 1), at(0, 2), at(0, 1)}, second = {at(1, 1), at(1, 2), at(0, 2), at(1, 2)};
        const Four term = {d, -0.0, -0.0, -0.0}, damping = {diagonal, -0.0, -0.0, -0.0};
        *reinterpret_cast<Four*>(t) += volume * (first + term) + damping;
        *reinterpret_cast<Four*>(t + 4) += volume * (second + term) + damping;
        t[8] += volume * (at(2, 2) + d) + diagonal;
      } else if constexpr (a == b) {
        double block[3][3];
        for (int i = 0; i < 3; ++i) {
          for (int j = 0; j < 3; ++j) block[i][j] = T(3 * a + i, 3 * b + j);
          block[i][i] += k.shear * shapes(a, b);
        }
        // Symmetric: the upper triangle mirrored.
        double* t = target(a, a);
        for (int i = 0; i < 3; ++i) {
          t[(rowStride + columnStride) * i] += volume * block[i][i];
          for (int j = i + 1; j < 3; ++j) {
            const double value = volume * block[i][j];
            t[rowStride * i + columnStride * j] += value;
            t[rowStride * j + columnStride * i] += value;
          }
        }
      } else {
        constexpr int pair = a == 0 ? b - 1 : a == 1 ? b + 1 : 5;
        const Four add0 = pairTerms[pair][0], add1 = pairTerms[pair][1];
        const double d = add0[0];
        // Entry (i, j) of the block with its term added.
        auto entry = [&](int i, int j) __attribute__((always_inline)) {
          const int e = 3 * i + j;
          return T(3 * a + i, 3 * b + j) + (e < 4 ? add0[e] : e < 8 ? add1[e - 4] : d);
        };
        if constexpr (toSink) {
          // Once, into the pair's block above the diagonal (the smaller slot: blocks are numbered row by row), as it
          // stands or transposed; the sink's owner makes the one below its transpose.
          const int32_t ab = sink->slots[4 * a + b], ba = sink->slots[4 * b + a];
          if (ab <= ba) {
            // As it stands: the target's nine values in their order (the block's rows) added as two vectors and one
            // value.
            double* t = ab < 0 ? discard : sink->blocks + 9 * size_t(ab);
            auto at = [&](int e) __attribute__((always_inline)) { return T(3 * a + e / 3, 3 * b + e % 3); };
            const Four first = {at(0), at(1), at(2), at(3)}, second = {at(4), at(5), at(6), at(7)};
            *reinterpret_cast<Four*>(t) += volume * (first + add0);
            *reinterpret_cast<Four*>(t + 4) += volume * (second + add1);
            t[8] += volume * (at(8) + d);
          } else {
            double* t = sink->blocks + 9 * size_t(ba);
            for (int i = 0; i < 3; ++i)
              for (int j = 0; j < 3; ++j) t[3 * j + i] += volume * entry(i, j);
          }
        } else {
          double* ab = target(a, b);
          double* ba = target(b, a);
          for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
              const double value = volume * entry(i, j);
              ab[rowStride * i + columnStride * j] += value;
              ba[rowStride * j + columnStride * i] += value;
            }
          }
        }
      }
    };
    addBlock(N0(), N0());
    addBlock(N0(), N1());
    addBlock(N0(), N2());
    addBlock(N0(), N3());
    addBlock(N1(), N1());
    addBlock(N1(), N2());
    addBlock(N1(), N3());
    addBlock(N2(), N2());
    addBlock(N2(), N3());
    addBlock(N3(), N3());
  };
  if (out.sink != nullptr) {
    addBlocks(std::true_type());
  } else {
    addBlocks(std::false_type());
  }
}

}  // namespace

const MaterialModel kNeoHookeanModel{SoftMaterialType::NEO_HOOKEAN, MaterialPsdStrategy::PROJECTION,
                                     kCommonStrategies | StrategyBit(MaterialPsdStrategy::FAST), true, &EvaluateNeoHookean,
                                     &AddNeoHookeanElement, true};

}  // namespace kelvo::materials
