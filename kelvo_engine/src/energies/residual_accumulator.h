// Sums the energy, gradient and Gauss-Newton Hessian of terms written in a residual r(u) whose
// derivative dr/du is A: the articulated terms. A term that depends on a few consecutive DoFs
// only gives A over those columns, from `col0` on.
#pragma once

#include <Eigen/Core>

#include <cmath>
#include <type_traits>

namespace kelvo::energies {

struct ResidualAccumulator {
  double energy = 0.0;
  Eigen::VectorXd* g = nullptr;
  Eigen::MatrixXd* H = nullptr;
  // Spring: the Hessian of a saturated spring is its fitted secant, the capped force over the stretch
  // in every direction, rather than the exact one (no curvature along the stretch).
  bool fittedSaturation = false;
  bool WantsDerivatives() const { return g != nullptr || H != nullptr; }
  // E(r) with gradient gr and Hessian Hr with respect to r.
  template <class GR, class HR, class AM>
  void Add(double e, const Eigen::MatrixBase<GR>& gr, const Eigen::MatrixBase<HR>& Hr, const Eigen::MatrixBase<AM>& A,
           int col0 = 0) {
    energy += e;
    const Eigen::Index m = A.cols();
    if constexpr (std::is_same_v<GR, Residual> && std::is_same_v<HR, ResidualHessian> &&
                  std::is_same_v<AM, ResidualHessian>) {
      if (A.rows() == 3 && m == 3) {
        Add3(gr.derived().data(), Hr.derived().data(), A.derived().data(), col0);
        return;
      }
    }
    if (g != nullptr) g->segment(col0, m) += A.transpose() * gr;
    if (H != nullptr) H->block(col0, col0, m, m) += A.transpose() * Hr * A;
  }
  // |v|² of three entries, summed as the bounded sizes' norms sum them: the first two, then the third.
  static double SquaredNorm3(const double* v) { return v[0] * v[0] + v[1] * v[1] + v[2] * v[2]; }
  // Add's products for a residual of three entries over three DoFs (a joint's 3D rotation), all
  // column-major 3 x 3 (gr: 3): each entry's three products summed in order, as the products of
  // the bounded sizes sum them, without their loops over sizes known only at run time.
  void Add3(const double* gr, const double* Hr, const double* A, int col0) {
    if (g != nullptr) {
      for (int i = 0; i < 3; ++i) {
        const double* a = A + 3 * i;  // (column i of A: row i of Aᵀ)
        (*g)[col0 + i] += a[0] * gr[0] + a[1] * gr[1] + a[2] * gr[2];
      }
    }
    if (H == nullptr) return;
    double T[9];  // Aᵀ Hr, row-major
    for (int i = 0; i < 3; ++i) {
      const double* a = A + 3 * i;
      for (int k = 0; k < 3; ++k) {
        const double* h = Hr + 3 * k;
        T[3 * i + k] = a[0] * h[0] + a[1] * h[1] + a[2] * h[2];
      }
    }
    for (int j = 0; j < 3; ++j) {
      const double* a = A + 3 * j;
      double* column = &(*H)(col0, col0 + j);
      for (int i = 0; i < 3; ++i) {
        const double* t = T + 3 * i;
        column[i] += t[0] * a[0] + t[1] * a[1] + t[2] * a[2];
      }
    }
  }
  // The residuals of the articulated terms have at most six entries (a joint's coordinates, a point,
  // a rotation): they and their Hessians are kept on the stack. A residual of no bounded size goes
  // to the heap.
  static constexpr int kMaxResidual = 6;
  using Residual = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, kMaxResidual, 1>;
  using ResidualHessian = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, kMaxResidual, kMaxResidual>;
  template <class R>
  static constexpr bool kBounded = R::MaxRowsAtCompileTime != Eigen::Dynamic && R::MaxRowsAtCompileTime <= kMaxResidual;
  template <class R>
  using ResidualOf = std::conditional_t<kBounded<R>, Residual, Eigen::VectorXd>;
  template <class R>
  using HessianOf = std::conditional_t<kBounded<R>, ResidualHessian, Eigen::MatrixXd>;
  // w/2 |r|².
  template <class R, class AM>
  void Quadratic(double w, const Eigen::MatrixBase<R>& r, const Eigen::MatrixBase<AM>& A, int col0 = 0) {
    if (w == 0.0) return;
    if constexpr (std::is_same_v<R, Residual> && std::is_same_v<AM, ResidualHessian>) {
      // (three entries over three DoFs: gr and Hr made as the bounded sizes make them, w times each entry of r
      // and of the identity, on the stack, and taken by Add3)
      if (r.size() == 3 && A.rows() == 3 && A.cols() == 3) {
        const double* v = r.derived().data();
        const double gr[3] = {w * v[0], w * v[1], w * v[2]};
        const double d = w * 1.0, o = w * 0.0;
        const double Hr[9] = {d, o, o, o, d, o, o, o, d};
        energy += 0.5 * w * SquaredNorm3(v);
        Add3(gr, Hr, A.derived().data(), col0);
        return;
      }
    }
    const ResidualOf<R> rv = r;
    const ResidualOf<R> gr = w * rv;
    const HessianOf<R> Hr = w * HessianOf<R>::Identity(rv.size(), rv.size());
    Add(0.5 * w * rv.squaredNorm(), gr, Hr, A, col0);
  }
  // w/2 |r|² of the consecutive DoFs from col0 on, r their own (dr/du = I): Quadratic's sums with
  // the identity's products left out (they add nothing).
  void Diagonal(double w, const Residual& r, int col0) {
    if (w == 0.0) return;
    energy += 0.5 * w * r.squaredNorm();
    for (Eigen::Index i = 0; i < r.size(); ++i) {
      if (g != nullptr) (*g)[col0 + i] += w * r[i];
      if (H != nullptr) (*H)(col0 + i, col0 + i) += w;
    }
  }
  // w/2 r² of the single DoF `dof` (dr/du_dof = 1).
  void Scalar(double w, double r, int dof) {
    if (w == 0.0) return;
    energy += 0.5 * w * r * r;
    if (g != nullptr) (*g)[dof] += w * r;
    if (H != nullptr) (*H)(dof, dof) += w;
  }
  // k/2 |r|² up to the saturation distance s (when positive), linear beyond: the force k|r| is
  // capped at k s. Its Hessian beyond: k s / |r| (I - r̂r̂ᵀ) exact, k s / |r| I fitted.
  template <class R, class AM>
  void Spring(double k, double saturation, const Eigen::MatrixBase<R>& r, const Eigen::MatrixBase<AM>& A,
              int col0 = 0) {
    if (!(k > 0.0)) return;
    const ResidualOf<R> rv = r;
    double a;
    if constexpr (std::is_same_v<R, Residual>) {
      a = rv.size() == 3 ? std::sqrt(SquaredNorm3(rv.data())) : rv.norm();
    } else {
      a = rv.norm();
    }
    if (!(saturation > 0.0) || a <= saturation) {
      Quadratic(k, rv, A, col0);
      return;
    }
    const double cap = k * saturation;
    const ResidualOf<R> n = rv / a;
    HessianOf<R> Hr = (cap / a) * HessianOf<R>::Identity(rv.size(), rv.size());
    if (!fittedSaturation) Hr -= (cap / a) * n * n.transpose();
    const ResidualOf<R> gr = cap * n;
    Add(cap * a - cap * saturation / 2.0, gr, Hr, A, col0);
  }
};

}  // namespace kelvo::energies
