// Rods and shells in the implicit step: the stencils' derivatives against finite differences and
// their invariances, then analytic results: a hanging cable against the catenary, a twisted rod
// relaxing (and keeping its spin about its axis), the torque of a sagging cantilever twisted at its
// end, a cloth pinned at two corners, and a clamped plate under uniform load against Kirchhoff
// plate theory. Then rods and shells as point-cloud colliders: a rod resting across a clamped rod and
// on a held plate (the contact forces carry its weight), and a cloth folding onto itself with and
// without self contact; the element types' points on segments and triangles (their counts and the
// polynomials they integrate exactly).

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

#include "bodies/rod_shell/rod_shell_body.h"
#include "bodies/rod_shell/rod_shell_derivatives.h"
#include "bodies/rod_shell/rod_shell_energy.h"
#include "bodies/rod_shell/rod_shell_stencils.h"
#include "collision/point_cloud.h"
#include "energies/soft_contact.h"
#include "kelvo/experimental.h"
#include "physics_test_util.h"

namespace test_rod_shell {

namespace {

using namespace physics_test;
using kelvo::Error;
using namespace kelvo::energies;
using Vec3 = Eigen::Vector3d;
using kelvo::physics::ClosestSegmentParameter;

// ---------------------------------------------------------------------------------------------
// Stencils: the jets' gradient and Hessian against central differences of the energy.
// ---------------------------------------------------------------------------------------------

// The symmetric part of h with its negative eigenvalues raised to zero (the reference projection; at dynamic
// size, so that one instantiation of the eigen solver serves every stencil size).
Eigen::MatrixXd ProjectPsd(const Eigen::MatrixXd& h) {
  const Eigen::MatrixXd symmetric = 0.5 * (h + h.transpose());
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(symmetric);
  Eigen::VectorXd values = eig.eigenvalues();
  if (values.minCoeff() >= 0.0) return symmetric;
  values = values.cwiseMax(0.0);
  return eig.eigenvectors() * values.asDiagonal() * eig.eigenvectors().transpose();
}

template <int N>
void ExpectDerivativesMatch(const std::function<jet::Jet<N>(const jet::Jet<N>*)>& jetEnergy,
                            const std::function<double(const double*)>& energy, const Eigen::Matrix<double, N, 1>& at,
                            const char* name) {
  std::array<jet::Jet<N>, N> q;
  for (int i = 0; i < N; ++i) q[size_t(i)] = jet::Jet<N>::Variable(at[i], i);
  const jet::Jet<N> e = jetEnergy(q.data());
  EXPECT_NEAR(e.v, energy(at.data()), 1e-12 * std::max(1.0, std::fabs(e.v))) << name;
  const double step = 1e-6;
  double scale = 1e-12;
  for (int i = 0; i < N; ++i) scale = std::max(scale, std::fabs(e.g[i]));
  for (int i = 0; i < N; ++i) {
    Eigen::Matrix<double, N, 1> p = at, m = at;
    p[i] += step;
    m[i] -= step;
    EXPECT_NEAR(e.g[i], (energy(p.data()) - energy(m.data())) / (2.0 * step), 1e-6 * scale) << name << " gradient " << i;
    std::array<jet::Jet<N>, N> qp, qm;
    for (int k = 0; k < N; ++k) {
      qp[size_t(k)] = jet::Jet<N>::Variable(p[k], k);
      qm[size_t(k)] = jet::Jet<N>::Variable(m[k], k);
    }
    const Eigen::Matrix<double, N, 1> column = (jetEnergy(qp.data()).g - jetEnergy(qm.data()).g) / (2.0 * step);
    for (int k = 0; k < N; ++k) EXPECT_NEAR(e.h(k, i), column[k], 1e-5 * std::max(1.0, scale)) << name << " hessian " << k << "," << i;
  }
  EXPECT_LT((e.h - e.h.transpose()).norm(), 1e-12 * std::max(1.0, e.h.norm())) << name;
  const Eigen::MatrixXd psd = ProjectPsd(e.h);
  using Solver = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>;
  EXPECT_GE(Solver(psd).eigenvalues().minCoeff(), -1e-9 * psd.norm());
}

template <typename T>
jet::V3<T> P(const T* q, int i) {
  return {q[3 * i], q[3 * i + 1], q[3 * i + 2]};
}

TEST(RodShellStencils, DerivativesMatchFiniteDifferences) {
  stencils::RodElementStart a, b;
  a.t0 = Vec3(1.0, 0.1, 0.0).normalized();
  a.m0 = a.t0.cross(Vec3::UnitZ()).cross(a.t0).normalized();
  b.t0 = Vec3(0.8, -0.3, 0.2).normalized();
  b.m0 = b.t0.cross(Vec3(0.1, 0.2, 1.0)).normalized();
  stencils::RodJointCoefficients c;
  c.voronoiLength = 0.7;
  c.rest[0] = 0.1;
  c.rest[1] = -0.2;
  c.rest[2] = 0.07;
  c.rest[3] = -0.15;
  c.rest[4] = 0.05;
  c.stiffness[0] = 2.0;
  c.stiffness[1] = 3.0;
  c.stiffness[2] = 1.5;
  Eigen::Matrix<double, 11, 1> joint;
  joint << 0.0, 0.0, 0.0, 1.02, 0.13, 0.05, 1.9, -0.2, 0.3, 0.3, -0.4;
  auto jointEnergy = [&](const auto* q) { return stencils::RodJointEnergy(P(q, 0), P(q, 1), P(q, 2), q[9], q[10], a, b, c); };
  ExpectDerivativesMatch<11>(jointEnergy, jointEnergy, joint, "rod joint");

  Eigen::Matrix<double, 6, 1> stretch;
  stretch << 0.1, 0.2, -0.3, 1.3, 0.4, 0.2;
  auto stretchEnergy = [](const auto* q) { return stencils::RodStretchEnergy(P(q, 0), P(q, 1), 1.1, 7.0); };
  ExpectDerivativesMatch<6>(stretchEnergy, stretchEnergy, stretch, "rod stretch");

  Eigen::Matrix2d restInverse;
  restInverse << 1.0, -0.5, 0.0, 1.2;
  Eigen::Matrix<double, 9, 1> membrane;
  membrane << 0.0, 0.0, 0.0, 1.1, 0.1, 0.0, 0.4, 0.9, 0.2;
  auto membraneEnergy = [&](const auto* q) {
    return stencils::ShellMembraneEnergy(P(q, 0), P(q, 1), P(q, 2), restInverse, 0.4, 3.0, 5.0);
  };
  ExpectDerivativesMatch<9>(membraneEnergy, membraneEnergy, membrane, "shell membrane");

  Eigen::Matrix3d q3;
  q3 << 3.0, 0.5, 0.2, 0.5, 2.0, 0.1, 0.2, 0.1, 1.0;
  const double restAngles[3] = {0.1, -0.05, 0.0};
  Eigen::Matrix<double, 18, 1> bending;
  bending << 0.0, 0.0, 0.0, 1.0, 0.0, 0.1, 0.0, 1.0, -0.1, 1.0, 1.0, 0.3, -0.7, 0.5, 0.2, 0.6, -0.6, 0.1;
  auto bendingEnergy = [&](const auto* q) {
    using T = std::remove_cv_t<std::remove_pointer_t<decltype(q)>>;
    jet::V3<T> p[6];
    const jet::V3<T>* x[3];
    const jet::V3<T>* o[3];
    for (int k = 0; k < 6; ++k) p[k] = P(q, k);
    for (int k = 0; k < 3; ++k) {
      x[k] = &p[k];
      o[k] = &p[3 + k];
    }
    return stencils::ShellBendingEnergy(x, o, restAngles, q3);
  };
  ExpectDerivativesMatch<18>(bendingEnergy, bendingEnergy, bending, "shell bending");
}

// An isotropic rod's bending does not depend on how its elements' frames are twisted against each
// other: a bent joint stores ½ B |κb|² / l whatever the twist coordinates (so twisting can never
// relieve a bend), while its twist energy is ½ GJ (θb − θa)² / l.
TEST(RodShellStencils, IsotropicBendingIgnoresTwist) {
  using V = jet::V3<double>;
  const V x0{0.0, 0.0, 0.0}, x1{1.0, 0.0, 0.0}, x2{1.0 + std::cos(0.3), std::sin(0.3), 0.0};  // a turn of 0.3 rad
  stencils::RodElementStart a, b;
  a.t0 = Vec3::UnitX();
  a.m0 = Vec3::UnitZ();
  b.t0 = Vec3(std::cos(0.3), std::sin(0.3), 0.0);
  b.m0 = Vec3::UnitZ();
  stencils::RodJointCoefficients c;
  c.voronoiLength = 1.0;
  c.stiffness[0] = c.stiffness[1] = 2.0;
  const double kappa = 2.0 * std::tan(0.15);
  const std::vector<std::pair<double, double>> twists{{0.0, 0.0}, {0.4, -0.4}, {0.0, M_PI / 2}, {0.0, M_PI}, {1.0, 2.5}};
  for (const auto& [thetaA, thetaB] : twists) {
    c.stiffness[2] = 0.0;
    EXPECT_NEAR(stencils::RodJointEnergy(x0, x1, x2, thetaA, thetaB, a, b, c), 0.5 * 2.0 * kappa * kappa, 1e-12)
        << thetaA << " " << thetaB;
    c.stiffness[2] = 0.5;  // straight, only the twist
    const V straight{2.0, 0.0, 0.0};
    EXPECT_NEAR(stencils::RodJointEnergy(x0, x1, straight, thetaA, thetaB, a, a, c),
                0.5 * 0.5 * std::pow(std::remainder(thetaB - thetaA, 2.0 * M_PI), 2), 1e-12);
  }
}

// A dihedral angle is the same from both of its triangles and changes sign with the fold.
TEST(RodShellStencils, DihedralAngleOfAFold) {
  using V = jet::V3<double>;
  const V a{0, 0, 0}, b{1, 0, 0}, c{0.5, 1, 0};
  for (double angle : {-1.0, -0.3, 0.0, 0.4, 1.2}) {
    const V d{0.5, -std::cos(angle), std::sin(angle)};
    const double theta = stencils::DihedralAngle(a, b, c, d);
    EXPECT_NEAR(std::fabs(theta), std::fabs(angle), 1e-12);
    EXPECT_NEAR(stencils::DihedralAngle(b, a, d, c), theta, 1e-12);
  }
}

// ---------------------------------------------------------------------------------------------
// The stencils' evaluation in closed form and reduced coordinates against their jets (the
// reference: the energy templates differentiated) and against central differences of its own
// gradient, on random deformed elements, stretched and compressed, at rest and folded back.
// ---------------------------------------------------------------------------------------------

// ‖a − b‖ within `relative` of the reference's norm.
template <typename A, typename B>
void ExpectClose(const A& a, const B& b, double relative, const std::string& what) {
  EXPECT_LE((a - b).norm(), relative * std::max(1e-300, b.norm())) << what << "\n" << a << "\n" << b;
}

template <int N>
struct StencilCase {
  std::function<jet::Jet<N>(const jet::Jet<N>*)> jetEnergy;
  std::function<void(const double*, stencils::StencilOrder, stencils::StencilDerivatives<N>&)> evaluate;
  // The Gauss-Newton Hessian at a point, for a stencil that has one (else kGaussNewtonHessian is the projection).
  std::function<Eigen::Matrix<double, N, N>(const Eigen::Matrix<double, N, 1>&)> gaussNewton = {};
};

template <int N>
void ExpectEvaluationMatchesJet(const StencilCase<N>& c, const Eigen::Matrix<double, N, 1>& at,
                                const std::string& name) {
  using stencils::StencilOrder;
  std::array<jet::Jet<N>, N> q;
  for (int i = 0; i < N; ++i) q[size_t(i)] = jet::Jet<N>::Variable(at[i], i);
  const jet::Jet<N> reference = c.jetEnergy(q.data());
  for (StencilOrder order : {StencilOrder::kValue, StencilOrder::kGradient, StencilOrder::kHessian,
                             StencilOrder::kProjectedHessian, StencilOrder::kGaussNewtonHessian}) {
    stencils::StencilDerivatives<N> d;
    c.evaluate(at.data(), order, d);
    EXPECT_NEAR(d.value, reference.v, 1e-12 * std::max(1.0, std::fabs(reference.v))) << name;
    if (order == StencilOrder::kValue) continue;
    ExpectClose(d.gradient, reference.g, 1e-10, name + " gradient");
    if (order == StencilOrder::kHessian) ExpectClose(d.hessian, reference.h, 1e-10, name + " hessian");
    if (order == StencilOrder::kProjectedHessian || (order == StencilOrder::kGaussNewtonHessian && !c.gaussNewton)) {
      ExpectClose(d.hessian, ProjectPsd(reference.h), 1e-10, name + " projected hessian");
    }
    if (order == StencilOrder::kGaussNewtonHessian && c.gaussNewton) {
      ExpectClose(d.hessian, c.gaussNewton(at), 1e-10, name + " gauss-newton hessian");
      EXPECT_EQ(d.hessian, d.hessian.transpose()) << name;
      const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(d.hessian);
      EXPECT_GE(eig.eigenvalues().minCoeff(), -1e-12 * d.hessian.norm()) << name << ": not semi-definite";
    }
  }
  // The Hessian against central differences of the gradient.
  stencils::StencilDerivatives<N> d, plus, minus;
  c.evaluate(at.data(), StencilOrder::kHessian, d);
  const double step = 1e-6;
  for (int i = 0; i < N; ++i) {
    Eigen::Matrix<double, N, 1> p = at, m = at;
    p[i] += step;
    m[i] -= step;
    c.evaluate(p.data(), StencilOrder::kGradient, plus);
    c.evaluate(m.data(), StencilOrder::kGradient, minus);
    const Eigen::Matrix<double, N, 1> column = (plus.gradient - minus.gradient) / (2.0 * step);
    EXPECT_LE((d.hessian.col(i) - column).norm(), 1e-6 * std::max(1.0, d.hessian.norm())) << name << " column " << i;
  }
}

Vec3 RandomVec(std::mt19937& rng, double scale) {
  std::uniform_real_distribution<double> u(-scale, scale);
  return Vec3(u(rng), u(rng), u(rng));
}

stencils::RodElementStart RandomStart(std::mt19937& rng, const Vec3& edge) {
  stencils::RodElementStart s;
  s.t0 = (edge.normalized() + RandomVec(rng, 0.2)).normalized();
  s.m0 = s.t0.cross(RandomVec(rng, 1.0)).normalized();
  return s;
}

// The Gauss-Newton Hessian of a rod joint's energy Σ_k w_k (m_k − m̄_k)² / l, Σ_k (2 w_k / l) ∇m_k ∇m_kᵀ,
// from the jets of its measures.
Eigen::Matrix<double, 11, 11> RodJointGaussNewton(const Eigen::Matrix<double, 11, 1>& at, const stencils::RodElementStart& a,
                                                  const stencils::RodElementStart& b, const stencils::RodJointCoefficients& k) {
  using J = jet::Jet<11, 1>;
  std::array<J, 11> q;
  for (int i = 0; i < 11; ++i) q[size_t(i)] = J::Variable(at[i], i);
  J m[stencils::kRodJointMeasures];
  stencils::RodJointMeasures(P(q.data(), 0), P(q.data(), 1), P(q.data(), 2), q[9], q[10], a, b, m);
  const double weight[stencils::kRodJointMeasures] = {0.25 * k.stiffness[0], 0.25 * k.stiffness[1], 0.25 * k.stiffness[0],
                                                      0.25 * k.stiffness[1], 0.5 * k.stiffness[2]};
  Eigen::Matrix<double, 11, 11> h = Eigen::Matrix<double, 11, 11>::Zero();
  for (int i = 0; i < stencils::kRodJointMeasures; ++i) h += (2.0 * weight[i] / k.voronoiLength) * m[i].g * m[i].g.transpose();
  return h;
}

// A rod joint over the nodes x0, x1, x2 with random element frames, coefficients and rest measures
// and twists in [-twist / 2, twist / 2], against its jet.
void ExpectRodJointMatchesJet(std::mt19937& rng, const Vec3& x0, const Vec3& x1, const Vec3& x2, double twist,
                              const std::string& name) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const stencils::RodElementStart a = RandomStart(rng, x1 - x0), b = RandomStart(rng, x2 - x1);
  stencils::RodJointCoefficients k;
  k.voronoiLength = 0.5 + u(rng);
  for (double& r : k.rest) r = 0.4 * (u(rng) - 0.5);
  for (double& s : k.stiffness) s = 0.5 + 3.0 * u(rng);
  Eigen::Matrix<double, 11, 1> at;
  at << x0, x1, x2, twist * (u(rng) - 0.5), twist * (u(rng) - 0.5);
  StencilCase<11> c{[&](const auto* q) { return stencils::RodJointEnergy(P(q, 0), P(q, 1), P(q, 2), q[9], q[10], a, b, k); },
                    [&](const double* q, stencils::StencilOrder o, stencils::StencilDerivatives<11>& d) {
                      stencils::RodJointDerivatives(q, a, b, k, o, d);
                    },
                    [&](const Eigen::Matrix<double, 11, 1>& x) { return RodJointGaussNewton(x, a, b, k); }};
  ExpectEvaluationMatchesJet<11>(c, at, name);
}

// A rod stretch at about `scale` times its rest length, against its jet.
void ExpectRodStretchMatchesJet(std::mt19937& rng, double scale, const std::string& name) {
  const double rest = 0.5 + std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  const Vec3 x0 = RandomVec(rng, 1.0), x1 = x0 + scale * rest * (Vec3::UnitX() + RandomVec(rng, 0.4));
  Eigen::Matrix<double, 6, 1> at;
  at << x0, x1;
  StencilCase<6> c{[&](const auto* q) { return stencils::RodStretchEnergy(P(q, 0), P(q, 1), rest, 7.0); },
                   [&](const double* q, stencils::StencilOrder o, stencils::StencilDerivatives<6>& d) {
                     stencils::RodStretchDerivatives(q, rest, 7.0, o, d);
                   }};
  ExpectEvaluationMatchesJet<6>(c, at, name);
}

// Each stencil kind on 20 random elements.
TEST(RodShellStencils, EvaluationMatchesJetsAndDifferences) {
  using Kind = std::function<void(std::mt19937&, const std::string&)>;
  const std::vector<std::pair<const char*, Kind>> kinds = {
      {"rod stretch", [](std::mt19937& rng, const std::string& name) { ExpectRodStretchMatchesJet(rng, 1.0, name); }},
      {"rod stretch compressed",
       [](std::mt19937& rng, const std::string& name) {
         // Below 80 % of its rest length (the direction's length is at most 1.51): negative curvature across the
         // element, which the projection drops.
         ExpectRodStretchMatchesJet(rng, 0.4 + 0.1 * std::uniform_real_distribution<double>(0.0, 1.0)(rng), name);
       }},
      {"rod joint",
       [](std::mt19937& rng, const std::string& name) {
         const Vec3 x0 = RandomVec(rng, 1.0), x1 = x0 + Vec3::UnitX() + RandomVec(rng, 0.3),
                    x2 = x1 + Vec3::UnitX() + RandomVec(rng, 0.6);
         ExpectRodJointMatchesJet(rng, x0, x1, x2, 1.0, name);
       }},
      {"rod joint at its rest shape",
       [](std::mt19937& rng, const std::string& name) {
         // No bend or twist away from rest: no energy, no gradient, and a semi-definite Hessian (the
         // Gauss-Newton one), so the projected one is the exact one.
         std::uniform_real_distribution<double> u(0.0, 1.0);
         const Vec3 x0 = RandomVec(rng, 1.0), x1 = x0 + Vec3::UnitX() + RandomVec(rng, 0.3),
                    x2 = x1 + Vec3::UnitX() + RandomVec(rng, 0.6);
         const stencils::RodElementStart a = RandomStart(rng, x1 - x0), b = RandomStart(rng, x2 - x1);
         Eigen::Matrix<double, 11, 1> at;
         at << x0, x1, x2, u(rng) - 0.5, u(rng) - 0.5;
         stencils::RodJointCoefficients k;
         k.voronoiLength = 0.5 + u(rng);
         for (double& s : k.stiffness) s = 0.5 + 3.0 * u(rng);
         stencils::RodJointMeasures(P(at.data(), 0), P(at.data(), 1), P(at.data(), 2), at[9], at[10], a, b, k.rest);
         const auto evaluate = [&](const double* q, stencils::StencilOrder o, stencils::StencilDerivatives<11>& d) {
           stencils::RodJointDerivatives(q, a, b, k, o, d);
         };
         std::array<jet::Jet<11>, 11> q;
         for (int i = 0; i < 11; ++i) q[size_t(i)] = jet::Jet<11>::Variable(at[i], i);
         const jet::Jet<11> reference = stencils::RodJointEnergy(P(q.data(), 0), P(q.data(), 1), P(q.data(), 2), q[9], q[10], a, b, k);
         stencils::StencilDerivatives<11> exact, projected, gaussNewton;
         evaluate(at.data(), stencils::StencilOrder::kHessian, exact);
         evaluate(at.data(), stencils::StencilOrder::kProjectedHessian, projected);
         evaluate(at.data(), stencils::StencilOrder::kGaussNewtonHessian, gaussNewton);
         EXPECT_NEAR(exact.value, 0.0, 1e-24) << name;
         EXPECT_LE(exact.gradient.norm(), 1e-13 * reference.h.norm()) << name << " gradient at rest";
         ExpectClose(exact.hessian, reference.h, 1e-10, name + " hessian");
         ExpectClose(projected.hessian, exact.hessian, 1e-12, name + " projected against exact");
         ExpectClose(gaussNewton.hessian, exact.hessian, 1e-12, name + " gauss-newton against exact");
       }},
      {"rod joint folded back",
       [](std::mt19937& rng, const std::string& name) {
         // A turn of 2.2 to 2.8 rad (the curvature 2 tan(turn / 2) grows without bound towards π).
         std::uniform_real_distribution<double> u(0.0, 1.0);
         const double turn = 2.2 + 0.6 * u(rng);
         const Vec3 x0 = RandomVec(rng, 1.0), x1 = x0 + Vec3::UnitX() + RandomVec(rng, 0.05);
         const Vec3 x2 = x1 + Vec3(std::cos(turn), std::sin(turn), 0.0) + RandomVec(rng, 0.05);
         ExpectRodJointMatchesJet(rng, x0, x1, x2, 3.0, name);
       }},
      {"shell membrane compressed",
       [](std::mt19937& rng, const std::string& name) {
         // One edge at 60-80 % of its rest length, the other stretched: the Hessian is indefinite and its
         // projection clamps.
         std::uniform_real_distribution<double> u(0.0, 1.0);
         const Eigen::Matrix2d restInverse = Eigen::Matrix2d::Identity();
         const double lambda = 1.0 + 5.0 * u(rng), mu = 1.0 + 5.0 * u(rng), shrink = 0.6 + 0.2 * u(rng);
         const Vec3 x0 = RandomVec(rng, 1.0);
         Eigen::Matrix<double, 9, 1> at;
         at << x0, x0 + shrink * (Vec3::UnitX() + RandomVec(rng, 0.1)), x0 + 1.2 * (Vec3::UnitY() + RandomVec(rng, 0.1));
         const auto evaluate = [&](const double* q, stencils::StencilOrder o, stencils::StencilDerivatives<9>& d) {
           stencils::ShellMembraneDerivatives(q, restInverse, 0.5, lambda, mu, o, d);
         };
         StencilCase<9> c{[&](const auto* q) {
                            return stencils::ShellMembraneEnergy(P(q, 0), P(q, 1), P(q, 2), restInverse, 0.5, lambda, mu);
                          },
                          evaluate};
         ExpectEvaluationMatchesJet<9>(c, at, name);
         stencils::StencilDerivatives<9> exact;
         evaluate(at.data(), stencils::StencilOrder::kHessian, exact);
         using Solver = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>;
         EXPECT_LT(Solver(exact.hessian).eigenvalues().minCoeff(), 0.0) << name << ": not the indefinite case";
       }},
      {"shell membrane stretched",
       [](std::mt19937& rng, const std::string& name) {
         // Both edges longer than at rest: the stress is semi-definite, and so is the exact Hessian, which the
         // projection and the Gauss-Newton form then keep as it is.
         std::uniform_real_distribution<double> u(0.0, 1.0);
         const Eigen::Matrix2d restInverse = Eigen::Matrix2d::Identity();
         const double lambda = 1.0 + 5.0 * u(rng), mu = 1.0 + 5.0 * u(rng);
         const Vec3 x0 = RandomVec(rng, 1.0);
         Eigen::Matrix<double, 9, 1> at;
         at << x0, x0 + (1.2 + 0.2 * u(rng)) * Vec3::UnitX() + RandomVec(rng, 0.05),
             x0 + (1.2 + 0.2 * u(rng)) * Vec3::UnitY() + RandomVec(rng, 0.05);
         stencils::StencilDerivatives<9> exact;
         stencils::ShellMembraneDerivatives(at.data(), restInverse, 0.5, lambda, mu, stencils::StencilOrder::kHessian, exact);
         for (stencils::StencilOrder o : {stencils::StencilOrder::kProjectedHessian, stencils::StencilOrder::kGaussNewtonHessian}) {
           stencils::StencilDerivatives<9> d;
           stencils::ShellMembraneDerivatives(at.data(), restInverse, 0.5, lambda, mu, o, d);
           ExpectClose(d.hessian, exact.hessian, 1e-14, name + " semi-definite form against exact");
         }
       }},
      {"shell membrane",
       [](std::mt19937& rng, const std::string& name) {
         std::uniform_real_distribution<double> u(0.0, 1.0);
         Eigen::Matrix2d rest;
         rest << 1.0 + 0.3 * u(rng), 0.4 * (u(rng) - 0.5), 0.3 * (u(rng) - 0.5), 1.0 + 0.3 * u(rng);
         const Eigen::Matrix2d restInverse = rest.inverse();
         const double area = 0.5 * rest.determinant(), lambda = 1.0 + 5.0 * u(rng), mu = 1.0 + 5.0 * u(rng);
         const Vec3 x0 = RandomVec(rng, 1.0);
         Eigen::Matrix<double, 9, 1> at;
         at << x0, x0 + Vec3::UnitX() + RandomVec(rng, 0.4), x0 + Vec3::UnitY() + RandomVec(rng, 0.4);
         StencilCase<9> c{[&](const auto* q) {
                            return stencils::ShellMembraneEnergy(P(q, 0), P(q, 1), P(q, 2), restInverse, area, lambda, mu);
                          },
                          [&](const double* q, stencils::StencilOrder o, stencils::StencilDerivatives<9>& d) {
                            stencils::ShellMembraneDerivatives(q, restInverse, area, lambda, mu, o, d);
                          }};
         ExpectEvaluationMatchesJet<9>(c, at, name);
       }},
      {"dihedral angle",
       [](std::mt19937& rng, const std::string& name) {
         const Vec3 a = RandomVec(rng, 0.3), b = Vec3::UnitX() + RandomVec(rng, 0.3),
                    c = Vec3(0.5, 1.0, 0.0) + RandomVec(rng, 0.3), d = Vec3(0.5, -1.0, 0.0) + RandomVec(rng, 0.9);
         using J = jet::Jet<12, 1>;
         jet::V3<J> p[4];
         const Vec3* x[4] = {&a, &b, &c, &d};
         for (int i = 0; i < 4; ++i) {
           p[i] = {J::Variable(x[i]->x(), 3 * i), J::Variable(x[i]->y(), 3 * i + 1), J::Variable(x[i]->z(), 3 * i + 2)};
         }
         const J reference = stencils::DihedralAngle(p[0], p[1], p[2], p[3]);
         Eigen::Matrix<double, 12, 1> gradient;
         EXPECT_NEAR(stencils::DihedralAngleGradient(a, b, c, d, gradient), reference.v, 1e-14) << name;
         ExpectClose(gradient, reference.g, 1e-10, name + " gradient");
         const double step = 1e-6;
         for (int i = 0; i < 12; ++i) {
           Vec3 plus[4] = {a, b, c, d}, minus[4] = {a, b, c, d};
           plus[i / 3][i % 3] += step;
           minus[i / 3][i % 3] -= step;
           Eigen::Matrix<double, 12, 1> unused;
           const double difference = (stencils::DihedralAngleGradient(plus[0], plus[1], plus[2], plus[3], unused) -
                                      stencils::DihedralAngleGradient(minus[0], minus[1], minus[2], minus[3], unused)) /
                                     (2.0 * step);
           EXPECT_NEAR(gradient[i], difference, 1e-6 * std::max(1.0, gradient.norm())) << name << " " << i;
         }
       }},
  };
  for (const auto& [kind, check] : kinds) {
    std::mt19937 rng(7);
    for (int sample = 0; sample < 20; ++sample) check(rng, std::string(kind) + " #" + std::to_string(sample));
  }
}

// ---------------------------------------------------------------------------------------------
// Builders.
// ---------------------------------------------------------------------------------------------

RodShellBodyId MustRodShell(PhysicsWorld& world, const RodShellBodyDesc& desc) {
  Error e;
  const RodShellBodyId id = world.CreateRodShellBody(desc, e);
  EXPECT_TRUE(e.IsOK()) << (e.message ? e.message : "");
  return id;
}

RodShellBody& Get(PhysicsWorld& world, RodShellBodyId id) {
  Error e;
  RodShellBody* body = world.Bodies().FindRodShell(id, e);
  EXPECT_NE(body, nullptr);
  return *body;
}

// A polyline through `points`, every frame axis along z.
RodShellBodyDesc Polyline(const std::vector<Vec3>& points) {
  RodShellBodyDesc d;
  d.kind = RodShellKind::kRod;
  for (const Vec3& p : points) d.positions.insert(d.positions.end(), {p.x(), p.y(), p.z()});
  for (size_t i = 0; i + 1 < points.size(); ++i) {
    d.elements.insert(d.elements.end(), {int32_t(i), int32_t(i + 1)});
    d.frameAxes.insert(d.frameAxes.end(), {0.0, 0.0, 1.0});
  }
  return d;
}

// A grid of (nx + 1) x (nz + 1) nodes, node (i, j) at index i + (nx + 1) j and at(i, j), two triangles
// per cell split along the same diagonal.
RodShellBodyDesc Grid(int nx, int nz, const std::function<Vec3(int, int)>& at) {
  RodShellBodyDesc d;
  d.kind = RodShellKind::kShell;
  for (int j = 0; j <= nz; ++j) {
    for (int i = 0; i <= nx; ++i) {
      const Vec3 p = at(i, j);
      d.positions.insert(d.positions.end(), {p.x(), p.y(), p.z()});
    }
  }
  auto id = [nx](int i, int j) { return int32_t(i + (nx + 1) * j); };
  for (int j = 0; j < nz; ++j) {
    for (int i = 0; i < nx; ++i) {
      d.elements.insert(d.elements.end(), {id(i, j), id(i + 1, j + 1), id(i + 1, j)});
      d.elements.insert(d.elements.end(), {id(i, j), id(i, j + 1), id(i + 1, j + 1)});
    }
  }
  return d;
}

// A square grid of (n + 1) x (n + 1) nodes over [x0, x0 + size] x [z0, z0 + size] in the plane y = 0.
RodShellBodyDesc Sheet(int n, double size, double x0, double z0) {
  return Grid(n, n, [&](int i, int j) { return Vec3(x0 + size * i / n, 0.0, z0 + size * j / n); });
}

// A bent, stretched and twisted rod and a folded, stretched sheet, node 0 held.
const std::pair<const char*, RodShellBodyDesc> kMovedBodies[] = {
    {"rod", Polyline({Vec3(0, 0, 0), Vec3(1, 0, 0), Vec3(2, 0.2, 0), Vec3(3, 0.1, 0.3), Vec3(4, 0, 0)})},
    {"shell", Sheet(3, 1.0, 0.0, 0.0)},
};

// One of them moved off its rest shape (its nodes by up to 0.15 m per axis, a rod's twists by up to 0.4 rad),
// and its energy, gradient and Hessian there with free node k's first coordinate at nodeDof(k) and the
// twists after the nodes.
struct MovedBody {
  kelvo::physics::RodShellBody body;
  int32_t numNodes = 0, numFree = 0;
  int numTwists = 0, numDofs = 0;
  std::vector<Vec3> moved;
  std::vector<double> twists;

  bool Make(const RodShellBodyDesc& desc) {
    Error error;
    if (!kelvo::physics::MakeRodShellBody(desc, body, error)) return false;
    numNodes = body.NumNodes();
    numFree = numNodes - 1;
    numTwists = body.IsRod() ? body.NumElements() : 0;
    numDofs = 3 * numFree + numTwists;
    std::mt19937 rng(3);
    for (int32_t n = 0; n < numNodes; ++n) moved.push_back(body.Node(body.positions, n) + RandomVec(rng, 0.15));
    for (int e = 0; e < numTwists; ++e) twists.push_back(RandomVec(rng, 0.4).x());
    return true;
  }

  std::pair<double, Vector> Assemble(const std::function<int(int32_t)>& nodeDof, kelvo::solver::SparseMatrix& A) const {
    std::vector<RigidPose> poses(static_cast<size_t>(numNodes));
    for (int32_t n = 0; n < numNodes; ++n) {
      poses[size_t(n)].point = true;
      poses[size_t(n)].x0 = body.Node(body.positions, n);
      poses[size_t(n)].x = moved[size_t(n)];
      poses[size_t(n)].offset = n == 0 ? -1 : nodeDof(n - 1);
    }
    RodShellBodyTerm term;
    term.body = &body;
    term.gravity = Vec3(0.0, -9.81, 0.0);
    Vector u = Vector::Zero(numDofs);
    for (int e = 0; e < numTwists; ++e) {
      term.twistOffsets.push_back(3 * numFree + e);
      term.starts.push_back(body.ElementStart(e));
      u[3 * numFree + e] = twists[size_t(e)];
    }
    const RodShellEnergy energy({term}, 0.01, poses);
    kelvo::solver::Assembly out;
    out.Reset(numDofs, kelvo::solver::Assembly::kEnergy | kelvo::solver::Assembly::kGradient | kelvo::solver::Assembly::kHessian);
    energy.Add(u, poses, out);
    out.ToMatrix(numDofs, A);
    return std::make_pair(out.energy, Vector(out.gradient));
  }
};

// The energy, gradient and Hessian assembled through the node-block pattern (free nodes' coordinates
// consecutive in node order) equal those assembled entry by entry (the same coordinates numbered in
// reverse node order, which makes no pattern), coordinate for coordinate; and a numbering the body
// has seen before assembles exactly as it did.
TEST(RodShellEnergy, NodeBlockPatternMatchesEntries) {
  for (const auto& [name, desc] : kMovedBodies) {
    MovedBody m;
    ASSERT_TRUE(m.Make(desc)) << name;
    const int32_t numFree = m.numFree;
    const int numTwists = m.numTwists, numDofs = m.numDofs;
    // Coordinate of free node k's first coordinate in each numbering (twists after the nodes in both).
    auto nodeDof = [&](bool reversed, int32_t k) { return 3 * (reversed ? numFree - 1 - k : k); };
    auto assemble = [&](bool reversed, kelvo::solver::SparseMatrix& A) {
      return m.Assemble([&](int32_t k) { return nodeDof(reversed, k); }, A);
    };
    kelvo::solver::SparseMatrix blocks, entries;
    const auto [energyBlocks, gradientBlocks] = assemble(false, blocks);
    const auto [energyEntries, gradientEntries] = assemble(true, entries);
    // The reverse numbering of each coordinate of the forward one.
    std::vector<int> other(static_cast<size_t>(numDofs));
    for (int32_t k = 0; k < numFree; ++k) {
      for (int c = 0; c < 3; ++c) other[size_t(nodeDof(false, k) + c)] = nodeDof(true, k) + c;
    }
    for (int e = 0; e < numTwists; ++e) other[size_t(3 * numFree + e)] = 3 * numFree + e;
    const Eigen::MatrixXd hb(blocks), he(entries);
    EXPECT_NEAR(energyBlocks, energyEntries, 1e-12 * std::fabs(energyEntries)) << name;
    for (int i = 0; i < numDofs; ++i) {
      EXPECT_NEAR(gradientBlocks[i], gradientEntries[other[size_t(i)]], 1e-12 * gradientEntries.norm()) << name;
      for (int j = 0; j < numDofs; ++j) {
        EXPECT_NEAR(hb(i, j), he(other[size_t(i)], other[size_t(j)]), 1e-12 * he.norm()) << name << " " << i << "," << j;
      }
    }
    EXPECT_GT(he.norm(), 0.0) << name;
    // The body keeps its pattern for the next stage with the same numbering and makes a new one for
    // another: back in the first numbering (a new pattern), then again (the kept one), the same sums.
    for (const char* pass : {"renumbered", "kept"}) {
      kelvo::solver::SparseMatrix again;
      const auto [energyAgain, gradientAgain] = assemble(false, again);
      EXPECT_EQ(energyAgain, energyBlocks) << name << " " << pass;
      EXPECT_EQ((gradientAgain - gradientBlocks).norm(), 0.0) << name << " " << pass;
      EXPECT_EQ((Eigen::MatrixXd(again) - hb).norm(), 0.0) << name << " " << pass;
    }
  }
}

// Back-propagation groups a node body's coordinates by the stencils the body reports through NodeBody:
// every two coordinates the body's energy couples (a nonzero Hessian entry between different nodes or
// twists, exactly) lie in one stencil.
TEST(RodShellEnergy, StencilsCoverTheCoupledCoordinates) {
  for (const auto& [name, desc] : kMovedBodies) {
    MovedBody m;
    ASSERT_TRUE(m.Make(desc)) << name;
    kelvo::solver::SparseMatrix A;
    m.Assemble([](int32_t k) { return 3 * k; }, A);
    // The unit of a coordinate: node n (n for a free node's coordinate), or twist e (after the nodes).
    const auto unitOf = [&](int coordinate) {
      return coordinate < 3 * m.numFree ? 1 + coordinate / 3 : m.numNodes + (coordinate - 3 * m.numFree);
    };
    std::set<std::pair<int, int>> together;
    const kelvo::physics::NodeBody& nodes = m.body;
    nodes.ForEachStencil([&](std::initializer_list<int32_t> stencilNodes, std::initializer_list<int32_t> stencilTwists) {
      std::vector<int> units;
      for (int32_t n : stencilNodes) {
        if (n >= 0) units.push_back(n);
      }
      for (int32_t e : stencilTwists) {
        if (e >= 0) units.push_back(m.numNodes + e);
      }
      for (int a : units) {
        for (int b : units) together.insert({a, b});
      }
    });
    int coupled = 0;
    for (int k = 0; k < A.outerSize(); ++k) {
      for (kelvo::solver::SparseMatrix::InnerIterator it(A, k); it; ++it) {
        const int a = unitOf(int(it.row())), b = unitOf(int(it.col()));
        if (it.value() == 0.0 || a == b) continue;
        ++coupled;
        EXPECT_TRUE(together.count({a, b})) << name << ": units " << a << " and " << b << " share no stencil";
      }
    }
    EXPECT_GT(coupled, 0) << name;
  }
}

// Newton to convergence (`absTol`: the acceleration residual [m/s²]) with exact linear solves.
void Tighten(PhysicsWorld& world, int maxIter, double absTol = 1e-6) {
  WorldSettings s = world.GetSettings();
  s.nonLinearSolver.maxIter = maxIter;
  s.nonLinearSolver.absTol = absTol;
  s.nonLinearSolver.relTol = 1e-10;
  s.nonLinearSolver.lineSearchMaxIter = 30;
  s.nonLinearSolver.lineSearchType = kelvo::LineSearchType::ARMIJO;  // the energy decides
  s.linearSolver.solverType = kelvo::LinearSolverType::LDLT;
  Error e;
  world.SetSettings(s, e);
  ASSERT_TRUE(e.IsOK());
}

// ---------------------------------------------------------------------------------------------
// Creation is refused for what no rod or shell can be.
// ---------------------------------------------------------------------------------------------

TEST(RodShellEnergy, InvalidDescriptionsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(RodShellBodyDesc&)> spoil;
  };
  const Case rodCases[] = {
      {"no elements", [](RodShellBodyDesc& d) { d.elements.clear(); }},
      {"node out of range", [](RodShellBodyDesc& d) { d.elements[1] = 7; }},
      {"repeated node", [](RodShellBodyDesc& d) { d.elements[1] = d.elements[0]; }},
      {"axis count", [](RodShellBodyDesc& d) { d.frameAxes.pop_back(); }},
      {"axis along element", [](RodShellBodyDesc& d) { d.frameAxes[0] = 1.0, d.frameAxes[2] = 0.0; }},
      {"zero density", [](RodShellBodyDesc& d) { d.rod.linearDensity = 0.0; }},
      {"negative stiffness", [](RodShellBodyDesc& d) { d.rod.flexuralStiffness[1] = -1.0; }},
      {"NaN position", [](RodShellBodyDesc& d) { d.positions[4] = std::nan(""); }},
      {"negative radius", [](RodShellBodyDesc& d) { d.radius = -1.0; }},
      {"turning back", [](RodShellBodyDesc& d) { d.positions[6] = 0.0; }},
  };
  for (const Case& c : rodCases) {
    RodShellBodyDesc d = Polyline({Vec3(0, 0, 0), Vec3(1, 0, 0), Vec3(2, 0, 0)});
    c.spoil(d);
    PhysicsWorld world;
    Error e;
    world.CreateRodShellBody(d, e);
    EXPECT_FALSE(e.IsOK()) << c.what;
    EXPECT_FALSE(world.HasRodShellBodies()) << c.what;
  }
  const Case shellCases[] = {
      {"degenerate triangle", [](RodShellBodyDesc& d) { d.elements[1] = 1, d.elements[2] = 2; }},
      {"inconsistent winding", [](RodShellBodyDesc& d) { std::swap(d.elements[4], d.elements[5]); }},
      {"zero density", [](RodShellBodyDesc& d) { d.shell.density = 0.0; }},
      {"negative shear", [](RodShellBodyDesc& d) { d.shell.membraneMu = -1.0; }},
  };
  for (const Case& c : shellCases) {
    RodShellBodyDesc d = Sheet(2, 1.0, 0.0, 0.0);
    c.spoil(d);
    PhysicsWorld world;
    Error e;
    world.CreateRodShellBody(d, e);
    EXPECT_FALSE(e.IsOK()) << c.what;
  }
}

// ---------------------------------------------------------------------------------------------
// Elastic energies of prescribed deformations.
// ---------------------------------------------------------------------------------------------

TEST(RodShellEnergy, ElasticEnergyOfStretchBendAndTwist) {
  PhysicsWorld world;
  std::vector<Vec3> points;
  const int n = 40;
  for (int i = 0; i <= n; ++i) points.emplace_back(double(i) / n, 0.0, 0.0);
  RodShellBodyDesc d = Polyline(points);
  d.rod.axialStiffness = 50.0;
  d.rod.flexuralStiffness = kelvo::Real2{{2.0, 3.0}};
  d.rod.torsionalStiffness = 4.0;
  RodShellBody& rod = Get(world, MustRodShell(world, d));
  EXPECT_EQ(rod.ElasticEnergy(), 0.0);
  // Uniform stretch: ½ EA ε² L.
  for (int i = 0; i <= n; ++i) rod.positions[3 * size_t(i)] *= 1.01;
  EXPECT_NEAR(rod.ElasticEnergy(), 0.5 * 50.0 * 1e-4, 1e-12);
  // A circular arc of curvature κ in the plane normal to the first axis (z): ½ B1 κ² L over the
  // interior joints; the discrete curvature 2 tan(φ/2)/l of a turn φ.
  const double kappa = 2.0;
  for (int i = 0; i <= n; ++i) {
    const double s = double(i) / n;
    rod.positions[3 * size_t(i)] = std::sin(kappa * s) / kappa;
    rod.positions[3 * size_t(i) + 1] = (1.0 - std::cos(kappa * s)) / kappa;
  }
  const double phi = kappa / n, discrete = 2.0 * std::tan(phi / 2.0) * n;
  EXPECT_NEAR(rod.ElasticEnergy(), 0.5 * 2.0 * discrete * discrete * (n - 1) / n + 0.0, 1e-6);
  // Uniform twist rate ω: ½ GJ ω² over the interior joints (straight again).
  for (int i = 0; i <= n; ++i) {
    rod.positions[3 * size_t(i)] = double(i) / n;
    rod.positions[3 * size_t(i) + 1] = 0.0;
  }
  const double omega = 3.0;
  for (int e = 0; e < n; ++e) {
    const double angle = omega * (e + 0.5) / n;
    rod.frames[3 * size_t(e)] = 0.0;
    rod.frames[3 * size_t(e) + 1] = -std::sin(angle);
    rod.frames[3 * size_t(e) + 2] = std::cos(angle);
  }
  EXPECT_NEAR(rod.ElasticEnergy(), 0.5 * 4.0 * omega * omega * (n - 1) / n, 1e-9);
}

// A sheet bent into a cylinder of curvature κ stores ½ D κ² per unit area away from its free
// edges (the mid-edge shape operator is exact for quadratic surfaces), and stretching it
// uniformly by ε along one axis stores A (½ λ + μ) E² with E = ε + ε²/2.
TEST(RodShellEnergy, ElasticEnergyOfCylinderAndStretch) {
  const int n = 10;
  RodShellBodyDesc d = Sheet(n, 1.0, 0.0, 0.0);
  d.shell.membraneLambda = 30.0;
  d.shell.membraneMu = 40.0;
  d.shell.bendingAlpha = 2.0;
  d.shell.bendingBeta = 3.0;
  PhysicsWorld world;
  RodShellBody& sheet = Get(world, MustRodShell(world, d));
  const double eps = 0.01, E = eps + 0.5 * eps * eps;
  for (int32_t i = 0; i < sheet.NumNodes(); ++i) sheet.positions[3 * size_t(i)] *= 1.0 + eps;
  EXPECT_NEAR(sheet.ElasticEnergy(), (0.5 * 30.0 + 40.0) * E * E, 1e-10);

  // Bending only (no membrane): a cylinder about the z axis.
  d.shell.membraneLambda = d.shell.membraneMu = 0.0;
  RodShellBody& bent = Get(world, MustRodShell(world, d));
  const double kappa = 0.5;
  for (int32_t i = 0; i < bent.NumNodes(); ++i) {
    const double x = bent.restPositions[3 * size_t(i)];
    bent.positions[3 * size_t(i)] = std::sin(kappa * x) / kappa;
    bent.positions[3 * size_t(i) + 1] = (1.0 - std::cos(kappa * x)) / kappa;
  }
  // Every triangle has its curvature along x from the edges parallel to z, except the triangles
  // whose such edge is on the free boundary x = 0 or x = 1 (one column of cells each side).
  const double D = 2.0 + 2.0 * 3.0;
  const double expected = 0.5 * D * kappa * kappa * (1.0 - 1.0 / n);
  EXPECT_NEAR(bent.ElasticEnergy(), expected, 1e-9 * expected);
}

// ---------------------------------------------------------------------------------------------
// A cable hanging between two pinned ends settles to the catenary.
// ---------------------------------------------------------------------------------------------

TEST(RodShellEnergy, HangingCableSettlesToCatenary) {
  const double span = 1.6, length = 2.0;
  const int n = 60;  // elements; the middle node is n / 2
  std::vector<Vec3> points;
  const double dip = std::sqrt(0.25 * length * length - 0.25 * span * span);
  for (int i = 0; i <= n; ++i) {
    const double s = double(i) / n;
    const double x = span * s;
    points.emplace_back(x, -dip * (1.0 - std::fabs(2.0 * s - 1.0)), 0.0);
  }
  RodShellBodyDesc d = Polyline(points);
  d.rod.linearDensity = 0.1;
  d.rod.axialStiffness = 1e5;  // strain ~1e-5 under the cable's tension
  d.rod.flexuralStiffness = kelvo::Real2{{1e-7, 1e-7}};
  d.rod.torsionalStiffness = 1e-7;
  d.rod.massDampingCoefficient = 2.0;
  PhysicsWorld world;
  Tighten(world, 30, 1e-4);
  RodShellBody& rod = Get(world, MustRodShell(world, d));
  rod.fixed[0] = rod.fixed[size_t(n)] = 1;
  StepN(world, 150, 0.1);

  // y = a (cosh((x - D/2)/a) - cosh(D/(2a))) with 2 a sinh(D/(2a)) = L.
  double lo = 0.01, hi = 100.0;
  for (int it = 0; it < 200; ++it) {
    const double a = 0.5 * (lo + hi);
    (2.0 * a * std::sinh(span / (2.0 * a)) > length ? lo : hi) = a;
  }
  const double a = 0.5 * (lo + hi);
  const double sag = a * (std::cosh(span / (2.0 * a)) - 1.0);
  EXPECT_NEAR(-rod.positions[3 * size_t(n / 2) + 1], sag, 0.01 * sag);
  for (int i = 0; i <= n; ++i) {
    const double x = rod.positions[3 * size_t(i)], y = rod.positions[3 * size_t(i) + 1];
    EXPECT_NEAR(y, a * (std::cosh((x - 0.5 * span) / a) - std::cosh(span / (2.0 * a))), 0.01 * sag) << i;
    EXPECT_NEAR(rod.positions[3 * size_t(i) + 2], 0.0, 1e-9);
  }
}

// ---------------------------------------------------------------------------------------------
// A straight rod twisted against its rest frames relaxes; without damping its spin about the
// axis stays zero (the twisting moments are internal).
// ---------------------------------------------------------------------------------------------

TEST(RodShellEnergy, TwistedRodRelaxes) {
  for (double damping : {0.0, 10.0}) {
    std::vector<Vec3> points;
    const int n = 20;
    for (int i = 0; i <= n; ++i) points.emplace_back(double(i) / n, 0.0, 0.0);
    RodShellBodyDesc d = Polyline(points);
    d.hasGravity = false;
    d.rod.torsionalStiffness = 1e-3;
    d.rod.linearRotationalInertia = 1e-5;
    d.rod.massDampingCoefficient = damping;
    PhysicsWorld world;
    Tighten(world, 20);
    RodShellBody& rod = Get(world, MustRodShell(world, d));
    for (int e = 0; e < n; ++e) {
      const double angle = 0.1 * e;  // 2 rad of twist over the rod
      rod.frames[3 * size_t(e)] = 0.0;
      rod.frames[3 * size_t(e) + 1] = -std::sin(angle);
      rod.frames[3 * size_t(e) + 2] = std::cos(angle);
    }
    const double initial = rod.ElasticEnergy();
    EXPECT_NEAR(initial, 0.5 * 1e-3 * 0.1 * 0.1 * n * (n - 1), 1e-9);
    double spinScale = 0.0;
    for (int step = 0; step < 200; ++step) {
      StepN(world, 1, 0.01);
      double spin = 0.0;
      for (int e = 0; e < n; ++e) {
        spin += rod.twistInertia[size_t(e)] * rod.twistRates[size_t(e)];
        spinScale = std::max(spinScale, rod.twistInertia[size_t(e)] * std::fabs(rod.twistRates[size_t(e)]));
      }
      if (damping == 0.0) {
        EXPECT_NEAR(spin, 0.0, 1e-8 * spinScale) << step;
      }
    }
    EXPECT_GT(spinScale, 0.0);
    for (int i = 0; i <= n; ++i) {
      EXPECT_NEAR(rod.positions[3 * size_t(i) + 1], 0.0, 1e-9);
      EXPECT_NEAR(rod.positions[3 * size_t(i) + 2], 0.0, 1e-9);
    }
    if (damping > 0.0) {
      EXPECT_LT(rod.ElasticEnergy(), 1e-4 * initial);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The rod of a cantilever (flexural stiffness 1 N m², the default torsional stiffness 5e-4 N m²)
// clamped at one end, sagging under its own weight, with its free end's element twisted by θ and
// held there (an enormous rotational inertia holds an element's twist, as the clamp's element is
// held): the held end feels the torque GJ θ / L, L the length between the two held elements'
// midpoints. The torque is the energy's derivative by a turn of the end element's frame about its
// tangent.
// ---------------------------------------------------------------------------------------------

TEST(RodShellEnergy, TwistedEndFeelsTorsionalStiffnessOverLength) {
  const int n = 12;
  const double delta = 0.9 / (n - 0.5), theta = 0.2, gj = 5e-4;
  std::vector<Vec3> points;
  for (int i = 0; i <= n; ++i) points.emplace_back(delta * (i - 0.5), 0.0, 0.0);
  RodShellBodyDesc d = Polyline(points);
  d.rod.flexuralStiffness = kelvo::Real2{{1.0, 1.0}};
  d.rod.massDampingCoefficient = 5.0;
  EXPECT_EQ(d.rod.torsionalStiffness, gj);
  PhysicsWorld world;
  Tighten(world, 30, 1e-8);
  RodShellBody& rod = Get(world, MustRodShell(world, d));
  rod.fixed[0] = rod.fixed[1] = 1;
  const size_t last = size_t(n - 1);
  rod.twistInertia[0] = rod.twistInertia[last] = 1e9;
  // Turns the last element's frame by `angle` about its tangent.
  auto turnEnd = [&rod, last](double angle) {
    const Vec3 t = rod.ElementStart(int32_t(last)).t0;
    const Vec3 m = Eigen::AngleAxisd(angle, t) * Vec3(&rod.frames[3 * last]);
    for (int k = 0; k < 3; ++k) rod.frames[3 * last + size_t(k)] = m[k];
  };
  turnEnd(theta);
  StepN(world, 60, 0.02);
  // Sagging as a beam, not collapsed: the tip is below the clamp by q L⁴ / (8 B) (0.08 m), the
  // clamp being the middle of the held element.
  const double length = delta * (n - 0.5);
  const double q = d.rod.linearDensity * -world.GetSettings().gravity[1];
  const double sag = q * std::pow(length, 4) / 8.0;
  EXPECT_NEAR(-rod.positions[3 * size_t(n) + 1], sag, 0.05 * sag);
  const double eps = 1e-5;
  turnEnd(eps);
  const double plus = rod.ElasticEnergy();
  turnEnd(-2.0 * eps);
  const double minus = rod.ElasticEnergy();
  turnEnd(eps);
  const double torque = (plus - minus) / (2.0 * eps);
  const double expected = gj * theta / (delta * (n - 1));
  EXPECT_NEAR(torque, expected, 0.05 * expected);
}

// ---------------------------------------------------------------------------------------------
// Stiffness damping: a free rod element oscillating along its axis is a Kelvin-Voigt oscillator
// μ s'' + β k s' + k s = 0 (k = EA/L, μ = m/4), whose energy decays as exp(-β ω² t), ω² = k/μ.
// Backward Euler adds its own decay, ω² h/2 per unit time, small at this step.
// ---------------------------------------------------------------------------------------------

TEST(RodShellEnergy, StiffnessDampingDecaysAxialOscillation) {
  for (double beta : {0.0, 1e-3}) {
    RodShellBodyDesc d = Polyline({Vec3(0, 0, 0), Vec3(1, 0, 0)});
    d.hasGravity = false;
    d.rod.axialStiffness = 100.0;
    d.rod.linearDensity = 0.1;
    d.rod.stiffnessDampingCoefficient = beta;
    PhysicsWorld world;
    Tighten(world, 20, 1e-8);
    RodShellBody& rod = Get(world, MustRodShell(world, d));
    rod.positions[3] = 1.01;  // stretched by 1 %, at rest
    auto energy = [&rod] {
      double kinetic = 0.0;
      for (int32_t n = 0; n < 2; ++n) kinetic += 0.5 * rod.nodeMass[size_t(n)] * rod.Node(rod.velocities, n).squaredNorm();
      return kinetic + rod.ElasticEnergy();
    };
    const double initial = energy();
    const double h = 1e-4, t = 0.5;
    StepN(world, int(t / h), h);
    const double omega2 = (100.0 / 1.0) / (0.05 / 2.0);
    const double expected = std::exp(-(beta * omega2 + 0.5 * omega2 * h) * t);
    EXPECT_NEAR(energy() / initial, expected, 0.1 * expected) << beta;
  }
}

// ---------------------------------------------------------------------------------------------
// A cloth square pinned at two corners of one edge drapes under gravity: it falls, stays finite
// and within reach of its pins, and its membrane strain stays small (its weight over its width
// against the membrane stiffness is 2e-4).
// ---------------------------------------------------------------------------------------------

TEST(RodShellEnergy, ClothPinnedAtTwoCornersDrapes) {
  const int n = 12;
  RodShellBodyDesc d = Sheet(n, 1.0, 0.0, 0.0);
  d.shell.membraneLambda = 5e3;
  d.shell.membraneMu = 1e4;
  d.shell.bendingAlpha = 1e-5;
  d.shell.bendingBeta = 1e-5;
  d.shell.density = 0.2;
  d.shell.massDampingCoefficient = 2.0;
  PhysicsWorld world;
  Tighten(world, 20, 1e-3);
  RodShellBody& cloth = Get(world, MustRodShell(world, d));
  cloth.fixed[0] = cloth.fixed[size_t(n)] = 1;  // (0, 0, 0) and (1, 0, 0)
  StepN(world, 180, 1.0 / 60.0);

  double lowest = 0.0, meanStrain = 0.0, maxStrain = 0.0;
  int edges = 0;
  for (int32_t i = 0; i < cloth.NumNodes(); ++i) {
    const Vec3 x = cloth.Node(cloth.positions, i);
    ASSERT_TRUE(x.allFinite());
    lowest = std::min(lowest, x.y());
    const double reach = std::min(x.norm(), (x - Vec3(1.0, 0.0, 0.0)).norm());
    EXPECT_LT(reach, std::sqrt(2.0) * 1.05) << i;
    EXPECT_LT(cloth.Node(cloth.velocities, i).norm(), 5.0) << i;
  }
  for (int32_t t = 0; t < cloth.NumElements(); ++t) {
    for (int k = 0; k < 3; ++k) {
      const int32_t a = cloth.elements[3 * size_t(t) + size_t(k)], b = cloth.elements[3 * size_t(t) + size_t((k + 1) % 3)];
      const double rest = (cloth.Node(cloth.restPositions, a) - cloth.Node(cloth.restPositions, b)).norm();
      const double strain = std::fabs((cloth.Node(cloth.positions, a) - cloth.Node(cloth.positions, b)).norm() / rest - 1.0);
      meanStrain += strain;
      maxStrain = std::max(maxStrain, strain);
      ++edges;
    }
  }
  meanStrain /= edges;
  EXPECT_LT(lowest, -0.7);  // the far edge hangs down
  EXPECT_LT(meanStrain, 1e-2);
  EXPECT_LT(maxStrain, 0.1);  // concentrated at the two point pins
}

// ---------------------------------------------------------------------------------------------
// A square plate clamped on its edges under a uniform load: the centre deflects by
// 0.00126532 q a⁴ / D (Kirchhoff plate theory). The clamp holds two rows of nodes flat at each
// edge, half a cell inside and half a cell outside it, so that the zero slope is at the edge.
// ---------------------------------------------------------------------------------------------

// The centre deflection over the analytic one, for an odd number of cells across.
double ClampedPlateRatio(int cells) {
  const double a = 1.0, h = a / cells;
  const double E = 1e7, nu = 0.3, thickness = 0.01, density3d = 1.0;
  RodShellBodyDesc d = Sheet(cells + 1, a + h, -0.5 * h, -0.5 * h);
  Error e;
  d.shell = kelvo::experimental::ShellMaterialParamsFrom3dIsotropic(E, nu, density3d, thickness, e);
  EXPECT_TRUE(e.IsOK());
  PhysicsWorld world;
  Tighten(world, 30, 1e-2);
  RodShellBody& plate = Get(world, MustRodShell(world, d));
  const int side = cells + 2;
  for (int j = 0; j < side; ++j) {
    for (int i = 0; i < side; ++i) {
      if (i <= 1 || j <= 1 || i >= side - 2 || j >= side - 2) plate.fixed[size_t(i + side * j)] = 1;
    }
  }
  StepN(world, 3, 1.0);  // quasi-static: the plate's period is ~0.02 s
  const double D = E * thickness * thickness * thickness / (12.0 * (1.0 - nu * nu));
  const double q = density3d * thickness * 9.8;  // the load, from gravity on the mass per area
  const double w = -plate.positions[3 * size_t((side / 2) * (side + 1)) + 1];
  return w / (0.00126532 * q * a * a * a * a / D);
}

TEST(RodShellEnergy, ClampedPlateMatchesKirchhoff) {
  const double coarse = ClampedPlateRatio(9), fine = ClampedPlateRatio(25);
  EXPECT_LT(std::fabs(fine - 1.0), std::fabs(coarse - 1.0));
  EXPECT_NEAR(fine, 1.0, 0.05);
}

// ---------------------------------------------------------------------------------------------
// Rods and shells meet each other and themselves: a body's node samples (spheres of its radius)
// against the other's segments or triangles thickened by its radius.
// ---------------------------------------------------------------------------------------------

// The net contact force [N] on body `id` from the point-cloud contacts of the last step: as the
// colliding side, and the reactions on it as the collider.
Vec3 PointCloudForceOn(const PhysicsWorld& world, RodShellBodyId id) {
  Vec3 total = Vec3::Zero();
  const uint32_t contactId = RodShellContactId(id);
  for (const ContactSample& c : world.GetContactSamples()) {
    if (!IsRodShellContactId(c.colliding) || !IsRodShellContactId(c.collider)) continue;
    const Vec3 f(c.force[0], c.force[1], c.force[2]);
    if (c.colliding == contactId) total += f;
    if (c.collider == contactId) total -= f;
  }
  return total;
}

// The weight [N] of a body (gravity along -y).
double Weight(const RodShellBody& body) {
  double mass = 0.0;
  for (double m : body.nodeMass) mass += m;
  return 9.8 * mass;
}

// A rod of `elements` elements along `direction` centred on `centre`.
RodShellBodyDesc StraightRod(const Vec3& centre, const Vec3& direction, double length, int elements) {
  std::vector<Vec3> points;
  for (int i = 0; i <= elements; ++i) points.push_back(centre + (double(i) / elements - 0.5) * length * direction);
  RodShellBodyDesc d = Polyline(points);
  if (direction.z() != 0.0) {
    for (size_t e = 0; e + 2 < d.frameAxes.size(); e += 3) {
      d.frameAxes[e] = 1.0;
      d.frameAxes[e + 2] = 0.0;
    }
  }
  d.rod.axialStiffness = 1e4;
  d.rod.massDampingCoefficient = 5.0;
  return d;
}

// The smallest gap (distance less both radii) between the node samples of `a` and the elements of `b`;
// for a body against itself, over the pairs that self contact does not exclude (a node's own elements,
// and those within the exclusion ratio times the two radii of it in the rest shape).
double SmallestGap(const RodShellBody& a, const RodShellBody& b) {
  double smallest = 1e9;
  const double exclusion = b.selfContactExclusionRatio * (a.radius + b.radius);
  const int k = b.NodesPerElement();
  for (int32_t n = 0; n < a.NumNodes(); ++n) {
    for (int32_t e = 0; e < b.NumElements(); ++e) {
      const int32_t* nodes = &b.elements[size_t(k) * size_t(e)];
      if (&a == &b && std::find(nodes, nodes + k, n) != nodes + k) continue;
      auto distance = [&](const std::vector<double>& xa, const std::vector<double>& xb) {
        const Vec3 p = a.Node(xa, n), p0 = b.Node(xb, nodes[0]), p1 = b.Node(xb, nodes[1]);
        if (k == 2) return (p - (p0 + ClosestSegmentParameter(p, p0, p1) * (p1 - p0))).norm();
        const Vec3 p2 = b.Node(xb, nodes[2]);
        const Vec3 w = ClosestTrianglePoint(p, p0, p1, p2);
        return (p - (w[0] * p0 + w[1] * p1 + w[2] * p2)).norm();
      };
      if (&a == &b && distance(a.restPositions, b.restPositions) < exclusion) continue;
      smallest = std::min(smallest, distance(a.positions, b.positions) - a.radius - b.radius);
    }
  }
  return smallest;
}

TEST(RodShellContact, ContactIdsNameOneKindEach) {
  // The contact ids of soft bodies, links and rods or shells share tag bits: each id reads as its own kind
  // only, a rigid body's and the fixed world's as none of them.
  using kelvo::physics::IsLinkContactId;
  using kelvo::physics::IsRodShellContactId;
  using kelvo::physics::IsSoftContactId;
  using kelvo::physics::kWorldBody;
  using kelvo::physics::LinkContactId;
  using kelvo::physics::RodShellContactId;
  using kelvo::physics::SoftContactId;
  struct Case {
    uint32_t id;
    bool soft, link, rodShell;
  };
  for (const Case& c : {Case{7, false, false, false}, Case{kWorldBody, false, false, false},
                        Case{SoftContactId(0), true, false, false}, Case{SoftContactId(12345), true, false, false},
                        Case{LinkContactId(3, 2), false, true, false}, Case{RodShellContactId(0), false, false, true},
                        Case{RodShellContactId(99), false, false, true}}) {
    EXPECT_EQ(IsSoftContactId(c.id), c.soft) << c.id;
    EXPECT_EQ(IsLinkContactId(c.id), c.link) << c.id;
    EXPECT_EQ(IsRodShellContactId(c.id), c.rodShell) << c.id;
  }
}

TEST(RodShellContact, RodRestsOnRodsAndPlates) {
  // A rod dropped across a rod clamped at both ends, or onto a plate held at its edges, comes to rest on
  // it without passing through: its nodes never come nearer to the support's elements than the two radii
  // less a stated tolerance (the penalty's smoothing layer), and the contact forces between the two sum to
  // its weight.
  const double radius = 0.01, tolerance = 0.005;
  struct Case {
    const char* name;
    bool plate;
  };
  for (const Case& c : {Case{"across a rod", false}, Case{"on a plate", true}}) {
    PhysicsWorld world;
    Tighten(world, 30, 1e-4);
    RodShellBodyDesc support;
    if (c.plate) {
      support = Sheet(10, 1.0, -0.5, -0.5);
      support.shell.membraneLambda = 1e4;
      support.shell.membraneMu = 1e4;
      support.shell.bendingAlpha = support.shell.bendingBeta = 1e-2;
      support.shell.massDampingCoefficient = 5.0;
    } else {
      support = StraightRod(Vec3::Zero(), Vec3::UnitZ(), 1.0, 50);
    }
    support.radius = radius;
    support.pointCloud = true;
    const RodShellBodyId below = MustRodShell(world, support);
    RodShellBodyDesc falling = StraightRod(Vec3(0.0, 2.0 * radius + 0.005, 0.05), Vec3::UnitX(), 0.4, 20);
    falling.radius = radius;
    falling.rod.flexuralStiffness = kelvo::Real2{{1e-2, 1e-2}};
    falling.pointCloud = true;
    const RodShellBodyId above = MustRodShell(world, falling);
    RodShellBody& b = Get(world, below);
    if (c.plate) {
      for (int j = 0; j <= 10; ++j) {
        for (int i = 0; i <= 10; ++i) b.fixed[size_t(i + 11 * j)] = i == 0 || j == 0 || i == 10 || j == 10;
      }
    } else {
      b.fixed[0] = b.fixed[1] = b.fixed[49] = b.fixed[50] = 1;
    }
    for (int step = 0; step < 120; ++step) {
      StepN(world, 1, 1.0 / 60.0);
      ASSERT_GT(SmallestGap(Get(world, above), b), -tolerance) << c.name << " step " << step;
    }
    const RodShellBody& a = Get(world, above);
    for (int32_t n = 0; n < a.NumNodes(); ++n) EXPECT_LT(a.Node(a.velocities, n).norm(), 1e-3) << c.name;
    const Vec3 force = PointCloudForceOn(world, above);
    EXPECT_NEAR(force.y(), Weight(a), 0.01 * Weight(a)) << c.name;
    EXPECT_LT(Vec3(force.x(), 0.0, force.z()).norm(), 0.01 * Weight(a)) << c.name;
    EXPECT_NEAR(PointCloudForceOn(world, below).y(), -force.y(), 1e-9 * Weight(a)) << c.name;
  }
}

TEST(RodShellContact, ElementTypesPlaceTheirPointsAndIntegrateExactly) {
  // Each element type's points on one element: their count, and the monomials they integrate exactly over
  // the segment [0, 1] (the integral of t^p is 1 / (p + 1)) or the unit right triangle (that of x^a y^b,
  // over the area 1/2, is a! b! 2 / (a + b + 2)!, divided by the area); then a body's samples: one per node
  // (sample n is node n) and the points inside its elements, with shares adding up to its length or area.
  using kelvo::ActorBoundaryElementType;
  using kelvo::ActorSegmentElementType;
  using kelvo::physics::ElementRulePoint;
  struct SegmentCase {
    ActorSegmentElementType type;
    size_t points, inside;  // per element
    int exactDegree;
  };
  const auto rodDesc = [] {
    RodShellBodyDesc d = StraightRod(Vec3::Zero(), Vec3::UnitX(), 0.6, 6);
    d.radius = 0.01;
    return d;
  };
  for (const SegmentCase& c : {SegmentCase{ActorSegmentElementType::P1Q1, 1, 1, 1},
                               SegmentCase{ActorSegmentElementType::P1Q2, 2, 0, 1},
                               SegmentCase{ActorSegmentElementType::P1Q3, 3, 1, 3}}) {
    const std::vector<ElementRulePoint> rule = kelvo::physics::SegmentRule(c.type);
    ASSERT_EQ(rule.size(), c.points) << int(c.type);
    for (int p = 0; p <= c.exactDegree + 1; ++p) {
      double sum = 0.0;
      for (const ElementRulePoint& q : rule) sum += q.weight * std::pow(q.barycentric[1], p);
      if (p <= c.exactDegree) {
        EXPECT_NEAR(sum, 1.0 / (p + 1), 1e-15) << int(c.type) << " degree " << p;
      } else {
        EXPECT_GT(std::fabs(sum - 1.0 / (p + 1)), 1e-6) << int(c.type) << " degree " << p;
      }
    }
    RodShellBodyDesc d = rodDesc();
    d.segmentContactType = c.type;
    kelvo::physics::RodShellBody body;
    Error error;
    ASSERT_TRUE(kelvo::physics::MakeRodShellBody(d, body, error)) << (error.message != nullptr ? error.message : "");
    ASSERT_EQ(body.cloudSamples.size(), size_t(7 + 6 * c.inside)) << int(c.type);
    double length = 0.0;
    for (size_t i = 0; i < body.cloudSamples.size(); ++i) {
      const kelvo::physics::RodShellPoint& p = body.cloudSamples[i];
      if (i < 7) {
        EXPECT_TRUE(p.count == 1 && p.nodes[0] == int32_t(i)) << int(c.type);
      }
      length += p.area;
    }
    EXPECT_NEAR(length, 0.6, 1e-12) << int(c.type);
  }
  struct TriangleCase {
    ActorBoundaryElementType type;
    size_t points, inside;
    int exactDegree;
  };
  const double factorial[] = {1, 1, 2, 6, 24, 120, 720, 5040, 40320};
  for (const TriangleCase& c : {TriangleCase{ActorBoundaryElementType::P1Q1, 1, 1, 1},
                                TriangleCase{ActorBoundaryElementType::P1Q3, 3, 0, 1},
                                TriangleCase{ActorBoundaryElementType::P1Q6, 9, 6, 2},
                                TriangleCase{ActorBoundaryElementType::EXPERIMENTAL_P1Q7, 10, 7, 2},
                                TriangleCase{ActorBoundaryElementType::EXPERIMENTAL_P1Q12, 15, 12, 2},
                                TriangleCase{ActorBoundaryElementType::EXPERIMENTAL_P1Q16, 19, 16, 2}}) {
    const std::vector<ElementRulePoint> rule = kelvo::physics::TriangleRule(c.type);
    ASSERT_EQ(rule.size(), c.points) << int(c.type);
    for (int a = 0; a <= c.exactDegree; ++a) {
      for (int b = 0; a + b <= c.exactDegree; ++b) {
        double sum = 0.0;
        for (const ElementRulePoint& q : rule) {
          EXPECT_GE(q.barycentric[0], 0.0);
          EXPECT_GE(q.barycentric[1], 0.0);
          EXPECT_GE(q.barycentric[2], 0.0);
          sum += q.weight * std::pow(q.barycentric[1], a) * std::pow(q.barycentric[2], b);
        }
        EXPECT_NEAR(sum, 2.0 * factorial[a] * factorial[b] / factorial[a + b + 2], 1e-12) << int(c.type) << " " << a << b;
      }
    }
    RodShellBodyDesc d = Sheet(3, 0.3, 0.0, 0.0);  // 16 nodes, 18 triangles
    d.radius = 0.01;
    d.triangleContactType = c.type;
    kelvo::physics::RodShellBody body;
    Error error;
    ASSERT_TRUE(kelvo::physics::MakeRodShellBody(d, body, error)) << (error.message != nullptr ? error.message : "");
    ASSERT_EQ(body.cloudSamples.size(), size_t(16 + 18 * c.inside)) << int(c.type);
    double area = 0.0;
    for (const kelvo::physics::RodShellPoint& p : body.cloudSamples) area += p.area;
    EXPECT_NEAR(area, 0.09, 1e-12) << int(c.type);
  }
  // Collider points: unset, none (the elements thickened); set, the type's points with a share (the corners
  // once each); a value out of range is refused.
  struct ColliderCase {
    std::optional<ActorSegmentElementType> collider;
    ActorSegmentElementType contact;
    bool made;
    size_t points;
  };
  for (const ColliderCase& c : {ColliderCase{std::nullopt, ActorSegmentElementType::P1Q3, true, 0},
                                ColliderCase{ActorSegmentElementType::P1Q3, ActorSegmentElementType::P1Q3, true, 13},
                                ColliderCase{ActorSegmentElementType::P1Q1, ActorSegmentElementType::P1Q3, true, 6},
                                ColliderCase{ActorSegmentElementType::COUNT, ActorSegmentElementType::P1Q3, false, 0},
                                ColliderCase{std::nullopt, ActorSegmentElementType::COUNT, false, 0}}) {
    RodShellBodyDesc d = rodDesc();
    d.colliderSegmentType = c.collider;
    d.segmentContactType = c.contact;
    kelvo::physics::RodShellBody body;
    Error error;
    ASSERT_EQ(kelvo::physics::MakeRodShellBody(d, body, error), c.made);
    if (c.made) {
      EXPECT_EQ(body.colliderPoints.size(), c.points);
    } else {
      EXPECT_NE(std::string(error.message).find("element type"), std::string::npos) << error.message;
    }
  }
}

TEST(RodShellContact, FoldingClothMeetsItselfOnlyWithSelfContact) {
  // A strip lying on the ground with its second half standing up, tilted back over the first: it falls
  // onto the first half. With self contact it comes to rest on it (two radii higher), never nearer than the
  // two radii less a stated tolerance (the penalty's smoothing layer); without, it falls through onto the
  // ground.
  const double radius = 0.01, tolerance = 0.005;
  for (bool self : {true, false}) {
    const int nx = 20, nz = 4;
    const double length = 1.0, width = 0.2, tilt = 0.5;  // [rad] from the vertical
    RodShellBodyDesc d = Grid(nx, nz, [&](int i, int j) {
      const double s = length * i / nx - 0.5 * length;  // past the fold when positive
      return s <= 0.0 ? Vec3(s, radius, width * j / nz)
                      : Vec3(-s * std::sin(tilt), radius + s * std::cos(tilt), width * j / nz);
    });
    d.shell.membraneLambda = 5e3;
    d.shell.membraneMu = 1e4;
    d.shell.bendingAlpha = d.shell.bendingBeta = 1e-6;
    d.shell.density = 0.2;
    d.shell.massDampingCoefficient = 2.0;
    d.radius = radius;
    d.pointCloud = true;
    d.selfContact = self;
    PhysicsWorld world;
    Tighten(world, 30, 1e-4);
    AddGround(world);
    const RodShellBodyId cloth = MustRodShell(world, d);
    double smallest = 1e9;
    for (int step = 0; step < 150; ++step) {
      StepN(world, 1, 1.0 / 60.0);
      smallest = std::min(smallest, SmallestGap(Get(world, cloth), Get(world, cloth)));
    }
    // The upper layer past the loop of the fold (the nodes 0.2 m or more past it): on the lower layer, or on
    // the ground.
    const RodShellBody& c = Get(world, cloth);
    double lowest = 1e9;
    for (int j = 0; j <= nz; ++j) {
      for (int i = nx / 2 + nx / 5; i <= nx; ++i) lowest = std::min(lowest, c.Node(c.positions, i + (nx + 1) * j).y());
    }
    if (self) {
      EXPECT_GT(smallest, -tolerance);
      EXPECT_GT(lowest, 3.0 * radius - tolerance);
    } else {
      EXPECT_LT(smallest, -radius);  // the layers overlap
      EXPECT_LT(lowest, radius + tolerance);
    }
  }
}

}  // namespace

}  // namespace test_rod_shell
