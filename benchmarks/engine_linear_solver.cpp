// Linear solvers and preconditioners of the Newton step on a 3D elasticity-like system (the 7-point vector
// Laplacian with coupled 3x3 node blocks, relative tolerance 1e-6), from 12k to 98k DoFs. Each run is Setup (the
// pattern analysis happens once, before timing) plus Solve; counters give the iterations and the DoFs.
// Hand-run: build/benchmarks/engine_linear_solver [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <string>

#include "kelvo_core/utils/task_scheduler.h"
#include "solver/linear_solver.h"

namespace {

using kelvo::LinearSolverParams;
using kelvo::LinearSolverType;
using kelvo::PreconditionerType;
using kelvo::solver::LinearSolver;
using kelvo::solver::LinearSystemLayout;
using kelvo::solver::SparseMatrix;
using kelvo::solver::Vector;

struct System {
  SparseMatrix A;
  LinearSystemLayout layout;
  Vector b;
};

System VectorLaplacian(int m) {
  const int nodes = m * m * m, n = 3 * nodes;
  std::vector<Eigen::Triplet<double>> t;
  auto id = [m](int x, int y, int z) { return (z * m + y) * m + x; };
  auto add = [&](int i, int j, double w) {
    for (int a = 0; a < 3; ++a) {
      for (int c = 0; c < 3; ++c) t.emplace_back(3 * i + a, 3 * j + c, w * (a == c ? 1.0 : 0.3));
    }
  };
  for (int z = 0; z < m; ++z) {
    for (int y = 0; y < m; ++y) {
      for (int x = 0; x < m; ++x) {
        const int i = id(x, y, z);
        add(i, i, 6.0);
        const int nb[3][3] = {{x + 1, y, z}, {x, y + 1, z}, {x, y, z + 1}};
        for (const auto& q : nb) {
          if (q[0] < m && q[1] < m && q[2] < m) {
            add(i, id(q[0], q[1], q[2]), -1.0);
            add(id(q[0], q[1], q[2]), i, -1.0);
          }
        }
      }
    }
  }
  System s;
  s.A.resize(n, n);
  s.A.setFromTriplets(t.begin(), t.end());
  s.A.makeCompressed();
  s.layout.blockSizes.assign(static_cast<size_t>(nodes), 3);
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  s.b.resize(n);
  for (int i = 0; i < n; ++i) s.b[i] = u(rng);
  return s;
}

const System& Cached(int m) {
  static std::map<int, std::unique_ptr<System>> cache;
  auto& s = cache[m];
  if (!s) s = std::make_unique<System>(VectorLaplacian(m));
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
    {"LDLT", LinearSolverType::LDLT, PreconditionerType::NONE, 0},
    {"LU", LinearSolverType::LU, PreconditionerType::NONE, 0},
};

const bool kRegistered = [] {
  for (const Pair& pair : kPairs) {
    for (int m : {16, 24, 32}) {
      const std::string name = std::string(pair.name) + "/dofs:" + std::to_string(3 * m * m * m);
      benchmark::RegisterBenchmark(name.c_str(), [pair, m](benchmark::State& state) {
        Run(state, pair.solver, pair.pc, m, pair.workers);
      })->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace
