// The dissipation law of one contact, alone: its energy and gradient do not depend on whether the
// Hessian is asked for; the gradient by the relative displacement is the closed-form Coulomb force
// while the sample slides past the regularisation, and the exact Hessian is the gradient's derivative
// (central differences) in every regime of both regularisations.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include "energies/contact_laws.h"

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

INSTANTIATE_TEST_SUITE_P(Regimes, ContactLaw, ::testing::ValuesIn(kCases), [](const ::testing::TestParamInfo<LawCase>& info) {
  std::string name = info.param.name;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

}  // namespace
