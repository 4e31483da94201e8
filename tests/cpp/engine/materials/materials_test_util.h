/*
 * Supplies what the material tests combine: MaterialCases pairs each material with the
 * small-strain stiffness expected of it, MustMaterial turns parameters into a material that can be
 * evaluated, and Evaluate returns its response to a deformation. The numeric derivatives take such
 * evaluations as a callable, and RelativeError compares the two results. The random helpers draw
 * from the caller's generator, so results depend on its seed and on the order of calls.
 */
#pragma once

// Shared pieces of the material energy tests: the table of materials, random deformations and
// central finite differences.

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <random>
#include <string>
#include <vector>

#include "energies/materials/element_material.h"
#include "energies/materials/material_model.h"
#include "energies/materials/tet_element.h"

namespace materials_test {

using namespace kelvo::materials;
using kelvo::MaterialPsdStrategy;
using kelvo::SoftMaterialParams;
using kelvo::SoftMaterialType;

// One material of the table, with the linear elasticity it reduces to at small strain.
struct MaterialCase {
  std::string name;
  SoftMaterialParams params;
  // False for linear elasticity, whose energy reacts to a pure rotation; the rotation part of the
  // rest test is then skipped.
  bool rotationInvariant = true;
  RestStiffness smallStrain;  // reference: S = 2 mu E + lambda tr(E) I + alpha (a.E.a) a a^T
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
inline void PrintTo(const MaterialCase& c, std::ostream* os) { *os << c.name; }

inline Vec3 UnitFiber() { return Vec3(1.0, 2.0, 0.5).normalized(); }

inline std::vector<MaterialCase> MaterialCases() {
  const double E = 1000.0, nu = 0.3;
  const Lame lame = LameFromYoungPoisson(E, nu);
  std::vector<MaterialCase> cases;
  // Fills the moduli of all four parameter blocks, so that the type alone decides which block
  // counts. E = 1000 and nu = 0.3 give mu = 1000 / 2.6, about 384.6, and lambda = 300 / 0.52,
  // about 576.9.
  auto lameCase = [&](const char* name, SoftMaterialType type, bool invariant) {
    MaterialCase c;
    c.name = name;
    c.params.type = type;
    c.params.neoHookean.youngsModulus = c.params.stVenantKirchhoff.youngsModulus = E;
    c.params.linearElastic.youngsModulus = c.params.activeNeoHookean.passiveIsotropic.youngsModulus = E;
    c.params.neoHookean.poissonRatio = c.params.stVenantKirchhoff.poissonRatio = nu;
    c.params.linearElastic.poissonRatio = c.params.activeNeoHookean.passiveIsotropic.poissonRatio = nu;
    c.rotationInvariant = invariant;
    c.smallStrain.mu = lame.mu;
    c.smallStrain.lambda = lame.lambda;
    return c;
  };
  cases.push_back(lameCase("NeoHookean", SoftMaterialType::NEO_HOOKEAN, true));
  cases.push_back(lameCase("StVenantKirchhoff", SoftMaterialType::ST_VENANT_KIRCHHOFF, true));
  cases.push_back(lameCase("LinearElastic", SoftMaterialType::LINEAR_ELASTIC, false));
  MaterialCase active = lameCase("ActiveNeoHookean", SoftMaterialType::ACTIVE_NEO_HOOKEAN, true);
  const Vec3 a = UnitFiber();
  active.params.activeNeoHookean.activeAnisotropic.alpha = 500.0;
  // Passed at twice unit length while the expected fiber stays a unit vector, so the case matches
  // only if the direction's length has no effect.
  active.params.activeNeoHookean.activeAnisotropic.anisoDir = kelvo::Real3{{2.0 * a.x(), 2.0 * a.y(), 2.0 * a.z()}};
  active.smallStrain.fiberAlpha = 500.0;
  active.smallStrain.fiber = a;
  cases.push_back(active);
  MaterialCase arap;
  arap.name = "Arap";
  arap.params.type = SoftMaterialType::ARAP;
  arap.params.arap.stiffness = 400.0;
  arap.smallStrain.mu = 400.0;
  cases.push_back(arap);
  MaterialCase target = arap;
  target.name = "ActiveShapeTargetingArap";
  target.params.type = SoftMaterialType::ACTIVE_SHAPE_TARGETING_ARAP;
  target.params.activeShapeTargetingArap.stiffness = 400.0;
  cases.push_back(target);
  return cases;
}

inline ElementMaterial MustMaterial(const SoftMaterialParams& params, MaterialPsdStrategy strategy) {
  std::vector<ElementMaterial> out;
  kelvo::Error error;
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void; the fallback below
  // then avoids reading an empty vector.
  EXPECT_TRUE(MakeElementMaterials(params, nullptr, 1, out, error)) << (error.message ? error.message : "");
  EXPECT_EQ(out.size(), 1u);
  ElementMaterial m = out.empty() ? ElementMaterial{} : out[0];
  m.psdStrategy = strategy;
  return m;
}

inline Mat3 RandomRotation(std::mt19937& rng) {
  std::normal_distribution<double> n(0.0, 1.0);
  // Four independent normals, once normalized, are uniform on the unit quaternions and so give a
  // uniformly distributed rotation with determinant +1.
  Eigen::Quaterniond q(n(rng), n(rng), n(rng), n(rng));
  return q.normalized().toRotationMatrix();
}

// I + a random matrix with entries in [-amplitude, amplitude].
inline Mat3 RandomDeformation(std::mt19937& rng, double amplitude) {
  std::uniform_real_distribution<double> u(-amplitude, amplitude);
  Mat3 F;
  for (int k = 0; k < 9; ++k) F.data()[k] = (k % 4 == 0 ? 1.0 : 0.0) + u(rng);
  return F;
}

inline MaterialPoint Evaluate(const ElementMaterial& m, const Mat3& F, EvalLevel level = EvalLevel::kHessian) {
  MaterialPoint p;
  EvaluateMaterial(m, F, level, p);
  return p;
}

// Central differences of a scalar function of an N-vector.
template <int N, typename Fn>
Eigen::Matrix<double, N, 1> NumericGradient(const Fn& f, const Eigen::Matrix<double, N, 1>& x, double h) {
  Eigen::Matrix<double, N, 1> g;
  for (int i = 0; i < N; ++i) {
    Eigen::Matrix<double, N, 1> a = x, b = x;
    a[i] += h;
    b[i] -= h;
    // The error falls with h squared: for x^3 at 1 with h = 0.1, (1.331 - 0.729) / 0.2 = 3.01
    // against the exact 3.
    g[i] = (f(a) - f(b)) / (2.0 * h);
  }
  return g;
}

// Central differences of a vector function of an N-vector (columns = derivatives).
template <int M, int N, typename Fn>
Eigen::Matrix<double, M, N> NumericJacobian(const Fn& f, const Eigen::Matrix<double, N, 1>& x, double h) {
  Eigen::Matrix<double, M, N> J;
  for (int i = 0; i < N; ++i) {
    Eigen::Matrix<double, N, 1> a = x, b = x;
    a[i] += h;
    b[i] -= h;
    J.col(i) = (f(a) - f(b)) / (2.0 * h);
  }
  return J;
}

template <typename A, typename B>
double RelativeError(const A& actual, const B& expected) {
  // The floor keeps a zero reference from giving 0 / 0: equal zeros yield 0, while even a
  // difference of 1e-12 becomes huge.
  return (actual - expected).norm() / std::max(expected.norm(), 1e-300);
}

// A well-shaped tetrahedron with its four nodes node by node.
inline Vec12 RestTetNodes() {
  Vec12 x;
  // The edges from node 0 have determinant about 1.17, so the volume is positive, about 0.196.
  x << 0.1, -0.2, 0.05, 1.1, 0.1, -0.1, 0.2, 0.9, 0.15, 0.05, 0.2, 1.2;
  return x;
}

}  // namespace materials_test
