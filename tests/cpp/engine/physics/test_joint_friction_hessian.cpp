// The Hessian of the joints' Coulomb and stiction friction in its three forms, against the friction
// law: the exact one is the derivative of the friction force (central differences), the projected one
// keeps its positive part, the fitted one is the force over the joint displacement. The articulated
// energy takes the fitted form with the joint_friction flag or when the assembly asks for fitted
// saturation Hessians, else the exact one, projected unless the assembly asks for exact Hessians.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "bodies/articulated/articulated_body.h"
#include "bodies/articulated/articulated_energy.h"
#include "physics_test_util.h"

namespace test_joint_friction_hessian {

namespace {

using namespace physics_test;
using kelvo::ArticulatedJointType;
using kelvo::energies::ArticulatedPart;
using kelvo::energies::JointFrictionHessian;
using kelvo::solver::Assembly;
using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr double kH = 0.01;

// A revolute base, a spherical shoulder and a prism (5 DoFs), moving, with `friction` on every joint; the first
// `links` of them (1 DoF, 4 or 5).
ArticulatedBody Arm(const kelvo::ArticulatedJointFrictionParams& friction, int links = 3) {
  ArticulatedBodyDesc d;
  for (int l = 0; l < links; ++l) {
    ArticulatedLinkDesc link;
    link.mass = 1.0 - 0.2 * l;
    link.comLocal = Real3{{0.1, 0.02 * l, 0.0}};
    link.inertia = kelvo::Real6{{0.02, 0.001, 0.0, 0.03, 0.002, 0.01}};
    d.links.push_back(link);
  }
  d.joints = {Joint(ArticulatedJointType::REVOLUTE, -1, Real3{{0, 0, 0}}, Real3{{0, 0, 1}}),
              Joint(ArticulatedJointType::SPHERICAL, 0, Real3{{0.2, 0, 0}}, Real3{{1, 0, 0}}),
              Joint(ArticulatedJointType::PRISMATIC, 1, Real3{{0.2, 0, 0}}, Real3{{1, 0, 0}})};
  d.joints.resize(size_t(links));
  for (ArticulatedJointDesc& j : d.joints) j.friction = friction;
  const size_t dofs = size_t(links == 1 ? 1 : links + 2);
  d.pose = {0.3, 0.2, -0.4, 0.1, 0.05};
  d.velocities = {0.5, -1.0, 0.8, 0.3, -0.6};
  d.pose.resize(dofs);
  d.velocities.resize(dofs);
  ArticulatedBody body;
  kelvo::Error e;
  EXPECT_TRUE(MakeArticulatedBody(d, body, e)) << (e.message ? e.message : "");
  return body;
}

kelvo::ArticulatedJointFrictionParams Friction() {
  kelvo::ArticulatedJointFrictionParams f;
  f.coulomb = 2.0;
  f.stictionExtra = 1.5;
  f.falloffVel = 0.5;   // ε = 5 mm over the step
  f.stribeckVel = 1.0;  // w = 10 mm
  return f;
}

struct Derivatives {
  VectorXd g;
  MatrixXd H;
};
Derivatives Evaluate(const kelvo::energies::ArticulatedTerm& term, const VectorXd& u, JointFrictionHessian form) {
  Derivatives d;
  kelvo::energies::EvaluateArticulated(term, u.data(), kH, &d.g, &d.H, ArticulatedPart::kAll, form);
  return d;
}

TEST(JointFrictionHessian, FormsFollowTheFrictionLaw) {
  ArticulatedBody body = Arm(Friction());
  ArticulatedBody plain = Arm(kelvo::ArticulatedJointFrictionParams{});
  const kelvo::bodies::Vec3 gravity(0.0, -9.8, 0.0);
  const auto term = kelvo::energies::MakeArticulatedTerm(body, 0, kH, gravity);
  const auto plainTerm = kelvo::energies::MakeArticulatedTerm(plain, 0, kH, gravity);
  // Displacements within ε (rising force) and beyond (stiction fading: negative curvature).
  VectorXd u(5);
  u << 0.002, -0.003, 0.012, -0.02, 0.008;
  const int n = int(u.size());
  // The friction's part of the gradient and of each form of the Hessian.
  auto frictionGradient = [&](const VectorXd& at) {
    return VectorXd(Evaluate(term, at, JointFrictionHessian::kExact).g -
                    Evaluate(plainTerm, at, JointFrictionHessian::kExact).g);
  };
  const MatrixXd base = Evaluate(plainTerm, u, JointFrictionHessian::kExact).H;
  auto frictionHessian = [&](JointFrictionHessian form) { return MatrixXd(Evaluate(term, u, form).H - base); };
  const VectorXd gf = frictionGradient(u);
  const MatrixXd exact = frictionHessian(JointFrictionHessian::kExact);
  const MatrixXd projected = frictionHessian(JointFrictionHessian::kProjected);
  const MatrixXd fitted = frictionHessian(JointFrictionHessian::kFitted);
  const double tolerance = 1e-9 * base.cwiseAbs().maxCoeff();
  int negative = 0;
  for (int k = 0; k < n; ++k) {
    SCOPED_TRACE(k);
    const double step = 1e-7;
    VectorXd plus = u, minus = u;
    plus[k] += step;
    minus[k] -= step;
    const double difference = (frictionGradient(plus)[k] - frictionGradient(minus)[k]) / (2.0 * step);
    EXPECT_NEAR(exact(k, k), difference, 1e-5 * std::fabs(difference) + 1e-4);
    EXPECT_NEAR(projected(k, k), std::max(exact(k, k), 0.0), tolerance);
    EXPECT_NEAR(fitted(k, k), gf[k] / u[k], tolerance + 1e-9 * std::fabs(gf[k] / u[k]));
    EXPECT_GT(fitted(k, k), 0.0);
    negative += exact(k, k) < -1.0;
    for (int c = 0; c < n; ++c) {  // the friction of one DoF couples no other
      if (c == k) continue;
      EXPECT_EQ(exact(k, c), 0.0);
      EXPECT_EQ(fitted(k, c), 0.0);
    }
  }
  EXPECT_EQ(negative, 3);  // the three displacements beyond ε
}

TEST(JointFrictionHessian, EnergyTakesTheFormOfItsFlagAndOfTheAssembly) {
  ArticulatedBody body = Arm(Friction());
  ArticulatedBody plain = Arm(kelvo::ArticulatedJointFrictionParams{});
  const auto term = kelvo::energies::MakeArticulatedTerm(body, 0, kH, kelvo::bodies::Vec3(0.0, -9.8, 0.0));
  VectorXd u(5);
  u << 0.002, -0.003, 0.012, -0.02, 0.008;
  struct Case {
    bool fittedFlag;
    int want;
    JointFrictionHessian form;
  };
  const Case cases[] = {
      {false, Assembly::kHessian, JointFrictionHessian::kProjected},
      {false, Assembly::kHessian | Assembly::kExactHessian, JointFrictionHessian::kExact},
      {false, Assembly::kHessian | Assembly::kFittedSaturation, JointFrictionHessian::kFitted},
      {false, Assembly::kHessian | Assembly::kExactHessian | Assembly::kFittedSaturation,
       JointFrictionHessian::kFitted},
      {true, Assembly::kHessian, JointFrictionHessian::kFitted},
      {true, Assembly::kHessian | Assembly::kExactHessian, JointFrictionHessian::kFitted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fittedFlag << " " << c.want);
    kelvo::SaturationHessianParams fitted;
    fitted.jointFriction = c.fittedFlag;
    kelvo::energies::ArticulatedEnergy energy({term}, kH, fitted);
    EXPECT_EQ(energy.HasExactSaturation(), !c.fittedFlag);
    Assembly out;
    out.Reset(int(u.size()), c.want);
    energy.Add(u, {}, out);
    kelvo::solver::SparseMatrix A;
    out.ToMatrix(int(u.size()), A);
    EXPECT_EQ(MatrixXd(A), Evaluate(term, u, c.form).H);
  }
  // Without Coulomb or stiction friction there is no saturation to fit.
  kelvo::energies::ArticulatedEnergy frictionless(
      {kelvo::energies::MakeArticulatedTerm(plain, 0, kH, kelvo::bodies::Vec3::Zero())}, kH,
      kelvo::SaturationHessianParams::All(false));
  EXPECT_FALSE(frictionless.HasExactSaturation());
}

// A body's Hessian storage is kept from one evaluation to the next, and from stage to stage in its terms (the
// assembly leaves it zero as it takes it): each assembled Hessian is the bodies' own at that point, whatever came
// before it (another point, another form, an evaluation without Hessian, the energy of another stage). So are the
// energy and gradient, whether made anew or taken from an evaluation at the same point (in the same form or not).
// A first gradient told which Hessian comes next makes it ahead in that storage: taken at its point in its form
// alone, within its stage, and cleared by whatever evaluation writes a Hessian instead.
TEST(JointFrictionHessian, EnergyHessianIsEachEvaluationsOwn) {
  ArticulatedBody arm = Arm(Friction());
  ArticulatedBody other = Arm(Friction());
  ArticulatedBody shoulder = Arm(Friction(), 2);
  ArticulatedBody base = Arm(Friction(), 1);
  const kelvo::bodies::Vec3 gravity(0.0, -9.8, 0.0);
  std::vector<kelvo::energies::ArticulatedTerm> terms = {
      kelvo::energies::MakeArticulatedTerm(arm, 0, kH, gravity),
      kelvo::energies::MakeArticulatedTerm(other, 5, kH, gravity),
      kelvo::energies::MakeArticulatedTerm(shoulder, 10, kH, gravity),
      kelvo::energies::MakeArticulatedTerm(base, 14, kH, gravity)};
  const int n = 15;
  struct Case {
    double scale;  // of the deltas
    int want;
    bool newStage;  // the energy made anew from the same terms
    int expect = 0;  // the Hessian the energy is told to expect next (before evaluating)
    bool moved = false;  // (with newStage) the bodies moved and their terms made anew from there
  };
  const int kGradient = Assembly::kGradient, kHessian = Assembly::kHessian;
  const Case cases[] = {
      {1.0, Assembly::kHessian, true},
      {1.0, Assembly::kHessian, false},  // the same point again
      {-2.0, Assembly::kGradient | Assembly::kHessian, false},
      {0.5, Assembly::kGradient, false},
      {0.5, Assembly::kGradient | Assembly::kHessian, false},  // the kept gradient's point, with its Hessian
      {0.5, Assembly::kHessian | Assembly::kExactHessian, false},
      {0.5, Assembly::kGradient, false},  // kept, then asked again
      {0.5, Assembly::kGradient, false},
      {-1.5, Assembly::kGradient, false},
      {-1.5, Assembly::kGradient | Assembly::kExactHessian, false},  // the same point in another form
      {-1.5, Assembly::kGradient | Assembly::kFittedSaturation, false},
      {3.0, Assembly::kHessian | Assembly::kFittedSaturation, true},
      {2.0, Assembly::kGradient, true},
      {2.0, Assembly::kEnergy, false},
      {1.0, Assembly::kHessian, true},
      {0.7, kGradient, true, kHessian},  // made ahead, then taken
      {0.7, kHessian, false},
      {0.7, kGradient, false, kHessian},
      {-0.3, kGradient, false},  // another point between: kept
      {0.7, kHessian, false},
      {0.7, kGradient, false, kHessian},
      {0.9, kHessian, false},  // asked at another point
      {0.9, kGradient, false, kHessian},
      {0.9, kHessian | Assembly::kExactHessian, false},  // in another form
      {1.3, kGradient, false, kHessian},  // (not the kept gradient's point: evaluated, so made ahead)
      {1.3, kGradient | kHessian, false},  // with the gradient
      {1.3, kHessian, false},
      {1.1, kGradient, false, kHessian | Assembly::kExactHessian},  // none made in another form than the gradient's
      {1.1, kHessian | Assembly::kExactHessian, false},
      {1.1, kGradient, false, kHessian},
      {1.1, kHessian, true, 0, true},  // at the same deltas from another start
  };
  VectorXd delta(n);
  for (int k = 0; k < n; ++k) delta[k] = 0.004 * std::sin(1.7 * k + 0.3);
  // (on storage the energies hand on, as a stage's)
  kelvo::energies::ArticulatedEnergy::Storage storage;
  std::unique_ptr<kelvo::energies::ArticulatedEnergy> energy;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.scale << " " << c.want << " " << c.newStage << " " << c.expect);
    if (c.moved) {
      for (kelvo::energies::ArticulatedTerm& t : terms) {
        t.kinematics.reset();  // (as a stage lays out: the body's kept kinematics go to its new term)
        t.body->pose[0] += 0.25;
        kelvo::energies::MakeArticulatedTerm(t, *t.body, t.offset, kH, gravity);
      }
    }
    if (c.newStage) {
      energy = std::make_unique<kelvo::energies::ArticulatedEnergy>(&terms, &storage, kH,
                                                                    kelvo::SaturationHessianParams::All(false));
    }
    storage.expectedHessian = c.expect;
    const VectorXd u = c.scale * delta;
    Assembly out;
    out.Reset(n, c.want);
    energy->Add(u, {}, out);
    const JointFrictionHessian form = c.want & Assembly::kFittedSaturation ? JointFrictionHessian::kFitted
                                      : c.want & Assembly::kExactHessian   ? JointFrictionHessian::kExact
                                                                           : JointFrictionHessian::kProjected;
    MatrixXd expected = MatrixXd::Zero(n, n);
    VectorXd expectedGradient = VectorXd::Zero(n);
    double expectedEnergy = 0.0;
    for (const kelvo::energies::ArticulatedTerm& t : terms) {
      const int m = t.body->NumDofs();
      const VectorXd own = u.segment(t.offset, m);
      Derivatives d;
      expectedEnergy +=
          kelvo::energies::EvaluateArticulated(t, own.data(), kH, &d.g, &d.H, ArticulatedPart::kAll, form);
      expected.block(t.offset, t.offset, m, m) = d.H;
      expectedGradient.segment(t.offset, m) = d.g;
    }
    EXPECT_EQ(out.energy, expectedEnergy);
    if (c.want & Assembly::kGradient) EXPECT_EQ(out.gradient, expectedGradient);
    if (!(c.want & Assembly::kHessian)) continue;
    kelvo::solver::SparseMatrix A;
    out.ToMatrix(n, A);
    EXPECT_EQ(MatrixXd(A), expected);
  }
}

}  // namespace

}  // namespace test_joint_friction_hessian
