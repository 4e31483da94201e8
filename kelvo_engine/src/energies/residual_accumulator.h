// Sums the energy, gradient and Gauss-Newton Hessian of terms written in a residual r(u) whose
// derivative dr/du is A: the articulated terms. A term that depends on a few consecutive DoFs
// only gives A over those columns, from `col0` on.
#pragma once

#include <Eigen/Core>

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
  void Add(double e, const Eigen::VectorXd& gr, const Eigen::MatrixXd& Hr, const Eigen::MatrixXd& A, int col0 = 0) {
    energy += e;
    const Eigen::Index m = A.cols();
    if (g != nullptr) g->segment(col0, m) += A.transpose() * gr;
    if (H != nullptr) H->block(col0, col0, m, m) += A.transpose() * Hr * A;
  }
  // w/2 |r|².
  void Quadratic(double w, const Eigen::VectorXd& r, const Eigen::MatrixXd& A, int col0 = 0) {
    if (w == 0.0) return;
    Add(0.5 * w * r.squaredNorm(), w * r, w * Eigen::MatrixXd::Identity(r.size(), r.size()), A, col0);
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
  void Spring(double k, double saturation, const Eigen::VectorXd& r, const Eigen::MatrixXd& A, int col0 = 0) {
    if (!(k > 0.0)) return;
    const double a = r.norm();
    if (!(saturation > 0.0) || a <= saturation) {
      Quadratic(k, r, A, col0);
      return;
    }
    const double cap = k * saturation;
    const Eigen::VectorXd n = r / a;
    Eigen::MatrixXd Hr = (cap / a) * Eigen::MatrixXd::Identity(r.size(), r.size());
    if (!fittedSaturation) Hr -= (cap / a) * n * n.transpose();
    Add(cap * a - cap * saturation / 2.0, cap * n, Hr, A, col0);
  }
};

}  // namespace kelvo::energies
