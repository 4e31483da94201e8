// A soft Neo-Hookean cube resting on a plane, n x n x n cells of six tetrahedra (1296, 10368 and
// 105456 elements): steps per second of the whole implicit step, and the two main parts of one
// Newton iteration measured apart at the resting state: assembly (every element's energy,
// gradient and Hessian, scattered into the sparse matrix) and the linear solve of that matrix
// (default LinearSolverParams, analysis included the first time only). 0 or 8 worker threads.
// Hand-run: build/benchmarks/engine_soft_cube

#include <benchmark/benchmark.h>

#include <memory>

#include "actors/soft_body.h"
#include "energies/materials/soft_elements.h"
#include "kelvo_core/utils/task_scheduler.h"
#include "physics/world.h"
#include "solver/linear_solver.h"

namespace {

using namespace kelvo::physics;

struct Cube {
  std::unique_ptr<kelvo::TaskScheduler> scheduler;
  PhysicsWorld world;
  SoftBodyId id = 0;
};

// A cube of side 0.5 m on the plane y = 0, settled by 20 steps (one for the largest, whose steps
// take long).
std::unique_ptr<Cube> MakeCube(int n, int workers) {
  auto cube = std::make_unique<Cube>();
  if (workers > 0) cube->scheduler = std::make_unique<kelvo::TaskScheduler>(workers);
  kelvo::ScopedTaskScheduler scope(cube->scheduler.get());
  kelvo::Error error;
  RigidBodyDesc ground;
  ground.shape = Shape::CreatePlane(kelvo::Real3{{0.0, 1.0, 0.0}}, 0.0, error);
  ground.isStatic = true;
  cube->world.CreateBody(ground, error);
  SoftBodyDesc desc;
  const double side = 0.5;
  auto id = [n](int i, int j, int k) { return int32_t(i + (n + 1) * (j + (n + 1) * k)); };
  for (int k = 0; k <= n; ++k) {
    for (int j = 0; j <= n; ++j) {
      for (int i = 0; i <= n; ++i) desc.positions.insert(desc.positions.end(), {side * i / n, side * j / n + 0.001, side * k / n});
    }
  }
  const int corners[24] = {0, 1, 3, 7, 0, 5, 1, 7, 0, 2, 3, 7, 0, 6, 2, 7, 0, 4, 5, 7, 0, 6, 4, 7};
  for (int k = 0; k < n; ++k) {
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < n; ++i) {
        for (int c : corners) desc.tets.push_back(id(i + (c & 1), j + ((c >> 1) & 1), k + ((c >> 2) & 1)));
      }
    }
  }
  desc.material.type = kelvo::SoftMaterialType::NEO_HOOKEAN;
  desc.material.neoHookean.youngsModulus = 1e5;
  desc.material.neoHookean.poissonRatio = 0.4;
  desc.material.massDampingCoefficient = 1.0;
  cube->id = cube->world.CreateSoftBody(desc, error);
  const int settle = n > 20 ? 1 : 20;
  for (int s = 0; s < settle && error.IsOK(); ++s) cube->world.Step(1.0 / 60.0, error);
  return error.IsOK() ? std::move(cube) : nullptr;
}

void Sizes(benchmark::internal::Benchmark* b) { b->ArgsProduct({{6, 12, 26}, {0, 8}})->ArgNames({"cells", "workers"}); }

void BM_SoftCubeStep(benchmark::State& state) {
  auto cube = MakeCube(int(state.range(0)), int(state.range(1)));
  if (!cube) return state.SkipWithError("setup failed");
  kelvo::ScopedTaskScheduler scope(cube->scheduler.get());
  kelvo::Error error;
  for (auto _ : state) cube->world.Step(1.0 / 60.0, error);
  state.SetItemsProcessed(state.iterations());  // steps per second
  state.counters["elements"] = double(cube->world.FindSoft(cube->id, error)->NumElements());
  state.counters["newton"] = cube->world.GetStatistics().iterations;
}

// The element terms with Hessians and their scatter into the sparse matrix over the free nodes.
kelvo::solver::SparseMatrix Assemble(const SoftBody& body, kelvo::materials::ElementBuffers& buffers) {
  kelvo::materials::SoftElementTerms terms;
  kelvo::materials::EvaluateSoftElements(kelvo::TaskScheduler::GetCurrent(), body.Elements(), body.positions.data(), terms,
                                         kelvo::materials::EvalLevel::kHessian, buffers);
  std::vector<Eigen::Triplet<double>> triplets;
  triplets.reserve(size_t(body.NumElements()) * 144 + body.positions.size());
  for (int32_t e = 0; e < body.NumElements(); ++e) {
    const int32_t* t = &body.tets[size_t(e) * 4];
    for (int a = 0; a < 4; ++a) {
      for (int b = 0; b < 4; ++b) {
        for (int i = 0; i < 3; ++i) {
          for (int j = 0; j < 3; ++j) triplets.emplace_back(3 * t[a] + i, 3 * t[b] + j, buffers.hessian[size_t(e)](3 * a + i, 3 * b + j));
        }
      }
    }
  }
  // The lumped mass over h² keeps the matrix definite, as the inertia term does in the step.
  for (size_t d = 0; d < body.positions.size(); ++d) triplets.emplace_back(int(d), int(d), body.nodeMass[d / 3] * 3600.0);
  kelvo::solver::SparseMatrix A(int(body.positions.size()), int(body.positions.size()));
  A.setFromTriplets(triplets.begin(), triplets.end());
  return A;
}

void BM_SoftCubeAssembly(benchmark::State& state) {
  auto cube = MakeCube(int(state.range(0)), int(state.range(1)));
  if (!cube) return state.SkipWithError("setup failed");
  kelvo::ScopedTaskScheduler scope(cube->scheduler.get());
  kelvo::Error error;
  const SoftBody& body = *cube->world.FindSoft(cube->id, error);
  kelvo::materials::ElementBuffers buffers;
  for (auto _ : state) benchmark::DoNotOptimize(Assemble(body, buffers).nonZeros());
}

void BM_SoftCubeLinearSolve(benchmark::State& state) {
  auto cube = MakeCube(int(state.range(0)), int(state.range(1)));
  if (!cube) return state.SkipWithError("setup failed");
  kelvo::ScopedTaskScheduler scope(cube->scheduler.get());
  kelvo::Error error;
  const SoftBody& body = *cube->world.FindSoft(cube->id, error);
  kelvo::materials::ElementBuffers buffers;
  const kelvo::solver::SparseMatrix A = Assemble(body, buffers);
  kelvo::solver::LinearSystemLayout layout;
  layout.blockSizes.assign(size_t(body.NumNodes()), 3);
  layout.scheduler = kelvo::TaskScheduler::GetCurrent();
  kelvo::solver::LinearSolver solver;
  const kelvo::LinearSolverParams params;
  solver.Setup(A, layout, params);  // the pattern analysis, once (reused by every step)
  const kelvo::solver::Vector b = kelvo::solver::Vector::Ones(A.rows());
  int iterations = 0;
  for (auto _ : state) {
    solver.Setup(A, layout, params);
    kelvo::solver::Vector x = kelvo::solver::Vector::Zero(A.rows());
    iterations = solver.Solve(b, x).iterations;
  }
  state.counters["iterations"] = iterations;
}

BENCHMARK(BM_SoftCubeStep)->Apply(Sizes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SoftCubeAssembly)->Apply(Sizes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SoftCubeLinearSolve)->Apply(Sizes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
