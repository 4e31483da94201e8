// Determinism across worker counts, reuse of the pattern analysis, the recycled subspace of AUGMENTED_CG and the
// warning of the CUDA kinds.
#include <gtest/gtest.h>

#include <cstring>

#include "kelvo/context.h"
#include "solver/linear/direct.h"
#include "test_linear_solver_support.h"

namespace kelvo::solver::test_linear_solver_reuse {
namespace {

using testing::BlockLaplacian;
using testing::RigidChain;
using testing::TestSystem;

LinearSolverParams Params(LinearSolverType solver, PreconditionerType preconditioner) {
  LinearSolverParams p;
  p.solverType = solver;
  p.preconditionerType = preconditioner;
  p.relTol = 1e-9;
  p.absTol = 0.0;
  p.verbosity = VerbosityLevel::SILENT;
  return p;
}

// Every solver gives the same bits with no scheduler and with 1, 2 and 7 workers (systems of more than one
// reduction chunk, so that the parallel paths really split the work).
TEST(LinearSolverDeterminism, BitIdenticalForAnyWorkerCount) {
  const std::vector<std::pair<const char*, TestSystem>> systems = {{"vector Laplacian", BlockLaplacian(10, 3)},
                                                                   {"rigid chain", RigidChain(400, true)}};
  const LinearSolverType solvers[] = {LinearSolverType::CG,     LinearSolverType::PARALLEL_CG,
                                      LinearSolverType::ASYNC_CG, LinearSolverType::AUGMENTED_CG,
                                      LinearSolverType::MINRES, LinearSolverType::GMRES,
                                      LinearSolverType::AUTO,   LinearSolverType::LDLT};
  const PreconditionerType preconditioners[] = {PreconditionerType::PER_ACTOR, PreconditionerType::BLOCK_JACOBI,
                                                PreconditionerType::COLORED_SSOR, PreconditionerType::AMG,
                                                PreconditionerType::SYM_INVERSE};
  for (const auto& [name, s] : systems) {
    for (LinearSolverType solver : solvers) {
      for (PreconditionerType pc : preconditioners) {
        SCOPED_TRACE(::testing::Message() << name << ", solver " << int(solver) << ", preconditioner " << int(pc));
        std::vector<Vector> solutions;
        std::vector<int> iterations;
        for (int workers : {-1, 0, 1, 2, 7}) {
          std::unique_ptr<TaskScheduler> scheduler = workers >= 0 ? std::make_unique<TaskScheduler>(workers) : nullptr;
          LinearSystemLayout layout = s.layout;
          layout.scheduler = scheduler.get();
          LinearSolver ls;
          ls.Setup(s.A, layout, Params(solver, pc));
          Vector x = Vector::Zero(s.b.size());
          for (int repeat = 0; repeat < 2; ++repeat) {  // a second solve (AUGMENTED_CG recycles)
            const LinearSolveResult r = ls.Solve(s.b, x);
            ASSERT_TRUE(r.converged) << r.message;
            iterations.push_back(r.iterations);
            x = x * 0.5;
          }
          solutions.push_back(x);
        }
        for (size_t i = 1; i < solutions.size(); ++i) {
          EXPECT_EQ(std::memcmp(solutions[i].data(), solutions[0].data(), sizeof(double) * solutions[0].size()), 0)
              << "run " << i;
        }
        for (size_t i = 2; i < iterations.size(); ++i) EXPECT_EQ(iterations[i], iterations[i % 2]);
      }
    }
  }
}

// New values on the same pattern reuse the analysis (and give the new solution); a new pattern is analysed.
// Every solver and preconditioner keeps what depends on the pattern only; a stale value anywhere would give a wrong
// solution, and (for the exact preconditioners) more than one iteration.
TEST(LinearSolverReuse, PatternAnalysisIsKeptWhileThePatternIs) {
  const TestSystem s = BlockLaplacian(12, 1);  // 1728 rows: the sparse factorisations
  std::vector<std::pair<LinearSolverType, PreconditionerType>> cases = {
      {LinearSolverType::LDLT, PreconditionerType::NONE}, {LinearSolverType::LU, PreconditionerType::NONE}};
  for (int pc = 0; pc < static_cast<int>(PreconditionerType::COUNT); ++pc) {
    cases.emplace_back(LinearSolverType::CG, static_cast<PreconditionerType>(pc));
  }
  auto exact = [](PreconditionerType pc) {
    return pc == PreconditionerType::LU || pc == PreconditionerType::LDLT || pc == PreconditionerType::SYM_INVERSE ||
           pc == PreconditionerType::PER_ACTOR;  // one actor spanning the system: its exact factorisation
  };
  for (const auto& [solver, pc] : cases) {
    SCOPED_TRACE(::testing::Message() << "solver " << int(solver) << ", preconditioner " << int(pc));
    LinearSolver ls;
    LinearSolverParams p = Params(solver, pc);
    p.normType = LinearSolverConvergenceNorm::RESIDUAL_L2;
    p.relTol = 1e-10;
    auto check = [&](const SparseMatrix& A, int analyses) {
      ls.Setup(A, s.layout, p);
      Vector x;
      const LinearSolveResult r = ls.Solve(s.b, x);
      ASSERT_TRUE(r.converged) << r.message;
      const SparseMatrix compressed = A;
      EXPECT_LE((compressed * x - s.b).norm(), 2e-10 * s.b.norm());
      if (exact(pc)) {
        EXPECT_EQ(r.iterations, 1);
      }
      EXPECT_EQ(ls.PatternAnalyses(), analyses);
    };
    for (int round = 0; round < 3; ++round) {  // new values: the diagonal grows
      SparseMatrix A = s.A;
      A.diagonal().array() += 2.0 * round;
      check(A, 1);
    }
    // The same pattern in uncompressed storage is still the same pattern.
    SparseMatrix uncompressed = s.A * 4.0;
    uncompressed.uncompress();
    check(uncompressed, 1);
    // A new coupling: a new pattern.
    SparseMatrix widened = s.A;
    widened.coeffRef(0, 100) = -0.5;
    widened.coeffRef(100, 0) = -0.5;
    widened.makeCompressed();
    check(widened, 2);
  }
  // Switching between the direct kinds across a pattern change: each factorisation sees the new pattern.
  {
    LinearSolver ls;
    SparseMatrix widened = s.A;
    widened.coeffRef(3, 700) = widened.coeffRef(700, 3) = -0.5;
    widened.makeCompressed();
    const std::pair<LinearSolverType, const SparseMatrix*> steps[] = {{LinearSolverType::LDLT, &s.A},
                                                                      {LinearSolverType::LU, &s.A},
                                                                      {LinearSolverType::LU, &widened},
                                                                      {LinearSolverType::LDLT, &widened},
                                                                      {LinearSolverType::LU, &s.A},
                                                                      {LinearSolverType::LDLT, &s.A}};
    for (const auto& [solver, A] : steps) {
      ls.Setup(*A, s.layout, Params(solver, PreconditionerType::NONE));
      Vector x;
      ASSERT_TRUE(ls.Solve(s.b, x).converged);
      EXPECT_LE((*A * x - s.b).norm(), 1e-10 * s.b.norm());
    }
  }
  // The sparse factorisations themselves analyse once per pattern.
  for (linear::DirectKind kind : {linear::DirectKind::LDLT, linear::DirectKind::LU}) {
    linear::DirectFactor factor;
    std::string error;
    ASSERT_TRUE(factor.Factorize(s.A, kind, true, error)) << error;
    ASSERT_FALSE(factor.IsDense());
    const SparseMatrix doubled = s.A * 2.0;
    ASSERT_TRUE(factor.Factorize(doubled, kind, false, error));
    EXPECT_EQ(factor.Analyses(), 1);
    Vector x;
    factor.Solve(s.b, x);
    EXPECT_LE((doubled * x - s.b).norm(), 1e-10 * s.b.norm());
  }
}

// Recycling: solving the same system again starts from the projection on the kept directions, and needs fewer
// iterations than the first solve; the kept space survives new values (it is re-projected).
TEST(LinearSolverReuse, AugmentedCgRecyclesItsSubspace) {
  const TestSystem s = BlockLaplacian(10, 1);
  LinearSolver ls;
  LinearSolverParams p = Params(LinearSolverType::AUGMENTED_CG, PreconditionerType::NONE);
  ls.Setup(s.A, s.layout, p);
  Vector x = Vector::Zero(s.b.size());
  const LinearSolveResult first = ls.Solve(s.b, x);
  ASSERT_TRUE(first.converged);
  x.setZero();
  const LinearSolveResult second = ls.Solve(s.b, x);
  ASSERT_TRUE(second.converged);
  EXPECT_LT(second.iterations, first.iterations);
  const SparseMatrix scaled = s.A * 1.5;
  ls.Setup(scaled, s.layout, p);
  x.setZero();
  const LinearSolveResult third = ls.Solve(s.b, x);
  EXPECT_TRUE(third.converged);
  EXPECT_LE((scaled * x - s.b).norm(), 2e-9 * s.b.norm());
}

// Each CUDA kind runs its CPU counterpart and a solver warns once about it, naming both kinds.
TEST(LinearSolverCuda, SubstitutionIsLoggedOncePerSolver) {
  const TestSystem s = RigidChain(10, true);
  struct Case {
    LinearSolverType cuda;
    LinearSolverType cpu;
    const char* cudaName;
    const char* cpuName;
  };
  const Case cases[] = {
      {LinearSolverType::CUDA_CG, LinearSolverType::CG, "CUDA_CG", "running CG"},
      {LinearSolverType::CUDA_GMRES, LinearSolverType::GMRES, "CUDA_GMRES", "running GMRES"},
      {LinearSolverType::EXPERIMENTAL_CUDA_SPARSE_CHOLESKY, LinearSolverType::LDLT, "EXPERIMENTAL_CUDA_SPARSE_CHOLESKY", "running LDLT"},
      {LinearSolverType::EXPERIMENTAL_CUDA_SPARSE_LDLT, LinearSolverType::LDLT, "EXPERIMENTAL_CUDA_SPARSE_LDLT", "running LDLT"},
      {LinearSolverType::EXPERIMENTAL_CUDA_SPARSE_LU, LinearSolverType::LU, "EXPERIMENTAL_CUDA_SPARSE_LU", "running LU"},
  };
  std::vector<std::pair<LogChannel, std::string>> messages;
  Context::SetLogCallbackInternal(
      [&](LogChannel channel, const char* message, const char*, int) { messages.emplace_back(channel, message); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cudaName);
    for (VerbosityLevel verbosity : {VerbosityLevel::WARNING, VerbosityLevel::SILENT}) {
      messages.clear();
      LinearSolver ls;
      LinearSolverParams p = Params(c.cuda, PreconditionerType::JACOBI);
      p.verbosity = verbosity;
      for (int i = 0; i < 3; ++i) {
        ls.Setup(s.A, s.layout, p);
        Vector x;
        EXPECT_TRUE(ls.Solve(s.b, x).converged);
        EXPECT_EQ(ls.EffectiveSolverType(), c.cpu);
      }
      if (verbosity == VerbosityLevel::SILENT) {
        EXPECT_TRUE(messages.empty());
        continue;
      }
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0].first, LogChannel::WARNING);
      EXPECT_NE(messages[0].second.find(std::string(c.cudaName) + " is not available"), std::string::npos);
      EXPECT_NE(messages[0].second.find(c.cpuName), std::string::npos);
    }
  }
  Context::SetLogCallbackInternal({});
}

// VERBOSE logs every iteration and a summary; WARNING logs a solve that fails and nothing for one that converges.
TEST(LinearSolverLog, VerbosityControlsTheLog) {
  const TestSystem s = RigidChain(10, true);
  std::vector<std::pair<LogChannel, std::string>> messages;
  Context::SetLogCallbackInternal(
      [&](LogChannel channel, const char* message, const char*, int) { messages.emplace_back(channel, message); });
  Context::EnableLogChannelInternal(LogChannel::VERBOSE, true);
  LinearSolverParams p = Params(LinearSolverType::CG, PreconditionerType::JACOBI);
  p.verbosity = VerbosityLevel::VERBOSE;
  LinearSolver ls;
  ls.Setup(s.A, s.layout, p);
  Vector x;
  const LinearSolveResult r = ls.Solve(s.b, x);
  int perIteration = 0, summaries = 0;
  for (const auto& [channel, text] : messages) {
    perIteration += channel == LogChannel::VERBOSE && text.find("CG iteration") != std::string::npos;
    summaries += channel == LogChannel::INFO && text.find("converged in") != std::string::npos;
  }
  EXPECT_EQ(perIteration, r.iterations + 1);
  EXPECT_EQ(summaries, 1);
  Context::EnableLogChannelInternal(LogChannel::VERBOSE, false);
  messages.clear();
  p.verbosity = VerbosityLevel::WARNING;
  ls.Setup(s.A, s.layout, p);
  x.setZero();
  ls.Solve(s.b, x);
  EXPECT_TRUE(messages.empty());
  p.maxIter = 1;
  ls.Setup(s.A, s.layout, p);
  x.setZero();
  ls.Solve(s.b, x);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, LogChannel::WARNING);
  EXPECT_NE(messages[0].second.find("did not converge"), std::string::npos);
  Context::SetLogCallbackInternal({});
}

}  // namespace
}  // namespace kelvo::solver::test_linear_solver_reuse
