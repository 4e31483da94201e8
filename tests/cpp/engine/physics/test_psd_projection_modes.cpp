// The PSD projection modes on two scenes whose exact Hessian is indefinite, per mode the step
// statistics' projected Hessian assemblies and retried iterations, convergence, and the same solution
// whatever the Hessian's form:
// - a stiff Neo-Hookean cube squeezed to 30 % of its height between its held top and bottom faces and
//   released (the squeezed elements);
// - a spinning joint stopped by Coulomb friction and stiction, whose solve starts where the stiction
//   fades beyond the friction's regularisation (negative curvature far above the link's inertia), with
//   the fitted joint-friction Hessian off (the exact one is tried first, and a failed iteration is done
//   again with the fitted one) and on (never retried); against the closed form of the sticking joint.
// And the constraint-saturation pathway: a pose-controller spring saturated at the start of a step is
// retried with its fitted Hessian unless that is asked for from the start, in every mode.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "bodies/articulated/articulated_body.h"
#include "bodies/soft/soft_body.h"
#include "physics_test_util.h"

namespace test_psd_projection_modes {

namespace {

using namespace physics_test;
using kelvo::PsdProjectionMode;

struct StepRecord {
  kelvo::ConvergenceStatus status;
  int iterations, projected, retried;
};

struct Steps {
  std::vector<StepRecord> steps;
  std::vector<double> positions;
};

Steps SqueezedCube(PsdProjectionMode mode) {
  PhysicsWorld world;
  kelvo::Error e;
  WorldSettings settings = world.GetSettings();
  settings.nonLinearSolver.psdProjMode = mode;
  settings.nonLinearSolver.maxIter = 100;
  world.SetSettings(settings, e);
  // A 20 cm cube of 2 x 2 x 2 cells, six tetrahedra each.
  const int n = 2;
  const double side = 0.2;
  SoftBodyDesc desc;
  auto id = [&](int i, int j, int k) { return int32_t(i + (n + 1) * (j + (n + 1) * k)); };
  for (int k = 0; k <= n; ++k) {
    for (int j = 0; j <= n; ++j) {
      for (int i = 0; i <= n; ++i) {
        desc.positions.insert(desc.positions.end(), {side * i / n, side * j / n, side * k / n});
      }
    }
  }
  for (int k = 0; k < n; ++k) {
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < n; ++i) {
        for (int32_t c : BoxTetrahedra()) desc.tets.push_back(id(i + (c & 1), j + ((c >> 1) & 1), k + ((c >> 2) & 1)));
      }
    }
  }
  desc.material.type = kelvo::SoftMaterialType::NEO_HOOKEAN;
  desc.material.neoHookean.youngsModulus = 1e6;
  desc.material.neoHookean.poissonRatio = 0.45;
  const SoftBodyId body = world.CreateSoftBody(desc, e);
  EXPECT_TRUE(e.IsOK()) << (e.message ? e.message : "");
  SoftBody& soft = *world.Bodies().FindSoft(body, e);
  for (int32_t i = 0; i < soft.NumNodes(); ++i) {
    double& y = soft.positions[size_t(i) * 3 + 1];
    soft.fixed[size_t(i)] = y == 0.0 || y == side;
    y *= 0.3;
  }
  Steps out;
  for (int step = 0; step < 3; ++step) {
    world.Step(0.1, e);
    EXPECT_TRUE(e.IsOK()) << (e.message ? e.message : "");
    const StepStatistics& s = world.GetStatistics();
    out.steps.push_back(StepRecord{s.status, s.iterations, s.projectedHessians, s.retriedIterations});
  }
  out.positions = soft.positions;
  return out;
}

TEST(PsdProjectionModes, SqueezedNeoHookeanCube) {
  const Steps reference = SqueezedCube(PsdProjectionMode::ALWAYS);
  for (const PsdProjectionMode mode : {PsdProjectionMode::NEVER, PsdProjectionMode::ALWAYS,
                                       PsdProjectionMode::IF_FAIL_RETRY, PsdProjectionMode::IF_FAIL_ALWAYS}) {
    SCOPED_TRACE(int(mode));
    const Steps s = mode == PsdProjectionMode::ALWAYS ? reference : SqueezedCube(mode);
    bool converged = true;
    int retried = 0;
    for (const StepRecord& r : s.steps) {
      converged = converged && r.status == kelvo::ConvergenceStatus::CONVERGED;
      retried += r.retried;
      switch (mode) {
        case PsdProjectionMode::NEVER:  // exact Hessians only, nothing retried
          EXPECT_EQ(r.projected, 0);
          EXPECT_EQ(r.retried, 0);
          break;
        case PsdProjectionMode::ALWAYS:  // one projected assembly per Newton iteration
          EXPECT_EQ(r.projected, r.iterations);
          EXPECT_EQ(r.retried, 0);
          break;
        case PsdProjectionMode::IF_FAIL_RETRY:  // projected only to retry a failed iteration
          EXPECT_EQ(r.projected, r.retried);
          break;
        default:  // projected from the first failure on: at most one retry a step
          EXPECT_LE(r.retried, 1);
          EXPECT_EQ(r.projected > 0, r.retried > 0);
          EXPECT_LE(r.projected, r.iterations + r.retried);
          break;
      }
    }
    if (mode == PsdProjectionMode::NEVER) {
      // Exact Newton meets a point without descent direction: that step stops short.
      EXPECT_FALSE(converged);
      continue;
    }
    EXPECT_TRUE(converged);
    if (mode != PsdProjectionMode::ALWAYS) {
      EXPECT_GT(retried, 0);  // the exact Hessian failed somewhere
    }
    // The same minimiser (to the solve's tolerance).
    double difference = 0.0;
    for (size_t i = 0; i < s.positions.size(); ++i) {
      difference = std::max(difference, std::fabs(s.positions[i] - reference.positions[i]));
    }
    EXPECT_LT(difference, 1e-4);
  }
}

// The link of the spinning joint: 1 kg with its centre of mass 0.1 m off a vertical axis (gravity exerts
// no torque about it), spinning at 0.017 rad/s; over a step of 10 ms its free motion of 1.7e-4 rad lies
// beyond the fall-off displacement ε = 1e-4 rad, where the stiction has faded to e^(-1/2) of itself
// and the exact curvature of the friction is -2 s z e^(-z²) / w = -8.6e3 N m against I / h² = 110.
constexpr double kLinkInertia = 1e-3 + 1.0 * 0.1 * 0.1;  // about the axis [kg m²]
constexpr double kSpin = 0.017, kJointStep = 0.01;
constexpr double kCoulomb = 0.2, kStiction = 1.0, kFalloff = 0.01;  // [N m], [N m], [rad/s] (the Stribeck too)

// Three steps of a 1 kg link on a vertical revolute joint (its centre of mass 0.1 m off the axis), solved
// by `mode` to `absTol` in at most 100 iterations: `configure` sets the rest of the settings and of the
// body before it is made, `prepare` what the body takes after.
Steps VerticalJointSteps(PsdProjectionMode mode, double absTol,
                         const std::function<void(WorldSettings&, ArticulatedBodyDesc&)>& configure,
                         const std::function<void(ArticulatedBody&)>& prepare) {
  PhysicsWorld world;
  kelvo::Error e;
  WorldSettings settings = world.GetSettings();
  settings.nonLinearSolver.psdProjMode = mode;
  settings.nonLinearSolver.maxIter = 100;
  settings.nonLinearSolver.absTol = absTol;
  settings.nonLinearSolver.relTol = 0.0;
  ArticulatedBodyDesc d;
  ArticulatedLinkDesc link;
  link.mass = 1.0;
  link.comLocal = Real3{{0.1, 0.0, 0.0}};
  link.inertia = kelvo::Real6{{1e-3, 0.0, 0.0, 1e-3, 0.0, 1e-3}};
  d.links = {link};
  d.joints = {Joint(kelvo::ArticulatedJointType::REVOLUTE, -1, Real3{{0, 0, 0}}, Real3{{0, 1, 0}})};
  configure(settings, d);
  world.SetSettings(settings, e);
  const ArticulatedBodyId id = world.CreateArticulatedBody(d, e);
  EXPECT_TRUE(e.IsOK()) << (e.message ? e.message : "");
  ArticulatedBody& body = *world.Bodies().FindArticulated(id, e);
  prepare(body);
  Steps out;
  for (int step = 0; step < 3; ++step) {
    world.Step(kJointStep, e);
    EXPECT_TRUE(e.IsOK()) << (e.message ? e.message : "");
    const StepStatistics& s = world.GetStatistics();
    out.steps.push_back(StepRecord{s.status, s.iterations, s.projectedHessians, s.retriedIterations});
  }
  out.positions = body.pose;
  return out;
}

Steps SpinningJoint(PsdProjectionMode mode, bool fittedJointFriction) {
  return VerticalJointSteps(
      mode, 1e-12,
      [&](WorldSettings& settings, ArticulatedBodyDesc& d) {
        settings.experimentalEval.fittedSaturationHessian.jointFriction = fittedJointFriction;
        kelvo::ArticulatedJointFrictionParams& f = d.joints[0].friction;
        f.coulomb = kCoulomb;
        f.stictionExtra = kStiction;
        f.falloffVel = kFalloff;
        f.stribeckVel = kFalloff;
        d.velocities = {kSpin};
      },
      [](ArticulatedBody&) {});
}

// The joint angle after three steps of backward Euler: each step the joint sticks within ε, where
// the friction torque rises as (c + s)(2u/ε - u²/ε²), so its move u solves
// I (u - ω h) / h² + (c + s)(2u/ε - u²/ε²) = 0 (the smaller root), and the next step starts at ω = u / h.
double StuckJointAngle() {
  const double eps = kFalloff * kJointStep, peak = kCoulomb + kStiction;
  double omega = kSpin, angle = 0.0;
  for (int step = 0; step < 3; ++step) {
    const double a = peak / (eps * eps), b = kLinkInertia / (kJointStep * kJointStep) + 2.0 * peak / eps,
                 c = kLinkInertia * omega / kJointStep;
    const double u = 2.0 * c / (b + std::sqrt(b * b - 4.0 * a * c));
    angle += u;
    omega = u / kJointStep;
  }
  return angle;
}

TEST(PsdProjectionModes, JointStictionBeyondTheRegularisation) {
  // The projected assemblies a step makes, from its iterations and retries, when a failure can only
  // happen in the first iteration: IF_FAIL_ALWAYS projects from the retry on.
  auto projections = [](PsdProjectionMode mode, const StepRecord& r) {
    switch (mode) {
      case PsdProjectionMode::NEVER: return 0;
      case PsdProjectionMode::ALWAYS: return r.iterations + r.retried;
      case PsdProjectionMode::IF_FAIL_RETRY: return r.retried;
      default: return r.retried > 0 ? r.iterations : 0;
    }
  };
  struct Case {
    PsdProjectionMode mode;
    bool fitted;         // experimentalEval.fittedSaturationHessian.jointFriction
    int firstRetried;    // retried iterations of the first step (-1: 0 or 1)
  };
  const Case cases[] = {
      // Exact joint friction first: the first iteration finds no descent direction (NEVER), or is
      // redone projected (IF_FAIL_*); with it the fitted Hessian, kept for the rest of the solve.
      {PsdProjectionMode::NEVER, false, 1},
      {PsdProjectionMode::ALWAYS, false, -1},  // projected: zero curvature, a long way round
      {PsdProjectionMode::IF_FAIL_RETRY, false, 1},
      {PsdProjectionMode::IF_FAIL_ALWAYS, false, 1},
      // The fitted Hessian from the start: positive, nothing fails, nothing is retried.
      {PsdProjectionMode::NEVER, true, 0},
      {PsdProjectionMode::ALWAYS, true, 0},
      {PsdProjectionMode::IF_FAIL_RETRY, true, 0},
      {PsdProjectionMode::IF_FAIL_ALWAYS, true, 0},
  };
  const double expected = StuckJointAngle();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << ", fitted joint friction " << c.fitted);
    const Steps s = SpinningJoint(c.mode, c.fitted);
    for (size_t step = 0; step < s.steps.size(); ++step) {
      SCOPED_TRACE(step);
      const StepRecord& r = s.steps[step];
      EXPECT_EQ(r.status, kelvo::ConvergenceStatus::CONVERGED);
      EXPECT_EQ(r.projected, projections(c.mode, r));
      if (step > 0) {
        EXPECT_EQ(r.retried, 0);  // the later steps start within ε: nothing to retry
      } else if (c.firstRetried >= 0) {
        EXPECT_EQ(r.retried, c.firstRetried);
      } else {
        EXPECT_LE(r.retried, 1);
      }
    }
    ASSERT_EQ(s.positions.size(), 1u);
    EXPECT_NEAR(s.positions[0], expected, 1e-6 * expected);
  }
}

// The link at rest with a stiff joint spring of the pose controller, saturated at 1 mrad, towards a
// target 3 mrad away: beyond the saturation the spring's torque stays k s = 100 N m, and the exact
// Hessian of that capped spring has no curvature along the error, so an exact Newton step (the link's
// inertia alone) lands 0.9 rad away, beyond the target by far, and no backtracking step improves the
// residual; the fitted secant (the torque over the error) reaches the target's neighbourhood at once.
constexpr double kSpringStiffness = 1e5, kSpringSaturation = 1e-3, kSpringTarget = 3e-3;

Steps SaturatedSpring(PsdProjectionMode mode, bool fittedConstraintSaturation) {
  return VerticalJointSteps(
      mode, 1e-9,
      [&](WorldSettings& settings, ArticulatedBodyDesc&) {
        settings.experimentalEval.fittedSaturationHessian.constraintSaturation = fittedConstraintSaturation;
      },
      [](ArticulatedBody& body) {
        ArticulatedController controller;
        controller.joint = {TrackingGains{kSpringStiffness, 0.0, kSpringSaturation}};
        controller.linkPos = controller.linkRot = {TrackingGains{}};
        controller.target = controller.previousTarget = {kSpringTarget};
        controller.targetVelocity = {0.0};
        body.controller = controller;
      });
}

TEST(SaturationHessians, ConstraintSaturationSelectsTheFittedHessianOfSaturatedPoseSprings) {
  // Backward Euler with the spring unsaturated at the end of each step: the move u of a step solves
  // I (u - v h) / h² + k (q + u - q*) = 0, and the next step starts at v = u / h. The solve starts
  // from the free motion v h, where the spring may be saturated.
  double q = 0.0, v = 0.0;
  bool startsSaturated[3];
  for (int step = 0; step < 3; ++step) {
    startsSaturated[step] = std::fabs(q + v * kJointStep - kSpringTarget) > kSpringSaturation;
    const double u = (kLinkInertia * v / kJointStep - kSpringStiffness * (q - kSpringTarget)) /
                     (kLinkInertia / (kJointStep * kJointStep) + kSpringStiffness);
    q += u;
    v = u / kJointStep;
    ASSERT_LT(std::fabs(q - kSpringTarget), kSpringSaturation);  // (where the closed form holds)
  }
  ASSERT_TRUE(startsSaturated[0]);
  ASSERT_FALSE(startsSaturated[2]);
  for (const PsdProjectionMode mode : {PsdProjectionMode::NEVER, PsdProjectionMode::ALWAYS,
                                       PsdProjectionMode::IF_FAIL_RETRY, PsdProjectionMode::IF_FAIL_ALWAYS}) {
    for (const bool fitted : {false, true}) {
      SCOPED_TRACE(testing::Message() << "mode " << int(mode) << ", fitted constraint saturation " << fitted);
      const Steps s = SaturatedSpring(mode, fitted);
      for (size_t step = 0; step < s.steps.size(); ++step) {
        SCOPED_TRACE(step);
        EXPECT_EQ(s.steps[step].status, kelvo::ConvergenceStatus::CONVERGED);
        // The exact Hessian first: from a saturated start the first iteration fails and is done again
        // with fitted Hessians.
        EXPECT_EQ(s.steps[step].retried, startsSaturated[step] && !fitted ? 1 : 0);
      }
      ASSERT_EQ(s.positions.size(), 1u);
      EXPECT_NEAR(s.positions[0], q, 1e-9 * q);
    }
  }
}

}  // namespace

}  // namespace test_psd_projection_modes
