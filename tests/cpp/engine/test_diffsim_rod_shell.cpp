// Back-propagation through steps of a rod and of a shell: the gradient of a loss on the node positions
// after N steps with respect to external forces on DoFs (node positions, a rod's twist), summed over
// the steps, against central differences of re-simulated rollouts. The loss seeds the rod's or shell's
// adjoint directly (no output function reads node positions).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <vector>

#include "api/engine_rod_actor.h"
#include "api/scene_impl.h"
#include "diffsim/back_propagation.h"
#include "kelvo/context.h"
#include "kelvo/diffsim.h"
#include "kelvo/experimental.h"

namespace test_diffsim_rod_shell {

namespace {

struct ContextScope {
  ContextScope() { kelvo::InitGlobalContext(0); }
  ~ContextScope() { kelvo::ShutdownGlobalContext(); }
};

constexpr double kDt = 0.01;

struct Case {
  const char* name;
  bool rod;
  int steps;
  std::vector<int> dofs;
  std::vector<double> forces;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct Simulation {
  kelvo::Scene* scene = nullptr;
  kelvo::Actor* actor = nullptr;
  std::vector<kelvo::StateHandle> states;
  std::vector<double> positions;  // of the nodes after the last step, world
  double loss = 0.0;
};

// The loss weights of node coordinate i.
double Weight(size_t i) { return std::sin(1.3 * double(i) + 0.4); }

// A rod of 6 elements (0.6 m along a tilted line) or a 2 x 2 sheet (1 m, 9 nodes), falling under
// gravity and pushed by the case's forces (force `component` moved by `delta`), each step.
Simulation Simulate(const Case& c, int component, double delta) {
  kelvo::Context& context = *kelvo::GetContext();
  kelvo::Error error;
  Simulation run;
  run.scene = context.CreateScene("rod_shell_forces");
  kelvo::SolverParams solver = run.scene->GetSolverParams();
  solver.nonLinearSolver.maxIter = 100;
  solver.nonLinearSolver.absTol = 1e-12;
  solver.nonLinearSolver.relTol = 1e-14;
  solver.linearSolver.absTol = 1e-14;
  solver.linearSolver.relTol = 1e-13;
  run.scene->SetSolverParams(solver, error);
  kelvo::MeshData mesh;
  kelvo::TransformRT frame;
  frame.rotation = kelvo::Quaternion{0.0, 0.0, std::sin(0.15), std::cos(0.15)};
  frame.translation = kelvo::Real3{{0.2, 1.0, 0.0}};
  if (c.rod) {
    mesh.nodesPerElement = 2;
    for (int n = 0; n <= 6; ++n) {
      for (double x : {0.1 * n, 0.0, 0.02 * n * n * 0.1}) mesh.coordinates.PushBack(x);
      if (n < 6) {
        mesh.connectivity.PushBack(n);
        mesh.connectivity.PushBack(n + 1);
      }
    }
  } else {
    mesh.nodesPerElement = 3;
    for (int j = 0; j <= 2; ++j) {
      for (int i = 0; i <= 2; ++i) {
        for (double x : {0.5 * i, 0.0, 0.5 * j}) mesh.coordinates.PushBack(x);
      }
    }
    const auto id = [](int i, int j) { return i + 3 * j; };
    for (int j = 0; j < 2; ++j) {
      for (int i = 0; i < 2; ++i) {
        for (int n : {id(i, j), id(i + 1, j + 1), id(i + 1, j), id(i, j), id(i, j + 1), id(i + 1, j + 1)}) {
          mesh.connectivity.PushBack(n);
        }
      }
    }
  }
  const kelvo::ShapeHandle shape = context.CreateMeshShape(mesh, error);
  if (c.rod) {
    kelvo::experimental::RodActorParams params;
    params.shape = shape;
    params.worldFromLocal = frame;
    params.material.axialStiffness = 1e3;
    // Elements that twist a little under the case's torques (the default inertia, 1e-6 kg m, would spin
    // them by radians within the steps, beyond where central differences are linear).
    params.material.linearRotationalInertia = 1e-3;
    run.actor = kelvo::experimental::CreateRodActor(run.scene, params, error);
  } else {
    kelvo::experimental::ShellActorParams params;
    params.shape = shape;
    params.worldFromLocal = frame;
    params.colliderType = kelvo::ColliderType::NONE;
    run.actor = kelvo::experimental::CreateShellActor(run.scene, params, error);
  }
  EXPECT_TRUE(error.IsOK()) << error.message;
  std::vector<double> forces = c.forces;
  forces[size_t(component)] += delta;
  run.states.push_back(run.scene->CaptureState(error));
  for (int k = 0; k < c.steps; ++k) {
    run.actor->SetExternalForcesOnDofs(kelvo::Span<const int>(c.dofs.data(), c.dofs.size()),
                                       kelvo::Span<const double>(forces.data(), forces.size()), error);
    run.scene->Step(kDt);
    run.states.push_back(run.scene->CaptureState(error));
  }
  const int stride = c.rod ? 4 : 3;
  std::vector<double> values(size_t(run.actor->GetNumDofs()));
  run.actor->GetDofValues(kelvo::Span<const int>(), kelvo::Span<double>(values.data(), values.size()), error);
  for (size_t d = 0; d < values.size(); ++d) {
    if (d % size_t(stride) < 3) run.positions.push_back(values[d]);
  }
  for (size_t i = 0; i < run.positions.size(); ++i) run.loss += Weight(i) * run.positions[i];
  EXPECT_TRUE(error.IsOK()) << error.message;
  return run;
}

class RodShellForceGradients : public ::testing::TestWithParam<Case> {};

TEST_P(RodShellForceGradients, SumOverStepsMatchesCentralDifferences) {
  ContextScope scope;
  const Case c = GetParam();
  Simulation run = Simulate(c, 0, 0.0);
  kelvo::Error error;
  namespace ds = kelvo::diffsim;
  ds::MakeSceneDifferentiable(run.scene, error);
  ds::ResetBackPropagation(run.scene, error);
  ASSERT_TRUE(error.IsOK()) << error.message;
  auto* engineScene = dynamic_cast<kelvo::engine::EngineScene*>(run.scene);
  const auto* actor = dynamic_cast<const kelvo::engine::EngineRodShellActor*>(run.actor);
  ds::NodeBodyAdjoint& adjoint = engineScene->backPropagation->rodShell[actor->GetBody()];
  const size_t n = c.dofs.size();
  std::vector<double> gradient(n, 0.0), stepGradient(n);
  for (int k = c.steps; k > 0; --k) {
    ds::PrepareBackPropagate(run.scene, run.states[size_t(k)], run.states[size_t(k - 1)], error);
    if (k == c.steps) {
      // dL/d(node positions): the first entries of the state's tangent.
      for (size_t i = 0; i < run.positions.size(); ++i) adjoint.state[i] += Weight(i);
    }
    ds::BackPropagate(run.scene, error);
    ds::SetExternalForcesOnDofsBackward(run.actor, kelvo::Span<const int>(c.dofs.data(), n),
                                        kelvo::Span<double>(stepGradient.data(), n), error);
    ASSERT_TRUE(error.IsOK()) << error.message;
    for (size_t i = 0; i < n; ++i) gradient[i] += stepGradient[i];
  }
  const double h = 1e-5;
  std::vector<double> fd(n);
  double scale = 0.0;
  for (size_t i = 0; i < n; ++i) {
    fd[i] = (Simulate(c, int(i), h).loss - Simulate(c, int(i), -h).loss) / (2.0 * h);
    scale = std::max(scale, std::fabs(fd[i]));
  }
  ASSERT_GT(scale, 1e-8);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_NEAR(gradient[i], fd[i], 1e-5 * scale) << c.name << " DoF " << c.dofs[i];
  }
}

// Forces on node positions (world x, y, z of several nodes) and, on the rod, on twists.
INSTANTIATE_TEST_SUITE_P(
    Diffsim, RodShellForceGradients,
    ::testing::Values(Case{"rod_1", true, 1, {1, 9, 14, 3, 19}, {0.02, -0.01, 0.015, 2e-4, -1e-4}},
                      Case{"rod_8", true, 8, {1, 9, 14, 3, 19}, {0.02, -0.01, 0.015, 2e-4, -1e-4}},
                      Case{"shell_1", false, 1, {1, 13, 20, 26}, {0.2, -0.1, 0.3, 0.05}},
                      Case{"shell_8", false, 8, {1, 13, 20, 26}, {0.2, -0.1, 0.3, 0.05}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace test_diffsim_rod_shell
