#include "bodies/rod_shell/rod_shell_derivatives.h"

#include <Eigen/Eigenvalues>
#include <Eigen/QR>
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

namespace kelvo::energies::stencils {

namespace {

using Eigen::Matrix;
using Eigen::Vector3d;

V3<double> At(const double* q, int node) { return {q[3 * node], q[3 * node + 1], q[3 * node + 2]}; }
Vector3d Vec(const double* q, int node) { return Vector3d(q[3 * node], q[3 * node + 1], q[3 * node + 2]); }

// What a negative eigenvalue may be, relative to the largest coefficient, and still count as round-off.
constexpr double kRoundOff = 1e-13;
constexpr double kLargestFactor = 1e4;

// Whether the symmetric a has no eigenvalue below −kRoundOff times its largest coefficient: a
// symmetric elimination that pivots on the largest remaining diagonal. a = L D Lᵀ (up to the
// pivoting) has the inertia of D (Sylvester) and its eigenvalues are those of D scaled by factors
// up to σmax(L)² ≤ ‖L‖²; so positive pivots down to a remainder that is round-off (weighted by
// ‖L‖²) leave no eigenvalue below it. A non-positive pivot with a remainder that is not round-off,
// or multipliers so large that the elimination's round-off is not small, is no such proof (the
// eigenproblem decides).
template <int M>
bool SemiDefinite(Matrix<double, M, M> a) {
  const double tolerance = kRoundOff * a.cwiseAbs().maxCoeff();
  double l2 = double(M);  // ‖L‖²
  for (int k = 0; k < M; ++k) {
    int p = k;
    for (int i = k + 1; i < M; ++i) p = a(i, i) > a(p, p) ? i : p;
    if (p != k) {
      a.row(k).swap(a.row(p));
      a.col(k).swap(a.col(p));
    }
    const double d = a(k, k);
    if (!(d > tolerance)) return a.bottomRightCorner(M - k, M - k).cwiseAbs().maxCoeff() * l2 <= tolerance;
    for (int i = k + 1; i < M; ++i) {
      const double l = a(i, k) / d;
      l2 += l * l;
      for (int j = k + 1; j < M; ++j) a(i, j) -= l * a(k, j);
    }
    // (large multipliers: the elimination's own round-off is no longer small against the pivots)
    if (l2 > kLargestFactor) return false;
  }
  return true;
}

// An orthonormal basis of the row space of the M x N map p, as the columns of an N x M matrix (Householder
// QR of pᵀ). Taken once per stencil kind, at dynamic size: one instantiation of the QR serves every stencil.
Eigen::MatrixXd RowSpaceBasis(const Eigen::MatrixXd& p) {
  const Eigen::HouseholderQR<Eigen::MatrixXd> qr(p.transpose());
  return qr.householderQ() * Eigen::MatrixXd::Identity(p.cols(), p.rows());
}

// The constant linear map from a stencil's N coordinates to the M it depends on (y = map q), with
// an orthonormal basis of the map's row space: Hessians in y come back as mapᵀ H map, and their
// projection to positive semi-definite is done on basisᵀ (mapᵀ H map) basis = reducedᵀ H reduced.
// The map's columns are edges and twists: each has one or two entries of ±1. Products with it are
// taken over those entries alone: a sum of at most two exact terms is one rounding in any order, so
// this is the dense product to the bit (its other terms are zeros).
template <int M, int N>
struct Reduction {
  Matrix<double, M, N> map;
  Matrix<double, N, M> basis;
  Matrix<double, M, M> reduced;
  // Per column of the map, its entries: their rows and values (count 1 or 2).
  int count[N];
  int rows[N][2];
  double values[N][2];

  explicit Reduction(const Matrix<double, M, N>& p) : map(p), basis(RowSpaceBasis(p)) {
    reduced = map * basis;
    for (int j = 0; j < N; ++j) {
      count[j] = 0;
      for (int i = 0; i < M; ++i) {
        if (p(i, j) == 0.0) continue;
        assert(count[j] < 2 && (p(i, j) == 1.0 || p(i, j) == -1.0));
        rows[j][count[j]] = i;
        values[j][count[j]++] = p(i, j);
      }
    }
  }

  // Σ over the entries of map column j of value · at(row).
  template <typename At>
  double OverColumn(int j, const At& at) const {
    return count[j] == 1 ? values[j][0] * at(rows[j][0])
                         : values[j][0] * at(rows[j][0]) + values[j][1] * at(rows[j][1]);
  }

  // The stencil's derivatives from the value, gradient g and Hessian h over y; a projection keeps h as
  // it is when it is semi-definite by construction (`semiDefinite`), and kGaussNewtonHessian is a
  // projection here (a stencil with a Gauss-Newton form passes that one as h).
  void Finish(double value, const Matrix<double, M, 1>& g, const Matrix<double, M, M>& h, StencilOrder order,
              StencilDerivatives<N>& out, bool semiDefinite = false) const {
    out.value = value;
    if (order == StencilOrder::kValue) return;
    for (int j = 0; j < N; ++j) out.gradient[j] = OverColumn(j, [&](int k) { return g[k]; });
    if (order == StencilOrder::kGradient) return;
    // mapᵀ (h map), as the dense products round it.
    auto full = [&] {
      Matrix<double, M, N> hm;
      for (int j = 0; j < N; ++j) {
        for (int i = 0; i < M; ++i) hm(i, j) = OverColumn(j, [&](int k) { return h(i, k); });
      }
      Matrix<double, N, N> f;
      for (int j = 0; j < N; ++j) {
        for (int i = 0; i < N; ++i) f(i, j) = OverColumn(i, [&](int k) { return hm(k, j); });
      }
      return f;
    };
    if (order == StencilOrder::kHessian) {
      out.hessian = full();
      return;
    }
    auto unchanged = [&] {
      const Matrix<double, N, N> f = full();
      out.hessian = 0.5 * (f + f.transpose());
    };
    if (semiDefinite) {
      unchanged();
      return;
    }
    const Matrix<double, M, M> hr = h.lazyProduct(reduced);
    const Matrix<double, M, M> r = reduced.transpose().lazyProduct(hr);
    const Matrix<double, M, M> symmetric = 0.5 * (r + r.transpose());
    // Positive semi-definite to round-off (stencils at rest, or bent along a rigid motion): nothing to
    // project, no eigenproblem.
    if (SemiDefinite(symmetric)) {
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

}  // namespace

// An element's frame over y = (e, θ), its edge and twist: the tangent t = e / |e|, the start axis
// carried to it u = Transport(t0, t, m0), n = t × u, and the material axes m1 = cos θ u + sin θ n,
// m2 = t × m1 = cos θ n − sin θ u, with their Jacobians and, for the Hessian of any weighted sum of
// its vectors, what their second derivatives are made of. As a function of t (any vector, the
// unit one is where it is evaluated), u = (t0·t) m0 + (t0·m0) t − (m0·t) t0 + f(t) (t0 × t) with
// f = (b·t) / (1 + t0·t), b = m0 × t0.
struct ElementFrame {
  ElementFrame() = default;
  double length = 1.0, cosine = 1.0, sine = 0.0;
  Vector3d t, u, n, m1, m2;
  Vector3d t0, b, ft;                // ft = t0 × t
  double f = 0.0, q = 1.0, p = 0.0;  // f = p / q
  Vector3d df;                       // ∇f over t
  Eigen::Matrix3d dt, du, dn;        // ∂t/∂e, ∂u/∂e, ∂n/∂e
  Eigen::Matrix3d ut;                // ∂u/∂t
  Matrix<double, 3, 4> jacobian[3];  // ∂(t, m1, m2)/∂y

  ElementFrame(const Vector3d& e, double theta, const RodElementStart& start) {
    const Vector3d& v = start.m0;
    t0 = start.t0;
    length = e.norm();
    t = e / length;
    cosine = std::cos(theta);
    sine = std::sin(theta);
    b = v.cross(t0);
    ft = t0.cross(t);
    p = b.dot(t);
    q = 1.0 + t0.dot(t);
    f = p / q;
    u = t0.dot(t) * v + t0.dot(v) * t - v.dot(t) * t0 + f * ft;
    n = t.cross(u);
    m1 = cosine * u + sine * n;
    m2 = cosine * n - sine * u;
    dt = (Eigen::Matrix3d::Identity() - t * t.transpose()) / length;
    df = b / q - (p / (q * q)) * t0;
    ut = v * t0.transpose() + t0.dot(v) * Eigen::Matrix3d::Identity() - t0 * v.transpose() + ft * df.transpose() +
         f * Cross(t0);
    du = ut * dt;
    for (int j = 0; j < 3; ++j) dn.col(j) = dt.col(j).cross(u) + t.cross(du.col(j));
    jacobian[0] << dt, Vector3d::Zero();
    jacobian[1] << cosine * du + sine * dn, m2;
    jacobian[2] << cosine * dn - sine * du, -m1;
  }

  // The matrix of x ↦ a × x.
  static Eigen::Matrix3d Cross(const Vector3d& a) {
    Eigen::Matrix3d c;
    c << 0.0, -a.z(), a.y(), a.z(), 0.0, -a.x(), -a.y(), a.x(), 0.0;
    return c;
  }

  // ∇²(w·t) over e.
  Eigen::Matrix3d TangentHessian(const Vector3d& w) const {
    const double wt = w.dot(t);
    const Eigen::Matrix3d wtT = w * t.transpose();
    return -(wtT + wtT.transpose() + wt * (Eigen::Matrix3d::Identity() - 3.0 * t * t.transpose())) /
           (length * length);
  }

  // The Hessian over y of wt·t + w1·m1 + w2·m2. With A = cos θ w1 − sin θ w2 and B = sin θ w1 + cos θ w2
  // the sum is wt·t + A·u + B·n; B·n = (u × B)·t + (B × t)·u plus the products of t's and u's first
  // derivatives, and u's second derivatives over e are those over t carried through t's Jacobian plus
  // ∂u/∂t's weights on t's own.
  Eigen::Matrix4d WeightedHessian(const Vector3d& wt, const Vector3d& w1, const Vector3d& w2) const {
    const Vector3d A = cosine * w1 - sine * w2, B = sine * w1 + cosine * w2;
    const Vector3d onU = A + B.cross(t);
    // ∇²_t(z·u) = (z·(t0 × t)) ∇²f + ∇f (z × t0)ᵀ + (z × t0) ∇fᵀ
    const Vector3d zt0 = onU.cross(t0);
    const Eigen::Matrix3d bt0 = b * t0.transpose();
    const Eigen::Matrix3d ddf = -(bt0 + bt0.transpose()) / (q * q) + (2.0 * p / (q * q * q)) * t0 * t0.transpose();
    const Eigen::Matrix3d dfz = df * zt0.transpose();
    const Eigen::Matrix3d overT = onU.dot(ft) * ddf + dfz + dfz.transpose();
    Eigen::Matrix3d across;  // B·(∂t/∂e_j × ∂u/∂e_k) = (B × ∂t/∂e_j)·∂u/∂e_k
    for (int j = 0; j < 3; ++j) {
      const Vector3d bj = B.cross(dt.col(j));
      for (int k = 0; k < 3; ++k) across(j, k) = bj.dot(du.col(k));
    }
    Eigen::Matrix4d h;
    h.topLeftCorner<3, 3>() = TangentHessian(wt + u.cross(B) + ut.transpose() * onU) +
                              dt.transpose() * overT * dt + across + across.transpose();
    // ∂/∂θ of the e-gradient du_ᵀ A + dnᵀ B: A' = −B, B' = A.
    const Vector3d mixed = du.transpose() * (-B) + dn.transpose() * A;
    h.topRightCorner<3, 1>() = mixed;
    h.bottomLeftCorner<1, 3>() = mixed.transpose();
    h(3, 3) = -(w1.dot(m1) + w2.dot(m2));
    return h;
  }

  const Vector3d& Vector(int which) const { return which == 0 ? t : which == 1 ? m1 : m2; }
};

// Two frames with what they were made of; a frame is made in the slot that does not hold `keep`.
struct RodFrameCarry::Impl {
  struct Slot {
    bool made = false;
    Vector3d edge = Vector3d::Zero();
    double theta = 0.0;
    const RodElementStart* start = nullptr;
    ElementFrame frame;
  };
  Slot slots[2];

  const ElementFrame& Frame(const Vector3d& edge, double theta, const RodElementStart& start,
                            const ElementFrame* keep) {
    for (Slot& s : slots) {
      if (s.made && s.start == &start && std::memcmp(&s.theta, &theta, sizeof theta) == 0 &&
          std::memcmp(s.edge.data(), edge.data(), sizeof(double) * 3) == 0) {
        return s.frame;
      }
    }
    Slot& s = &slots[0].frame == keep ? slots[1] : slots[0];
    s.made = true;
    s.edge = edge;
    s.theta = theta;
    s.start = &start;
    s.frame = ElementFrame(edge, theta, start);
    return s.frame;
  }
};

RodFrameCarry::RodFrameCarry() : _impl(std::make_unique<Impl>()) {}
RodFrameCarry::~RodFrameCarry() = default;

namespace {

// A joint's measures depend on its frames only through seven products s_i = a_p · b_q of a vector
// of element a's frame and one of element b's: c = ta·tb, tb·m1a, tb·m2a, ta·m1b, ta·m2b, m1a·m1b,
// m1a·m2b. With κb = 2 ta × tb / (1 + c) and orthonormal frames, κb·m1a = −2 tb·m2a / (1 + c),
// κb·m2a = 2 tb·m1a / (1 + c), κb·m1b = 2 ta·m2b / (1 + c), κb·m2b = −2 ta·m1b / (1 + c); the
// transported axis p of m1a has p·m1b = c m1a·m1b − (ta·m1b)(tb·m1a) − (tb·m2a)(ta·m2b) / (1 + c) and
// p·m2b = c m1a·m2b − (ta·m2b)(tb·m1a) + (tb·m2a)(ta·m1b) / (1 + c), and τ = atan2(−p·m2b, p·m1b).
constexpr int kProducts = 7;
constexpr int kProductA[kProducts] = {0, 1, 2, 0, 0, 1, 1};
constexpr int kProductB[kProducts] = {0, 0, 0, 1, 2, 1, 2};
enum Product { kC = 0, kA1 = 1, kA2 = 2, kB1 = 3, kB2 = 4, kS5 = 5, kS6 = 6 };

using Vector7d = Matrix<double, kProducts, 1>;
using Matrix7d = Matrix<double, kProducts, kProducts>;

// Adds v to the symmetric pair (i, j) of h.
void AddPair(Matrix7d& h, int i, int j, double v) {
  h(i, j) += v;
  if (i != j) h(j, i) += v;
}

// The joint's energy over the seven products (returned), its gradient g and (withHessian) Hessian h, and
// (when given) the measures' gradients scaled to the Gauss-Newton form, √(2 w / l) ∇m per row. Each
// measure is a product of a few of them (the curvatures k x with k = 2 / (1 + c), the twist the
// angle of (p1, −p2)), so their derivatives are written out; the energy is Σ w (m − m̄)² / l.
double RodJointEnergyOverProducts(const double s[kProducts], const RodJointCoefficients& coefficients,
                                  bool withHessian, Vector7d& g, Matrix7d& h,
                                  Matrix<double, kRodJointMeasures, kProducts>* measures = nullptr) {
  const double* st = coefficients.stiffness;
  const double weight[kRodJointMeasures] = {0.25 * st[0], 0.25 * st[1], 0.25 * st[0], 0.25 * st[1], 0.5 * st[2]};
  const double c = s[kC], a1 = s[kA1], a2 = s[kA2], b1 = s[kB1], b2 = s[kB2];
  const double inverse = 1.0 / (1.0 + c);
  const double k = 2.0 * inverse, dk = -0.5 * k * k, ddk = 0.5 * k * k * k;
  double energy = 0.0;
  g.setZero();
  if (withHessian) h.setZero();
  // The curvatures σ k x of the products x = a2, a1, b2, b1.
  const int factor[4] = {kA2, kA1, kB2, kB1};
  const double sign[4] = {-1.0, 1.0, 1.0, -1.0};
  for (int m = 0; m < 4; ++m) {
    const double x = s[factor[m]];
    const double d = sign[m] * k * x - coefficients.rest[m];
    const double w = 2.0 * weight[m] / coefficients.voronoiLength;
    energy += 0.5 * w * d * d;
    const double gc = sign[m] * dk * x, gx = sign[m] * k;
    g[kC] += w * d * gc;
    g[factor[m]] += w * d * gx;
    if (measures != nullptr) {
      measures->row(m).setZero();
      (*measures)(m, kC) = std::sqrt(w) * gc;
      (*measures)(m, factor[m]) = std::sqrt(w) * gx;
    }
    if (!withHessian) continue;
    AddPair(h, kC, kC, w * (gc * gc + d * sign[m] * ddk * x));
    AddPair(h, kC, factor[m], w * (gc * gx + d * sign[m] * dk));
    AddPair(h, factor[m], factor[m], w * gx * gx);
  }
  // The twist: p1 and p2 with their gradients and Hessians over the products.
  const double i2 = inverse * inverse, i3 = i2 * inverse;
  const double p1 = c * s[kS5] - b1 * a1 - a2 * b2 * inverse;
  const double p2 = c * s[kS6] - b2 * a1 + a2 * b1 * inverse;
  Vector7d g1 = Vector7d::Zero(), g2 = Vector7d::Zero();
  g1[kC] = s[kS5] + a2 * b2 * i2;
  g1[kS5] = c;
  g1[kB1] = -a1;
  g1[kA1] = -b1;
  g1[kA2] = -b2 * inverse;
  g1[kB2] = -a2 * inverse;
  g2[kC] = s[kS6] - a2 * b1 * i2;
  g2[kS6] = c;
  g2[kB2] = -a1;
  g2[kA1] = -b2;
  g2[kA2] = b1 * inverse;
  g2[kB1] = a2 * inverse;
  // τ = atan2(y, x) of y = −p2, x = p1.
  const double x = p1, y = -p2, r2 = x * x + y * y;
  const double fy = x / r2, fx = -y / r2;
  const Vector7d gt = fx * g1 - fy * g2;
  const double d = std::atan2(y, x) - coefficients.rest[4];
  const double w = 2.0 * weight[4] / coefficients.voronoiLength;
  energy += 0.5 * w * d * d;
  g += w * d * gt;
  if (measures != nullptr) measures->row(4) = std::sqrt(w) * gt.transpose();
  if (!withHessian) return energy;
  const double fyy = -2.0 * x * y / (r2 * r2), fxx = -fyy, fxy = (y * y - x * x) / (r2 * r2);
  Matrix7d ht = fxx * g1 * g1.transpose() + fyy * g2 * g2.transpose() - fxy * (g1 * g2.transpose() + g2 * g1.transpose());
  // fx ∇²p1 − fy ∇²p2
  AddPair(ht, kC, kC, fx * (-2.0 * a2 * b2 * i3) - fy * (2.0 * a2 * b1 * i3));
  AddPair(ht, kC, kS5, fx);
  AddPair(ht, kC, kA2, fx * b2 * i2 + fy * b1 * i2);
  AddPair(ht, kC, kB2, fx * a2 * i2);
  AddPair(ht, kC, kB1, fy * a2 * i2);
  AddPair(ht, kB1, kA1, -fx);
  AddPair(ht, kA2, kB2, -fx * inverse);
  AddPair(ht, kC, kS6, -fy);
  AddPair(ht, kB2, kA1, fy);
  AddPair(ht, kA2, kB1, -fy * inverse);
  h += w * (gt * gt.transpose() + d * ht);
  return energy;
}

// The joint's energy (returned), gradient g and (when asked) Hessian h over y = (e_a, θa, e_b, θb): the
// energy over the seven products, through the products' own first and second derivatives (the
// Gauss-Newton Hessian through their first alone).
double RodJointOverEdges(const double* q, const RodElementStart& a, const RodElementStart& b,
                       const RodJointCoefficients& c, StencilOrder order, Matrix<double, 8, 1>& g,
                       Matrix<double, 8, 8>& h, RodFrameCarry::Impl& frames) {
  const ElementFrame& fa = frames.Frame(Vec(q, 1) - Vec(q, 0), q[9], a, nullptr);
  const ElementFrame& fb = frames.Frame(Vec(q, 2) - Vec(q, 1), q[10], b, &fa);
  double s[kProducts];
  Matrix<double, kProducts, 8> products;  // ∂s/∂y
  for (int i = 0; i < kProducts; ++i) {
    const Vector3d& u = fa.Vector(kProductA[i]);
    const Vector3d& v = fb.Vector(kProductB[i]);
    s[i] = u.dot(v);
    products.block<1, 4>(i, 0) = v.transpose() * fa.jacobian[kProductA[i]];
    products.block<1, 4>(i, 4) = u.transpose() * fb.jacobian[kProductB[i]];
  }
  Vector7d es;
  Matrix7d ess;
  const bool exact = order == StencilOrder::kHessian || order == StencilOrder::kProjectedHessian;
  Matrix<double, kRodJointMeasures, kProducts> measures;  // rows: √(2 w / l) ∇m over the products
  const double value = RodJointEnergyOverProducts(s, c, exact, es, ess,
                                                  order == StencilOrder::kGaussNewtonHessian ? &measures : nullptr);
  g = products.transpose() * es;
  if (order == StencilOrder::kGaussNewtonHessian) {
    const Matrix<double, kRodJointMeasures, 8> r = measures.lazyProduct(products);
    h = r.transpose().lazyProduct(r);
  }
  if (!exact) return value;
  const Matrix<double, kProducts, 8> hp = ess.lazyProduct(products);
  h = products.transpose().lazyProduct(hp);
  // Σ_i (∂E/∂s_i) ∇²s_i: within an element, its vectors' Hessians weighted by the other element's
  // vectors; across the two, the products of their Jacobians.
  Vector3d weightA[3] = {Vector3d::Zero(), Vector3d::Zero(), Vector3d::Zero()};
  Vector3d weightB[3] = {Vector3d::Zero(), Vector3d::Zero(), Vector3d::Zero()};
  Eigen::Matrix4d across = Eigen::Matrix4d::Zero();
  for (int i = 0; i < kProducts; ++i) {
    weightA[kProductA[i]] += es[i] * fb.Vector(kProductB[i]);
    weightB[kProductB[i]] += es[i] * fa.Vector(kProductA[i]);
    across += es[i] * fa.jacobian[kProductA[i]].transpose().lazyProduct(fb.jacobian[kProductB[i]]);
  }
  h.topLeftCorner<4, 4>() += fa.WeightedHessian(weightA[0], weightA[1], weightA[2]);
  h.bottomRightCorner<4, 4>() += fb.WeightedHessian(weightB[0], weightB[1], weightB[2]);
  h.topRightCorner<4, 4>() += across;
  h.bottomLeftCorner<4, 4>() += across.transpose();
  return value;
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
  // The Hessian's eigenvalues are EA / L along the element and EA strain / |e| twice across it: its
  // projection drops the second term under compression, no eigenproblem.
  const bool project = order == StencilOrder::kProjectedHessian || order == StencilOrder::kGaussNewtonHessian;
  const double across = project ? std::max(strain, 0.0) : strain;
  const Eigen::Matrix3d h = axialStiffness / restLength * tt +
                            axialStiffness * across / length * (Eigen::Matrix3d::Identity() - tt);
  reduction.Finish(value, axialStiffness * strain * t, h, order, out, project);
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
  // ∂²W/∂F_ic ∂F_je = A (δ_ij S_ec + λ F_ic F_je + μ δ_ec (F Fᵀ)_ij + μ F_ie F_jc): the stress term, and the
  // Gauss-Newton Hessian Σ ∇E C ∇Eᵀ of the energy's quadratic form C over the strain E (semi-definite for
  // μ ≥ 0, λ + μ ≥ 0). With a semi-definite stress (the triangle stretched, or at rest) so is the stress term:
  // the Hessian needs no projection, nor the test for one. Compressed, the projection keeps more of it than
  // dropping the stress's negative part would (a sheet draped in folds comes to rest with it, not without).
  const double s00 = stress(0, 0), s01 = stress(0, 1), s11 = stress(1, 1);
  const bool semiDefinite = order != StencilOrder::kHessian && mu >= 0.0 && lambda + mu >= 0.0 && s00 >= 0.0 &&
                            s11 >= 0.0 && s00 * s11 >= s01 * s01;
  if (order != StencilOrder::kGradient) {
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
  reduction.Finish(value, g, h, order, out, semiDefinite);
}

void RodJointDerivatives(const double* q, const RodElementStart& a, const RodElementStart& b,
                         const RodJointCoefficients& c, StencilOrder order, StencilDerivatives<11>& out,
                         RodFrameCarry* carry) {
  // y = (e_a, θa, e_b, θb), e_a = x1 - x0, e_b = x2 - x1.
  static const Reduction<8, 11> reduction([] {
    Matrix<double, 8, 11> map = Matrix<double, 8, 11>::Zero();
    EdgeRows(map, 0, 0, 1);
    map(3, 9) = 1.0;
    EdgeRows(map, 4, 1, 2);
    map(7, 10) = 1.0;
    return map;
  }());
  Matrix<double, 8, 1> g = Matrix<double, 8, 1>::Zero();
  Matrix<double, 8, 8> h = Matrix<double, 8, 8>::Zero();
  RodFrameCarry::Impl own;
  // (with derivatives, the value comes from the same frames; alone, from the energy's definition)
  const double value = order == StencilOrder::kValue
                           ? RodJointEnergy(At(q, 0), At(q, 1), At(q, 2), q[9], q[10], a, b, c)
                           : RodJointOverEdges(q, a, b, c, order, g, h, carry != nullptr ? carry->Frames() : own);
  reduction.Finish(value, g, h, order, out, order == StencilOrder::kGaussNewtonHessian);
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
  // DihedralAngle's own operations, in its order: the same bits.
  return std::atan2(y, x);
}

}  // namespace kelvo::energies::stencils
