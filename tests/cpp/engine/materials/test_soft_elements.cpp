// Tetrahedron geometry, mass matrices, Rayleigh damping terms, material resolution and the
// parallel evaluation over a body's elements.

#include <Eigen/Eigenvalues>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>

#include "block_mesh.h"
#include "energies/materials/soft_elements.h"
#include "kelvo_core/utils/task_scheduler.h"
#include "materials_test_util.h"

namespace materials_test::test_soft_elements {
namespace {

using kelvo::Error;
using kelvo::PerElementSoftMaterialDataView;
using kelvo::PySpan;
using kelvo::Span;

// ---- Geometry ---------------------------------------------------------------------------------

TEST(TetElementTest, RestShapeAndDeformationGradient) {
  // Nodes are packed as four consecutive xyz triples. This is the corner tetrahedron of the unit
  // cube, whose edge matrix is the identity, so the volume is det / 6 = 1/6.
  Vec12 unit;
  unit << 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1;
  TetRest rest;
  ASSERT_TRUE(ComputeTetRest(unit, rest));
  EXPECT_DOUBLE_EQ(rest.volume, 1.0 / 6.0);
  // Swapping two nodes inverts the rest orientation; the volume stays positive and F(rest) = I.
  Vec12 swapped = unit;
  // Segments 3..5 and 6..8 are nodes 1 and 2. They do not overlap, so Eigen can exchange them in
  // place. The edge matrix now has determinant -1, which the volume must not pick up as a sign.
  swapped.segment<3>(3).swap(swapped.segment<3>(6));
  ASSERT_TRUE(ComputeTetRest(swapped, rest));
  EXPECT_DOUBLE_EQ(rest.volume, 1.0 / 6.0);
  // The element is compared with its own swapped rest shape, so F must be the identity although
  // the node order is left-handed.
  EXPECT_LT((DeformationGradient(rest, swapped) - Mat3::Identity()).norm(), 1e-15);
  // Any affine map x = A X + b has F = A; the shape gradients of the four nodes add up to zero.
  ASSERT_TRUE(ComputeTetRest(RestTetNodes(), rest));
  // The fixed seed makes the random map the same on each run, so a failure can be reproduced.
  std::mt19937 rng(1);
  const Mat3 A = RandomDeformation(rng, 0.5);
  const Vec3 b(0.3, -1.0, 2.0);
  Vec12 mapped;
  // The offset b moves all four nodes alike and must drop out of F, which depends on differences
  // between nodes.
  for (int a = 0; a < 4; ++a) mapped.segment<3>(3 * a) = A * RestTetNodes().segment<3>(3 * a) + b;
  EXPECT_LT((DeformationGradient(rest, mapped) - A).norm(), 1e-13);
  // There is one row per node, so the column sums add the four gradients. The shape functions sum
  // to one everywhere, hence their gradients sum to zero.
  EXPECT_LT(ShapeGradients(rest).colwise().sum().norm(), 1e-14);
  // F is linear in the twelve coordinates with no constant part, so the 9x12 Jacobian times the
  // positions themselves must reproduce the flattened F. This also ties the entry order of Flatten
  // to the row order of the Jacobian.
  EXPECT_LT(RelativeError(Flatten(DeformationGradient(rest, mapped)), Vec9(DeformationGradientJacobian(rest) * mapped)),
            1e-14);
}

TEST(TetElementTest, RestShapesRefuseBadMeshes) {
  // Five nodes, so valid indices are 0 to 4. Node 4 at (1, 1, 0) lies in the plane z = 0 of nodes
  // 0, 1 and 2, which lets the tet {0, 1, 2, 4} be flat without repeating a node.
  const std::vector<double> nodes = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0};
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::vector<double> positions;
    std::vector<int32_t> tets;
    const char* message;
  };
  // Every row breaks one rule. Index 5 is the first one past the five nodes, so it probes the
  // exact upper bound, and -1 probes the lower one. The flat, repeated and non-finite rows share
  // one message because all of them fail the volume computation of an element.
  const std::vector<Case> cases = {
      {"negative index", nodes, {0, 1, 2, -1}, "An element names a node that does not exist."},
      {"index past the end", nodes, {0, 1, 2, 5}, "An element names a node that does not exist."},
      {"flat element", nodes, {0, 1, 2, 4}, "An element has no volume at rest, or a rest position is not finite."},
      {"repeated node", nodes, {0, 1, 1, 3}, "An element has no volume at rest, or a rest position is not finite."},
      {"non-finite position", {0, 0, 0, 1, 0, 0, 0, nan, 0, 0, 0, 1}, {0, 1, 2, 3},
       "An element has no volume at rest, or a rest position is not finite."},
      {"ragged positions", {0, 0, 0, 1}, {0, 1, 2, 3},
       "Node positions need 3 values per node and elements 4 node indices each."},
      {"ragged elements", nodes, {0, 1, 2}, "Node positions need 3 values per node and elements 4 node indices each."},
  };
  for (const Case& c : cases) {
    // The output starts with two entries while each well-formed case describes a single element,
    // so a size of two afterwards shows that a refused mesh did not resize the caller's array.
    TetRestArray out(2);
    Error error;
    EXPECT_FALSE(ComputeTetRests(Span<const double>(c.positions.data(), c.positions.size()),
                                 Span<const int32_t>(c.tets.data(), c.tets.size()), out, error))
        << c.name;
    // An assertion here ends the whole test, so the cases after it are not run. The expectations
    // around it let the loop go on.
    ASSERT_NE(error.message, nullptr) << c.name;
    EXPECT_STREQ(error.message, c.message) << c.name;
    EXPECT_EQ(out.size(), 2u) << c.name;  // untouched
  }
}

// ---- Mass -------------------------------------------------------------------------------------

TEST(TetElementTest, MassMatricesCarryTheElementMass) {
  TetRest rest;
  ASSERT_TRUE(ComputeTetRest(RestTetNodes(), rest));
  const double density = 1250.0;
  // Both kinds must satisfy the same two rules: the sixteen entries add up to density times
  // volume, which is the element's mass under a unit translation, and the matrix is symmetric.
  for (MassMatrixKind kind : {MassMatrixKind::kLumped, MassMatrixKind::kConsistent}) {
    const Eigen::Matrix4d M = ElementMassMatrix(kind, density, rest.volume);
    EXPECT_NEAR(M.sum(), density * rest.volume, 1e-12);
    // A precision of 0.0 turns isApprox into an exact comparison, so the mirrored entries must be
    // the same doubles and not just close.
    EXPECT_TRUE(M.isApprox(M.transpose(), 0.0));
  }
  // With precision 0.0 the off-diagonal entries have to be exactly zero. Code that takes a shorter
  // path for lumped matrices may rely on that.
  EXPECT_TRUE(ElementMassMatrix(MassMatrixKind::kLumped, density, rest.volume).isDiagonal(0.0));
  // The consistent matrix integrates the kinetic energy of any linear velocity field exactly:
  // with v(X) = W X + c, int |v|^2 dV = tr(W Q W^T) + 2 c.W m + V |c|^2, m = int X dV = V mean(X_a),
  // Q = int X X^T dV = V/20 (sum X_a X_a^T + s s^T), s = sum X_a.
  std::mt19937 rng(3);
  // W is a full matrix rather than a pure rotation or stretch, so the velocity field exercises all
  // the second moments in Q.
  const Mat3 W = RandomDeformation(rng, 1.0);
  const Vec3 c(0.4, -0.7, 1.1);
  Mat3 sumOuter = Mat3::Zero();
  Vec3 s = Vec3::Zero();
  // Column a holds the velocity of node a. A linear field is fully described by these four
  // samples, which is why the element matrix can integrate it without error.
  Eigen::Matrix<double, 3, 4> v;
  for (int a = 0; a < 4; ++a) {
    const Vec3 X = RestTetNodes().segment<3>(3 * a);
    sumOuter += X * X.transpose();
    s += X;
    v.col(a) = W * X + c;
  }
  const double V = rest.volume;
  const Mat3 Q = V / 20.0 * (sumOuter + s * s.transpose());
  // This is density times the integral of |v|^2, twice the kinetic energy. The factor one half is
  // left out here and in the product it is compared with. The first moment m appears as V * s / 4,
  // the volume times the mean node.
  const double exact = density * ((W * Q * W.transpose()).trace() + 2.0 * c.dot(W * (V * s / 4.0)) + V * c.squaredNorm());
  const Eigen::Matrix4d M = ElementMassMatrix(MassMatrixKind::kConsistent, density, V);
  // The trace of v M v^T is the sum over node pairs of M(a, b) times the dot product of their
  // velocities. The tolerance scales with the exact value, so it does not depend on the density
  // chosen.
  EXPECT_NEAR((v * M * v.transpose()).trace(), exact, 1e-10 * exact);
}

// ---- Damping ----------------------------------------------------------------------------------

// For both mass matrices (the lumped one takes a path of its own); the energy (about 240) to an ulp or two.
TEST(DampingTest, MassDampingIsAlphaTimesMassTimesVelocity) {
  TetRest rest;
  ASSERT_TRUE(ComputeTetRest(RestTetNodes(), rest));
  // Doubles near 240 are about 2.8e-14 apart. The tolerance 1e-14 therefore asks for the identical
  // double, while 6e-14 lets the lumped path, which adds its terms in another order, be off by two
  // steps.
  const std::pair<MassMatrixKind, double> cases[] = {{MassMatrixKind::kConsistent, 1e-14},
                                                     {MassMatrixKind::kLumped, 6e-14}};
  for (const auto& [kind, energyTolerance] : cases) {
    SCOPED_TRACE(kind == MassMatrixKind::kLumped ? "lumped" : "consistent");
    const Eigen::Matrix4d M = ElementMassMatrix(kind, 900.0, rest.volume);
    // The generator is seeded again inside the loop, so both mass matrices are tested with the
    // same node displacements.
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> u(-0.1, 0.1);
    Vec12 previous = RestTetNodes(), x = RestTetNodes();
    for (int i = 0; i < 12; ++i) x[i] += u(rng);
    const double alpha = 2.5, h = 0.01;
    // AddMassDamping adds to the result it is given. The checks below compare with the damping
    // term alone, so they depend on a new ElementResult starting at zero.
    ElementResult r;
    AddMassDamping(M, alpha, h, x, previous, EvalLevel::kHessian, r);
    // The 12x12 matrix repeats each scalar mass M(a, b) on the diagonal of a 3x3 block, since mass
    // couples two nodes equally in x, y and z and never mixes the axes.
    Mat12 M12 = Mat12::Zero();
    for (int a = 0; a < 4; ++a)
      for (int b = 0; b < 4; ++b) M12.block<3, 3>(3 * a, 3 * b) = M(a, b) * Mat3::Identity();
    const Vec12 velocity = (x - previous) / h;
    // The damping is written as a potential over one step, h * alpha / 2 * v^T M v with v = (x -
    // previous) / h. Differentiating by x brings out 1 / h, so the gradient is alpha M v with no h
    // left.
    EXPECT_NEAR(r.energy, h * 0.5 * alpha * velocity.dot(M12 * velocity), energyTolerance);
    EXPECT_LT(RelativeError(r.gradient, Vec12(alpha * M12 * velocity)), 1e-13);
    // The second derivative keeps one factor 1 / h: with alpha = 2.5 and h = 0.01 the Hessian is
    // 250 times the mass matrix, independent of the positions.
    EXPECT_LT(RelativeError(r.hessian, Mat12(alpha / h * M12)), 1e-13);
  }
}

class StiffnessDampingTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests may use rest and
  // stiffness without checking them again.
  void SetUp() override {
    ASSERT_TRUE(ComputeTetRest(RestTetNodes(), rest));
    stiffness = MustMaterial(MaterialCases()[0].params, MaterialPsdStrategy::PROJECTION).GetRestStiffness();
  }
  // Each call starts from a new result, so the value returned is the damping term alone. The
  // finite differences below call this many times and would drift if anything were carried over
  // between calls.
  ElementResult Evaluate(const Vec12& x, const Vec12& previous, bool geometric, EvalLevel level) const {
    ElementResult r;
    AddStiffnessDamping(rest, stiffness, beta, h, geometric, x, previous, level, r);
    return r;
  }
  TetRest rest;
  RestStiffness stiffness;
  double beta = 0.05, h = 0.01;
};

// Rigid motion between the two states changes no strain: no dissipation and no force.
TEST_F(StiffnessDampingTest, RigidMotionIsNotDamped) {
  std::mt19937 rng(5);
  const Mat3 R = RandomRotation(rng);
  Vec12 previous = RestTetNodes(), x;
  for (int a = 0; a < 4; ++a) x.segment<3>(3 * a) = R * previous.segment<3>(3 * a) + Vec3(0.5, -0.2, 0.1);
  const ElementResult r = Evaluate(x, previous, true, EvalLevel::kGradient);
  // The bounds are absolute because the expected values are zero. The rounding left in the strain
  // is multiplied by the material stiffness, hence the wider bound for the force.
  EXPECT_NEAR(r.energy, 0.0, 1e-12);
  EXPECT_LT(r.gradient.norm(), 1e-9);
}

// Gradient and (with the geometric term) Hessian are exact derivatives; the flag changes only the
// Hessian, by the geometric term.
TEST_F(StiffnessDampingTest, DerivativesMatchFiniteDifferences) {
  std::mt19937 rng(6);
  std::uniform_real_distribution<double> u(-0.1, 0.1);
  Vec12 previous = RestTetNodes(), x = RestTetNodes();
  // Both states are moved independently. The strain then changes over the step, and a non-zero
  // viscous stress acts at x, without which the geometric term would vanish and the flag would
  // make no difference.
  for (int i = 0; i < 12; ++i) {
    previous[i] += u(rng);
    x[i] += u(rng);
  }
  const ElementResult exact = Evaluate(x, previous, true, EvalLevel::kHessian);
  const ElementResult quasi = Evaluate(x, previous, false, EvalLevel::kHessian);
  // Just x is varied, with the previous state held fixed, because the gradient and Hessian are
  // derivatives by the end-of-step positions.
  auto energy = [&](const Vec12& y) { return Evaluate(y, previous, true, EvalLevel::kEnergy).energy; };
  // The numeric Hessian differentiates the analytic gradient once instead of differencing the
  // energy twice, which would lose far more digits at a step of 1e-6.
  auto gradient = [&](const Vec12& y) { return Evaluate(y, previous, true, EvalLevel::kGradient).gradient; };
  EXPECT_LT(RelativeError(exact.gradient, NumericGradient<12>(energy, x, 1e-6)), 1e-6);
  EXPECT_LT(RelativeError(exact.hessian, (NumericJacobian<12, 12>(gradient, x, 1e-6))), 1e-6);
  // Energy and gradient are compared exactly: the flag may not change a single bit of them,
  // because it concerns the Hessian alone.
  EXPECT_EQ(exact.energy, quasi.energy);
  EXPECT_TRUE(exact.gradient == quasi.gradient);
  // A lower bound shows that the geometric term is present and noticeable in this state. Without
  // it the exact Hessian check could pass with the flag ignored.
  EXPECT_GT(RelativeError(quasi.hessian, exact.hessian), 1e-3);
  // Dropping the geometric term should leave a positive semidefinite matrix. Translations change
  // no strain and give zero eigenvalues, which rounding can push slightly below zero, so the bound
  // is a small negative multiple of the matrix norm.
  EXPECT_GT(Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(quasi.hessian).eigenvalues().minCoeff(), -1e-9 * quasi.hessian.norm());
}

// At small strain rates about the rest state the viscous stress is beta C0 : dE/dt, the
// Kelvin-Voigt stress of the linear material, whatever the model's large-strain behaviour.
TEST_F(StiffnessDampingTest, SmallStrainRateGivesKelvinVoigtStress) {
  std::mt19937 rng(7);
  // Subtracting the identity leaves a displacement gradient. Its symmetric part is taken next, so
  // the motion has no rotation to first order.
  const Mat3 G = RandomDeformation(rng, 1.0) - Mat3::Identity();
  const Mat3 strainRate = 1e-4 * 0.5 * (G + G.transpose());
  // Over one step the strain is h * strainRate, about 1e-6 in size for entries of G near one. The
  // quadratic part of the Green strain is smaller again by that factor, which keeps it below the
  // relative tolerance of 1e-5 used at the end.
  const Mat3 F = Mat3::Identity() + h * strainRate;
  Vec12 x;
  for (int a = 0; a < 4; ++a) x.segment<3>(3 * a) = F * RestTetNodes().segment<3>(3 * a);
  // The geometric flag is off, which has no effect here because it does not touch the gradient.
  const ElementResult r = Evaluate(x, RestTetNodes(), false, EvalLevel::kGradient);
  // The nodal forces of a uniform first Piola stress P are V B^T vec(P).
  const Mat3 expectedStress = beta * stiffness.Apply(strainRate);
  // This is the virtual work rule: the force on a coordinate is the volume times the stress
  // contracted with the derivative of F by that coordinate, so the transposed Jacobian carries
  // stress to nodal forces.
  const Vec12 expected = rest.volume * DeformationGradientJacobian(rest).transpose() * Flatten(expectedStress);
  EXPECT_LT(RelativeError(r.gradient, expected), 1e-5);
}

// ---- Material resolution ----------------------------------------------------------------------

TEST(ElementMaterialTest, LameParametersFromYoungAndPoisson) {
  // The numbers are picked for a round result: mu = E / (2 (1 + nu)) = 2.6e5 / 2.6 = 1.0e5, and
  // lambda = 78000 / (1.3 * 0.4) = 1.5e5.
  const Lame lame = LameFromYoungPoisson(2.6e5, 0.3);
  EXPECT_DOUBLE_EQ(lame.mu, 1.0e5);
  EXPECT_NEAR(lame.lambda, 2.6e5 * 0.3 / (1.3 * 0.4), 1e-9);
}

TEST(ElementMaterialTest, InvalidMaterialsAreRefused) {
  // Every case edits one otherwise valid default parameter set. Cases that touch neoHookean
  // without setting a type rely on the default type being Neo-Hookean; the others must set the
  // type first, because each model reads its own parameter struct.
  struct Case {
    const char* name;
    std::function<void(SoftMaterialParams&)> edit;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"zero Young", [](SoftMaterialParams& p) { p.neoHookean.youngsModulus = 0.0; },
       "The Young's modulus of a soft material must be positive and finite."},
      {"NaN Young", [](SoftMaterialParams& p) { p.neoHookean.youngsModulus = std::nan(""); },
       "The Young's modulus of a soft material must be positive and finite."},
      {"Poisson 0.5",
       [](SoftMaterialParams& p) {
         // Both ends of the range are excluded. At 0.5 the factor 1 - 2 nu in the denominator of
         // lambda is zero, and at -1 the factor 1 + nu is zero in both Lame parameters.
         p.type = SoftMaterialType::LINEAR_ELASTIC;
         p.linearElastic.poissonRatio = 0.5;
       },
       "The Poisson's ratio of a soft material must lie in (-1, 0.5)."},
      {"Poisson -1",
       [](SoftMaterialParams& p) {
         p.type = SoftMaterialType::ST_VENANT_KIRCHHOFF;
         p.stVenantKirchhoff.poissonRatio = -1.0;
       },
       "The Poisson's ratio of a soft material must lie in (-1, 0.5)."},
      {"zero ARAP stiffness",
       [](SoftMaterialParams& p) {
         p.type = SoftMaterialType::ARAP;
         p.arap.stiffness = 0.0;
       },
       "The ARAP stiffness of a soft material must be positive and finite."},
      {"negative fiber length",
       [](SoftMaterialParams& p) {
         // Zero would be accepted for the length and the fiber stiffness, so the case uses a
         // negative value, unlike the stiffnesses above, where zero itself is refused.
         p.type = SoftMaterialType::ACTIVE_NEO_HOOKEAN;
         p.activeNeoHookean.activeAnisotropic.length = -0.1;
       },
       "The fiber stiffness and reference length must be non-negative and finite."},
      {"zero fiber direction",
       [](SoftMaterialParams& p) {
         // A zero vector has no direction and cannot be normalised, so it is refused here instead
         // of turning into NaN in the element evaluation.
         p.type = SoftMaterialType::ACTIVE_NEO_HOOKEAN;
         p.activeNeoHookean.activeAnisotropic.anisoDir = kelvo::Real3{{0.0, 0.0, 0.0}};
       },
       "The fiber direction of a soft material must be finite and non-zero."},
      {"non-finite target",
       [](SoftMaterialParams& p) {
         p.type = SoftMaterialType::ACTIVE_SHAPE_TARGETING_ARAP;
         // One bad entry among the target values is enough for refusal, and index 3 shows that the
         // check does not stop at the first row.
         p.activeShapeTargetingArap.shapeTargetTensor[3] = INFINITY;
       },
       "A fiber angle or shape target value of a soft material is not finite."},
      {"zero density", [](SoftMaterialParams& p) { p.density = 0.0; },
       "The density of a soft material must be positive and finite."},
      {"negative damping", [](SoftMaterialParams& p) { p.stiffnessDampingCoefficient = -1.0; },
       "The damping coefficients of a soft material must be non-negative and finite."},
      {"unknown type", [](SoftMaterialParams& p) { p.type = SoftMaterialType::COUNT; },
       "The soft material type is not a known material model."},
      {"unknown strategy", [](SoftMaterialParams& p) { p.neoHookean.psdStrategy = MaterialPsdStrategy(42); },
       "The PSD strategy of a soft material is not a known strategy."},
      {"FAST on ARAP",
       [](SoftMaterialParams& p) {
         // FAST is a known strategy and valid for Neo-Hookean, so this case reaches the check of
         // strategy against model and not the one for unknown values.
         p.type = SoftMaterialType::ARAP;
         p.arap.psdStrategy = MaterialPsdStrategy::FAST;
       },
       "The PSD strategy is not supported by the soft material type."},
      {"PER_TERM on Neo-Hookean",
       [](SoftMaterialParams& p) { p.neoHookean.psdStrategy = MaterialPsdStrategy::PER_TERM_PROJECTION; },
       "The PSD strategy is not supported by the soft material type."},
  };
  for (const Case& c : cases) {
    SoftMaterialParams params;
    c.edit(params);
    // Three entries match neither the single entry of a uniform material nor the four elements
    // asked for, so any write to the output on failure would show in its size.
    std::vector<ElementMaterial> out(3);
    Error error;
    // The null pointer means that there are no per-element data and the uniform parameters apply
    // to all elements.
    EXPECT_FALSE(MakeElementMaterials(params, nullptr, 4, out, error)) << c.name;
    ASSERT_NE(error.message, nullptr) << c.name;
    EXPECT_STREQ(error.message, c.message) << c.name;
    EXPECT_EQ(out.size(), 3u) << c.name;
  }
}

TEST(ElementMaterialTest, StrategiesResolveToTheModelsDefaults) {
  struct Case {
    SoftMaterialType type;
    MaterialPsdStrategy expected;
  };
  // The linear model has a quadratic energy and a constant, already positive semidefinite Hessian
  // for valid parameters, so it resolves to NONE. The two nonlinear models can become indefinite
  // and resolve to a projection.
  for (const Case& c : {Case{SoftMaterialType::NEO_HOOKEAN, MaterialPsdStrategy::PROJECTION},
                        Case{SoftMaterialType::LINEAR_ELASTIC, MaterialPsdStrategy::NONE},
                        Case{SoftMaterialType::ARAP, MaterialPsdStrategy::PROJECTION}}) {
    SoftMaterialParams params;
    params.type = c.type;
    // Both structs are set although one case reads at most one of them. The linear case has no
    // strategy set here and is judged by its type alone.
    params.neoHookean.psdStrategy = params.arap.psdStrategy = MaterialPsdStrategy::MATERIAL_DEFAULT;
    std::vector<ElementMaterial> out;
    Error error;
    ASSERT_TRUE(MakeElementMaterials(params, nullptr, 2, out, error));
    // Without per-element data one entry is made for the whole body, whatever the element count,
    // and the elements share it.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].psdStrategy, c.expected);
  }
}

// Per-element data of the body's type override the uniform values field by field; an empty array
// keeps the uniform value; data of another type are ignored.
TEST(ElementMaterialTest, PerElementDataOverrideUniformValues) {
  // Young's modulus and fiber length have no per-element array below, so they show that uniform
  // values survive next to overridden ones. Young's modulus also has to be combined with each
  // element's own Poisson's ratio before the Lame parameters are formed.
  SoftMaterialParams params;
  params.type = SoftMaterialType::ACTIVE_NEO_HOOKEAN;
  params.activeNeoHookean.passiveIsotropic.youngsModulus = 5000.0;
  params.activeNeoHookean.passiveIsotropic.poissonRatio = 0.25;
  params.activeNeoHookean.activeAnisotropic.length = 0.9;
  const std::vector<double> poisson = {0.1, 0.2, 0.3};
  const std::vector<double> theta = {0.0, 1.0, -2.0};
  const std::vector<double> phi = {0.5, 0.0, -0.3};
  const std::vector<double> alpha = {10.0, 20.0, 30.0};
  PerElementSoftMaterialDataView data;
  data.type = SoftMaterialType::ACTIVE_NEO_HOOKEAN;
  // The view is built from a pointer and a count over the local vectors, so these have to stay
  // alive and unresized until MakeElementMaterials returns.
  data.poissonRatio = PySpan<const double>(poisson.data(), 3);
  data.anisoTheta = PySpan<const double>(theta.data(), 3);
  data.anisoPhi = PySpan<const double>(phi.data(), 3);
  data.anisoAlpha = PySpan<const double>(alpha.data(), 3);
  std::vector<ElementMaterial> out;
  Error error;
  ASSERT_TRUE(MakeElementMaterials(params, &data, 3, out, error)) << error.message;
  ASSERT_EQ(out.size(), 3u);
  for (int e = 0; e < 3; ++e) {
    // For element 0, nu = 0.1 gives mu = 5000 / 2.2, about 2272.7, and lambda = 500 / (1.1 * 0.8),
    // about 568.2.
    const Lame lame = LameFromYoungPoisson(5000.0, poisson[e]);
    EXPECT_DOUBLE_EQ(out[e].mu, lame.mu);
    EXPECT_DOUBLE_EQ(out[e].lambda, lame.lambda);
    EXPECT_EQ(out[e].fiberAlpha, alpha[e]);
    EXPECT_EQ(out[e].fiberLength, 0.9);
    // The angles are turned into a unit fiber vector once, during resolution, so the element
    // evaluation does not need trigonometry. The same public function supplies the expected
    // vector.
    const kelvo::Real3 d = kelvo::ActiveAnisoArapMaterialParams::ComputeFiberDirection(theta[e], phi[e]);
    EXPECT_LT((out[e].fiber - Vec3(d[0], d[1], d[2])).norm(), 1e-15);
    EXPECT_EQ(out[e].psdStrategy, MaterialPsdStrategy::PROJECTION);
  }
  // The six shape target values of an element are the upper triangle of S_t - I, row by row.
  params.type = SoftMaterialType::ACTIVE_SHAPE_TARGETING_ARAP;
  const std::vector<double> stiffness = {100.0, 200.0};
  // Six values per element, twelve for two elements. The first six give the diagonal 1 + 0.1, 1 +
  // 0.4 and 1 + 0.6, with 0.2, 0.3 and 0.5 mirrored below the diagonal. The six zeros of the
  // second element stand for no deviation and give the identity.
  const std::vector<double> target = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0, 0, 0, 0, 0, 0};
  PerElementSoftMaterialDataView shape;
  shape.type = SoftMaterialType::ACTIVE_SHAPE_TARGETING_ARAP;
  shape.arapStiffness = PySpan<const double>(stiffness.data(), 2);
  shape.shapeTargetTensor = PySpan<const double>(target.data(), 12);
  // The output still holds the three entries of the earlier call. A successful call replaces them,
  // as the later size check of 1 after another such call confirms.
  ASSERT_TRUE(MakeElementMaterials(params, &shape, 2, out, error));
  Mat3 expected;
  expected << 1.1, 0.2, 0.3, 0.2, 1.4, 0.5, 0.3, 0.5, 1.6;
  EXPECT_TRUE(out[0].shapeTarget == expected);
  EXPECT_TRUE(out[1].shapeTarget == Mat3::Identity());
  EXPECT_EQ(out[1].arapStiffness, 200.0);
  // Data of another type leave the uniform material.
  params.type = SoftMaterialType::ARAP;
  // The fiber data built above are passed for an ARAP body. They are ignored as a whole, so the
  // result has a single uniform entry and not three.
  ASSERT_TRUE(MakeElementMaterials(params, &data, 3, out, error));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].arapStiffness, params.arap.stiffness);
}

TEST(ElementMaterialTest, PerElementDataErrors) {
  // The bad values sit in the middle of the arrays, so checking just the first or last element
  // would miss them.
  const std::vector<double> three = {0.3, 0.3, 0.3}, two = {0.3, 0.3}, bad = {0.3, 0.7, 0.3};
  const std::vector<double> nan3 = {0.0, std::nan(""), 0.0};
  struct Case {
    const char* name;
    std::function<void(PerElementSoftMaterialDataView&, SoftMaterialParams&)> edit;
    const char* message;
  };
  // The lambdas capture the vectors above by reference and the views point into them. The body is
  // Neo-Hookean by default and has neither fiber nor shape target, yet a short tensor or a
  // non-finite angle is still refused: supplied arrays are checked even if the model does not use
  // them.
  const std::vector<Case> cases = {
      {"short array", [&](auto& d, auto&) { d.youngsModulus = PySpan<const double>(two.data(), 2); },
       "Per-element material arrays must be empty or hold one value per element."},
      {"short tensor", [&](auto& d, auto&) { d.shapeTargetTensor = PySpan<const double>(three.data(), 3); },
       "The per-element shape target tensor must be empty or hold six values per element."},
      {"Poisson out of range", [&](auto& d, auto&) { d.poissonRatio = PySpan<const double>(bad.data(), 3); },
       "The Poisson's ratio of a soft material must lie in (-1, 0.5)."},
      {"non-finite angle", [&](auto& d, auto&) { d.anisoTheta = PySpan<const double>(nan3.data(), 3); },
       "A fiber angle or shape target value of a soft material is not finite."},
      {"conflicting strategy", [&](auto& d, auto&) { d.psdStrategy = MaterialPsdStrategy::FAST; },
       "The per-element PSD strategy differs from the PSD strategy of the uniform material."},
  };
  for (const Case& c : cases) {
    SoftMaterialParams params;
    PerElementSoftMaterialDataView data;
    // A valid array is set first, so the view is not empty and the edit is the single reason for
    // refusal. The Poisson case overwrites this array with its own.
    data.poissonRatio = PySpan<const double>(three.data(), 3);
    c.edit(data, params);
    std::vector<ElementMaterial> out;
    Error error;
    EXPECT_FALSE(MakeElementMaterials(params, &data, 3, out, error)) << c.name;
    ASSERT_NE(error.message, nullptr) << c.name;
    EXPECT_STREQ(error.message, c.message) << c.name;
    // Nothing may be left behind from the elements that were resolved before the bad one was
    // reached.
    EXPECT_TRUE(out.empty()) << c.name;
  }
  // A specified per-element strategy wins when the uniform one is left to the material default.
  SoftMaterialParams params;
  // With the uniform strategy left open there is nothing to conflict with. The refused case above
  // also asks for FAST, but there the uniform parameters name a strategy of their own.
  params.neoHookean.psdStrategy = MaterialPsdStrategy::MATERIAL_DEFAULT;
  PerElementSoftMaterialDataView data;
  data.psdStrategy = MaterialPsdStrategy::FAST;
  std::vector<ElementMaterial> out;
  Error error;
  ASSERT_TRUE(MakeElementMaterials(params, &data, 3, out, error));
  EXPECT_EQ(out[0].psdStrategy, MaterialPsdStrategy::FAST);
}

// A block of cells^3 cubes 0.1 m wide, and its elements' rest data.
void MakeRestedBlock(int cells, BlockMesh& mesh, TetRestArray& rests) {
  mesh = MakeBlockMesh(cells, 0.1);
  Error error;
  ASSERT_TRUE(ComputeTetRests(Span<const double>(mesh.positions.data(), mesh.positions.size()),
                              Span<const int32_t>(mesh.tets.data(), mesh.tets.size()), rests, error));
}

// ---- A whole body ------------------------------------------------------------------------------

class SoftBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    block = MakeBlockMesh(6, 0.1);  // 1296 elements: several energy blocks and many chunks
    Error error;
    ASSERT_TRUE(ComputeTetRests(Span<const double>(block.positions.data(), block.positions.size()),
                                Span<const int32_t>(block.tets.data(), block.tets.size()), rest, error));
    const size_t n = rest.size();
    std::vector<double> young(n);
    // The stiffness cycles through 17 values from 1000 to 1160. Since 17 shares no factor with the
    // six elements per cube, the pattern shifts from cube to cube, and a mix-up of element indices
    // changes the results.
    for (size_t e = 0; e < n; ++e) young[e] = 1000.0 + 10.0 * double(e % 17);
    PerElementSoftMaterialDataView data;
    // The local array is needed just for the call below: the materials keep resolved values such
    // as mu and lambda, so it can go out of scope at the end of SetUp.
    data.youngsModulus = PySpan<const double>(young.data(), n);
    SoftMaterialParams params;
    ASSERT_TRUE(MakeElementMaterials(params, &data, int32_t(n), materials, error));
    // The spans refer to the storage of the fixture's members. Resizing or replacing block.tets,
    // rest or materials after this would leave the set pointing at freed memory.
    set.tets = Span<const int32_t>(block.tets.data(), block.tets.size());
    set.rest = Span<const TetRest>(rest.data(), rest.size());
    set.materials = Span<const ElementMaterial>(materials.data(), materials.size());

    std::mt19937 rng(10);
    std::uniform_real_distribution<double> u(-0.02, 0.02);
    // The previous state is the undeformed block and the current one is moved by up to 0.02 per
    // coordinate, a fifth of a cube's width, so elastic and damping terms are all non-zero.
    previous = block.positions;
    positions = block.positions;
    for (double& p : positions) p += u(rng);
    terms.timeStep = 0.01;
    // A raw pointer into the fixture's vector: previous has to keep its storage for as long as
    // terms is used.
    terms.previousPositions = previous.data();
    terms.massDamping = 0.5;
    terms.massKind = MassMatrixKind::kConsistent;
    terms.density = 1000.0;
    terms.stiffnessDamping = 0.02;
  }
  BlockMesh block;
  TetRestArray rest;
  std::vector<ElementMaterial> materials;
  SoftElementSet set;
  std::vector<double> previous, positions;
  SoftElementTerms terms;
};

template <typename T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b) {
  // Comparing bytes is stricter than ==, since it tells +0 from -0 and accepts equal NaN patterns.
  // It needs element types without padding, and the size test must come first to keep memcmp
  // inside both arrays.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}
// This overload takes vectors with any allocator, such as an aligned one. For the default
// allocator both templates match and the one above is chosen as the more specialised.
template <typename T, typename A>
bool SameBits(const std::vector<T, A>& a, const std::vector<T, A>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

TEST_F(SoftBodyTest, ResultsAreBitIdenticalForAnyWorkerCount) {
  ElementBuffers reference;
  // A null scheduler evaluates on the calling thread, which makes this the serial reference.
  EvaluateSoftElements(nullptr, set, positions.data(), terms, EvalLevel::kHessian, reference);
  // Floating-point addition depends on its order, so equal bits need a summation order fixed by
  // the element count and not by which worker finishes first.
  const double referenceEnergy = SumElementEnergies(nullptr, reference.energy);
  // AccumulateElementGradients adds to the array, so it has to start from zero, here and for each
  // worker count below.
  std::vector<double> referenceGradient(positions.size(), 0.0);
  AccumulateElementGradients(set, reference.gradient, referenceGradient.data());
  for (int workers : {1, 2, 5, 8}) {
    kelvo::TaskScheduler scheduler(workers);
    ElementBuffers buffers;
    EvaluateSoftElements(&scheduler, set, positions.data(), terms, EvalLevel::kHessian, buffers);
    EXPECT_TRUE(SameBits(buffers.energy, reference.energy)) << workers;
    EXPECT_TRUE(SameBits(buffers.gradient, reference.gradient)) << workers;
    EXPECT_TRUE(SameBits(buffers.hessian, reference.hessian)) << workers;
    const double energy = SumElementEnergies(&scheduler, buffers.energy);
    // The bytes are compared, as in SameBits, because EXPECT_EQ on doubles would accept zeros of
    // different sign.
    EXPECT_EQ(std::memcmp(&energy, &referenceEnergy, sizeof(double)), 0) << workers;
    std::vector<double> gradient(positions.size(), 0.0);
    AccumulateElementGradients(set, buffers.gradient, gradient.data());
    EXPECT_TRUE(SameBits(gradient, referenceGradient)) << workers;
  }
}

// The assembled gradient is the derivative of the summed energy (elastic and both damping terms),
// checked on a sample of coordinates.
TEST_F(SoftBodyTest, AssembledGradientIsDerivativeOfTotalEnergy) {
  kelvo::TaskScheduler scheduler(3);
  ElementBuffers buffers;
  EvaluateSoftElements(&scheduler, set, positions.data(), terms, EvalLevel::kGradient, buffers);
  std::vector<double> gradient(positions.size(), 0.0);
  AccumulateElementGradients(set, buffers.gradient, gradient.data());
  // Each call evaluates into new buffers with the same terms, and the previous positions stay
  // fixed while x varies. The derivative is therefore by the current positions, as in the analytic
  // gradient.
  auto total = [&](const std::vector<double>& x) {
    ElementBuffers b;
    EvaluateSoftElements(&scheduler, set, x.data(), terms, EvalLevel::kEnergy, b);
    return SumElementEnergies(&scheduler, b.energy);
  };
  double serial = 0.0;
  for (double e : buffers.energy) serial += e;
  // SumElementEnergies adds in another order than this plain loop, so the two agree to a relative
  // tolerance and not bit for bit.
  EXPECT_NEAR(total(positions), serial, 1e-12 * std::abs(serial));
  // The stride 37 leaves remainder 1 when divided by 3, so the samples cycle through x, y and z.
  // The 343 nodes have 1029 coordinates, of which 28 are tested, each needing two evaluations of
  // the whole body.
  for (size_t i = 0; i < positions.size(); i += 37) {
    std::vector<double> a = positions, b = positions;
    a[i] += 1e-6;
    b[i] -= 1e-6;
    const double numeric = (total(a) - total(b)) / 2e-6;
    // The added 1.0 gives an absolute allowance where the force is close to zero and a purely
    // relative bound would be dominated by cancellation in the difference of two total energies.
    EXPECT_NEAR(gradient[i], numeric, 1e-5 * (std::abs(numeric) + 1.0)) << "coordinate " << i;
  }
}

// The node masses of the whole body add up to density times its volume.
TEST_F(SoftBodyTest, LumpedNodeMassesCarryTheBodyMass) {
  // One mass per node, not per coordinate, starting from zero because the function accumulates the
  // share of each element.
  std::vector<double> mass(positions.size() / 3, 0.0);
  AccumulateLumpedNodeMasses(set, 1500.0, mass.data());
  double total = 0.0;
  for (double m : mass) {
    // Every node of the block belongs to at least one element, so a zero mass would mean that a
    // node was skipped.
    EXPECT_GT(m, 0.0);
    total += m;
  }
  // Six cubes of 0.1 m give an edge of 0.6 m, so the expected mass is 1500 * 0.216 = 324.
  EXPECT_NEAR(total, 1500.0 * 0.6 * 0.6 * 0.6, 1e-9);
}

// At rest, without damping, the body stores no energy; a uniform stretch stores exactly the
// energy density of that stretch times the body's volume.
TEST_F(SoftBodyTest, EnergyOfRestAndUniformStretch) {
  // Default terms carry no damping, so no previous positions or time step need to be set.
  SoftElementTerms elasticOnly;
  ElementBuffers buffers;
  EvaluateSoftElements(nullptr, set, block.positions.data(), elasticOnly, EvalLevel::kGradient, buffers);
  EXPECT_NEAR(SumElementEnergies(nullptr, buffers.energy), 0.0, 1e-12);
  SoftMaterialParams params;
  const ElementMaterial uniform = MustMaterial(params, MaterialPsdStrategy::PROJECTION);
  const std::vector<ElementMaterial> one = {uniform};
  SoftElementSet homogeneous = set;
  // A materials span with one entry applies to every element. The copied set still shares the tets
  // and rest data with the fixture.
  homogeneous.materials = Span<const ElementMaterial>(one.data(), 1);
  const Mat3 F = Eigen::Vector3d(1.3, 0.9, 1.05).asDiagonal();
  std::vector<double> stretched = block.positions;
  for (size_t i = 0; i < stretched.size(); i += 3) {
    Eigen::Map<Vec3> node(&stretched[i]);
    // The map writes straight into the position array. Eigen evaluates a matrix product into a
    // temporary before assigning, so having node on both sides is correct.
    node = F * node;
  }
  EvaluateSoftElements(nullptr, homogeneous, stretched.data(), elasticOnly, EvalLevel::kEnergy, buffers);
  // The stable Neo-Hookean density of diag(1.3, 0.9, 1.05) written out (see neo_hookean.cpp).
  const double muS = 4.0 / 3.0 * uniform.mu, lambdaS = uniform.lambda + 5.0 / 6.0 * uniform.mu;
  const double ic = 1.3 * 1.3 + 0.9 * 0.9 + 1.05 * 1.05, J = 1.3 * 0.9 * 1.05;
  // For this stretch ic = 3.6025 and J = 1.2285. At rest ic = 3 and J = 1, so every term is zero,
  // which agrees with the zero rest energy checked above.
  const double psi = 0.5 * muS * (ic - 3.0) - 0.5 * muS * std::log((ic + 1.0) / 4.0) +
                     0.5 * lambdaS * (J - 1.0) * (J - 1.0) - 0.75 * muS * (J - 1.0);
  const double volume = 0.6 * 0.6 * 0.6;
  // F is the same in all elements, so each holds psi times its own volume, and the sum does not
  // depend on how the block is cut into tets.
  EXPECT_NEAR(SumElementEnergies(nullptr, buffers.energy), psi * volume, 1e-9 * psi * volume);
}

// Gathering node by node (a block of 1000 nodes: two gather chunks; every fifth node held): the
// gradient is AccumulateElementGradients' bit for bit, the blocks over the free nodes are the element
// Hessians summed per node pair (within 1e-12, relative) with the diagonal term on the diagonal
// blocks, columns ascending, and both gathers give the same bits for any number of workers, as does the sum
// made while the elements are evaluated.
TEST(ElementGatherTest, GradientsAndBlocksAreTheElementSums) {
  BlockMesh mesh;
  TetRestArray rests;
  // Nine cells per side give 10^3 = 1000 nodes and 9^3 * 6 = 4374 elements.
  ASSERT_NO_FATAL_FAILURE(MakeRestedBlock(9, mesh, rests));
  const int32_t numNodes = int32_t(mesh.positions.size() / 3);
  const std::vector<ElementMaterial> one = {MustMaterial(SoftMaterialParams{}, MaterialPsdStrategy::PROJECTION)};
  const SoftElementSet set{Span<const int32_t>(mesh.tets.data(), mesh.tets.size()),
                           Span<const TetRest>(rests.data(), rests.size()), Span<const ElementMaterial>(one.data(), 1)};
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> u(-0.01, 0.01);
  std::vector<double> positions = mesh.positions;
  for (double& p : positions) p += u(rng);
  ElementBuffers buffers;
  EvaluateSoftElements(nullptr, set, positions.data(), SoftElementTerms{}, EvalLevel::kHessian, buffers);

  std::vector<uint8_t> free(static_cast<size_t>(numNodes));
  std::vector<int32_t> freeIndex(size_t(numNodes), -1);
  int32_t numFree = 0;
  for (int32_t n = 0; n < numNodes; ++n) {
    // Nodes 2, 7, 12 and so on are held, which leaves 800 of 1000. Free nodes are numbered in node
    // order without gaps, so node 3 gets index 2 and node 8 gets index 6. Held nodes keep -1.
    free[size_t(n)] = n % 5 != 2;
    if (free[size_t(n)]) freeIndex[size_t(n)] = numFree++;
  }
  ElementGather gather;
  BuildElementGather(set, numNodes, free.data(), gather);
  ASSERT_EQ(gather.NumFreeNodes(), numFree);
  std::vector<double> diagonal(static_cast<size_t>(numFree));
  // Each free node has its own value, so a diagonal term added to the wrong row would be noticed.
  for (int32_t i = 0; i < numFree; ++i) diagonal[size_t(i)] = 100.0 + i;

  // The expected blocks, summed per pair of free nodes.
  std::map<std::pair<int32_t, int32_t>, Mat3> expected;
  // The diagonal term is scalar per node and enters as a multiple of the identity. The element
  // Hessians are then added on top.
  for (int32_t i = 0; i < numFree; ++i) expected[{i, i}] = diagonal[size_t(i)] * Mat3::Identity();
  for (int32_t e = 0; e < set.GetNumElements(); ++e) {
    for (int a = 0; a < 4; ++a) {
      for (int b = 0; b < 4; ++b) {
        const int32_t i = freeIndex[size_t(mesh.tets[4 * size_t(e) + a])], j = freeIndex[size_t(mesh.tets[4 * size_t(e) + b])];
        // A pair with a held node has no block at all, so it must be missing from the gather and
        // not be present as zeros.
        if (i < 0 || j < 0) continue;
        // The zero block is inserted the first time a pair is met. Later elements sharing the same
        // edge or node find the existing sum and add to it.
        auto [at, added] = expected.try_emplace({i, j}, Mat3::Zero());
        at->second += buffers.hessian[size_t(e)].block<3, 3>(3 * a, 3 * b);
      }
    }
  }
  std::vector<double> blocks(size_t(gather.NumBlocks()) * 9);
  GatherNodeBlocks(nullptr, gather, buffers.hessian, diagonal.data(), blocks.data());
  // Equal counts, strictly ascending columns within a row and the lookup of each block below
  // together prove that the two sparsity patterns are the same.
  ASSERT_EQ(size_t(gather.NumBlocks()), expected.size());
  double scale = 0.0;
  // The largest entry of all blocks sets the scale, because small entries can be the result of
  // cancellation and would fail a relative bound of their own.
  for (const auto& [key, block] : expected) scale = std::max(scale, block.cwiseAbs().maxCoeff());
  for (int32_t i = 0; i < numFree; ++i) {
    // The blocks of row i occupy the range from rowStart[i] up to, but excluding, rowStart[i + 1],
    // and columns[k] is the free index of block k's column.
    for (int32_t k = gather.rowStart[size_t(i)]; k < gather.rowStart[size_t(i) + 1]; ++k) {
      if (k > gather.rowStart[size_t(i)]) {
        EXPECT_LT(gather.columns[size_t(k) - 1], gather.columns[size_t(k)]);
      }
      const auto at = expected.find({i, gather.columns[size_t(k)]});
      ASSERT_NE(at, expected.end()) << "row " << i;
      // A block is nine consecutive doubles in row-major order, while Eigen matrices are
      // column-major by default, so the map has to name the layout.
      const Mat3 block = Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(&blocks[9 * size_t(k)]);
      EXPECT_LE((block - at->second).cwiseAbs().maxCoeff(), 1e-12 * scale) << "row " << i;
    }
  }

  // Gradients have three values for every node, held ones included, in contrast to the blocks,
  // which cover free nodes only.
  std::vector<double> accumulated(positions.size(), 0.0), gathered(positions.size());
  AccumulateElementGradients(set, buffers.gradient, accumulated.data());
  GatherNodeGradients(nullptr, gather, buffers.gradient, gathered.data());
  // The bits can agree only if each node's element contributions are added in the same order as
  // the element loop adds them.
  EXPECT_EQ(std::memcmp(gathered.data(), accumulated.data(), sizeof(double) * gathered.size()), 0);
  for (int workers : {1, 3, 8}) {
    kelvo::TaskScheduler scheduler(workers);
    std::vector<double> parallelBlocks(blocks.size()), parallelGradient(gathered.size());
    GatherNodeBlocks(&scheduler, gather, buffers.hessian, diagonal.data(), parallelBlocks.data());
    GatherNodeGradients(&scheduler, gather, buffers.gradient, parallelGradient.data());
    EXPECT_EQ(std::memcmp(parallelBlocks.data(), blocks.data(), sizeof(double) * blocks.size()), 0) << workers;
    EXPECT_EQ(std::memcmp(parallelGradient.data(), gathered.data(), sizeof(double) * gathered.size()), 0) << workers;
  }
  // Summed as the elements are evaluated: the same bits, energies and gradients included, with each kind of damping
  // (the Neo-Hookean element adds its entries straight into the blocks, lumped mass damping's diagonal with them; the
  // others go through the element Hessian). Without the gradient wanted the blocks and energies are the same.
  std::vector<double> previous = mesh.positions;
  // The same generator continues, so the previous state differs from the current positions at the
  // nodes and the damping terms do not vanish.
  for (double& p : previous) p += u(rng);
  struct DampingCase {
    const char* name;
    double massDamping, stiffnessDamping;
    MassMatrixKind massKind;
  };
  // Each row turns on at most one kind of damping, so a failure points at one path. For rows
  // without mass damping the mass kind has no effect.
  const DampingCase dampings[] = {{"none", 0.0, 0.0, MassMatrixKind::kLumped},
                                  {"lumped mass", 2.0, 0.0, MassMatrixKind::kLumped},
                                  {"consistent mass", 2.0, 0.0, MassMatrixKind::kConsistent},
                                  {"stiffness", 0.0, 0.01, MassMatrixKind::kLumped}};
  for (const DampingCase& damping : dampings) {
    SoftElementTerms terms;
    terms.timeStep = 0.01;
    terms.previousPositions = previous.data();
    terms.massDamping = damping.massDamping;
    terms.massKind = damping.massKind;
    terms.density = 1000.0;
    terms.stiffnessDamping = damping.stiffnessDamping;
    // Evaluating the elements first and gathering them afterwards gives the reference for this
    // damping, which the combined evaluation has to match.
    ElementBuffers each;
    EvaluateSoftElements(nullptr, set, positions.data(), terms, EvalLevel::kHessian, each);
    std::vector<double> eachBlocks(blocks.size());
    GatherNodeBlocks(nullptr, gather, each.hessian, diagonal.data(), eachBlocks.data());
    for (bool gradient : {true, false}) {
      terms.gradient = gradient;
      ElementBuffers fusedBuffers;
      // The -1 fill shows whether each block is overwritten. A block that was skipped or added to
      // would differ from the reference.
      std::vector<double> fusedBlocks(blocks.size(), -1.0);
      // The diagonal values are passed to the evaluation itself, so its blocks are complete and no
      // gather step follows.
      EvaluateSoftElementsIntoBlocks(set, gather, positions.data(), terms, diagonal.data(), fusedBuffers,
                                     fusedBlocks.data());
      EXPECT_EQ(std::memcmp(fusedBlocks.data(), eachBlocks.data(), sizeof(double) * blocks.size()), 0)
          << damping.name << " " << gradient;
      EXPECT_EQ(fusedBuffers.energy, each.energy) << damping.name << " " << gradient;
      // Without the gradient wanted, the gradient buffer has no defined content to compare, so the
      // check is limited to the other case.
      if (gradient) {
        EXPECT_TRUE(fusedBuffers.gradient == each.gradient) << damping.name;
      }
      // With the deformation gradients and energies kept by a gradient evaluation at these positions (taken where
      // the elements sink their Hessians and no gradient is wanted: the damping's diagonal still added, the kept
      // energies left as they are): the same blocks and energies.
      std::vector<double> deformations(size_t(set.GetNumElements()) * 9), keptGradient(positions.size());
      ElementBuffers keptBuffers;
      // This call fills the deformation gradients and leaves the element energies in keptBuffers.
      // The same buffers must go to the next call, which can keep those energies instead of
      // computing them again.
      EvaluateSoftElementsIntoGradient(set, numNodes, positions.data(), terms, keptBuffers, keptGradient.data(),
                                       deformations.data());
      std::vector<double> keptBlocks(blocks.size(), -1.0);
      EvaluateSoftElementsIntoBlocks(set, gather, positions.data(), terms, diagonal.data(), keptBuffers,
                                     keptBlocks.data(), deformations.data());
      EXPECT_EQ(std::memcmp(keptBlocks.data(), eachBlocks.data(), sizeof(double) * blocks.size()), 0)
          << damping.name << " " << gradient << " kept";
      EXPECT_EQ(keptBuffers.energy, each.energy) << damping.name << " " << gradient << " kept";
    }
  }
  {
    ElementBuffers fusedBuffers;
    std::vector<double> fusedBlocks(blocks.size(), -1.0);
    // Without damping terms the result is compared with the very first gather, which also shows
    // that the evaluations in between left the gather and its inputs unchanged.
    EvaluateSoftElementsIntoBlocks(set, gather, positions.data(), SoftElementTerms{}, diagonal.data(), fusedBuffers,
                                   fusedBlocks.data());
    EXPECT_EQ(std::memcmp(fusedBlocks.data(), blocks.data(), sizeof(double) * blocks.size()), 0);
    EXPECT_EQ(fusedBuffers.energy, buffers.energy);
    EXPECT_TRUE(fusedBuffers.gradient == buffers.gradient);
  }
  // The gradient alone summed as the elements are evaluated: the gathered bits (held nodes included), and the
  // energies; the gradient array is overwritten, not added to.
  ElementBuffers gradientBuffers;
  std::vector<double> fusedGradient(gathered.size(), -1.0);
  // This function takes the node count and no gather, so it knows nothing of held nodes and fills
  // in the gradient for every node.
  EvaluateSoftElementsIntoGradient(set, numNodes, positions.data(), SoftElementTerms{}, gradientBuffers,
                                   fusedGradient.data());
  EXPECT_EQ(std::memcmp(fusedGradient.data(), gathered.data(), sizeof(double) * gathered.size()), 0);
  EXPECT_EQ(gradientBuffers.energy, buffers.energy);
}

// The Neo-Hookean element's Hessian added straight into the node blocks is its element Hessian gathered, to the bit,
// for each tangent strategy (with and without the cofactor's curvature, filtered or not), in the blocks it writes as
// they stand and in those it writes transposed (the block mesh's tets {0, 5, 1, 7} and {0, 6, 2, 7} take their second
// node after their third in the node order). The nodes are moved far enough to turn some elements inside out.
TEST(ElementGatherTest, SunkBlocksAreTheGatheredElementHessiansForEachStrategy) {
  BlockMesh mesh;
  TetRestArray rests;
  // Three cells per side give 64 nodes and 162 elements, small enough to repeat for each strategy.
  ASSERT_NO_FATAL_FAILURE(MakeRestedBlock(3, mesh, rests));
  const int32_t numNodes = int32_t(mesh.positions.size() / 3);
  std::mt19937 rng(7);
  // Two neighbouring nodes 0.1 apart can each move by up to 0.06 towards each other, 0.12
  // together, so they can pass one another and invert an element.
  std::uniform_real_distribution<double> u(-0.06, 0.06);
  std::vector<double> positions = mesh.positions;
  for (double& p : positions) p += u(rng);
  // All nodes are free, so free indices equal node indices and every pair of an element's nodes
  // has a block to be written.
  const std::vector<uint8_t> free(size_t(numNodes), 1);
  const std::vector<double> diagonal(size_t(numNodes), 3.0);
  // The strategies decide how the tangent is filtered, and with that which path adds the entries.
  // On inverted elements the unfiltered tangent can differ clearly from the projected ones.
  for (MaterialPsdStrategy strategy : {MaterialPsdStrategy::NONE, MaterialPsdStrategy::PROJECTION,
                                       MaterialPsdStrategy::FAST, MaterialPsdStrategy::ABS_EIGEN_PROJECTION}) {
    const std::vector<ElementMaterial> one = {MustMaterial(SoftMaterialParams{}, strategy)};
    const SoftElementSet set{Span<const int32_t>(mesh.tets.data(), mesh.tets.size()),
                             Span<const TetRest>(rests.data(), rests.size()), Span<const ElementMaterial>(one.data(), 1)};
    ElementGather gather;
    BuildElementGather(set, numNodes, free.data(), gather);
    ElementBuffers each;
    EvaluateSoftElements(nullptr, set, positions.data(), SoftElementTerms{}, EvalLevel::kHessian, each);
    // The array for the direct path starts at -1 and the gathered one at zero, so a block left
    // unwritten cannot match by chance.
    std::vector<double> gathered(size_t(gather.NumBlocks()) * 9), sunk(gathered.size(), -1.0);
    GatherNodeBlocks(nullptr, gather, each.hessian, diagonal.data(), gathered.data());
    ElementBuffers fused;
    EvaluateSoftElementsIntoBlocks(set, gather, positions.data(), SoftElementTerms{}, diagonal.data(), fused,
                                   sunk.data());
    // Equal bits require the direct path to do the same operations in the same order as forming
    // the element Hessian and gathering it, including for the transposed blocks. The strategy
    // number in the message tells which pass of the loop failed.
    EXPECT_EQ(std::memcmp(sunk.data(), gathered.data(), sizeof(double) * sunk.size()), 0) << int(strategy);
  }
}

}  // namespace
}  // namespace materials_test::test_soft_elements
