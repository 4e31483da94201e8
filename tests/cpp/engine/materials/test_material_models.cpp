// Every material model against finite differences, rest and rotation invariance, its
// small-strain limit, and the closed forms where one exists.

#include <cmath>

#include "materials_test_util.h"

namespace materials_test::test_material_models {
namespace {

// The model table is indexed by type: each type finds its own model, a value past the enumeration none.
TEST(MaterialModelTableTest, EachTypeFindsItsModel) {
  for (uint32_t t = 0; t < static_cast<uint32_t>(kelvo::SoftMaterialType::COUNT); ++t) {
    const auto type = static_cast<kelvo::SoftMaterialType>(t);
    ASSERT_NE(FindMaterialModel(type), nullptr) << t;
    EXPECT_EQ(FindMaterialModel(type)->type, type) << t;
  }
  EXPECT_EQ(FindMaterialModel(kelvo::SoftMaterialType::COUNT), nullptr);
}

class MaterialModelTest : public ::testing::TestWithParam<MaterialCase> {};

std::string CaseName(const ::testing::TestParamInfo<MaterialCase>& info) { return info.param.name; }

// Stress and tangent are the derivatives of the energy density (raw tangent, no PSD filter).
TEST_P(MaterialModelTest, StressAndTangentMatchFiniteDifferences) {
  const ElementMaterial m = MustMaterial(GetParam().params, MaterialPsdStrategy::NONE);
  std::mt19937 rng(7);
  for (int trial = 0; trial < 20; ++trial) {
    const Mat3 F = RandomRotation(rng) * RandomDeformation(rng, 0.3);
    const MaterialPoint p = Evaluate(m, F);
    auto psi = [&](const Vec9& f) { return Evaluate(m, Unflatten(f), EvalLevel::kEnergy).psi; };
    auto stress = [&](const Vec9& f) { return Flatten(Evaluate(m, Unflatten(f), EvalLevel::kGradient).P); };
    EXPECT_LT(RelativeError(Flatten(p.P), NumericGradient<9>(psi, Flatten(F), 1e-6)), 1e-6) << "trial " << trial;
    EXPECT_LT(RelativeError(p.dPdF, (NumericJacobian<9, 9>(stress, Flatten(F), 1e-6))), 1e-6) << "trial " << trial;
    EXPECT_LT(RelativeError(p.dPdF, Mat9(p.dPdF.transpose())), 1e-12);
  }
}

// The same at element level: gradient (12) and Hessian (12x12) of the element energy.
TEST_P(MaterialModelTest, ElementGradientAndHessianMatchFiniteDifferences) {
  const ElementMaterial m = MustMaterial(GetParam().params, MaterialPsdStrategy::NONE);
  TetRest rest;
  ASSERT_TRUE(ComputeTetRest(RestTetNodes(), rest));
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-0.15, 0.15);
  for (int trial = 0; trial < 10; ++trial) {
    Vec12 x = RestTetNodes();
    for (int i = 0; i < 12; ++i) x[i] += u(rng);
    ElementResult r;
    AddElasticEnergy(rest, m, x, EvalLevel::kHessian, r);
    auto energy = [&](const Vec12& y) {
      ElementResult e;
      AddElasticEnergy(rest, m, y, EvalLevel::kEnergy, e);
      return e.energy;
    };
    auto gradient = [&](const Vec12& y) {
      ElementResult e;
      AddElasticEnergy(rest, m, y, EvalLevel::kGradient, e);
      return e.gradient;
    };
    EXPECT_LT(RelativeError(r.gradient, NumericGradient<12>(energy, x, 1e-6)), 1e-6) << "trial " << trial;
    EXPECT_LT(RelativeError(r.hessian, (NumericJacobian<12, 12>(gradient, x, 1e-6))), 1e-6) << "trial " << trial;
  }
}

TEST_P(MaterialModelTest, NoEnergyOrStressAtRestOrUnderRotation) {
  const ElementMaterial m = MustMaterial(GetParam().params, MaterialPsdStrategy::PROJECTION);
  const MaterialPoint rest = Evaluate(m, Mat3::Identity());
  EXPECT_NEAR(rest.psi, 0.0, 1e-12);
  EXPECT_LT(rest.P.norm(), 1e-10);
  if (!GetParam().rotationInvariant) return;
  std::mt19937 rng(3);
  for (int trial = 0; trial < 10; ++trial) {
    const MaterialPoint p = Evaluate(m, RandomRotation(rng));
    EXPECT_NEAR(p.psi, 0.0, 1e-9) << "trial " << trial;
    EXPECT_LT(p.P.norm(), 1e-9) << "trial " << trial;
  }
}

// Energy and stress over a random small strain agree with linear elasticity of the same
// Young's modulus and Poisson's ratio (ARAP: shear modulus mu, no volume term; the active fiber
// adds alpha/2 (a.eps.a)^2) to first order in the strain.
TEST_P(MaterialModelTest, SmallStrainLimitIsLinearElasticity) {
  const ElementMaterial m = MustMaterial(GetParam().params, MaterialPsdStrategy::NONE);
  const RestStiffness& c = GetParam().smallStrain;
  std::mt19937 rng(5);
  for (int trial = 0; trial < 5; ++trial) {
    const Mat3 G = RandomDeformation(rng, 1.0) - Mat3::Identity();
    const double eps = 1e-5;
    const Mat3 strain = 0.5 * eps * (G + G.transpose());
    const Mat3 linearStress = c.Apply(strain);
    const double linearEnergy = 0.5 * strain.cwiseProduct(linearStress).sum();
    const MaterialPoint p = Evaluate(m, Mat3::Identity() + eps * G);
    EXPECT_NEAR(p.psi / linearEnergy, 1.0, 1e-3) << "trial " << trial;
    EXPECT_LT(RelativeError(p.P, linearStress), 1e-3) << "trial " << trial;
    // Stiffness damping uses the material's own C0, which must be this stiffness.
    EXPECT_LT(RelativeError(m.GetRestStiffness().Apply(strain), linearStress), 1e-12) << "trial " << trial;
  }
}

INSTANTIATE_TEST_SUITE_P(AllMaterials, MaterialModelTest, ::testing::ValuesIn(MaterialCases()), CaseName);

// ---- Closed forms ---------------------------------------------------------------------------------

// Uniaxial stress along x with free lateral faces: E_lat = -lambda E_11 / (2 (mu + lambda)) makes
// S_22 vanish, and then P_11 = Young * s (s^2 - 1) / 2 exactly.
TEST(StVenantKirchhoffTest, UniaxialStressMatchesClosedForm) {
  SoftMaterialParams params;
  params.type = SoftMaterialType::ST_VENANT_KIRCHHOFF;
  params.stVenantKirchhoff.youngsModulus = 2.0e5;
  params.stVenantKirchhoff.poissonRatio = 0.35;
  const ElementMaterial m = MustMaterial(params, MaterialPsdStrategy::PROJECTION);
  for (double s : {0.7, 1.2, 1.5}) {
    const double e11 = 0.5 * (s * s - 1.0);
    const double e22 = -m.lambda * e11 / (2.0 * (m.mu + m.lambda));
    const double t = std::sqrt(1.0 + 2.0 * e22);
    const MaterialPoint p = Evaluate(m, Eigen::Vector3d(s, t, t).asDiagonal().toDenseMatrix());
    EXPECT_NEAR(p.P(0, 0), 2.0e5 * s * e11, 1e-9 * 2.0e5) << "stretch " << s;
    EXPECT_NEAR(p.P(1, 1), 0.0, 1e-9 * 2.0e5);
    EXPECT_NEAR(p.P(2, 2), 0.0, 1e-9 * 2.0e5);
    EXPECT_NEAR(p.psi, 2.0e5 * e11 * e11 / 2.0, 1e-9 * 2.0e5) << "stretch " << s;
  }
}

// Stable Neo-Hookean under F = diag(s, t, t): with mu' = 4/3 mu, lambda' = lambda + 5/6 mu,
// I_C = s^2 + 2 t^2, J = s t^2 the stress is
//   P_11 = mu'(1 - 1/(I_C + 1)) s + (lambda'(J - 1) - 3/4 mu') t^2
//   P_22 = mu'(1 - 1/(I_C + 1)) t + (lambda'(J - 1) - 3/4 mu') s t.
// The lateral stretch t of uniaxial stress (P_22 = 0) is found by bisection on that formula.
TEST(NeoHookeanTest, UniaxialStressMatchesClosedForm) {
  SoftMaterialParams params;
  params.neoHookean.youngsModulus = 1.0e5;
  params.neoHookean.poissonRatio = 0.45;
  const ElementMaterial m = MustMaterial(params, MaterialPsdStrategy::PROJECTION);
  const double muS = 4.0 / 3.0 * m.mu, lambdaS = m.lambda + 5.0 / 6.0 * m.mu;
  auto closed = [&](double s, double t, int row) {
    const double ic = s * s + 2.0 * t * t, J = s * t * t;
    const double shear = muS * (1.0 - 1.0 / (ic + 1.0)), volume = lambdaS * (J - 1.0) - 0.75 * muS;
    return row == 0 ? shear * s + volume * t * t : shear * t + volume * s * t;
  };
  for (double s : {0.6, 1.5, 3.0}) {
    double lo = 0.05, hi = 2.0;  // P_22 rises with t
    for (int i = 0; i < 200; ++i) (closed(s, 0.5 * (lo + hi), 1) > 0.0 ? hi : lo) = 0.5 * (lo + hi);
    const double t = 0.5 * (lo + hi);
    const MaterialPoint p = Evaluate(m, Eigen::Vector3d(s, t, t).asDiagonal().toDenseMatrix());
    EXPECT_NEAR(p.P(0, 0), closed(s, t, 0), 1e-9 * 1.0e5) << "stretch " << s;
    EXPECT_NEAR(p.P(1, 1), 0.0, 1e-6 * 1.0e5) << "stretch " << s;
  }
}

// The stable form tolerates inversion: finite energy, stress pushing the element back towards
// positive volume, derivatives still exact.
TEST(NeoHookeanTest, InvertedElementHasFiniteRestoringStress) {
  SoftMaterialParams params;
  const ElementMaterial m = MustMaterial(params, MaterialPsdStrategy::NONE);
  const Mat3 F = Eigen::Vector3d(1.0, 1.0, -0.3).asDiagonal();
  const MaterialPoint p = Evaluate(m, F);
  EXPECT_TRUE(std::isfinite(p.psi) && p.P.allFinite() && p.dPdF.allFinite());
  EXPECT_LT(p.P(2, 2), 0.0);  // dPsi/dF_33 < 0: growing F_33 back towards +1 lowers the energy
  auto psi = [&](const Vec9& f) { return Evaluate(m, Unflatten(f), EvalLevel::kEnergy).psi; };
  EXPECT_LT(RelativeError(Flatten(p.P), NumericGradient<9>(psi, Flatten(F), 1e-6)), 1e-6);
}

// The active fiber adds alpha/2 (|F a| - length)^2 to the passive energy; with a target length
// below one the rest state is under tension along the fiber, P(I) = alpha (1 - length) a a^T.
TEST(ActiveNeoHookeanTest, FiberTermFollowsTargetLength) {
  SoftMaterialParams params;
  params.type = SoftMaterialType::ACTIVE_NEO_HOOKEAN;
  const Vec3 a = UnitFiber();
  params.activeNeoHookean.activeAnisotropic.anisoDir = kelvo::Real3{{a.x(), a.y(), a.z()}};
  params.activeNeoHookean.activeAnisotropic.alpha = 3000.0;
  params.activeNeoHookean.activeAnisotropic.length = 0.8;
  const ElementMaterial active = MustMaterial(params, MaterialPsdStrategy::NONE);
  params.type = SoftMaterialType::NEO_HOOKEAN;
  params.neoHookean = params.activeNeoHookean.passiveIsotropic;
  const ElementMaterial passive = MustMaterial(params, MaterialPsdStrategy::NONE);

  const MaterialPoint atRest = Evaluate(active, Mat3::Identity());
  EXPECT_NEAR(atRest.psi, 0.5 * 3000.0 * 0.2 * 0.2, 1e-9);
  EXPECT_LT(RelativeError(atRest.P, Mat3(3000.0 * 0.2 * a * a.transpose())), 1e-12);
  std::mt19937 rng(9);
  for (int trial = 0; trial < 5; ++trial) {
    const Mat3 F = RandomRotation(rng) * RandomDeformation(rng, 0.3);
    const double fiber = 0.5 * 3000.0 * std::pow((F * a).norm() - 0.8, 2);
    EXPECT_NEAR(Evaluate(active, F).psi - Evaluate(passive, F).psi, fiber, 1e-8) << "trial " << trial;
  }
  // A fiber turned inside out (F a = -|F a| a with the stretch negative along a) counts as
  // compressed through zero, not as stretched again.
  const Mat3 flipped = Mat3::Identity() - 1.5 * a * a.transpose();
  EXPECT_NEAR(Evaluate(active, flipped).psi - Evaluate(passive, flipped).psi, 0.5 * 3000.0 * 1.3 * 1.3, 1e-8);
  // Stretched to its target length, with any rotation, the fiber term vanishes.
  const Mat3 toTarget = Mat3::Identity() - (1.0 - 0.8) * a * a.transpose();
  const Mat3 R = RandomRotation(rng);
  EXPECT_NEAR(Evaluate(active, R * toTarget).psi, Evaluate(passive, R * toTarget).psi, 1e-9);
}

// Shape targeting: zero energy and stress exactly at rotated target shapes, not at rest.
TEST(ActiveShapeTargetingArapTest, RestsAtRotatedTargetShape) {
  SoftMaterialParams params;
  params.type = SoftMaterialType::ACTIVE_SHAPE_TARGETING_ARAP;
  params.activeShapeTargetingArap.shapeTargetTensor = kelvo::Real6{{0.2, 0.05, -0.1, -0.15, 0.08, 0.1}};
  const ElementMaterial m = MustMaterial(params, MaterialPsdStrategy::PROJECTION);
  Mat3 target;
  target << 1.2, 0.05, -0.1, 0.05, 0.85, 0.08, -0.1, 0.08, 1.1;
  EXPECT_LT((m.shapeTarget - target).norm(), 1e-15);
  EXPECT_GT(Evaluate(m, Mat3::Identity()).psi, 1.0);
  std::mt19937 rng(2);
  for (int trial = 0; trial < 5; ++trial) {
    const MaterialPoint p = Evaluate(m, RandomRotation(rng) * target);
    EXPECT_NEAR(p.psi, 0.0, 1e-9);
    EXPECT_LT(p.P.norm(), 1e-9);
  }
  // The derivatives stay exact away from the identity target.
  ElementMaterial raw = m;
  raw.psdStrategy = MaterialPsdStrategy::NONE;
  const Mat3 F = RandomRotation(rng) * RandomDeformation(rng, 0.3);
  auto stress = [&](const Vec9& f) { return Flatten(Evaluate(raw, Unflatten(f), EvalLevel::kGradient).P); };
  EXPECT_LT(RelativeError(Evaluate(raw, F).dPdF, (NumericJacobian<9, 9>(stress, Flatten(F), 1e-6))), 1e-6);
}

// ARAP energy is mu times the squared distance of F to the nearest rotation.
TEST(ArapTest, EnergyIsDistanceToRotations) {
  SoftMaterialParams params;
  params.type = SoftMaterialType::ARAP;
  params.arap.stiffness = 250.0;
  const ElementMaterial m = MustMaterial(params, MaterialPsdStrategy::PROJECTION);
  std::mt19937 rng(4);
  const Mat3 R = RandomRotation(rng);
  const Mat3 F = R * Eigen::Vector3d(1.3, 0.8, 1.1).asDiagonal();
  EXPECT_NEAR(Evaluate(m, F).psi, 250.0 * (0.09 + 0.04 + 0.01), 1e-9);
  // Inverted along one axis: the nearest rotation keeps det +1, so the flipped axis counts fully.
  const Mat3 inverted = R * Eigen::Vector3d(1.0, 1.0, -0.5).asDiagonal();
  EXPECT_NEAR(Evaluate(m, inverted).psi, 250.0 * 1.5 * 1.5, 1e-9);
}

}  // namespace
}  // namespace materials_test::test_material_models
