// Back-propagation to the external force and torque of a rigid body (which Python cannot set yet):
// the summed per-step gradients against central differences of re-simulated losses.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ostream>
#include <vector>

#include "kelvo/context.h"
#include "kelvo/diffsim.h"
#include "world/world.h"
#include "api/scene_impl.h"

namespace test_diffsim_forces {

namespace {

// The zero asks for no worker threads, so steps run on the calling thread. The destructor shuts
// the context down even when an ASSERT leaves the test early, which lets the next test initialise
// its own.
struct ContextScope {
  ContextScope() { kelvo::InitGlobalContext(0); }
  ~ContextScope() { kelvo::ShutdownGlobalContext(); }
};

constexpr double kDt = 0.01;
// Weights of the final translation x, y, z and rotation x, y, z, w. The same array forms the loss
// and seeds the backward pass, so its order must match the values summed in Simulate.
constexpr std::array<double, 7> kWeights = {0.7, -0.4, 1.1, 0.3, -0.5, 0.2, 0.6};
const kelvo::Real3 kForce{{3.0, -2.0, 1.0}};
const kelvo::Real3 kTorque{{0.2, 0.1, -0.3}};

struct Case {
  const char* name;
  bool onGround;
  int steps;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// `states` holds one entry more than there are steps: states[0] is the start and states[k] the
// state after step k.
struct Simulation {
  kelvo::Scene* scene = nullptr;
  kelvo::Actor* ball = nullptr;
  std::vector<kelvo::StateHandle> states;
  double loss = 0.0;
};

// A sphere thrown spinning (over a ground plane, sliding on it) under a constant external force and
// torque, moved by `delta` along one of the six; the loss weighs its final centre-of-mass transform.
Simulation Simulate(const Case& c, int component, double delta) {
  kelvo::Context& context = *kelvo::GetContext();
  kelvo::Error error;
  Simulation run;
  run.scene = context.CreateScene("forces");
  kelvo::SolverParams solver = run.scene->GetSolverParams();
  // The solver tolerances are tight because the central differences divide by 2h = 2e-6: an error
  // of 1e-11 in a loss would show up as 5e-6 in the quotient.
  solver.nonLinearSolver.maxIter = 100;
  solver.nonLinearSolver.absTol = 1e-11;
  solver.nonLinearSolver.relTol = 1e-14;
  solver.linearSolver.absTol = 1e-14;
  solver.linearSolver.relTol = 1e-13;
  run.scene->SetSolverParams(solver, error);
  const double radius = 0.2;
  if (c.onGround) {
    kelvo::RigidActorParams ground;
    ground.shape = context.CreatePlaneShape(kelvo::Real3{{0, 1, 0}}, 0.0, error);
    ground.isStatic = true;
    run.scene->CreateRigidActor(ground, error);
  }
  kelvo::RigidActorParams ball;
  ball.shape = context.CreateSphereShape(kelvo::Real3{{0, 0, 0}}, radius, error);
  // On the ground the centre starts at 0.2 + 0.001 = 0.201, a gap of 1 mm above the plane. In
  // flight there is no plane at all.
  ball.worldFromLocal.translation = kelvo::Real3{{0.0, c.onGround ? radius + 1e-3 : 2.0, 0.0}};
  ball.contact.coulombFrictionCoefficient = 0.3;
  run.ball = run.scene->CreateRigidActor(ball, error);
  EXPECT_TRUE(error.IsOK()) << error.message;
  run.ball->SetVelocity(kelvo::Real3{{2.0, c.onGround ? 0.0 : 1.0, 0.5}}, kelvo::Real3{{0.3, 1.0, -0.2}}, error);
  // Components 0-2 move the force and 3-5 the torque: component 4 turns torque[1] from 0.1 into
  // 0.1 + delta.
  kelvo::Real3 force = kForce, torque = kTorque;
  (component < 3 ? force[component] : torque[component - 3]) += delta;
  auto* engine = dynamic_cast<kelvo::engine::EngineScene*>(run.scene);
  engine->GetWorld()->SetExternalForce(static_cast<const kelvo::engine::EngineActor*>(run.ball)->GetBody(), force,
                                       torque, error);
  // Captured after the velocity and force are set, so that states[0] is the true input of the
  // first step.
  run.states.push_back(run.scene->CaptureState(error));
  for (int k = 0; k < c.steps; ++k) {
    run.scene->Step(kDt);
    run.states.push_back(run.scene->CaptureState(error));
  }
  const kelvo::TransformRT t = run.ball->GetCenterOfMassTransform(error);
  const double values[7] = {t.translation[0], t.translation[1], t.translation[2], t.rotation.x,
                            t.rotation.y,     t.rotation.z,     t.rotation.w};
  for (int i = 0; i < 7; ++i) run.loss += kWeights[size_t(i)] * values[i];
  EXPECT_TRUE(error.IsOK()) << error.message;
  return run;
}

class ForceGradients : public ::testing::TestWithParam<Case> {};

TEST_P(ForceGradients, SumOverStepsMatchesCentralDifferences) {
  // Declared first and so destroyed last: the state handles in `run` are released before the
  // context shuts down.
  ContextScope scope;
  const Case c = GetParam();
  Simulation run = Simulate(c, 0, 0.0);
  kelvo::Error error;
  namespace ds = kelvo::diffsim;
  ds::MakeSceneDifferentiable(run.scene, error);
  ds::ResetBackPropagation(run.scene, error);
  const int dofs[6] = {0, 1, 2, 3, 4, 5};
  const int reversed[6] = {5, 4, 3, 2, 1, 0};
  std::array<double, 6> gradient{}, stepGradient{}, reversedGradient{};
  // Steps are undone from last to first, each from the state after it and the state before it; k =
  // 1 pairs states[1] with states[0].
  for (int k = c.steps; k > 0; --k) {
    ds::PrepareBackPropagate(run.scene, run.states[size_t(k)], run.states[size_t(k - 1)], error);
    // The loss reads the final state only, so it is seeded once, between preparing the last step
    // and propagating through it. Earlier steps get their gradient from the step after them.
    if (k == c.steps) {
      ds::GetCenterOfMassTransformBackward(run.ball, kelvo::Span<const double>(kWeights.data(), 7), error);
    }
    ds::BackPropagate(run.scene, error);
    // One constant force acts in every step, so its gradient is the sum of the per-step ones. They
    // must be read here, before the next step is prepared.
    ds::SetExternalForcesOnDofsBackward(run.ball, kelvo::Span<const int>(dofs, 6),
                                        kelvo::Span<double>(stepGradient.data(), 6), error);
    ds::SetExternalForcesOnDofsBackward(run.ball, kelvo::Span<const int>(reversed, 6),
                                        kelvo::Span<double>(reversedGradient.data(), 6), error);
    ASSERT_TRUE(error.IsOK()) << error.message;
    for (int i = 0; i < 6; ++i) {
      gradient[size_t(i)] += stepGradient[size_t(i)];
      EXPECT_EQ(reversedGradient[size_t(5 - i)], stepGradient[size_t(i)]);  // read by index, in the caller's order
    }
  }
  const double h = 1e-6;
  std::array<double, 6> fd{};
  double scale = 0.0;
  for (int i = 0; i < 6; ++i) {
    fd[size_t(i)] = (Simulate(c, i, h).loss - Simulate(c, i, -h).loss) / (2.0 * h);
    // The largest difference sets the tolerance for all six components, so one that is nearly zero
    // is not held to a relative error of its own.
    scale = std::max(scale, std::fabs(fd[size_t(i)]));
  }
  for (int i = 0; i < 6; ++i) {
    EXPECT_NEAR(gradient[size_t(i)], fd[size_t(i)], 1e-5 * scale) << c.name << " DoF " << i;
  }
  if (!c.onGround) {
    // Free flight: x_N = x_0 + ... + h^2 (N (N + 1) / 2) F / m, so dL/dF = h^2 N (N + 1) / 2 w / m.
    kelvo::Error e;
    // The force of step j moves the final position by h^2 (N - j + 1) / m, which sums to N (N + 1)
    // / 2. For 20 steps the factor is 1e-4 * 210 = 0.021. The torque has no such closed form here
    // and is checked by differences alone.
    const double m = run.ball->GetMass(e);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(gradient[size_t(i)], kDt * kDt * c.steps * (c.steps + 1) / 2.0 * kWeights[size_t(i)] / m,
                  1e-5 * scale);
    }
  }
}

// The one-step cases test a single step's gradient, the 20-step ones also the summing and the
// passing of gradients between steps.
INSTANTIATE_TEST_SUITE_P(Diffsim, ForceGradients,
                         ::testing::Values(Case{"flight_1", false, 1}, Case{"flight_20", false, 20},
                                           Case{"sliding_1", true, 1}, Case{"sliding_20", true, 20}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace test_diffsim_forces
