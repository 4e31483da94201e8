#include "bodies/rod_shell/rod_shell_derivatives.h"

#include <Eigen/Cholesky>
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
    const Matrix<double, M, M> symmetric = 0.5 * (r + r.transpose());
    auto unchanged = [&] {
      const Matrix<double, N, N> f = full();
      out.hessian = 0.5 * (f + f.transpose());
    };
    // Positive definite (a Cholesky factorization exists): nothing to project, no eigenproblem.
    if (Eigen::LLT<Matrix<double, M, M>>(symmetric).info() == Eigen::Success) {
      unchanged();
      return;
    }
    const Eigen::SelfAdjointEigenSolver<Matrix<double, M, M>> eig(symmetric);
    Matrix<double, M, 1> values = eig.eigenvalues();
    if (values.minCoeff() >= 0.0) {
      unchanged();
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

// An element's tangent t, material axis m1 and second axis m2 = t × m1 (vectors 0, 1, 2, by
// component) as jets over its edge and twist, y = (e, θ).
template <int O>
struct ElementFrame {
  Jet<4, O> v[3][3];
};

template <int O>
ElementFrame<O> FrameOf(const Vector3d& e, double theta, const RodElementStart& start) {
  using J = Jet<4, O>;
  const V3<J> origin{J(0.0), J(0.0), J(0.0)};
  const V3<J> end{J::Variable(e.x(), 0), J::Variable(e.y(), 1), J::Variable(e.z(), 2)};
  V3<J> t, m1;
  RodMaterialAxis(origin, end, J::Variable(theta, 3), start, t, m1);
  const V3<J> m2 = Cross(t, m1);
  ElementFrame<O> f;
  const V3<J>* vectors[3] = {&t, &m1, &m2};
  for (int p = 0; p < 3; ++p) {
    f.v[p][0] = vectors[p]->x;
    f.v[p][1] = vectors[p]->y;
    f.v[p][2] = vectors[p]->z;
  }
  return f;
}

// A joint's measures depend on its frames only through seven products s_i = a_p · b_q of a vector
// of element a's frame and one of element b's: c = ta·tb, tb·m1a, tb·m2a, ta·m1b, ta·m2b, m1a·m1b,
// m1a·m2b. With κb = 2 ta × tb / (1 + c) and orthonormal frames, κb·m1a = −2 tb·m2a / (1 + c),
// κb·m2a = 2 tb·m1a / (1 + c), κb·m1b = 2 ta·m2b / (1 + c), κb·m2b = −2 ta·m1b / (1 + c); the
// transported axis p of m1a has p·m1b = c m1a·m1b − (ta·m1b)(tb·m1a) − (tb·m2a)(ta·m2b) / (1 + c) and
// p·m2b = c m1a·m2b − (ta·m2b)(tb·m1a) + (tb·m2a)(ta·m1b) / (1 + c), and τ = atan2(−p·m2b, p·m1b).
constexpr int kProducts = 7;
constexpr int kProductA[kProducts] = {0, 1, 2, 0, 0, 1, 1};
constexpr int kProductB[kProducts] = {0, 0, 0, 1, 2, 1, 2};

template <typename T>
T RodJointEnergyOfProducts(const T s[kProducts], const RodJointCoefficients& c) {
  using std::atan2;
  const T& cosine = s[0];
  const T& a1 = s[1];
  const T& a2 = s[2];
  const T& b1 = s[3];
  const T& b2 = s[4];
  const T inverse = 1.0 / (1.0 + cosine);
  const T k = 2.0 * inverse;
  T m[kRodJointMeasures];
  m[0] = -(k * a2);
  m[1] = k * a1;
  m[2] = k * b2;
  m[3] = -(k * b1);
  const T p1 = cosine * s[5] - b1 * a1 - a2 * b2 * inverse;
  const T p2 = cosine * s[6] - b2 * a1 + a2 * b1 * inverse;
  m[4] = atan2(-p2, p1);
  return RodJointEnergyOfMeasures(m, c);
}

// The joint's gradient g (and Hessian h for order 2) over y = (e_a, θa, e_b, θb): the energy as jets
// over the seven products, through the products' own first and second derivatives.
template <int O>
void RodJointOverEdges(const double* q, const RodElementStart& a, const RodElementStart& b,
                       const RodJointCoefficients& c, Matrix<double, 8, 1>& g, Matrix<double, 8, 8>& h) {
  const ElementFrame<O> fa = FrameOf<O>(Vec(q, 1) - Vec(q, 0), q[9], a);
  const ElementFrame<O> fb = FrameOf<O>(Vec(q, 2) - Vec(q, 1), q[10], b);
  using S = Jet<kProducts, O>;
  S s[kProducts];
  Matrix<double, kProducts, 8> products = Matrix<double, kProducts, 8>::Zero();  // ∂s/∂y
  for (int i = 0; i < kProducts; ++i) {
    double value = 0.0;
    for (int k = 0; k < 3; ++k) {
      const Jet<4, O>& u = fa.v[kProductA[i]][k];
      const Jet<4, O>& v = fb.v[kProductB[i]][k];
      value += u.v * v.v;
      products.template block<1, 4>(i, 0) += v.v * u.g.transpose();
      products.template block<1, 4>(i, 4) += u.v * v.g.transpose();
    }
    s[i] = S::Variable(value, i);
  }
  const S e = RodJointEnergyOfProducts(s, c);
  g = products.transpose() * e.g;
  if constexpr (O == 2) {
    const Matrix<double, kProducts, 8> hp = e.h.lazyProduct(products);
    h = products.transpose().lazyProduct(hp);
    // Σ_i (∂E/∂s_i) ∇²s_i: within an element, its vectors' Hessians weighted by the other element's
    // vectors; across the two, the products of their gradients.
    Eigen::Matrix3d weightA = Eigen::Matrix3d::Zero(), weightB = Eigen::Matrix3d::Zero();
    Eigen::Matrix4d across = Eigen::Matrix4d::Zero();
    for (int i = 0; i < kProducts; ++i) {
      for (int k = 0; k < 3; ++k) {
        const Jet<4, O>& u = fa.v[kProductA[i]][k];
        const Jet<4, O>& v = fb.v[kProductB[i]][k];
        weightA(kProductA[i], k) += e.g[i] * v.v;
        weightB(kProductB[i], k) += e.g[i] * u.v;
        across += e.g[i] * u.g.lazyProduct(v.g.transpose());
      }
    }
    for (int p = 0; p < 3; ++p) {
      for (int k = 0; k < 3; ++k) {
        h.template topLeftCorner<4, 4>() += weightA(p, k) * fa.v[p][k].h;
        h.template bottomRightCorner<4, 4>() += weightB(p, k) * fb.v[p][k].h;
      }
    }
    h.template topRightCorner<4, 4>() += across;
    h.template bottomLeftCorner<4, 4>() += across.transpose();
  }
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
  const double value = RodJointEnergy(At(q, 0), At(q, 1), At(q, 2), q[9], q[10], a, b, c);
  Matrix<double, 8, 1> g = Matrix<double, 8, 1>::Zero();
  Matrix<double, 8, 8> h = Matrix<double, 8, 8>::Zero();
  if (order == StencilOrder::kGradient) {
    RodJointOverEdges<1>(q, a, b, c, g, h);
  } else if (order != StencilOrder::kValue) {
    RodJointOverEdges<2>(q, a, b, c, g, h);
  }
  reduction.Finish(value, g, h, order, out);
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
