// Sums the energy, gradient and Gauss-Newton Hessian of terms written in a residual r(u) whose
// derivative dr/du is A (full width over the u of one body): the articulated terms.
#pragma once

#include <Eigen/Core>

namespace kelvo::energies {

struct ResidualAccumulator {
  double energy = 0.0;
  Eigen::VectorXd* g = nullptr;
  Eigen::MatrixXd* H = nullptr;
  bool WantsDerivatives() const { return g != nullptr || H != nullptr; }
  // E(r) with gradient gr and Hessian Hr with respect to r.
  void Add(double e, const Eigen::VectorXd& gr, const Eigen::MatrixXd& Hr, const Eigen::MatrixXd& A) {
    energy += e;
    if (g != nullptr) *g += A.transpose() * gr;
    if (H != nullptr) *H += A.transpose() * Hr * A;
  }
  // w/2 |r|².
  void Quadratic(double w, const Eigen::VectorXd& r, const Eigen::MatrixXd& A) {
    if (w == 0.0) return;
    Add(0.5 * w * r.squaredNorm(), w * r, w * Eigen::MatrixXd::Identity(r.size(), r.size()), A);
  }
  // k/2 |r|² up to the saturation distance s (when positive), linear beyond: the force k|r| is
  // capped at k s.
  void Spring(double k, double saturation, const Eigen::VectorXd& r, const Eigen::MatrixXd& A) {
    if (!(k > 0.0)) return;
    const double a = r.norm();
    if (!(saturation > 0.0) || a <= saturation) {
      Quadratic(k, r, A);
      return;
    }
    const double cap = k * saturation;
    const Eigen::VectorXd n = r / a;
    const Eigen::MatrixXd Hr = (cap / a) * (Eigen::MatrixXd::Identity(r.size(), r.size()) - n * n.transpose());
    Add(cap * a - cap * saturation / 2.0, cap * n, Hr, A);
  }
};

}  // namespace kelvo::energies
