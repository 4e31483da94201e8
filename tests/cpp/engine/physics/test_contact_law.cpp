// The dissipation law of one contact, alone: its energy and gradient do not depend on whether the
// Hessian is asked for; the gradient by the relative displacement is the closed-form Coulomb force
// while the sample slides past the regularisation, and the exact Hessian is the gradient's derivative
// (central differences) in every regime of both regularisations; the fitted Hessian of a soft body's contact
// takes the force's slope along the slip well within sticking and its secant elsewhere.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include "energies/contact_laws.h"

namespace test_contact_law {

namespace {

using kelvo::CoulombFrictionModel;
using kelvo::energies::ContactCoefficients;
using kelvo::energies::Dissipation;
using kelvo::energies::DissipationPart;
using kelvo::solver::Mat3d;
using kelvo::solver::Vec3;

struct LawCase {
  const char* name;
  CoulombFrictionModel model;
  double slip;            // tangential move, in units of the regularisation length ε = falloff h
  double viscous, damping;
};

const LawCase kCases[] = {
    {"C1 sticking", CoulombFrictionModel::C1_REGULARIZED, 0.3, 0.0, 0.0},
    {"C1 sticking, viscous and damped", CoulombFrictionModel::C1_REGULARIZED, 0.3, 0.2, 0.1},
    {"C1 sliding", CoulombFrictionModel::C1_REGULARIZED, 3.0, 0.0, 0.0},
    {"C1 sliding, viscous and damped", CoulombFrictionModel::C1_REGULARIZED, 3.0, 0.2, 0.1},
    {"smooth, small slip", CoulombFrictionModel::CINF_REGULARIZED, 0.3, 0.0, 0.0},
    {"smooth, large slip, viscous", CoulombFrictionModel::CINF_REGULARIZED, 3.0, 0.2, 0.1},
};

constexpr double kH = 0.01, kFalloff = 0.05, kLambda = 40.0, kFade = 0.8;

ContactCoefficients Law(const LawCase& k) {
  ContactCoefficients c;
  c.friction = 0.6;
  c.falloff = kFalloff;
  c.viscousFriction = k.viscous;
  c.normalDamping = k.damping;
  return c;
}

// A move with a tangential part of `slip` ε along a tilted direction and a small normal part.
Vec3 Move(const LawCase& k, const Vec3& n) {
  const Vec3 t = Vec3(1.0, 0.3, -0.7).cross(n).normalized();
  return k.slip * kFalloff * kH * t + 2e-5 * n;
}

class ContactLaw : public ::testing::TestWithParam<LawCase> {};

TEST_P(ContactLaw, GradientDoesNotDependOnTheHessianAndTheHessianIsItsDerivative) {
  const LawCase& k = GetParam();
  const ContactCoefficients c = Law(k);
  const Vec3 n = Vec3(0.2, 1.0, 0.1).normalized();
  const Vec3 moved = Move(k, n);
  for (bool fitted : {false, true}) {
    const DissipationPart with = Dissipation(c, kLambda, kFade, n, moved, kH, k.model, fitted, true);
    const DissipationPart without = Dissipation(c, kLambda, kFade, n, moved, kH, k.model, fitted, false);
    // The same bits for energy and gradient, with or without the Hessian.
    EXPECT_EQ(with.energy, without.energy) << k.name;
    EXPECT_EQ(with.friction, without.friction) << k.name;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(with.g[i], without.g[i]) << k.name << " row " << i;
      EXPECT_EQ(with.gs[i], without.gs[i]) << k.name << " row " << i;
    }
    if (fitted) continue;
    // The exact Hessian against central differences of the gradient (step 1e-4 of the move's length:
    // relative error 1e-5 of the Hessian's norm, the differences' truncation and rounding).
    const double step = 1e-4 * std::max(moved.norm(), kFalloff * kH);
    Mat3d difference;
    for (int j = 0; j < 3; ++j) {
      const Vec3 e = step * Vec3::Unit(j);
      const DissipationPart plus = Dissipation(c, kLambda, kFade, n, moved + e, kH, k.model, false, false);
      const DissipationPart minus = Dissipation(c, kLambda, kFade, n, moved - e, kH, k.model, false, false);
      difference.col(j) = (plus.g - minus.g) / (2.0 * step);
    }
    EXPECT_LE((with.H - difference).norm(), 1e-5 * with.H.norm()) << k.name << "\n" << with.H << "\n" << difference;
  }
}

TEST(ContactLawSliding, PastTheRegularisationGivesTheCoulombForce) {
  for (const LawCase& k : kCases) {
    if (k.model != CoulombFrictionModel::C1_REGULARIZED || k.slip <= 1.0) continue;  // (sliding cases only)
    const ContactCoefficients c = Law(k);
    const Vec3 n = Vec3(0.2, 1.0, 0.1).normalized();
    const Vec3 moved = Move(k, n);
    const double vn = n.dot(moved);
    const Vec3 s = moved - vn * n;
    // μ φ λ ŝ + c_v λ s / h + c_n λ (n·moved) n / h, to rounding.
    const Vec3 expected = c.friction * kFade * kLambda * s.normalized() + k.viscous * kLambda / kH * s +
                          k.damping * kLambda / kH * vn * n;
    for (bool hessian : {false, true}) {
      const DissipationPart d = Dissipation(c, kLambda, kFade, n, moved, kH, k.model, false, hessian);
      EXPECT_LE((d.g - expected).norm(), 1e-12 * expected.norm()) << k.name;
    }
  }
}

// The fitted Hessian by the move, for a soft body's contact (slopeWithinSticking): the secant f1(y)/y of the
// regularised Coulomb force across the friction plane and, along the slip, the force's own slope f1'(y) while it
// is at least half the secant (a contact well within sticking), the secant beyond (towards and past saturation),
// and the secant everywhere for the retry of a failed iteration and for other bodies' contacts; nothing along the
// normal. Closed forms:
//   C1 (y < ε): f1 = 2y/ε - y²/ε², secant 2/ε - y/ε², slope 2/ε - 2y/ε² (half the secant at y = 2ε/3);
//   C1 (y >= ε): secant 1/y, slope 0;   C∞: f1 = y/√(y²+ε²), secant 1/√(y²+ε²), slope ε²/(y²+ε²)^(3/2).
struct FittedCase {
  CoulombFrictionModel model;
  double slip;      // in units of ε
  bool exactAlong;  // the slope along the slip, rather than the secant
};

const FittedCase kFittedCases[] = {
    {CoulombFrictionModel::C1_REGULARIZED, 0.05, true}, {CoulombFrictionModel::C1_REGULARIZED, 0.3, true},
    {CoulombFrictionModel::C1_REGULARIZED, 0.6, true},  {CoulombFrictionModel::C1_REGULARIZED, 0.7, false},
    {CoulombFrictionModel::C1_REGULARIZED, 0.95, false}, {CoulombFrictionModel::C1_REGULARIZED, 3.0, false},
    {CoulombFrictionModel::CINF_REGULARIZED, 0.3, true}, {CoulombFrictionModel::CINF_REGULARIZED, 0.9, true},
    {CoulombFrictionModel::CINF_REGULARIZED, 1.1, false}, {CoulombFrictionModel::CINF_REGULARIZED, 3.0, false},
};

TEST(ContactLawFitted, SlopeAlongTheSlipWithinStickingSecantElsewhere) {
  const LawCase plain{"plain", CoulombFrictionModel::C1_REGULARIZED, 0.0, 0.0, 0.0};
  ContactCoefficients c = Law(plain);
  ContactCoefficients rigid = c;
  c.slopeWithinSticking = true;
  const Vec3 n = Vec3(0.2, 1.0, 0.1).normalized();
  const double eps = kFalloff * kH, scale = c.friction * kFade * kLambda;
  for (const FittedCase& k : kFittedCases) {
    const Vec3 along = Vec3(1.0, 0.3, -0.7).cross(n).normalized();
    const Vec3 across = n.cross(along);
    const double y = k.slip * eps;
    double secant = 0.0, slope = 0.0;
    if (k.model == CoulombFrictionModel::CINF_REGULARIZED) {
      const double root = std::sqrt(y * y + eps * eps);
      secant = 1.0 / root;
      slope = eps * eps / (root * root * root);
    } else if (y < eps) {
      secant = 2.0 / eps - y / (eps * eps);
      slope = 2.0 / eps - 2.0 * y / (eps * eps);
    } else {
      secant = 1.0 / y;
    }
    const double expectedAlong = scale * (k.exactAlong ? slope : secant);
    const DissipationPart d = Dissipation(c, kLambda, kFade, n, y * along + 2e-5 * n, kH, k.model, true, true);
    // (relative 1e-12: the closed forms and the law's own arithmetic differ by rounding only)
    const double tolerance = 1e-12 * scale * secant;
    const std::string name = std::string(k.model == CoulombFrictionModel::C1_REGULARIZED ? "C1" : "Cinf") +
                             " slip " + std::to_string(k.slip);
    EXPECT_NEAR(along.dot(d.H * along), expectedAlong, tolerance) << name;
    EXPECT_NEAR(across.dot(d.H * across), scale * secant, tolerance) << name;
    EXPECT_NEAR((d.H * n).norm(), 0.0, tolerance) << name;
    EXPECT_NEAR(along.dot(d.H * across), 0.0, tolerance) << name;
    // The retry of a failed iteration, and the contacts of other bodies: the secant along the slip too.
    const DissipationPart retry = Dissipation(c, kLambda, kFade, n, y * along + 2e-5 * n, kH, k.model, true, true, true);
    EXPECT_NEAR(along.dot(retry.H * along), scale * secant, tolerance) << name;
    EXPECT_NEAR(across.dot(retry.H * across), scale * secant, tolerance) << name;
    const DissipationPart other = Dissipation(rigid, kLambda, kFade, n, y * along + 2e-5 * n, kH, k.model, true, true);
    EXPECT_NEAR(along.dot(other.H * along), scale * secant, tolerance) << name;
    EXPECT_NEAR(across.dot(other.H * across), scale * secant, tolerance) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Regimes, ContactLaw, ::testing::ValuesIn(kCases), [](const ::testing::TestParamInfo<LawCase>& info) {
  std::string name = info.param.name;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

}  // namespace

}  // namespace test_contact_law
