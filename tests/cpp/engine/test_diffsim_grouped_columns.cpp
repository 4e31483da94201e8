// Back-propagation through scenes with rods, shells and articulated actors: the Jacobians taken by
// moving groups of columns that share no term in one probe, and the sparse adjoint solve, give the same
// gradients as moving one column per probe with a dense full-pivot LU (the plain reference). Each case
// runs a few steps forward, seeds a loss on the last state and compares every step's input gradients.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "api/engine_rod_actor.h"
#include "api/scene_impl.h"
#include "diffsim/back_propagation.h"
#include "kelvo/context.h"
#include "kelvo/diffsim.h"
#include "kelvo/experimental.h"
#include "kelvo/scene.h"

namespace test_diffsim_grouped_columns {

namespace {

namespace ds = kelvo::diffsim;

constexpr double kDt = 0.01;

// Every scene and actor pointer below belongs to this context, so the scope has to outlive all use
// of them.
struct ContextScope {
  ContextScope() { kelvo::InitGlobalContext(0); }
  ~ContextScope() { kelvo::ShutdownGlobalContext(); }
};

// Fixed, uneven weights of both signs, so that each run is repeatable and swapped entries do not
// go unnoticed: Weight(0) is about 0.39, Weight(3) about -0.95.
double Weight(size_t i) { return std::sin(1.3 * double(i) + 0.4); }

// A scene's actors, the loss seeding its last step and the input gradients read after each step.
struct Scenario {
  kelvo::Scene* scene = nullptr;
  std::vector<kelvo::Actor*> actors;
  // Called once per backward pass, after the last step is prepared and before it is propagated.
  std::function<void()> seed;
  // Called after each BackPropagate; it returns the entries in a fixed order, so two runs can be
  // compared index by index.
  std::function<std::vector<double>()> gradients;
};

kelvo::Scene* TightScene(kelvo::Context& context, kelvo::Error& error) {
  kelvo::Scene* scene = context.CreateScene("grouped_columns");
  kelvo::SolverParams solver = scene->GetSolverParams();
  solver.nonLinearSolver.maxIter = 100;
  // These tolerances lie well below the 1e-8 relative margin within which the test compares
  // gradients.
  solver.nonLinearSolver.absTol = 1e-12;
  solver.nonLinearSolver.relTol = 1e-14;
  solver.linearSolver.absTol = 1e-14;
  solver.linearSolver.relTol = 1e-13;
  scene->SetSolverParams(solver, error);
  return scene;
}

// A rod of `elements` elements along a gently curved line, or a sheet of `elements` x `elements`
// squares, falling under gravity with forces on some DoFs.
Scenario NodeBody(bool rod, int elements, kelvo::Error& error) {
  // A rod needs at least two elements here: with one it has 8 DoFs, and the DoF 2 * stride = 8
  // chosen below would not exist.
  kelvo::Context& context = *kelvo::GetContext();
  Scenario s;
  s.scene = TightScene(context, error);
  kelvo::MeshData mesh;
  if (rod) {
    mesh.nodesPerElement = 2;
    for (int n = 0; n <= elements; ++n) {
      const double x = 0.6 * n / elements;
      for (double c : {x, 0.1 * std::sin(3.0 * x), 0.2 * x * x}) mesh.coordinates.PushBack(c);
      // The last node starts no element: 24 elements join 25 nodes.
      if (n < elements) {
        mesh.connectivity.PushBack(n);
        mesh.connectivity.PushBack(n + 1);
      }
    }
  } else {
    mesh.nodesPerElement = 3;
    const int side = elements + 1;
    for (int j = 0; j < side; ++j) {
      for (int i = 0; i < side; ++i) {
        for (double c : {0.5 * i, 0.05 * std::sin(double(i + 2 * j)), 0.5 * j}) mesh.coordinates.PushBack(c);
      }
    }
    // Matches the order in which the nodes were added, i running fastest: with side = 4, id(1, 2)
    // = 1 + 4 * 2 = 9.
    const auto id = [side](int i, int j) { return i + side * j; };
    for (int j = 0; j < elements; ++j) {
      for (int i = 0; i < elements; ++i) {
        // Two triangles per square, sharing the diagonal and wound the same way. For 3 x 3 squares
        // the first gives nodes 0, 5, 1 and 0, 4, 5.
        for (int n : {id(i, j), id(i + 1, j + 1), id(i + 1, j), id(i, j), id(i, j + 1), id(i + 1, j + 1)}) {
          mesh.connectivity.PushBack(n);
        }
      }
    }
  }
  kelvo::TransformRT frame;
  // Half-angle form: a turn of 0.3 rad about z, of unit length by construction.
  frame.rotation = kelvo::Quaternion{0.0, 0.0, std::sin(0.15), std::cos(0.15)};
  frame.translation = kelvo::Real3{{0.2, 1.0, 0.0}};
  const kelvo::ShapeHandle shape = context.CreateMeshShape(mesh, error);
  kelvo::Actor* actor = nullptr;
  if (rod) {
    kelvo::experimental::RodActorParams params;
    params.shape = shape;
    params.worldFromLocal = frame;
    params.material.axialStiffness = 1e3;
    params.material.linearRotationalInertia = 1e-3;
    actor = kelvo::experimental::CreateRodActor(s.scene, params, error);
  } else {
    kelvo::experimental::ShellActorParams params;
    params.shape = shape;
    params.worldFromLocal = frame;
    params.colliderType = kelvo::ColliderType::NONE;
    actor = kelvo::experimental::CreateShellActor(s.scene, params, error);
  }
  s.actors = {actor};
  // DoFs per node: four for a rod, three for a shell.
  const int stride = rod ? 4 : 3;
  // For the rod of 24 elements these are DoFs 1, 6, 8, 3 and 54, for the 3 x 3 shell 1, 5, 6, 4
  // and 8. They are out of order on purpose of neither solver: `forces` pairs with them by
  // position, and the gradients are read back in the same order.
  const std::vector<int> dofs = {1, stride + 2, 2 * stride, rod ? 3 : 4, stride * (elements / 2 + 1) + 2};
  const std::vector<double> forces = {0.02, -0.01, 0.015, rod ? 2e-4 : 0.01, -0.02};
  actor->SetExternalForcesOnDofs(kelvo::Span<const int>(dofs.data(), dofs.size()),
                                 kelvo::Span<const double>(forces.data(), forces.size()), error);
  auto* engineScene = dynamic_cast<kelvo::engine::EngineScene*>(s.scene);
  const auto body = dynamic_cast<const kelvo::engine::EngineRodShellActor*>(actor)->GetBody();
  // The lambdas capture by value because they outlive this function. The loop takes the size of
  // `state` at the time of the call, so the seed has to run once the step is prepared.
  s.seed = [engineScene, body]() {
    std::vector<double>& state = engineScene->backPropagation->rodShell[body].state;
    for (size_t i = 0; i < state.size(); ++i) state[i] += Weight(i);
  };
  // The adjoint state comes first, then one entry per loaded DoF. The vector is a copy, so
  // propagating the next step does not change what was returned.
  s.gradients = [engineScene, body, actor, dofs]() {
    std::vector<double> g = engineScene->backPropagation->rodShell[body].state, f(dofs.size());
    kelvo::Error e;
    ds::SetExternalForcesOnDofsBackward(actor, kelvo::Span<const int>(dofs.data(), dofs.size()),
                                        kelvo::Span<double>(f.data(), f.size()), e);
    g.insert(g.end(), f.begin(), f.end());
    return g;
  };
  return s;
}

// A chain of `links` revolute links (spheres) swinging under gravity, with a pose controller, next to a
// free sphere falling apart from it.
Scenario Chain(int links, kelvo::Error& error) {
  kelvo::Context& context = *kelvo::GetContext();
  Scenario s;
  s.scene = TightScene(context, error);
  const kelvo::ShapeHandle sphere = context.CreateSphereShape(kelvo::Real3{{0, 0, 0}}, 0.1, error);
  kelvo::ArticulatedActorParams params;
  for (int l = 0; l < links; ++l) {
    kelvo::ArticulatedLinkParams link;
    link.name = kelvo::DynamicString(("link" + std::to_string(l)).c_str());
    // Link 0 gets parent -1 and is the root; every other link hangs from the one before it.
    link.parentLink = l - 1;
    link.shape = sphere;
    link.mass = 1.0;
    link.momentOfInertia = kelvo::Real6{{1e-2, 0, 0, 1e-2, 0, 1e-2}};
    link.parentJointFromLink.translation = kelvo::Real3{{0.3, 0.0, 0.0}};
    params.links.PushBack(link);
    kelvo::ArticulatedJointParams joint;
    joint.type = kelvo::ArticulatedJointType::REVOLUTE;
    // The axes alternate between z and y, so the chain leaves a single plane and its joints couple
    // in three dimensions.
    joint.axis = l % 2 == 0 ? kelvo::Real3{{0, 0, 1}} : kelvo::Real3{{0, 1, 0}};
    if (l > 0) joint.parentLinkFromJoint.translation = kelvo::Real3{{0.3, 0.0, 0.0}};
    params.joints.PushBack(joint);
  }
  kelvo::Actor* chain = s.scene->CreateArticulatedActor(params, error);
  // With a controller in the scene the target pose acts on the motion, which gives
  // SetArticulatedTargetPoseBackward a gradient to report.
  chain->AddArticulatedPoseController(kelvo::PoseControllerParams{}, error);
  std::vector<double> velocities(static_cast<size_t>(links));
  for (int l = 0; l < links; ++l) velocities[size_t(l)] = 0.5 * Weight(size_t(l));
  chain->SetArticulatedJointVelocities(kelvo::PySpan<const double>(velocities.data(), velocities.size()), error);
  kelvo::RigidActorParams rigid;
  rigid.shape = sphere;
  // Four links reach 0.3 + 3 * 0.6 = 2.1 from the root, so a ball 5 away never touches them. The
  // two bodies share no terms, which is the case that grouping columns can exploit.
  rigid.worldFromLocal.translation = kelvo::Real3{{0.0, 0.0, 5.0}};
  kelvo::Actor* ball = s.scene->CreateRigidActor(rigid, error);
  ball->SetVelocity(kelvo::Real3{{0.3, 0.1, 0.0}}, kelvo::Real3{{0.0, 1.0, 2.0}}, error);
  s.actors = {chain, ball};
  s.seed = [chain, ball, links]() {
    kelvo::Error e;
    // Both seeds read from the start of this array, the chain its first `links` entries and the
    // ball the first seven, so the two share weights.
    std::vector<double> pose(size_t(chain->GetNumDofs()) + 7);
    for (size_t i = 0; i < pose.size(); ++i) pose[i] = Weight(i);
    ds::GetArticulatedPoseBackward(chain, kelvo::Span<const double>(pose.data(), size_t(links)), e);
    ds::GetCenterOfMassTransformBackward(ball, kelvo::Span<const double>(pose.data(), 7), e);
  };
  s.gradients = [chain, ball, links]() {
    kelvo::Error e;
    // Laid out as joint poses, joint velocities and target poses, `links` entries each, then the
    // ball's linear and angular velocity: 3 * 4 + 6 = 18 entries for four links.
    std::vector<double> g(static_cast<size_t>(3 * links + 6));
    ds::SetArticulatedPoseFromJointsBackward(chain, kelvo::Span<double>(g.data(), size_t(links)), e);
    ds::SetArticulatedJointVelocitiesBackward(chain, kelvo::Span<double>(g.data() + links, size_t(links)), e);
    ds::SetArticulatedTargetPoseBackward(chain, kelvo::Span<double>(g.data() + 2 * links, size_t(links)), e);
    ds::SetVelocityBackward(ball, kelvo::Span<double>(g.data() + 3 * links, 3),
                            kelvo::Span<double>(g.data() + 3 * links + 3, 3), e);
    return g;
  };
  return s;
}

struct Case {
  const char* name;
  // A function rather than a finished scenario, because googletest builds the parameters before
  // the test body has created a context.
  std::function<Scenario(kelvo::Error&)> make;
  int steps;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class GroupedColumns : public ::testing::TestWithParam<Case> {};

TEST_P(GroupedColumns, GradientsMatchColumnByColumn) {
  // Declared before the scenario and the states, so that they are destroyed while the context
  // still exists.
  ContextScope scope;
  const Case& c = GetParam();
  kelvo::Error error;
  Scenario s = c.make(error);
  ASSERT_TRUE(error.IsOK()) << error.message;
  ds::MakeSceneDifferentiable(s.scene, error);
  std::vector<kelvo::StateHandle> states{s.scene->CaptureState(error)};
  for (int k = 0; k < c.steps; ++k) {
    s.scene->Step(kDt);
    states.push_back(s.scene->CaptureState(error));
  }
  ASSERT_TRUE(error.IsOK()) << error.message;
  auto* engineScene = dynamic_cast<kelvo::engine::EngineScene*>(s.scene);
  // Per mode (grouped, then column by column) the gradients of every step, last step first.
  std::vector<std::vector<double>> runs[2];
  // Both modes go back over the same recorded states, so a difference can come only from how the
  // gradients are computed.
  for (int mode = 0; mode < 2; ++mode) {
    engineScene->backPropagation->columnByColumn = mode == 1;
    // Clears what the previous mode left behind. Without it the second pass could start from old
    // gradients, as the rod and shell seed adds to the state.
    ds::ResetBackPropagation(s.scene, error);
    for (int k = c.steps; k > 0; --k) {
      ds::PrepareBackPropagate(s.scene, states[size_t(k)], states[size_t(k - 1)], error);
      // Only the last step is seeded; each earlier one receives the gradient left by the step
      // after it.
      if (k == c.steps) s.seed();
      ds::BackPropagate(s.scene, error);
      ASSERT_TRUE(error.IsOK()) << error.message;
      runs[mode].push_back(s.gradients());
    }
  }
  // Index 0 is the last step, since the backward pass stored it first: of three steps, a failure
  // reported at "step 0" concerns the third.
  for (size_t k = 0; k < runs[0].size(); ++k) {
    const std::vector<double>& grouped = runs[0][k];
    const std::vector<double>& reference = runs[1][k];
    ASSERT_EQ(grouped.size(), reference.size());
    double scale = 0.0;
    for (double v : reference) scale = std::max(scale, std::fabs(v));
    // Guards against an empty comparison: if the reference were all zeros, a grouped pass that
    // yielded nothing would match it.
    ASSERT_GT(scale, 1e-6) << "step " << k;
    for (size_t i = 0; i < grouped.size(); ++i) {
      EXPECT_NEAR(grouped[i], reference[i], 1e-8 * scale) << c.name << ": step " << k << ", entry " << i;
    }
  }
}

// The rod has 25 * 4 = 100 DoFs, the shell 16 * 3 = 48, and the chain four joints beside the free
// ball. Three steps suffice to carry gradients across step boundaries.
INSTANTIATE_TEST_SUITE_P(
    Diffsim, GroupedColumns,
    ::testing::Values(Case{"rod_24", [](kelvo::Error& e) { return NodeBody(true, 24, e); }, 3},
                      Case{"shell_3x3", [](kelvo::Error& e) { return NodeBody(false, 3, e); }, 3},
                      Case{"chain_4", [](kelvo::Error& e) { return Chain(4, e); }, 3}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace test_diffsim_grouped_columns
