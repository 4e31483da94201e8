#include "bodies/rod_shell/rod_shell_derivatives.h"

#include <Eigen/Eigenvalues>
#include <Eigen/QR>
#include <cmath>

namespace kelvo::energies::stencils {

namespace {

using jet::Jet;
using Eigen::Matrix;
using Eigen::Vector3d;

V3<double> At(const double* q, int node) { return {q[3 * node], q[3 * node + 1], q[3 * node + 2]}; }
Vector3d Vec(const double* q, int node) { return Vector3d(q[3 * node], q[3 * node + 1], q[3 * node + 2]); }

// The constant linear map from a stencil's N coordinates to the M it depends on (y = map q), with
// an orthonormal basis of the map's row space: Hessians in y come back as mapᵀ H map, and their
// projection to positive semi-definite is done on basisᵀ (mapᵀ H map) basis = reducedᵀ H reduced.
template <int M, int N>
struct Reduction {
  Matrix<double, M, N> map;
  Matrix<double, N, M> basis;
  Matrix<double, M, M> reduced;

  explicit Reduction(const Matrix<double, M, N>& p) : map(p) {
    const Eigen::HouseholderQR<Matrix<double, N, M>> qr(p.transpose());
    basis = qr.householderQ() * Matrix<double, N, M>::Identity();
    reduced = map * basis;
  }

  // The stencil's derivatives from the value, gradient g and Hessian h over y.
  void Finish(double value, const Matrix<double, M, 1>& g, const Matrix<double, M, M>& h, StencilOrder order,
              StencilDerivatives<N>& out) const {
    out.value = value;
    if (order == StencilOrder::kValue) return;
    out.gradient = map.transpose() * g;
    if (order == StencilOrder::kGradient) return;
    // (small fixed-size products, coefficient by coefficient rather than through the blocked kernel)
    auto full = [&] {
      const Matrix<double, M, N> hm = h.lazyProduct(map);
      return Matrix<double, N, N>(map.transpose().lazyProduct(hm));
    };
    if (order == StencilOrder::kHessian) {
      out.hessian = full();
      return;
    }
    const Matrix<double, M, M> hr = h.lazyProduct(reduced);
    const Matrix<double, M, M> r = reduced.transpose().lazyProduct(hr);
    const Eigen::SelfAdjointEigenSolver<Matrix<double, M, M>> eig(0.5 * (r + r.transpose()));
    Matrix<double, M, 1> values = eig.eigenvalues();
    if (values.minCoeff() >= 0.0) {
      const Matrix<double, N, N> f = full();
      out.hessian = 0.5 * (f + f.transpose());
      return;
    }
    values = values.cwiseMax(0.0);
    const Matrix<double, N, M> vectors = basis.lazyProduct(eig.eigenvectors());
    const Matrix<double, N, M> scaled = vectors * values.asDiagonal();
    out.hessian = scaled.lazyProduct(vectors.transpose());
  }
};

// Rows of `map` for y_row.. = x_to - x_from (3 rows).
template <int M, int N>
void EdgeRows(Matrix<double, M, N>& map, int row, int from, int to) {
  map.template block<3, 3>(row, 3 * from) -= Eigen::Matrix3d::Identity();
  map.template block<3, 3>(row, 3 * to) += Eigen::Matrix3d::Identity();
}

// A jet over M coordinates as one over N, its coordinates from `at` on.
template <int N, int M, int O>
Jet<N, O> Embed(const Jet<M, O>& a, int at) {
  Jet<N, O> r(a.v);
  r.g.template segment<M>(at) = a.g;
  if constexpr (O == 2) r.h.template block<M, M>(at, at) = a.h;
  return r;
}
template <int N, int M, int O>
V3<Jet<N, O>> Embed(const V3<Jet<M, O>>& a, int at) {
  return {Embed<N>(a.x, at), Embed<N>(a.y, at), Embed<N>(a.z, at)};
}

// An element's tangent, material axis and second axis over its edge and twist (y = e, θ), as
// jets over 8 coordinates from `at` on.
template <int O>
void ElementAxes(const Vector3d& e, double theta, const RodElementStart& start, int at, V3<Jet<8, O>>& t,
                 V3<Jet<8, O>>& m1, V3<Jet<8, O>>& m2) {
  using J = Jet<4, O>;
  const V3<J> origin{J(0.0), J(0.0), J(0.0)};
  const V3<J> end{J::Variable(e.x(), 0), J::Variable(e.y(), 1), J::Variable(e.z(), 2)};
  V3<J> tj, m1j;
  RodMaterialAxis(origin, end, J::Variable(theta, 3), start, tj, m1j);
  t = Embed<8>(tj, at);
  m1 = Embed<8>(m1j, at);
  m2 = Embed<8>(Cross(tj, m1j), at);
}

template <int O>
Jet<8, O> RodJointJet(const double* q, const RodElementStart& a, const RodElementStart& b,
                      const RodJointCoefficients& c) {
  V3<Jet<8, O>> t[2], m1[2], m2[2];
  ElementAxes<O>(Vec(q, 1) - Vec(q, 0), q[9], a, 0, t[0], m1[0], m2[0]);
  ElementAxes<O>(Vec(q, 2) - Vec(q, 1), q[10], b, 4, t[1], m1[1], m2[1]);
  Jet<8, O> m[kRodJointMeasures];
  RodJointMeasuresOfAxes(t[0], m1[0], m2[0], t[1], m1[1], m2[1], m);
  return RodJointEnergyOfMeasures(m, c);
}

}  // namespace

void RodStretchDerivatives(const double* q, double restLength, double axialStiffness, StencilOrder order,
                           StencilDerivatives<6>& out) {
  static const Reduction<3, 6> reduction([] {
    Matrix<double, 3, 6> map = Matrix<double, 3, 6>::Zero();
    EdgeRows(map, 0, 0, 1);
    return map;
  }());
  const double value = RodStretchEnergy(At(q, 0), At(q, 1), restLength, axialStiffness);
  if (order == StencilOrder::kValue) {
    out.value = value;
    return;
  }
  const Vector3d e = Vec(q, 1) - Vec(q, 0);
  const double length = e.norm();
  const Vector3d t = e / length;
  const double strain = length / restLength - 1.0;
  const Eigen::Matrix3d tt = t * t.transpose();
  const Eigen::Matrix3d h = axialStiffness / restLength * tt +
                            axialStiffness * strain / length * (Eigen::Matrix3d::Identity() - tt);
  reduction.Finish(value, axialStiffness * strain * t, h, order, out);
}

void ShellMembraneDerivatives(const double* q, const Eigen::Matrix2d& restInverse, double area, double lambda,
                              double mu, StencilOrder order, StencilDerivatives<9>& out) {
  static const Reduction<6, 9> reduction([] {
    Matrix<double, 6, 9> map = Matrix<double, 6, 9>::Zero();
    EdgeRows(map, 0, 0, 1);
    EdgeRows(map, 3, 0, 2);
    return map;
  }());
  const double value = ShellMembraneEnergy(At(q, 0), At(q, 1), At(q, 2), restInverse, area, lambda, mu);
  if (order == StencilOrder::kValue) {
    out.value = value;
    return;
  }
  // F = [e1 e2] R; over vec(F) (column c, row i at 3 c + i) = K y with K = Rᵀ ⊗ I.
  Matrix<double, 3, 2> edges;
  edges << Vec(q, 1) - Vec(q, 0), Vec(q, 2) - Vec(q, 0);
  const Matrix<double, 3, 2> f = edges * restInverse;
  const Eigen::Matrix2d strain = 0.5 * (f.transpose() * f - Eigen::Matrix2d::Identity());
  const Eigen::Matrix2d stress = lambda * strain.trace() * Eigen::Matrix2d::Identity() + 2.0 * mu * strain;
  const Matrix<double, 3, 2> gradF = area * f * stress;  // ∂W/∂F
  const Matrix<double, 3, 2> gradE = gradF * restInverse.transpose();
  Matrix<double, 6, 1> g;
  g << gradE.col(0), gradE.col(1);
  Matrix<double, 6, 6> h = Matrix<double, 6, 6>::Zero();
  if (order == StencilOrder::kHessian || order == StencilOrder::kProjectedHessian) {
    // ∂²W/∂F_ic ∂F_je = A (δ_ij S_ec + λ F_ic F_je + μ δ_ec (F Fᵀ)_ij + μ F_ie F_jc)
    const Eigen::Matrix3d ffT = f * f.transpose();
    Matrix<double, 6, 6> hF;
    for (int c = 0; c < 2; ++c) {
      for (int e = 0; e < 2; ++e) {
        Eigen::Matrix3d block = stress(e, c) * Eigen::Matrix3d::Identity() + lambda * f.col(c) * f.col(e).transpose() +
                                mu * f.col(e) * f.col(c).transpose();
        if (e == c) block += mu * ffT;
        hF.block<3, 3>(3 * c, 3 * e) = area * block;
      }
    }
    Matrix<double, 6, 6> k = Matrix<double, 6, 6>::Zero();
    for (int c = 0; c < 2; ++c) {
      for (int a = 0; a < 2; ++a) k.block<3, 3>(3 * c, 3 * a) = restInverse(a, c) * Eigen::Matrix3d::Identity();
    }
    const Matrix<double, 6, 6> hk = hF.lazyProduct(k);
    h = k.transpose().lazyProduct(hk);
  }
  reduction.Finish(value, g, h, order, out);
}

void RodJointDerivatives(const double* q, const RodElementStart& a, const RodElementStart& b,
                         const RodJointCoefficients& c, StencilOrder order, StencilDerivatives<11>& out) {
  // y = (e_a, θa, e_b, θb), e_a = x1 - x0, e_b = x2 - x1.
  static const Reduction<8, 11> reduction([] {
    Matrix<double, 8, 11> map = Matrix<double, 8, 11>::Zero();
    EdgeRows(map, 0, 0, 1);
    map(3, 9) = 1.0;
    EdgeRows(map, 4, 1, 2);
    map(7, 10) = 1.0;
    return map;
  }());
  switch (order) {
    case StencilOrder::kValue:
      out.value = RodJointEnergy(At(q, 0), At(q, 1), At(q, 2), q[9], q[10], a, b, c);
      return;
    case StencilOrder::kGradient: {
      const Jet<8, 1> e = RodJointJet<1>(q, a, b, c);
      reduction.Finish(e.v, e.g, Matrix<double, 8, 8>::Zero(), order, out);
      return;
    }
    default: {
      const Jet<8, 2> e = RodJointJet<2>(q, a, b, c);
      reduction.Finish(e.v, e.g, e.h, order, out);
    }
  }
}

double DihedralAngleGradient(const Vector3d& a, const Vector3d& b, const Vector3d& c, const Vector3d& d,
                             Matrix<double, 12, 1>& gradient) {
  // θ = atan2(y, x), y = (n0 × n1)·e, x = |e| n0·n1, n0 = (b − a) × (c − a), n1 = (a − b) × (d − b), e = b − a.
  const Vector3d u0 = b - a, w0 = c - a, u1 = a - b, w1 = d - b, e = b - a;
  const Vector3d n0 = u0.cross(w0), n1 = u1.cross(w1), n01 = n0.cross(n1);
  const double length = e.norm(), dot = n0.dot(n1);
  const double y = n01.dot(e), x = length * dot;
  const double r2 = x * x + y * y, cy = x / r2, cx = -y / r2;
  // dθ = v0·dn0 + v1·dn1 + ve·de.
  const Vector3d v0 = cy * n1.cross(e) + (cx * length) * n1;
  const Vector3d v1 = cy * e.cross(n0) + (cx * length) * n0;
  const Vector3d ve = cy * n01 + (cx * dot / length) * e;
  // v·d(u × w) = du·(w × v) + dw·(v × u).
  const Vector3d a0 = w0.cross(v0), b0 = v0.cross(u0), a1 = w1.cross(v1), b1 = v1.cross(u1);
  gradient.segment<3>(0) = -a0 - b0 + a1 - ve;
  gradient.segment<3>(3) = a0 - a1 - b1 + ve;
  gradient.segment<3>(6) = b0;
  gradient.segment<3>(9) = b1;
  return DihedralAngle(V3<double>{a.x(), a.y(), a.z()}, V3<double>{b.x(), b.y(), b.z()},
                       V3<double>{c.x(), c.y(), c.z()}, V3<double>{d.x(), d.y(), d.z()});
}

}  // namespace kelvo::energies::stencils
