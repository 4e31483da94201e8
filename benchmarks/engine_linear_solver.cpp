// Linear solvers and preconditioners of the Newton step on a 3D elasticity-like system (the tests' 7-point vector
// Laplacian with coupled 3x3 node blocks, relative tolerance 1e-6), from 12k to 98k DoFs. Each run is Setup (the
// pattern analysis happens once, before timing) plus Solve; counters give the iterations and the DoFs.
// Hand-run: build/benchmarks/engine_linear_solver [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "kelvo_core/utils/task_scheduler.h"
#include "../tests/cpp/engine/solver/test_linear_solver_support.h"  // the test systems
#include "solver/linear_solver.h"

namespace {

using kelvo::LinearSolverParams;
using kelvo::LinearSolverType;
using kelvo::PreconditionerType;
using kelvo::solver::LinearSolver;
using kelvo::solver::LinearSystemLayout;
using kelvo::solver::Vector;

using System = kelvo::solver::testing::TestSystem;

const System& Cached(int m) {
  static std::map<int, std::unique_ptr<System>> cache;
  auto& s = cache[m];
  if (!s) s = std::make_unique<System>(kelvo::solver::testing::BlockLaplacian(m, 3));
  return *s;
}

void Run(benchmark::State& state, LinearSolverType solver, PreconditionerType pc, int m, int workers) {
  const System& s = Cached(m);
  std::unique_ptr<kelvo::TaskScheduler> scheduler = workers > 0 ? std::make_unique<kelvo::TaskScheduler>(workers) : nullptr;
  LinearSystemLayout layout = s.layout;
  layout.scheduler = scheduler.get();
  LinearSolverParams p;
  p.solverType = solver;
  p.preconditionerType = pc;
  p.normType = kelvo::LinearSolverConvergenceNorm::RESIDUAL_L2;
  p.relTol = 1e-6;
  p.absTol = 0.0;
  p.verbosity = kelvo::VerbosityLevel::SILENT;
  LinearSolver ls;
  ls.Setup(s.A, layout, p);  // the pattern analysis, once
  int iterations = 0;
  bool converged = true;
  for (auto _ : state) {
    ls.Setup(s.A, layout, p);
    Vector x = Vector::Zero(s.b.size());
    const auto r = ls.Solve(s.b, x);
    iterations = r.iterations;
    converged = converged && r.converged;
    benchmark::DoNotOptimize(x.data());
  }
  state.counters["iterations"] = iterations;
  state.counters["dofs"] = static_cast<double>(s.b.size());
  if (!converged) state.SkipWithError("did not converge");
}

struct Pair {
  const char* name;
  LinearSolverType solver;
  PreconditionerType pc;
  int workers;
  int maxGrid = 32;  // the direct factorisations of a 3D grid fill in fast: only the smallest size for them
};

const Pair kPairs[] = {
    {"CG/JACOBI", LinearSolverType::CG, PreconditionerType::JACOBI, 0},
    {"CG/BLOCK_JACOBI", LinearSolverType::CG, PreconditionerType::BLOCK_JACOBI, 0},
    {"CG/SSOR", LinearSolverType::CG, PreconditionerType::SSOR, 0},
    {"CG/BLOCK_SSOR", LinearSolverType::CG, PreconditionerType::BLOCK_SSOR, 0},
    {"CG/IC0", LinearSolverType::CG, PreconditionerType::IC0, 0},
    {"CG/AMG", LinearSolverType::CG, PreconditionerType::AMG, 0},
    {"CG/COLORED_SSOR", LinearSolverType::CG, PreconditionerType::COLORED_SSOR, 0},
    {"PARALLEL_CG/COLORED_SSOR/8w", LinearSolverType::PARALLEL_CG, PreconditionerType::COLORED_SSOR, 8},
    {"PARALLEL_CG/BLOCK_JACOBI/8w", LinearSolverType::PARALLEL_CG, PreconditionerType::BLOCK_JACOBI, 8},
    {"ASYNC_CG/BLOCK_JACOBI/8w", LinearSolverType::ASYNC_CG, PreconditionerType::BLOCK_JACOBI, 8},
    {"AUGMENTED_CG/BLOCK_JACOBI", LinearSolverType::AUGMENTED_CG, PreconditionerType::BLOCK_JACOBI, 0},
    {"MINRES/BLOCK_JACOBI", LinearSolverType::MINRES, PreconditionerType::BLOCK_JACOBI, 0},
    {"GMRES/ILU0", LinearSolverType::GMRES, PreconditionerType::ILU0, 0},
    {"LDLT", LinearSolverType::LDLT, PreconditionerType::NONE, 0, 16},
    {"LU", LinearSolverType::LU, PreconditionerType::NONE, 0, 16},
};

const bool kRegistered = [] {
  for (const Pair& pair : kPairs) {
    for (int m : {16, 24, 32}) {
      if (m > pair.maxGrid) continue;
      const std::string name = std::string(pair.name) + "/dofs:" + std::to_string(3 * m * m * m);
      benchmark::RegisterBenchmark(name.c_str(), [pair, m](benchmark::State& state) {
        Run(state, pair.solver, pair.pc, m, pair.workers);
      })->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace
