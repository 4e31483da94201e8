// The non-linear solve of a step: every solver, line search, linear solver and preconditioner
// kind converges on a coupled scene; divergence is undone and reported; the time limit stops it.

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "physics_test_util.h"

namespace test_physics_solver {

namespace {

using namespace physics_test;
using kelvo::DynamicArray;
using kelvo::Error;

// 36 boxes (216 DoFs) in a 6 x 6 grid on a plane, neighbours joined by springs, one hung from
// the world, all moving: contacts, friction and springs couple every body. At a spacing of 0.5 m
// the turned 0.4 m boxes overlap their neighbours at the start: deep penetrations into a box can
// be pushed out through either face, so the step has several local minima and which one a solve
// reaches depends on its path. At 0.6 m they cannot overlap and the step is unique.
struct CoupledScene {
  PhysicsWorld world;
  std::vector<BodyId> boxes;
  DynamicArray<uint8_t> start;

  explicit CoupledScene(double spacing = 0.5) {
    AddGround(world);
    Error e;
    for (int i = 0; i < 36; ++i) {
      RigidBodyDesc d;
      d.shape = Box(0.2, 0.2, 0.2);
      d.worldFromLocal = At(spacing * (i % 6), 0.2 + 0.001 + 0.02 * (i % 3), spacing * (i / 6), kelvo::RotationY(0.1 * i));
      d.linearVelocity = Real3{{0.3 * std::sin(i), -0.2, 0.3 * std::cos(i)}};
      d.angularVelocity = Real3{{0.0, 0.5 * std::sin(2.0 * i), 0.0}};
      boxes.push_back(MustBody(world, d));
    }
    for (int i = 0; i < 36; ++i) {
      SpringDesc s;
      s.bodyA = boxes[i];
      s.anchorA = Real3{{0.2, 0.0, 0.0}};
      s.anchorB = Real3{{-0.2, 0.0, 0.0}};
      s.stiffness = 2e3;
      s.damping = 10.0;
      if (i % 6 != 5) {
        s.bodyB = boxes[i + 1];
        world.CreateSpring(s, e);
      }
    }
    SpringDesc hang;
    hang.bodyA = boxes[0];
    hang.anchorB = Real3{{0.0, 1.0, 0.0}};
    hang.stiffness = 500.0;
    world.CreateSpring(hang, e);
    EXPECT_TRUE(e.IsOK());
    StepN(world, 3, 1.0 / 60);  // contacts established
    world.CaptureState(start, e);
  }

  // One step from the captured state with the given settings; the poses after it.
  std::vector<kelvo::TransformRT> StepWith(const WorldSettings& settings, Error& e) {
    world.RestoreState(start.AsSpan(), e);
    world.SetSettings(settings, e);
    EXPECT_TRUE(e.IsOK());
    world.Step(1.0 / 60, e);
    std::vector<kelvo::TransformRT> poses;
    for (BodyId id : boxes) poses.push_back(world.GetRootTransform(id, e));
    return poses;
  }
};

WorldSettings TightSettings() {
  WorldSettings s;
  s.nonLinearSolver.maxIter = 200;
  s.nonLinearSolver.absTol = 1e-4;  // [N]: contact stiffnesses of 1e8 N/m make this 1e-12 m
  s.nonLinearSolver.relTol = 0.0;
  s.nonLinearSolver.relStepTol = 0.0;
  s.nonLinearSolver.convergenceMode = kelvo::NonLinearSolverConvergenceMode::GLOBAL;
  s.experimentalEval.fittedSaturationHessian.contactFriction = false;  // the exact Hessian: fast convergence
  s.nonLinearSolver.lineSearchType = kelvo::LineSearchType::ARMIJO;
  s.nonLinearSolver.lineSearchMaxIter = 30;
  return s;
}

struct SolverCase {
  std::string name;
  std::function<void(WorldSettings&)> apply;
  // The case changes only how each Newton system is solved (iterative solves stop at their forcing
  // term, so the iterates' path changes a little): on the scene whose step is unique, the step is
  // the reference's. Otherwise the solve may reach another stationary point of the potential of the
  // overlapping scene, and only its convergence is checked.
  bool sameStep = false;
};

std::vector<SolverCase> SolverCases() {
  std::vector<SolverCase> cases;
  using namespace kelvo;
  for (int t = 0; t < int(NonLinearSolverType::COUNT); ++t) {
    cases.push_back({"NonLinear" + std::to_string(t), [t](WorldSettings& s) {
                       s.nonLinearSolver.solverType = NonLinearSolverType(t);
                       if (t != int(NonLinearSolverType::NEWTON)) s.nonLinearSolver.dResidualAssemblyPeriod = 2;
                     }});
  }
  for (int t = 0; t < int(LineSearchType::COUNT); ++t) {
    cases.push_back({"LineSearch" + std::to_string(t), [t](WorldSettings& s) {
                       s.nonLinearSolver.lineSearchType = LineSearchType(t);
                       // Full Newton steps need the damped (fitted) friction Hessian: with the
                       // exact one they cycle between sticking and slipping. With it they converge
                       // linearly: to 1e-2 N (1e-10 m of contact compression) in the iteration limit.
                       if (t == int(LineSearchType::NONE)) {
                         s.experimentalEval.fittedSaturationHessian.contactFriction = true;
                         s.nonLinearSolver.absTol = 1e-2;
                       }
                     }});
  }
  for (int t = 0; t < int(LinearSolverType::COUNT); ++t) {
    cases.push_back(
        {"LinearSolver" + std::to_string(t), [t](WorldSettings& s) { s.linearSolver.solverType = LinearSolverType(t); },
         true});
  }
  for (int t = 0; t < int(PreconditionerType::COUNT); ++t) {
    cases.push_back({"Preconditioner" + std::to_string(t), [t](WorldSettings& s) {
                       s.linearSolver.solverType = LinearSolverType::CG;
                       s.linearSolver.preconditionerType = PreconditionerType(t);
                     },
                     true});
  }
  for (int t = 0; t < int(LinearToleranceStrategy::COUNT); ++t) {
    cases.push_back({"ToleranceStrategy" + std::to_string(t), [t](WorldSettings& s) {
                       s.nonLinearSolver.linearToleranceStrategy = LinearToleranceStrategy(t);
                     },
                     true});
  }
  for (int t = 0; t < int(PsdProjectionMode::COUNT); ++t) {
    cases.push_back({"PsdProjection" + std::to_string(t),
                     [t](WorldSettings& s) { s.nonLinearSolver.psdProjMode = PsdProjectionMode(t); }, true});
  }
  cases.push_back({"HessianReuse", [](WorldSettings& s) { s.nonLinearSolver.dResidualAssemblyPeriod = 3; }});
  cases.push_back({"GradientDescentFallback", [](WorldSettings& s) { s.nonLinearSolver.gradientDescentFallback = true; }});
  cases.push_back({"ImplicitNormalForce",
                   [](WorldSettings& s) { s.experimentalEval.implicitNormalForceForDissipation = true; }});
  // The friction plane and fade of the stage start rather than turned with the iterate (the default).
  // Its last iterations on the overlapping scene change the energy (thousands of joules in the
  // deepest corners) by less than its round-off: the residual norm judges those steps.
  cases.push_back({"ExplicitNormals", [](WorldSettings& s) {
                     s.experimentalEval.explicitNormals = true;
                     s.nonLinearSolver.lineSearchType = kelvo::LineSearchType::ARMIJO_OR_RESIDUAL_NORM;
                   }});
  cases.push_back({"ExplicitNormalsImplicitNormalForce", [](WorldSettings& s) {
                     s.experimentalEval.explicitNormals = true;
                     s.experimentalEval.implicitNormalForceForDissipation = true;
                   }});
  return cases;
}

class EverySolverKind : public ::testing::TestWithParam<SolverCase> {};

TEST_P(EverySolverKind, ConvergesToTheSameStep) {
  CoupledScene scene(GetParam().sameStep ? 0.6 : 0.5);
  Error e;
  const std::vector<kelvo::TransformRT> reference = scene.StepWith(TightSettings(), e);
  ASSERT_EQ(scene.world.GetStatistics().status, kelvo::ConvergenceStatus::CONVERGED);
  ASSERT_GT(scene.world.GetStatistics().numContacts, 36);
  ASSERT_GT(scene.world.GetStatistics().iterations, 1);

  WorldSettings settings = TightSettings();
  GetParam().apply(settings);
  const std::vector<kelvo::TransformRT> poses = scene.StepWith(settings, e);
  ASSERT_TRUE(e.IsOK()) << e.message;
  const StepStatistics& s = scene.world.GetStatistics();
  EXPECT_EQ(s.status, kelvo::ConvergenceStatus::CONVERGED);
  EXPECT_TRUE(s.converged);
  EXPECT_LE(s.residual, settings.nonLinearSolver.absTol);
  EXPECT_GE(s.iterations, 1);
  EXPECT_LE(s.iterations, settings.nonLinearSolver.maxIter);
  for (size_t i = 0; GetParam().sameStep && i < poses.size(); ++i) {
    EXPECT_LT(Length(poses[i].translation - reference[i].translation), 1e-6) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Solver, EverySolverKind, ::testing::ValuesIn(SolverCases()),
                         [](const auto& info) { return info.param.name; });

TEST(Solver, ADivergingStepIsUndoneAndReported) {
  CoupledScene scene;
  Error e;
  WorldSettings settings;
  settings.nonLinearSolver.absDivTol = 1e-12;  // any residual left after an iteration "explodes"
  scene.world.RestoreState(scene.start.AsSpan(), e);
  scene.world.SetSettings(settings, e);
  scene.world.Step(1.0 / 60, e);
  EXPECT_FALSE(e.IsOK());
  EXPECT_EQ(scene.world.GetStatistics().status, kelvo::ConvergenceStatus::DIVERGED);
  DynamicArray<uint8_t> after;
  Error capture;
  scene.world.CaptureState(after, capture);
  EXPECT_TRUE(after.size() == scene.start.size() && std::memcmp(after.data(), scene.start.data(), after.size()) == 0);

  // Without explosion control the result is kept (and still reported through the status).
  settings.nonLinearSolver.explosionControl = false;
  scene.world.SetSettings(settings, e = Error{});
  scene.world.Step(1.0 / 60, e);
  EXPECT_TRUE(e.IsOK());
  EXPECT_EQ(scene.world.GetStatistics().status, kelvo::ConvergenceStatus::DIVERGED);
  EXPECT_NE(scene.world.GetTotalTime(), 0.0);
}

TEST(Solver, LimitsStopTheSolve) {
  CoupledScene scene;
  Error e;
  WorldSettings settings = TightSettings();
  settings.nonLinearSolver.maxElapsedTimeSeconds = 1e-12;
  scene.StepWith(settings, e);
  EXPECT_EQ(scene.world.GetStatistics().status, kelvo::ConvergenceStatus::STOPPED);
  EXPECT_LE(scene.world.GetStatistics().iterations, 1);
  settings = TightSettings();
  settings.nonLinearSolver.maxIter = 1;
  scene.StepWith(settings, e);
  EXPECT_EQ(scene.world.GetStatistics().status, kelvo::ConvergenceStatus::STOPPED);
  EXPECT_EQ(scene.world.GetStatistics().iterations, 1);
  // On the scene whose step is unique (no overlaps to push out of), the Newton steps shrink at once.
  CoupledScene apart(0.6);
  settings = TightSettings();
  settings.nonLinearSolver.relStepTol = 1.0;  // any step shorter than the solution is "small"
  apart.StepWith(settings, e);
  EXPECT_EQ(apart.world.GetStatistics().status, kelvo::ConvergenceStatus::STOPPED);
  EXPECT_LT(apart.world.GetStatistics().iterations, 10);
}

}  // namespace

}  // namespace test_physics_solver
