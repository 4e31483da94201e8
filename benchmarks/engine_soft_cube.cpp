// A soft Neo-Hookean cube resting on a plane, n x n x n cells of six tetrahedra (1296, 10368 and
// 105456 elements), with 0 or 8 worker threads.
// - BM_SoftCubeStep: steps per second of the whole implicit step, with the time per step spent in
//   Hessian assemblies (every element's energy, gradient and Hessian, gathered into the sparse
//   matrix) and in linear solves (setup and solve), as the step measures them (StepStatistics).
// - BM_SoftCubeAssembly and BM_SoftCubeLinearSolve: one of each measured apart at the resting state:
//   the body's energy with its Hessian and the compressed matrix the Newton step builds, and one
//   solve of it with the default LinearSolverParams to their relative tolerance (analysis included
//   the first time only).
// Hand-run: build/benchmarks/engine_soft_cube
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "bodies/soft/soft_body.h"
#include "bodies/soft/soft_body_energy.h"
#include "kelvo_core/utils/task_scheduler.h"
#include "world/body_store.h"
#include "world/world.h"
#include "solver/linear_solver.h"

namespace {

using namespace kelvo::physics;

struct Cube {
  std::unique_ptr<kelvo::TaskScheduler> scheduler;
  PhysicsWorld world;
  SoftBodyId id = 0;
};

// A cube of side 0.5 m on the plane y = 0, settled from 1 mm above it: 30 steps (10 for the largest, whose
// steps take long), taken once per size and restored by every benchmark of that size.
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
  static std::map<int, kelvo::DynamicArray<uint8_t>> settled;
  auto& state = settled[n];
  if (state.empty()) {
    kelvo::TaskScheduler settling(8);
    kelvo::ScopedTaskScheduler fast(&settling);
    const int steps = n > 20 ? 10 : 30;
    for (int s = 0; s < steps && error.IsOK(); ++s) cube->world.Step(1.0 / 60.0, error);
    if (error.IsOK()) cube->world.CaptureState(state, error);
  } else {
    cube->world.RestoreState(state.AsSpan(), error);
  }
  return error.IsOK() ? std::move(cube) : nullptr;
}

void Sizes(benchmark::internal::Benchmark* b) { b->ArgsProduct({{6, 12, 26}, {0, 1, 8}})->ArgNames({"cells", "workers"}); }

void BM_SoftCubeStep(benchmark::State& state) {
  auto cube = MakeCube(int(state.range(0)), int(state.range(1)));
  if (!cube) return state.SkipWithError("setup failed");
  kelvo::ScopedTaskScheduler scope(cube->scheduler.get());
  kelvo::Error error;
  cube->world.Step(1.0 / 60.0, error);  // the analyses of the pattern, kept by every later step
  double newton = 0.0, linear = 0.0, assembly = 0.0, solve = 0.0, total = 0.0;
  for (auto _ : state) {
    cube->world.Step(1.0 / 60.0, error);
    const StepStatistics& stats = cube->world.GetStatistics();
    newton += stats.iterations;
    linear += stats.linearIterations;
    assembly += stats.assemblySeconds;
    solve += stats.linearSolveSeconds;
    total += stats.stepSeconds;
  }
  const double steps = double(state.iterations());
  state.SetItemsProcessed(state.iterations());  // steps per second
  state.counters["elements"] = double(cube->world.Bodies().FindSoft(cube->id, error)->NumElements());
  state.counters["newton"] = newton / steps;
  state.counters["linear_its"] = linear / steps;
  state.counters["assembly_ms"] = 1e3 * assembly / steps;
  state.counters["solve_ms"] = 1e3 * solve / steps;
  state.counters["assembly_%"] = 100.0 * assembly / total;
  state.counters["solve_%"] = 100.0 * solve / total;
}

// The body's energy with its Hessian at the current state, as one Newton iteration assembles it:
// node poses at rest on the step's coordinates (3 per node, in node order), the energy of one step.
struct CubeSystem {
  std::vector<kelvo::bodies::RigidPose> poses;
  std::unique_ptr<kelvo::energies::SoftBodyEnergy> energy;
  kelvo::solver::Vector u;

  explicit CubeSystem(const SoftBody& body) : u(kelvo::solver::Vector::Zero(3 * body.NumNodes())) {
    for (int32_t n = 0; n < body.NumNodes(); ++n) {
      kelvo::bodies::RigidPose p;
      p.point = true;
      p.offset = 3 * n;
      p.x0 = p.x = Eigen::Map<const Eigen::Vector3d>(&body.positions[3 * size_t(n)]);
      poses.push_back(p);
    }
    kelvo::energies::SoftBodyTerm term;
    term.body = &body;
    term.gravity = Eigen::Vector3d(0.0, -9.81, 0.0);
    energy = std::make_unique<kelvo::energies::SoftBodyEnergy>(std::vector<kelvo::energies::SoftBodyTerm>{term}, 1.0 / 60.0);
  }
  void Assemble(int want, kelvo::solver::Assembly& out, kelvo::solver::SparseMatrix& A) const {
    out.Reset(int(u.size()), want);
    energy->Add(u, poses, out);
    if (want & kelvo::solver::Assembly::kHessian) out.ToMatrix(int(u.size()), A);
  }
};

void BM_SoftCubeAssembly(benchmark::State& state) {
  auto cube = MakeCube(int(state.range(0)), int(state.range(1)));
  if (!cube) return state.SkipWithError("setup failed");
  kelvo::ScopedTaskScheduler scope(cube->scheduler.get());
  kelvo::Error error;
  const CubeSystem system(*cube->world.Bodies().FindSoft(cube->id, error));
  kelvo::solver::SparseMatrix A;
  for (auto _ : state) {
    kelvo::solver::Assembly assembly;
    system.Assemble(kelvo::solver::Assembly::kHessian, assembly, A);
    benchmark::DoNotOptimize(A.nonZeros());
  }
  state.counters["nonzeros"] = double(A.nonZeros());
}

void BM_SoftCubeLinearSolve(benchmark::State& state) {
  auto cube = MakeCube(int(state.range(0)), int(state.range(1)));
  if (!cube) return state.SkipWithError("setup failed");
  kelvo::ScopedTaskScheduler scope(cube->scheduler.get());
  kelvo::Error error;
  const SoftBody& body = *cube->world.Bodies().FindSoft(cube->id, error);
  const CubeSystem system(body);
  kelvo::solver::Assembly assembly;
  kelvo::solver::SparseMatrix A;
  system.Assemble(kelvo::solver::Assembly::kGradient | kelvo::solver::Assembly::kHessian, assembly, A);
  kelvo::solver::LinearSystemLayout layout;
  layout.blockSizes.assign(size_t(body.NumNodes()), 3);
  layout.scheduler = kelvo::TaskScheduler::GetCurrent();
  kelvo::solver::LinearSolver solver;
  const kelvo::LinearSolverParams params;
  solver.Setup(A, layout, params);  // the pattern analysis, once (reused by every step)
  const kelvo::solver::Vector b = -assembly.gradient;
  int iterations = 0;
  for (auto _ : state) {
    solver.Setup(A, layout, params);
    kelvo::solver::Vector x = kelvo::solver::Vector::Zero(A.rows());
    iterations = solver.Solve(b, x).iterations;
  }
  state.counters["iterations"] = iterations;
}

BENCHMARK(BM_SoftCubeStep)->Apply(Sizes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SoftCubeAssembly)->Apply(Sizes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SoftCubeLinearSolve)->Apply(Sizes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
