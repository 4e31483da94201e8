// Sums the energy, gradient and Gauss-Newton Hessian of terms written in a residual r(u) whose
// derivative dr/du is A: the articulated terms. A term that depends on a few consecutive DoFs
// only gives A over those columns, from `col0` on.
#pragma once

#include <Eigen/Core>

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
    if (g != nullptr) g->segment(col0, m) += A.transpose() * gr;
    if (H != nullptr) H->block(col0, col0, m, m) += A.transpose() * Hr * A;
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
    const double a = rv.norm();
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
