// The adjoint solve keeps its sparse LU from one back-propagated step to the next (the symbolic
// analysis while the matrix's pattern holds, a numeric factorisation per step). On a scene of a few
// hundred DoFs (boxes sliding on the ground, some carrying a box, some with a box landing on them during
// the run) the gradients through the kept factorisation equal those of a fresh one per step, and they
// match central differences of the re-simulated loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "api/scene_impl.h"
#include "diffsim/back_propagation.h"
#include "kelvo/context.h"
#include "kelvo/diffsim.h"

namespace test_diffsim_adjoint_factorisation {

namespace {

namespace ds = kelvo::diffsim;

struct ContextScope {
  ContextScope() { kelvo::InitGlobalContext(0); }
  ~ContextScope() { kelvo::ShutdownGlobalContext(); }
};

constexpr double kDt = 0.01;
constexpr int kSteps = 10;
constexpr int kColumns = 45;  // 45 boxes on the ground, 30 more on them: 75 bodies, 450 DoFs
constexpr std::array<double, 7> kWeights = {0.7, -0.4, 1.1, 0.3, -0.5, 0.2, 0.6};

// A velocity component of one body moved by central differences: the body and the component (0-2
// linear, 3-5 angular).
struct Probe {
  int body, component;
};
// The bodies whose final centre-of-mass transforms the loss weighs: a box on the ground, a box that
// lands on another and a box carried by another.
constexpr std::array<int, 3> kLossBodies = {3, 46, 47};
constexpr std::array<Probe, 4> kProbes = {Probe{3, 0}, Probe{3, 4}, Probe{46, 2}, Probe{47, 1}};

struct Simulation {
  kelvo::Scene* scene = nullptr;
  std::vector<kelvo::Actor*> boxes;
  std::vector<kelvo::StateHandle> states;
  double loss = 0.0;
};

kelvo::Real3 Vector(double x, double y, double z) { return kelvo::Real3{{x, y, z}}; }

kelvo::Actor* AddBox(kelvo::Scene& scene, const kelvo::Real3& half, const kelvo::Real3& at, Simulation& run,
                     kelvo::Error& error) {
  kelvo::ModelData model;
  model.box = kelvo::Box{};
  model.box->halfExtents = half;
  kelvo::RigidActorParams params;
  params.shape = kelvo::GetContext()->CreateModelShape(model, error);
  params.worldFromLocal.translation = at;
  params.contact.coulombFrictionCoefficient = 0.3;
  kelvo::Actor* box = scene.CreateRigidActor(params, error);
  run.boxes.push_back(box);
  return box;
}

// Runs the steps, the velocity of `probe` moved by `delta`, and sums the loss of the final state.
Simulation Simulate(Probe probe, double delta) {
  kelvo::Context& context = *kelvo::GetContext();
  kelvo::Error error;
  Simulation run;
  run.scene = context.CreateScene("adjoint_factorisation");
  kelvo::SolverParams solver = run.scene->GetSolverParams();
  solver.nonLinearSolver.maxIter = 100;
  solver.nonLinearSolver.absTol = 1e-11;
  solver.nonLinearSolver.relTol = 1e-14;
  solver.linearSolver.absTol = 1e-14;
  solver.linearSolver.relTol = 1e-13;
  run.scene->SetSolverParams(solver, error);
  kelvo::RigidActorParams ground;
  ground.shape = context.CreatePlaneShape(Vector(0, 1, 0), 0.0, error);
  ground.isStatic = true;
  run.scene->CreateRigidActor(ground, error);
  // Boxes 0..44 slide on the ground. Of each three, the first carries a box (45, 47, ...) and the
  // second has a box 2 cm above it that lands during the run (46, 48, ...).
  std::vector<std::pair<kelvo::Actor*, kelvo::Real3>> velocities;
  for (int c = 0; c < kColumns; ++c) {
    const double x = 1.5 * (c % 9), z = 1.5 * (c / 9);
    kelvo::Actor* base = AddBox(*run.scene, Vector(0.25, 0.15, 0.2), Vector(x, 0.151, z), run, error);
    velocities.emplace_back(base, Vector(1.0 + 0.01 * c, 0.0, 0.4));
  }
  for (int c = 0; c < kColumns; ++c) {
    if (c % 3 == 2) continue;
    const double x = 1.5 * (c % 9), z = 1.5 * (c / 9);
    const double gap = c % 3 == 0 ? 0.001 : 0.02;
    kelvo::Actor* top = AddBox(*run.scene, Vector(0.15, 0.1, 0.12), Vector(x + 0.05, 0.4 + gap, z), run, error);
    velocities.emplace_back(top, Vector(0.6, 0.0, -0.3 + 0.01 * c));
  }
  EXPECT_TRUE(error.IsOK()) << error.message;
  for (auto& [box, linear] : velocities) {
    kelvo::Real3 v = linear, w = Vector(0.0, 0.5, 0.0);
    if (box == run.boxes[size_t(probe.body)]) (probe.component < 3 ? v : w)[size_t(probe.component % 3)] += delta;
    box->SetVelocity(v, w, error);
  }
  run.states.push_back(run.scene->CaptureState(error));
  for (int k = 0; k < kSteps; ++k) {
    run.scene->Step(kDt);
    run.states.push_back(run.scene->CaptureState(error));
  }
  for (int body : kLossBodies) {
    const kelvo::TransformRT t = run.boxes[size_t(body)]->GetCenterOfMassTransform(error);
    const double values[7] = {t.translation[0], t.translation[1], t.translation[2], t.rotation.x,
                              t.rotation.y,     t.rotation.z,     t.rotation.w};
    for (int i = 0; i < 7; ++i) run.loss += kWeights[size_t(i)] * values[i];
  }
  EXPECT_TRUE(error.IsOK()) << error.message;
  return run;
}

struct Gradients {
  std::vector<double> values;  // per box: 6 of its initial velocity, 7 of its initial transform
  uint64_t analyses = 0, factorisations = 0;
};

// The backward pass over the run; with `fresh`, the kept factorisation is dropped before every step.
Gradients BackPropagate(Simulation& run, bool newton, bool fresh) {
  kelvo::Error error;
  ds::MakeSceneDifferentiable(run.scene, error);
  ds::BackPropagationSolverParams params = ds::GetBackPropagationSolverParams(run.scene, error);
  params.useNewtonOuterSolver = newton;
  ds::SetBackPropagationSolverParams(run.scene, params, error);
  ds::ResetBackPropagation(run.scene, error);
  ds::AdjointFactorisation& kept = dynamic_cast<kelvo::engine::EngineScene*>(run.scene)->backPropagation->factorisation;
  kept.Clear();
  const uint64_t analyses = kept.NumAnalyses(), factorisations = kept.NumFactorisations();
  for (int k = kSteps; k > 0; --k) {
    ds::PrepareBackPropagate(run.scene, run.states[size_t(k)], run.states[size_t(k - 1)], error);
    if (k == kSteps) {
      for (int body : kLossBodies) {
        ds::GetCenterOfMassTransformBackward(run.boxes[size_t(body)], kelvo::Span<const double>(kWeights.data(), 7),
                                             error);
      }
    }
    if (fresh) kept.Clear();
    ds::BackPropagate(run.scene, error);
    EXPECT_TRUE(error.IsOK()) << error.message;
  }
  Gradients g;
  for (kelvo::Actor* box : run.boxes) {
    double v[13] = {};
    ds::SetVelocityBackward(box, kelvo::Span<double>(v, 3), kelvo::Span<double>(v + 3, 3), error);
    ds::SetCenterOfMassTransformBackward(box, kelvo::Span<double>(v + 6, 7), error);
    g.values.insert(g.values.end(), v, v + 13);
  }
  EXPECT_TRUE(error.IsOK()) << error.message;
  g.analyses = kept.NumAnalyses() - analyses;
  g.factorisations = kept.NumFactorisations() - factorisations;
  return g;
}

struct Case {
  const char* name;
  bool newton;  // the outer solver: Newton on the LU, or Krylov preconditioned by it
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AdjointFactorisation : public ::testing::TestWithParam<Case> {};

TEST_P(AdjointFactorisation, KeptEqualsFreshAndMatchesCentralDifferences) {
  ContextScope scope;
  const Case c = GetParam();
  Simulation run = Simulate(kProbes[0], 0.0);
  const Gradients kept = BackPropagate(run, c.newton, false);
  const Gradients fresh = BackPropagate(run, c.newton, true);
  // The kept path factors every step once and analyses only when the pattern changes (at the first
  // step and as the boxes land); the fresh one analyses every step.
  EXPECT_EQ(kept.factorisations, uint64_t(kSteps));
  EXPECT_GE(kept.analyses, 2u);
  EXPECT_LT(kept.analyses, kept.factorisations);
  EXPECT_EQ(fresh.analyses, uint64_t(kSteps));
  ASSERT_EQ(kept.values.size(), fresh.values.size());
  double scale = 0.0, difference = 0.0;
  for (size_t i = 0; i < kept.values.size(); ++i) {
    scale = std::max(scale, std::fabs(fresh.values[i]));
    difference = std::max(difference, std::fabs(kept.values[i] - fresh.values[i]));
  }
  ASSERT_GT(scale, 0.0);
  EXPECT_LE(difference, 1e-10 * scale) << c.name;

  // Central differences of the loss by initial velocities, against the kept path's gradients.
  const double h = 1e-7;
  std::vector<double> fd, adjoint;
  double fdScale = 0.0;
  for (const Probe& p : kProbes) {
    Simulation plus = Simulate(p, h), minus = Simulate(p, -h);
    fd.push_back((plus.loss - minus.loss) / (2.0 * h));
    adjoint.push_back(kept.values[size_t(13 * p.body + p.component)]);
    fdScale = std::max(fdScale, std::fabs(fd.back()));
  }
  for (size_t i = 0; i < fd.size(); ++i) {
    EXPECT_NEAR(adjoint[i], fd[i], 1e-6 * fdScale)
        << c.name << " body " << kProbes[i].body << " component " << kProbes[i].component;
  }
}

INSTANTIATE_TEST_SUITE_P(Diffsim, AdjointFactorisation,
                         ::testing::Values(Case{"krylov", false}, Case{"newton", true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace test_diffsim_adjoint_factorisation
