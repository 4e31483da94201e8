// PSD strategies on material tangents and element Hessians.

#include <Eigen/Eigenvalues>
#include <sstream>

#include "energies/materials/psd_projection.h"
#include "materials_test_util.h"

namespace materials_test::test_psd_strategies {
namespace {

// (at dynamic size: one instantiation of the eigen solver for every matrix size)
Eigen::VectorXd Eigenvalues(const Eigen::MatrixXd& m) {
  return Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(m).eigenvalues();
}

template <int N>
Eigen::Matrix<double, N, N> RandomSymmetric(std::mt19937& rng, double shift) {
  std::normal_distribution<double> n(0.0, 1.0);
  Eigen::Matrix<double, N, N> a;
  for (int k = 0; k < N * N; ++k) a.data()[k] = n(rng);
  return a * a.transpose() / N + shift * Eigen::Matrix<double, N, N>::Identity();
}

TEST(EigenFilterTest, LeavesPsdMatricesUnchangedAndFixesIndefiniteOnes) {
  std::mt19937 rng(1);
  for (EigenFilter filter : {EigenFilter::kClamp, EigenFilter::kAbsolute}) {
    Mat12 psd = RandomSymmetric<12>(rng, 0.0);
    const Mat12 before = psd;
    EXPECT_FALSE(FilterEigenvalues(psd, filter, 1e-8));
    EXPECT_TRUE(psd == before);  // bit for bit

    Mat12 indefinite = RandomSymmetric<12>(rng, -1.0);
    const auto raw = Eigenvalues(indefinite);
    ASSERT_LT(raw.minCoeff(), -0.1);
    EXPECT_TRUE(FilterEigenvalues(indefinite, filter, 1e-8));
    EXPECT_TRUE(indefinite.isApprox(indefinite.transpose(), 0.0));
    // Eigenvalues: kept when not negative, else the floor (clamp) or the magnitude (absolute).
    Eigen::Matrix<double, 12, 1> expected = raw;
    for (int i = 0; i < 12; ++i)
      if (raw[i] < 0.0) expected[i] = filter == EigenFilter::kClamp ? 1e-8 : std::max(-raw[i], 1e-8);
    std::sort(expected.data(), expected.data() + 12);
    EXPECT_LT((Eigenvalues(indefinite) - expected).norm(), 1e-10);
  }
}

// A deformation under strong compression and shear, where every nonlinear model's raw tangent is
// indefinite.
Mat3 Compressed() {
  Mat3 F;
  F << 0.35, 0.4, 0.1, -0.2, 0.45, 0.3, 0.1, -0.25, 0.5;
  return F;
}

struct StrategyCase {
  SoftMaterialType type;
  MaterialPsdStrategy strategy;
};

std::vector<StrategyCase> SupportedStrategies() {
  std::vector<StrategyCase> cases;
  for (const MaterialCase& c : MaterialCases()) {
    for (MaterialPsdStrategy s : {MaterialPsdStrategy::PROJECTION, MaterialPsdStrategy::ABS_EIGEN_PROJECTION,
                                  MaterialPsdStrategy::FAST, MaterialPsdStrategy::PER_TERM_PROJECTION}) {
      if (FindMaterialModel(c.params.type)->Supports(s)) cases.push_back({c.params.type, s});
    }
  }
  return cases;
}

SoftMaterialParams ParamsOf(SoftMaterialType type) {
  for (const MaterialCase& c : MaterialCases())
    if (c.params.type == type) return c.params;
  return {};
}

// Every supported strategy gives a PSD tangent where the raw one is indefinite, and keeps the
// raw tangent where that is already positive definite (a moderate stretch).
TEST(PsdStrategyTest, EverySupportedStrategyGivesPsdTangents) {
  std::mt19937 rng(8);
  for (const StrategyCase& c : SupportedStrategies()) {
    SCOPED_TRACE(::testing::Message() << "type " << int(c.type) << " strategy " << int(c.strategy));
    const SoftMaterialParams params = ParamsOf(c.type);
    const ElementMaterial raw = MustMaterial(params, MaterialPsdStrategy::NONE);
    const ElementMaterial filtered = MustMaterial(params, c.strategy);
    const double scale = raw.GetStiffnessScale();
    for (int trial = 0; trial < 5; ++trial) {
      const Mat3 F = RandomRotation(rng) * Compressed();
      const MaterialPoint a = Evaluate(raw, F), b = Evaluate(filtered, F);
      if (c.type != SoftMaterialType::LINEAR_ELASTIC) {
        EXPECT_LT(Eigenvalues(a.dPdF).minCoeff(), -1e-3 * scale);
      }
      EXPECT_GT(Eigenvalues(b.dPdF).minCoeff(), -1e-9 * scale);
      EXPECT_EQ(a.psi, b.psi);
      EXPECT_TRUE(a.P == b.P);  // strategies act on the tangent only
    }
    // Under moderate stretch the raw tangent is positive semi-definite and the eigenvalue filters
    // keep it (up to the floor given to eigenvalues that round to below zero).
    if (c.strategy == MaterialPsdStrategy::PROJECTION || c.strategy == MaterialPsdStrategy::ABS_EIGEN_PROJECTION) {
      const Mat3 F = RandomRotation(rng) * Eigen::Vector3d(1.2, 1.1, 1.15).asDiagonal();
      const MaterialPoint a = Evaluate(raw, F), b = Evaluate(filtered, F);
      EXPECT_GT(Eigenvalues(a.dPdF).minCoeff(), -1e-12 * scale);
      EXPECT_LT(RelativeError(b.dPdF, a.dPdF), 1e-9);
    }
  }
}

// The isotropic models filter in the principal frame of F (ARAP through its twist eigenvalues);
// the result equals the numeric filter of the raw 9x9 tangent.
TEST(PsdStrategyTest, PrincipalFrameFiltersMatchNumericFilter) {
  std::mt19937 rng(6);
  for (SoftMaterialType type :
       {SoftMaterialType::NEO_HOOKEAN, SoftMaterialType::ST_VENANT_KIRCHHOFF, SoftMaterialType::ARAP}) {
    const SoftMaterialParams params = ParamsOf(type);
    ASSERT_TRUE(FindMaterialModel(type)->isotropic);
    const ElementMaterial raw = MustMaterial(params, MaterialPsdStrategy::NONE);
    for (auto [strategy, filter] : {std::pair{MaterialPsdStrategy::PROJECTION, EigenFilter::kClamp},
                                    std::pair{MaterialPsdStrategy::ABS_EIGEN_PROJECTION, EigenFilter::kAbsolute}}) {
      const ElementMaterial m = MustMaterial(params, strategy);
      for (int trial = 0; trial < 5; ++trial) {
        const Mat3 F = RandomRotation(rng) * Compressed() * RandomRotation(rng);
        Mat9 expected = Evaluate(raw, F).dPdF;
        ASSERT_TRUE(FilterEigenvalues(expected, filter, PsdFloor(raw.GetStiffnessScale())));
        EXPECT_LT(RelativeError(Evaluate(m, F).dPdF, expected), 1e-9) << "type " << int(type) << " trial " << trial;
      }
    }
  }
}

// FAST keeps the raw tangent where the dropped terms vanish or are already PSD: St. Venant-
// Kirchhoff under tension (S positive) and Neo-Hookean at J = 1 + 3 mu'/(4 lambda'), where the
// volume-curvature coefficient is zero.
TEST(PsdStrategyTest, FastDropsOnlyTheIndefiniteTerms) {
  const ElementMaterial stvkRaw = MustMaterial(ParamsOf(SoftMaterialType::ST_VENANT_KIRCHHOFF), MaterialPsdStrategy::NONE);
  const ElementMaterial stvkFast = MustMaterial(ParamsOf(SoftMaterialType::ST_VENANT_KIRCHHOFF), MaterialPsdStrategy::FAST);
  const Mat3 stretched = Eigen::Vector3d(1.2, 1.1, 1.3).asDiagonal();
  EXPECT_LT(RelativeError(Evaluate(stvkFast, stretched).dPdF, Evaluate(stvkRaw, stretched).dPdF), 1e-12);

  const ElementMaterial nhRaw = MustMaterial(ParamsOf(SoftMaterialType::NEO_HOOKEAN), MaterialPsdStrategy::NONE);
  const ElementMaterial nhFast = MustMaterial(ParamsOf(SoftMaterialType::NEO_HOOKEAN), MaterialPsdStrategy::FAST);
  const double muS = 4.0 / 3.0 * nhRaw.mu, lambdaS = nhRaw.lambda + 5.0 / 6.0 * nhRaw.mu;
  const double J = 1.0 + 0.75 * muS / lambdaS;
  const Mat3 F = Eigen::Vector3d(J, 1.0, 1.0).asDiagonal();
  EXPECT_LT(RelativeError(Evaluate(nhFast, F).dPdF, Evaluate(nhRaw, F).dPdF), 1e-12);
}

// PER_TERM_PROJECTION filters the rotation term of shape targeting on its own and adds 2 mu I.
TEST(PsdStrategyTest, PerTermProjectionFiltersEachSummand) {
  SoftMaterialParams params = ParamsOf(SoftMaterialType::ACTIVE_SHAPE_TARGETING_ARAP);
  params.activeShapeTargetingArap.shapeTargetTensor = kelvo::Real6{{0.2, 0.05, -0.1, -0.15, 0.08, 0.1}};
  const ElementMaterial raw = MustMaterial(params, MaterialPsdStrategy::NONE);
  const ElementMaterial perTerm = MustMaterial(params, MaterialPsdStrategy::PER_TERM_PROJECTION);
  const double mu = raw.arapStiffness;
  std::mt19937 rng(12);
  const Mat3 F = RandomRotation(rng) * Compressed();
  Mat9 rotationTerm = Evaluate(raw, F).dPdF - 2.0 * mu * Mat9::Identity();
  rotationTerm = (0.5 * (rotationTerm + rotationTerm.transpose())).eval();
  FilterEigenvalues(rotationTerm, EigenFilter::kClamp, PsdFloor(raw.GetStiffnessScale()));
  EXPECT_LT(RelativeError(Evaluate(perTerm, F).dPdF, Mat9(2.0 * mu * Mat9::Identity() + rotationTerm)), 1e-9);
}

// The 12x12 element Hessian of a PSD tangent is PSD.
TEST(PsdStrategyTest, ElementHessianIsPsd) {
  TetRest rest;
  ASSERT_TRUE(ComputeTetRest(RestTetNodes(), rest));
  Vec12 x = RestTetNodes();
  x.segment<3>(9) = Vec3(0.3, 0.1, -0.4);  // node 3 pushed through the opposite face: inverted
  for (const MaterialCase& c : MaterialCases()) {
    ElementResult r;
    AddElasticEnergy(rest, MustMaterial(c.params, MaterialPsdStrategy::PROJECTION), x, EvalLevel::kHessian, r);
    EXPECT_GT(Eigenvalues(r.hessian).minCoeff(), -1e-9 * r.hessian.norm()) << c.name;
    ElementResult unfiltered;
    AddElasticEnergy(rest, MustMaterial(c.params, MaterialPsdStrategy::NONE), x, EvalLevel::kHessian, unfiltered);
    if (c.params.type != SoftMaterialType::LINEAR_ELASTIC) {
      EXPECT_LT(Eigenvalues(unfiltered.hessian).minCoeff(), 0.0) << c.name;
    }
  }
}

// Unprojected (the exact Hessians the non-linear solver asks for outside PsdProjectionMode.ALWAYS), every
// strategy gives the model's own tangent, that of NONE; the energy and the gradient never depend on it.
TEST(PsdStrategyTest, UnprojectedElementHessianIsTheExactOne) {
  TetRest rest;
  ASSERT_TRUE(ComputeTetRest(RestTetNodes(), rest));
  Vec12 x = RestTetNodes();
  x.segment<3>(9) = Vec3(0.3, 0.1, -0.4);  // inverted: the projected and exact tangents differ
  for (const MaterialCase& c : MaterialCases()) {
    ElementResult exact;
    AddElasticEnergy(rest, MustMaterial(c.params, MaterialPsdStrategy::NONE), x, EvalLevel::kHessian, exact);
    for (const MaterialPsdStrategy strategy :
         {MaterialPsdStrategy::PROJECTION, MaterialPsdStrategy::ABS_EIGEN_PROJECTION, MaterialPsdStrategy::FAST,
          MaterialPsdStrategy::PER_TERM_PROJECTION}) {
      if (!FindMaterialModel(c.params.type)->Supports(strategy)) continue;
      SCOPED_TRACE(c.name + " strategy " + std::to_string(int(strategy)));
      ElementResult r;
      AddElasticEnergy(rest, MustMaterial(c.params, strategy), x, EvalLevel::kHessian, r, false);
      EXPECT_EQ(r.hessian, exact.hessian);
      EXPECT_EQ(r.gradient, exact.gradient);
      EXPECT_EQ(r.energy, exact.energy);
    }
  }
}

// The stable Neo-Hookean filters through the tangent's eigensystem in closed form. Over a table of deformations
// (from rest and mild strains, where the eigenvalues are near zero or all positive, to near-inverted and inverted
// elements and repeated or close singular values), for both filters: the tangent equals the numeric filter of the raw
// tangent (to 1e-9 of its norm; the raw one itself, bit for bit, when the numeric filter finds nothing to do far
// from zero), the element Hessian (built in closed form) is B^T (that tangent) B, and the exact element gradient and
// Hessian are the central differences (step 1e-6) of the element energy and gradient to 1e-6.
struct NeoHookeanCase {
  const char* name;
  Vec3 sigma;             // principal stretches, turned by two fixed rotations
  bool positiveDefinite;  // the raw tangent's eigenvalues are all clearly positive
};

TEST(PsdStrategyTest, NeoHookeanClosedFormFilterMatchesNumericFilter) {
  const NeoHookeanCase cases[] = {
      {"rest", Vec3(1.0, 1.0, 1.0), false},
      {"stretched", Vec3(1.3, 1.2, 1.1), true},
      {"uniaxial tension", Vec3(1.5, 0.9, 0.9), false},
      {"bulged, two stretches close", Vec3(1.03, 1.03 + 4e-7, 0.94), false},
      {"squeezed, two stretches close", Vec3(1.1, 0.95, 0.95 - 3e-6), false},
      {"mild compression", Vec3(0.97, 0.98, 0.99), false},
      {"repeated compression", Vec3(0.6, 0.6, 0.6), false},
      {"flattened", Vec3(1.1, 0.9, 0.05), false},
      {"nearly inverted", Vec3(1.0, 1.0, 0.002), false},
      {"inverted", Vec3(1.0, 0.9, -0.3), false},
      {"inverted and repeated", Vec3(0.8, 0.8, -0.8), false},
  };
  const SoftMaterialParams params = ParamsOf(SoftMaterialType::NEO_HOOKEAN);
  const ElementMaterial raw = MustMaterial(params, MaterialPsdStrategy::NONE);
  const double floor = PsdFloor(raw.GetStiffnessScale());
  std::mt19937 rng(21);
  const Mat3 left = RandomRotation(rng), right = RandomRotation(rng);
  TetRest rest;
  ASSERT_TRUE(ComputeTetRest(RestTetNodes(), rest));
  for (const NeoHookeanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Mat3 F = left * c.sigma.asDiagonal() * right;
    const MaterialPoint exact = Evaluate(raw, F);
    if (c.positiveDefinite) {
      EXPECT_GT(Eigenvalues(exact.dPdF).minCoeff(), 0.1 * raw.mu);
    }
    for (auto [strategy, filter] : {std::pair{MaterialPsdStrategy::PROJECTION, EigenFilter::kClamp},
                                    std::pair{MaterialPsdStrategy::ABS_EIGEN_PROJECTION, EigenFilter::kAbsolute}}) {
      const ElementMaterial m = MustMaterial(params, strategy);
      Mat9 expected = exact.dPdF;
      const bool numericChanged = FilterEigenvalues(expected, filter, floor);
      const MaterialPoint filtered = Evaluate(m, F);
      EXPECT_LT(RelativeError(filtered.dPdF, expected), 1e-9) << "strategy " << int(strategy);
      EXPECT_LT(RelativeError(filtered.dPdF, Mat9(filtered.dPdF.transpose())), 1e-15);
      if (c.positiveDefinite) {
        EXPECT_FALSE(numericChanged);
        EXPECT_TRUE(filtered.dPdF == exact.dPdF);
      }
      // Element level: the element's nodes are the rest tet deformed by F.
      Vec12 x;
      for (int a = 0; a < 4; ++a) x.segment<3>(3 * a) = F * RestTetNodes().segment<3>(3 * a);
      ElementResult projected, reference;
      AddElasticEnergy(rest, m, x, EvalLevel::kHessian, projected);
      MaterialPoint point = exact;
      point.dPdF = expected;
      AddMaterialPoint(rest, ShapeGradients(rest), point, EvalLevel::kHessian, reference);
      EXPECT_LT(RelativeError(projected.hessian, reference.hessian), 1e-9);
      EXPECT_GT(Eigenvalues(projected.hessian).minCoeff(), -1e-9 * projected.hessian.norm());
    }
    Vec12 x;
    for (int a = 0; a < 4; ++a) x.segment<3>(3 * a) = F * RestTetNodes().segment<3>(3 * a);
    // Unfiltered strategies: the element's closed form is B^T (dP/dF) B of the material point, to rounding.
    for (MaterialPsdStrategy strategy : {MaterialPsdStrategy::NONE, MaterialPsdStrategy::FAST}) {
      const ElementMaterial m = MustMaterial(params, strategy);
      ElementResult closed, reference;
      AddElasticEnergy(rest, m, x, EvalLevel::kHessian, closed);
      AddMaterialPoint(rest, ShapeGradients(rest), Evaluate(m, DeformationGradient(rest, x)), EvalLevel::kHessian,
                       reference);
      EXPECT_LT(RelativeError(closed.hessian, reference.hessian), 1e-12) << "strategy " << int(strategy);
      EXPECT_EQ(closed.gradient, reference.gradient);
      EXPECT_EQ(closed.energy, reference.energy);
    }
    auto element = [&](const Vec12& y, EvalLevel level) {
      ElementResult e;
      AddElasticEnergy(rest, raw, y, level, e, false);
      return e;
    };
    const ElementResult r = element(x, EvalLevel::kHessian);
    auto energy = [&](const Vec12& y) { return element(y, EvalLevel::kEnergy).energy; };
    auto gradient = [&](const Vec12& y) { return element(y, EvalLevel::kGradient).gradient; };
    // Relative to the gradient, or to the element's stiffness where that vanishes (at rest).
    const double scale = raw.mu * rest.volume;
    EXPECT_LT((r.gradient - NumericGradient<12>(energy, x, 1e-6)).norm(), 1e-6 * std::max(r.gradient.norm(), scale));
    EXPECT_LT(RelativeError(r.hessian, (NumericJacobian<12, 12>(gradient, x, 1e-6))), 1e-6);
  }
}


// The Neo-Hookean element in closed form against the material-point route (B^T (dP/dF) B of the generic 9x9 tangent,
// filtered numerically), over random rest shapes and deformations, a third of them inverted (one reflected axis):
// energy and gradient bit for bit (the same operations), Hessian to 1e-10 of its norm, for every strategy.
TEST(PsdStrategyTest, NeoHookeanElementMatchesMaterialPointRoute) {
  const SoftMaterialParams params = ParamsOf(SoftMaterialType::NEO_HOOKEAN);
  const ElementMaterial raw = MustMaterial(params, MaterialPsdStrategy::NONE);
  const double floor = PsdFloor(raw.GetStiffnessScale());
  std::mt19937 rng(39);
  std::uniform_real_distribution<double> jitter(-0.15, 0.15);
  double worst = 0.0;
  for (int trial = 0; trial < 60; ++trial) {
    SCOPED_TRACE(trial);
    Vec12 restNodes = RestTetNodes();
    for (int i = 0; i < 12; ++i) restNodes[i] += jitter(rng);
    TetRest rest;
    ASSERT_TRUE(ComputeTetRest(restNodes, rest));
    Mat3 F = RandomRotation(rng) * RandomDeformation(rng, trial % 2 == 0 ? 0.05 : 0.4);
    if (trial % 3 == 0) F.col(trial % 9 / 3) *= -0.6;  // inverted
    Vec12 x;
    for (int a = 0; a < 4; ++a) x.segment<3>(3 * a) = F * restNodes.segment<3>(3 * a);
    const Mat3 Fx = DeformationGradient(rest, x);
    const MaterialPoint exact = Evaluate(raw, Fx);
    for (MaterialPsdStrategy strategy : {MaterialPsdStrategy::NONE, MaterialPsdStrategy::FAST,
                                         MaterialPsdStrategy::PROJECTION, MaterialPsdStrategy::ABS_EIGEN_PROJECTION}) {
      const ElementMaterial m = MustMaterial(params, strategy);
      MaterialPoint point = strategy == MaterialPsdStrategy::FAST ? Evaluate(m, Fx) : exact;
      EigenFilter filter = EigenFilter::kClamp;
      if (EigenFilterOf(strategy, filter)) FilterEigenvalues(point.dPdF, filter, floor);
      ElementResult closed, reference;
      AddElasticEnergy(rest, m, x, EvalLevel::kHessian, closed);
      AddMaterialPoint(rest, ShapeGradients(rest), point, EvalLevel::kHessian, reference);
      EXPECT_EQ(closed.energy, reference.energy) << "strategy " << int(strategy);
      EXPECT_EQ(closed.gradient, reference.gradient) << "strategy " << int(strategy);
      const double error = RelativeError(closed.hessian, reference.hessian);
      EXPECT_LT(error, 1e-10) << "strategy " << int(strategy);
      EXPECT_TRUE(closed.hessian == closed.hessian.transpose());
      worst = std::max(worst, error);
    }
  }
  std::ostringstream text;
  text << std::scientific << worst;
  RecordProperty("worst_relative_hessian_error", text.str());
}

}  // namespace
}  // namespace materials_test::test_psd_strategies
