// Convergence of every solver and preconditioner, indefinite systems, the exact PER_ACTOR preconditioner, and the
// stopping parameters (norms, tolerances, limits).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <utility>

#include "base/avx_target.h"
#include "kelvo_core/utils/task_scheduler.h"
#include "solver/linear/direct.h"
#include "solver/linear/parallel.h"
#include "test_linear_solver_support.h"

namespace kelvo::solver::test_linear_solver {
namespace {

using testing::BlockLaplacian;
using testing::DirectSolution;
using testing::RigidChain;
using testing::TestSystem;
using testing::TrueResidual;

constexpr LinearSolverType kIterative[] = {
    LinearSolverType::CG,     LinearSolverType::PARALLEL_CG, LinearSolverType::ASYNC_CG,
    LinearSolverType::AUGMENTED_CG, LinearSolverType::MINRES, LinearSolverType::GMRES,
    LinearSolverType::CUDA_CG, LinearSolverType::CUDA_GMRES, LinearSolverType::AUTO};
constexpr LinearSolverType kDirect[] = {LinearSolverType::LDLT, LinearSolverType::LU,
                                        LinearSolverType::EXPERIMENTAL_CUDA_SPARSE_CHOLESKY,
                                        LinearSolverType::EXPERIMENTAL_CUDA_SPARSE_LDLT,
                                        LinearSolverType::EXPERIMENTAL_CUDA_SPARSE_LU};

LinearSolverParams Params(LinearSolverType solver, PreconditionerType preconditioner, double relTol = 1e-10) {
  LinearSolverParams p;
  p.solverType = solver;
  p.preconditionerType = preconditioner;
  p.normType = LinearSolverConvergenceNorm::RESIDUAL_L2;
  p.absTol = 0.0;
  p.relTol = relTol;
  p.verbosity = VerbosityLevel::SILENT;
  return p;
}

struct NamedSystem {
  const char* name;
  TestSystem system;
};

std::vector<NamedSystem> SpdSystems() {
  TestSystem laplacian = BlockLaplacian(10, 1);
  laplacian.layout.blockSizes.clear();  // no blocks: the block preconditioners work on single rows
  return {{"Laplacian 10^3", laplacian},
          {"vector Laplacian 9^3 x 3", BlockLaplacian(9, 3)},
          {"rigid chain of 120 bodies", RigidChain(120, true)}};
}

// Converged, with the true residual within the tolerance (the iteration's own residual may drift a little from
// the true one: a factor 2 is allowed), and the solution equal to a direct solve's.
void ExpectSolved(const TestSystem& s, const LinearSolveResult& r, const Vector& x, double relTol) {
  const Vector reference = DirectSolution(s.A, s.b);
  EXPECT_TRUE(r.converged) << r.message;
  EXPECT_FALSE(r.diverged);
  EXPECT_TRUE(r.message.empty()) << r.message;
  EXPECT_LE(TrueResidual(s.A, s.b, x), 2.0 * relTol * s.b.norm());
  EXPECT_LE((x - reference).norm(), 1e-6 * reference.norm());
}

TEST(LinearSolver, EveryIterativeSolverWithEveryPreconditionerConvergesOnSpdSystems) {
  for (const NamedSystem& named : SpdSystems()) {
    for (LinearSolverType solver : kIterative) {
      for (int pc = 0; pc < static_cast<int>(PreconditionerType::COUNT); ++pc) {
        const auto preconditioner = static_cast<PreconditionerType>(pc);
        SCOPED_TRACE(::testing::Message() << named.name << ", solver " << int(solver) << ", preconditioner " << pc);
        LinearSolver ls;
        ls.Setup(named.system.A, named.system.layout, Params(solver, preconditioner));
        Vector x = Vector::Zero(named.system.b.size());
        const LinearSolveResult r = ls.Solve(named.system.b, x);
        ExpectSolved(named.system, r, x, 1e-10);
        EXPECT_FALSE(r.notSpd);
        EXPECT_GE(r.iterations, 1);
        EXPECT_NEAR(r.initialResidualNorm, named.system.b.norm(), 1e-12 * named.system.b.norm());
      }
    }
  }
}

TEST(LinearSolver, DirectSolversSolveInOneStep) {
  for (const NamedSystem& named : SpdSystems()) {
    for (LinearSolverType solver : kDirect) {
      SCOPED_TRACE(::testing::Message() << named.name << ", solver " << int(solver));
      LinearSolver ls;
      ls.Setup(named.system.A, named.system.layout, Params(solver, PreconditionerType::NONE));
      Vector x;  // wrong size: taken as a zero initial guess
      const LinearSolveResult r = ls.Solve(named.system.b, x);
      ExpectSolved(named.system, r, x, 1e-12);
      EXPECT_EQ(r.iterations, 1);
      EXPECT_FALSE(r.notSpd);
      EXPECT_NEAR(r.residualNorm, TrueResidual(named.system.A, named.system.b, x), 1e-14 * named.system.b.norm());
      // (the Newton solve's forcing check takes this norm in place of ResidualNorm's: the same bits)
      EXPECT_TRUE(r.residualExact);
      EXPECT_EQ(r.residualNorm, ls.ResidualNorm(x, named.system.b));
    }
  }
}

// The preconditioners that solve exactly make any Krylov solver converge in one iteration.
// The dense block inverses of a block-diagonal preconditioner, for blocks of 1, 3, 4 and 6 rows (3 and 6 have a
// fixed-size path) and an indefinite block: each applied to the block's columns gives the identity. The rows
// also couple each block to its neighbours (entries a block's inverse must leave out), some 6- and 3-row blocks
// lack entries of their own (rows whose block columns are not all there: read entry by entry), and the matrix is
// inverted compressed and with room left at every row's end (whose unused slots must not be read).
TEST(LinearSolver, BlockInversesInvertEveryBlock) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  const std::vector<int> sizes = {6, 3, 1, 4, 6, 3, 6, 3, 6};
  const std::vector<bool> holes = {false, false, false, false, false, false, true, true, false};
  linear::Partition part;
  std::vector<Eigen::MatrixXd> blocks;
  std::vector<Eigen::Triplet<double>> entries;
  for (size_t b = 0; b < sizes.size(); ++b) {
    const int s = sizes[b], begin = part.offsets.back();
    Eigen::MatrixXd m(s, s);
    for (double& v : m.reshaped()) v = uniform(random);
    Eigen::MatrixXd block = m * m.transpose() + 0.1 * Eigen::MatrixXd::Identity(s, s);
    if (b == 4) block(0, 0) = -block(0, 0) - 1.0;  // not positive definite: the general path
    if (holes[b]) {  // (entries left out both ways, the diagonal raised past the rest of its row)
      for (int r = 0; r < s; ++r) {
        for (int c = 0; c < s; ++c) {
          if (r != c && (r + c) % 3 == 1) block(r, c) = 0.0;
        }
      }
      block += double(s * s) * Eigen::MatrixXd::Identity(s, s);
    }
    for (int r = 0; r < s; ++r) {
      for (int c = 0; c < s; ++c) {
        if (!holes[b] || block(r, c) != 0.0) entries.emplace_back(begin + r, begin + c, block(r, c));
      }
    }
    if (b > 0) {  // couplings with the block before, both ways
      const int before = part.offsets[b - 1];
      for (int r = 0; r < s; ++r) {
        for (int c = 0; c < sizes[b - 1]; ++c) {
          const double v = uniform(random);
          entries.emplace_back(begin + r, before + c, v);
          entries.emplace_back(before + c, begin + r, v);
        }
      }
    }
    blocks.push_back(block);
    part.offsets.push_back(begin + s);
  }
  const int n = part.offsets.back();
  for (bool compressed : {true, false}) {
    SCOPED_TRACE(compressed ? "compressed" : "with room");
    SparseMatrix A(n, n);
    A.setFromTriplets(entries.begin(), entries.end());
    if (!compressed) A.reserve(Eigen::VectorXi::Constant(n, 4));
    linear::SystemInfo info;
    info.n = n;
    linear::BlockInverses inverses;
    std::string error;
    bool notSpd = false;
    ASSERT_TRUE(inverses.Compute(A, part, 64, info, "block", error, notSpd)) << error;
    EXPECT_TRUE(notSpd);
    for (size_t b = 0; b < sizes.size(); ++b) {
      const int s = sizes[b];
      Eigen::MatrixXd product(s, s);
      for (int c = 0; c < s; ++c) {
        const Vector column = blocks[b].col(c);
        Vector out(s);
        inverses.Apply(int(b), column.data(), out.data());
        product.col(c) = out;
      }
      EXPECT_LE((product - Eigen::MatrixXd::Identity(s, s)).norm(), 1e-9) << "block " << b << " of size " << s;
    }
  }
}

// A block that cannot be inverted is named by its first row, whether every block is inverted densely or some are
// factorised (blocks past the dense limit); the next computation of good blocks builds the inverses again.
TEST(LinearSolver, BlockInversesNameTheSingularBlock) {
  struct Case {
    const char* name;
    int denseLimit;
    size_t singular;  // the zero block
  };
  const std::vector<int> sizes = {6, 3, 1, 6, 3};
  const Case cases[] = {
      {"dense, a 1-row block", 64, 2},
      {"dense, a 3-row block", 64, 4},
      {"6-row blocks factorised, a 1-row block", 4, 2},
      {"6-row blocks factorised, a 3-row block", 4, 1},
  };
  linear::Partition part;
  for (int s : sizes) part.offsets.push_back(part.offsets.back() + s);
  const int n = part.offsets.back();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Eigen::Triplet<double>> good, bad;
    for (size_t b = 0; b < sizes.size(); ++b) {
      for (int r = part.offsets[b]; r < part.offsets[b + 1]; ++r) {
        for (int k = part.offsets[b]; k < part.offsets[b + 1]; ++k) {
          const double v = r == k ? 4.0 : 0.5;
          good.emplace_back(r, k, v);
          bad.emplace_back(r, k, b == c.singular ? 0.0 : v);
        }
      }
    }
    SparseMatrix A(n, n), B(n, n);
    A.setFromTriplets(good.begin(), good.end());
    B.setFromTriplets(bad.begin(), bad.end());
    linear::SystemInfo info;
    info.n = n;
    linear::BlockInverses inverses;
    std::string error;
    bool notSpd = false;
    EXPECT_FALSE(inverses.Compute(B, part, c.denseLimit, info, "block", error, notSpd));
    EXPECT_NE(error.find("at row " + std::to_string(part.offsets[c.singular]) + " is singular"), std::string::npos)
        << error;
    error.clear();
    info.patternChanged = false;
    ASSERT_TRUE(inverses.Compute(A, part, c.denseLimit, info, "block", error, notSpd)) << error;
    EXPECT_FALSE(notSpd);
    for (size_t b = 0; b < sizes.size(); ++b) {
      const int s = sizes[b];
      const Vector in = Vector::Ones(s);
      Vector out(s);
      inverses.Apply(int(b), in.data(), out.data());
      // (each row of the block sums to 4 + 0.5 (s - 1): ones come back scaled by its inverse)
      EXPECT_LE((out * (4.0 + 0.5 * (s - 1)) - in).norm(), 1e-12) << "block " << b;
    }
  }
}

TEST(LinearSolver, ExactPreconditionersConvergeInOneIteration) {
  const TestSystem s = RigidChain(40, true);
  for (PreconditionerType pc : {PreconditionerType::LU, PreconditionerType::LDLT, PreconditionerType::SYM_INVERSE}) {
    for (LinearSolverType solver : {LinearSolverType::CG, LinearSolverType::GMRES, LinearSolverType::MINRES}) {
      SCOPED_TRACE(::testing::Message() << "solver " << int(solver) << ", preconditioner " << int(pc));
      LinearSolver ls;
      ls.Setup(s.A, s.layout, Params(solver, pc));
      Vector x = Vector::Zero(s.b.size());
      const LinearSolveResult r = ls.Solve(s.b, x);
      EXPECT_TRUE(r.converged);
      EXPECT_EQ(r.iterations, 1);
    }
  }
}

// A symmetric matrix with every entry within halfWidth of the diagonal (random off the diagonal, diagonally
// dominant): neither Cholesky nor LU (without pivoting) fills in outside that band. With `block` rows per block,
// the band is one of dense blocks (halfWidth counted in blocks), and with `arrow` the last block row and column
// are dense as well; neither fills in either.
TestSystem BandedSystem(int n, int halfWidth, unsigned seed, int block = 1, bool arrow = false) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const int last = (n - 1) / block;
  auto inPattern = [&](int i, int j) {
    return std::abs(i / block - j / block) <= halfWidth || (arrow && (i / block == last || j / block == last));
  };
  Eigen::MatrixXd dense = Eigen::MatrixXd::Zero(n, n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < i; ++j) {
      if (inPattern(i, j)) dense(i, j) = dense(j, i) = u(rng);
    }
  }
  for (int i = 0; i < n; ++i) dense(i, i) = dense.row(i).cwiseAbs().sum() + 1.0;
  std::vector<Eigen::Triplet<double>> t;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      if (inPattern(i, j)) t.emplace_back(i, j, dense(i, j));
    }
  }
  TestSystem s;
  s.A = testing::FromTriplets(n, t);
  s.b = testing::RandomVector(n, seed + 1);
  return s;
}

// Without fill-in the incomplete factorisations are the exact ones, so a solve preconditioned by one converges in
// one iteration. The dense 200-row pattern is past the size up to which the factorisation keeps the update list of
// every entry (it then matches the rows anew in each factorisation); the band keeps them; IC0 runs the patterns of
// dense 3x3 blocks by block rows (the 24-row dense one, and the block bands, whose arrow's block row shares blocks
// with the others' rows across gaps).
TEST(LinearSolver, IncompleteFactorisationsWithoutFillInAreExact) {
  struct Case {
    const char* name;
    int n, halfWidth, block;
    bool arrow;
  };
  const Case cases[] = {{"band of half-width 5, 300 rows", 300, 5, 1, false},
                        {"dense, 24 rows", 24, 23, 1, false},
                        {"dense, 200 rows", 200, 199, 1, false},
                        {"3x3 blocks, band of half-width 2 blocks, 300 rows", 300, 2, 3, false},
                        {"3x3 blocks, band of half-width 1 block and an arrow, 150 rows", 150, 1, 3, true}};
  const std::pair<LinearSolverType, PreconditionerType> solvers[] = {
      {LinearSolverType::CG, PreconditionerType::IC0}, {LinearSolverType::GMRES, PreconditionerType::ILU0}};
  for (const Case& c : cases) {
    const TestSystem s = BandedSystem(c.n, c.halfWidth, 11, c.block, c.arrow);
    for (const auto& [solver, preconditioner] : solvers) {
      SCOPED_TRACE(::testing::Message() << c.name << ", preconditioner " << int(preconditioner));
      LinearSolver ls;
      ls.Setup(s.A, s.layout, Params(solver, preconditioner));
      // Twice: the second factorisation reuses what the pattern's first one found.
      for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) ls.Setup(s.A, s.layout, Params(solver, preconditioner));
        Vector x = Vector::Zero(s.b.size());
        const LinearSolveResult r = ls.Solve(s.b, x);
        ExpectSolved(s, r, x, 1e-10);
        EXPECT_EQ(r.iterations, 1);
      }
    }
  }
}

// The products with A take the rows of a block row whose rows share their columns together (their columns in runs
// of three, as node blocks give them, or not): the same bits as row by row, also where a chunk of rows ends inside a
// block row (the 1024th row) and in block rows whose rows differ.
TEST(LinearSolver, ProductsByRowTriplesGiveTheBitsOfRowByRow) {
  TestSystem s = BlockLaplacian(9, 3);
  const int n = static_cast<int>(s.A.rows());
  for (int r : {4, 1000, 1025, n - 1}) s.A.coeffRef(r, (r + 40) % n) += 0.5;  // (four block rows whose rows differ)
  for (int r : {30, 31, 32, 1020, 1021, 1022}) s.A.coeffRef(r, 601) += 0.25;  // (two that share a lone column)
  s.A.makeCompressed();
  const std::vector<char> triples = linear::FindRowTriples(s.A);
  ASSERT_EQ(int(triples.size()), n / 3);
  EXPECT_EQ(std::count(triples.begin(), triples.end(), linear::kColumnBlocks), n / 3 - 6);
  EXPECT_EQ(triples[10], linear::kSameColumns);
  EXPECT_EQ(triples[340], linear::kSameColumns);
  EXPECT_EQ(std::count(triples.begin(), triples.end(), 0), 4);
  const Vector x = testing::RandomVector(n, 5);
  Vector plain, grouped;
  linear::Multiply(linear::Parallel(), s.A, x, plain);
  linear::Multiply(linear::Parallel(), s.A, x, grouped, &triples);
  for (int r = 0; r < n; ++r) ASSERT_EQ(plain[r], grouped[r]) << "row " << r;
  const Vector reference = s.A * x;
  EXPECT_LE((plain - reference).norm(), 1e-13 * reference.norm());
  // The residual norm the Newton solve checks sums each row in column order (the rows of a triple side by side):
  // the bits of the rows summed one at a time, over the fixed chunks of rows (which end inside block rows).
  LinearSolver ls;
  ls.Setup(s.A, s.layout, Params(LinearSolverType::CG, PreconditionerType::IC0));
  const Vector b = testing::RandomVector(n, 6);
  double total = 0.0;
  for (int begin = 0; begin < n; begin += linear::kRowChunk) {
    double squares = 0.0;
    for (int r = begin; r < std::min(n, begin + linear::kRowChunk); ++r) {
      double ax = 0.0;
      for (SparseMatrix::InnerIterator it(s.A, r); it; ++it) ax += it.value() * x[it.col()];
      squares += (ax - b[r]) * (ax - b[r]);
    }
    total += squares;
  }
  EXPECT_EQ(ls.ResidualNorm(x, b), std::sqrt(total));
}

// CG's product with its dot product (MultiplyDot) and its paired update (Axpy of two vectors) give the bits of the
// separate passes: one row chunk and several with a short last one, on the calling thread and on workers, with
// random directions, directions of -0 only (a dot product of -0: one chunk's sum must not be added to a +0), and
// ones that hold a NaN or an infinity.
TEST(LinearSolver, FusedProductDotAndPairedUpdatesGiveTheBitsOfSeparatePasses) {
  const auto bits = [](double v) { return std::bit_cast<uint64_t>(v); };
  enum Direction { kRandom, kNegativeZeros, kNonFinite };
  const struct {
    const char* name;
    TestSystem system;
    int workers;
    Direction direction;
  } cases[] = {{"one chunk", RigidChain(30, true), 0, kRandom},
               {"one chunk, workers", RigidChain(30, true), 3, kRandom},
               {"one chunk, -0", RigidChain(30, true), 0, kNegativeZeros},
               {"three chunks", BlockLaplacian(9, 3), 0, kRandom},
               {"three chunks, workers", BlockLaplacian(9, 3), 3, kRandom},
               {"three chunks, workers, -0", BlockLaplacian(9, 3), 3, kNegativeZeros},
               {"three chunks, workers, NaN and infinity", BlockLaplacian(9, 3), 3, kNonFinite}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SparseMatrix& A = c.system.A;
    const int n = static_cast<int>(A.rows());
    kelvo::TaskScheduler scheduler(c.workers);
    const linear::Parallel par(c.workers > 0 ? &scheduler : nullptr);
    Vector d = testing::RandomVector(n, 11);
    if (c.direction == kNegativeZeros) d.setConstant(-0.0);
    if (c.direction == kNonFinite) {
      d[n / 2] = std::numeric_limits<double>::quiet_NaN();
      d[n - 1] = std::numeric_limits<double>::infinity();
    }
    Vector q, fusedQ;
    linear::Multiply(par, A, d, q);
    const double dot = linear::Dot(linear::Parallel(), d, q);
    const double fused = linear::MultiplyDot(par, A, d, fusedQ);
    EXPECT_EQ(bits(fused), bits(dot));
    if (c.direction == kNegativeZeros && n <= linear::kRowChunk) {
      EXPECT_TRUE(std::signbit(dot)) << "not a -0 dot product";
    }
    ASSERT_EQ(fusedQ.size(), q.size());
    for (int r = 0; r < n; ++r) ASSERT_EQ(bits(fusedQ[r]), bits(q[r])) << "row " << r;
    Vector x = testing::RandomVector(n, 12), r = testing::RandomVector(n, 13);
    Vector pairedX = x, pairedR = r;
    const double alpha = 0.37;
    linear::Axpy(par, alpha, d, x);
    linear::Axpy(par, -alpha, q, r);
    linear::Axpy(par, alpha, d, pairedX, -alpha, q, pairedR);
    for (int k = 0; k < n; ++k) {
      ASSERT_EQ(bits(pairedX[k]), bits(x[k])) << "x " << k;
      ASSERT_EQ(bits(pairedR[k]), bits(r[k])) << "r " << k;
    }
  }
}

// The AVX sums of three rows and of one row (the second) against the SSE2 pairs, from sums already holding values.
template <bool Blocks>
void ExpectAvxRowGroupSumsOfSse2(const std::vector<int>& columns, const Vector& in, int seed) {
  const int length = int(columns.size());
  const Vector v0 = testing::RandomVector(length + 1, seed);
  const Vector v1 = testing::RandomVector(length + 1, seed + 20);
  const Vector v2 = testing::RandomVector(length + 1, seed + 40);
  const double* rows[3] = {v0.data(), v1.data(), v2.data()};
  double sse2[3][4] = {{0.5, -0.25, 1.0, 2.0}, {-1.0, 0.125, 0.0, 3.0}, {1e-3, 7.0, -2.5, 0.75}};
  double avx[3][4], one[1][4];
  std::copy(&sse2[0][0], &sse2[0][0] + 12, &avx[0][0]);
  std::copy(&sse2[1][0], &sse2[1][0] + 4, &one[0][0]);
  linear::AddRowGroupSumsSse2<3>(columns.data(), rows, length, in.data(), sse2);
  linear::AddRowGroupSumsAvx<3, Blocks>(columns.data(), rows, length, in.data(), avx);
  linear::AddRowGroupSumsAvx<1, Blocks>(columns.data(), rows + 1, length, in.data(), one);
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 4; ++k) EXPECT_EQ(avx[r][k], sse2[r][k]) << "row " << r << ", sum " << k;
  }
  for (int k = 0; k < 4; ++k) EXPECT_EQ(one[0][k], sse2[1][k]) << "one row, sum " << k;
}

// Where the processor runs AVX the row groups' four partial sums are one vector: the same bits as the SSE2 pairs,
// for one and three rows, every length against the four sums (none to three whole steps and tails of one to three
// entries), columns out of order and sums already holding values; and so with the columns in node blocks.
TEST(LinearSolver, RowGroupSumsWithAvxGiveTheBitsOfSse2) {
  if (!linear::kAvxRowSums) GTEST_SKIP() << "the processor has no AVX";
  const Vector in = testing::RandomVector(40, 3);
  for (int length = 0; length <= 14; ++length) {
    SCOPED_TRACE(::testing::Message() << length << " entries");
    std::vector<int> columns;
    for (int k = 0; k < length; ++k) columns.push_back((17 * k + 5) % 40);
    ExpectAvxRowGroupSumsOfSse2<false>(columns, in, 10 + length);
  }
  // Columns in runs of three (Blocks): none to three groups of four blocks and one to three blocks after them, the
  // blocks three apart (their values adjacent in `in`) or further, the last block at the end of `in`.
  for (int length = 0; length <= 45; length += 3) {
    SCOPED_TRACE(::testing::Message() << length << " entries in blocks");
    std::vector<int> columns;
    for (int b = 0; 3 * b < length; ++b) {
      for (int c = 0; c < 3; ++c) columns.push_back(4 * b + b % 2 + c);
    }
    const Vector blockIn = testing::RandomVector(length == 0 ? 1 : columns.back() + 1, 70 + length);
    ExpectAvxRowGroupSumsOfSse2<true>(columns, blockIn, 80 + length);
  }
}

// Independent actors (rigid bodies touching only static colliders, and one big soft-like actor of 375 DoFs that
// takes the sparse path): PER_ACTOR is exact, so CG converges in one iteration; AUTO picks that itself.
TEST(LinearSolver, PerActorSolvesIndependentActorsInOneIteration) {
  TestSystem bodies = RigidChain(300, false);
  const TestSystem soft = BlockLaplacian(5, 3);
  const int nb = static_cast<int>(bodies.A.rows()), ns = static_cast<int>(soft.A.rows());
  std::vector<Eigen::Triplet<double>> t;
  for (int k = 0; k < bodies.A.outerSize(); ++k) {
    for (SparseMatrix::InnerIterator it(bodies.A, k); it; ++it) t.emplace_back(it.row(), it.col(), it.value());
  }
  for (int k = 0; k < soft.A.outerSize(); ++k) {
    for (SparseMatrix::InnerIterator it(soft.A, k); it; ++it) t.emplace_back(nb + it.row(), nb + it.col(), it.value());
  }
  TestSystem s;
  s.A = testing::FromTriplets(nb + ns, t);
  s.layout = bodies.layout;
  s.layout.blockSizes.insert(s.layout.blockSizes.end(), soft.layout.blockSizes.begin(), soft.layout.blockSizes.end());
  s.layout.actorOffsets.push_back(nb + ns);
  s.b = testing::RandomVector(nb + ns, 11);
  TaskScheduler scheduler(3);
  s.layout.scheduler = &scheduler;
  for (LinearSolverType solver : {LinearSolverType::CG, LinearSolverType::PARALLEL_CG, LinearSolverType::ASYNC_CG,
                                  LinearSolverType::AUGMENTED_CG, LinearSolverType::MINRES, LinearSolverType::GMRES,
                                  LinearSolverType::AUTO}) {
    SCOPED_TRACE(::testing::Message() << "solver " << int(solver));
    LinearSolver ls;
    ls.Setup(s.A, s.layout, Params(solver, PreconditionerType::PER_ACTOR));
    Vector x = Vector::Zero(s.b.size());
    const LinearSolveResult r = ls.Solve(s.b, x);
    ExpectSolved(s, r, x, 1e-10);
    EXPECT_EQ(r.iterations, 1);
  }
  LinearSolver automatic;
  automatic.Setup(s.A, s.layout, Params(LinearSolverType::AUTO, PreconditionerType::JACOBI));
  EXPECT_EQ(automatic.EffectiveSolverType(), LinearSolverType::PARALLEL_CG);
  // Coupled actors are not independent: AUTO factorises a system of this size.
  const TestSystem chain = RigidChain(50, true);
  automatic.Setup(chain.A, chain.layout, Params(LinearSolverType::AUTO, PreconditionerType::PER_ACTOR));
  EXPECT_EQ(automatic.EffectiveSolverType(), LinearSolverType::LDLT);
}

// Beyond kExactRows rows AUTO runs CG with the requested preconditioner (PER_ACTOR: an incomplete factorisation for
// an actor this large, so CG iterates) and gives the direct solution. A solve that CG does not finish within its
// limit (here max_iter, below the factorisation's worth in iterations: a floating Laplacian shifted by 1e-9, which
// CG needs about 140 iterations for) is finished by LDLT, which then serves the pattern until it changes.
TEST(LinearSolver, AutoBeyondTheExactSizeIteratesOrFactorises) {
  const TestSystem well = BlockLaplacian(13, 3);  // 6591 rows
  ASSERT_GT(well.A.rows(), linear::kExactRows);
  for (LinearSolverType solver : {LinearSolverType::PARALLEL_CG, LinearSolverType::AUTO}) {
    SCOPED_TRACE(::testing::Message() << "solver " << int(solver));
    LinearSolver ls;
    ls.Setup(well.A, well.layout, Params(solver, PreconditionerType::PER_ACTOR));
    EXPECT_EQ(ls.EffectiveSolverType(), LinearSolverType::PARALLEL_CG);
    Vector x = Vector::Zero(well.b.size());
    const LinearSolveResult r = ls.Solve(well.b, x);
    ExpectSolved(well, r, x, 1e-10);
    EXPECT_GT(r.iterations, 1);
  }

  const TestSystem ill = BlockLaplacian(13, 3, -1e-9, true);
  LinearSolverParams params = Params(LinearSolverType::AUTO, PreconditionerType::PER_ACTOR);
  params.maxIter = 110;
  LinearSolver automatic;
  automatic.Setup(ill.A, ill.layout, params);
  EXPECT_EQ(automatic.EffectiveSolverType(), LinearSolverType::PARALLEL_CG);
  Vector x = Vector::Zero(ill.b.size());
  LinearSolveResult r = automatic.Solve(ill.b, x);
  EXPECT_TRUE(r.converged) << r.message;
  EXPECT_EQ(r.iterations, 111);  // CG's, and the factorisation's one
  const double residual = TrueResidual(ill.A, ill.b, x);
  EXPECT_LE(residual, 1e-6 * ill.b.norm());
  automatic.Setup(ill.A, ill.layout, params);
  EXPECT_EQ(automatic.EffectiveSolverType(), LinearSolverType::LDLT);
  x.setZero();
  r = automatic.Solve(ill.b, x);
  EXPECT_TRUE(r.converged) << r.message;
  EXPECT_EQ(r.iterations, 1);
  EXPECT_EQ(TrueResidual(ill.A, ill.b, x), residual);  // the same factorisation
  automatic.Setup(well.A, well.layout, params);
  EXPECT_EQ(automatic.EffectiveSolverType(), LinearSolverType::LDLT);  // the same pattern
  const TestSystem other = BlockLaplacian(14, 3);
  automatic.Setup(other.A, other.layout, params);
  EXPECT_EQ(automatic.EffectiveSolverType(), LinearSolverType::PARALLEL_CG);
}

// CHOLMOD's supernodal LLT for a 3D mesh of this size, and the simplicial LDLT when the LLT meets a matrix that is
// not positive definite (the same pattern shifted to eigenvalues of both signs), then the LLT again for a later
// positive definite one: each solves (to 1e-10 relative, the indefinite one to 1e-6), and only the indefinite one
// reports that it is not positive definite.
TEST(LinearSolver, SparseFactorisationKinds) {
  const TestSystem spd = BlockLaplacian(13, 3);
  const TestSystem indefinite = BlockLaplacian(13, 3, 2.5);
  linear::CholmodLdlt factor;
  std::string error;
  auto solve = [&](const TestSystem& s, bool supernodal, bool notSpd) {
    const double tolerance = notSpd ? 1e-6 : 1e-10;  // no pivoting: an indefinite matrix loses some digits
    ASSERT_TRUE(factor.Factorize(s.A, false, error)) << error;
    EXPECT_EQ(factor.Supernodal(), supernodal);
    EXPECT_EQ(factor.NotSpd(), notSpd);
    Vector x;
    factor.Solve(s.b, x);
    EXPECT_LE(TrueResidual(s.A, s.b, x), tolerance * s.b.norm());
  };
  ASSERT_TRUE(factor.Factorize(spd.A, true, error)) << error;
  EXPECT_TRUE(factor.Supernodal());
  solve(spd, true, false);
  solve(indefinite, false, true);
  // The next factorisations of the pattern go straight to the LDLT, then the LLT is tried again.
  for (int k = 0; k < 16; ++k) solve(spd, false, false);
  solve(spd, true, false);
  EXPECT_EQ(factor.Analyses(), 1);
}

// Both kinds factorise the triangle left of the diagonal (by rows) and ignore the other: with the entries right
// of the diagonal doubled, each still solves the symmetric system (a 3D mesh factorised supernodally, a small one
// simplicially).
TEST(LinearSolver, SparseFactorisationsReadOneTriangle) {
  for (const auto& [m, supernodal] : {std::pair{13, true}, std::pair{4, false}}) {
    SCOPED_TRACE(::testing::Message() << "mesh " << m);
    const TestSystem s = BlockLaplacian(m, 3);
    SparseMatrix skewed = s.A;
    for (int r = 0; r < skewed.rows(); ++r) {
      for (SparseMatrix::InnerIterator it(skewed, r); it; ++it) {
        if (it.col() > r) it.valueRef() *= 2.0;
      }
    }
    linear::CholmodLdlt factor;
    std::string error;
    ASSERT_TRUE(factor.Factorize(skewed, true, error)) << error;
    EXPECT_EQ(factor.Supernodal(), supernodal);
    Vector x;
    factor.Solve(s.b, x);
    EXPECT_LE(TrueResidual(s.A, s.b, x), 1e-10 * s.b.norm());
  }
}

// A shifted Laplacian with positive diagonal entries and eigenvalues of both signs.
TEST(LinearSolver, IndefiniteSystems) {
  const TestSystem s = BlockLaplacian(8, 1, 1.2345);
  struct Case {
    LinearSolverType solver;
    PreconditionerType preconditioner;
  };
  const Case solving[] = {{LinearSolverType::MINRES, PreconditionerType::NONE},
                          {LinearSolverType::MINRES, PreconditionerType::JACOBI},
                          {LinearSolverType::GMRES, PreconditionerType::NONE},
                          {LinearSolverType::GMRES, PreconditionerType::JACOBI},
                          {LinearSolverType::GMRES, PreconditionerType::ILU0},
                          {LinearSolverType::GMRES, PreconditionerType::LU},
                          {LinearSolverType::LU, PreconditionerType::NONE},
                          {LinearSolverType::LDLT, PreconditionerType::NONE},
                          {LinearSolverType::AUTO, PreconditionerType::NONE}};
  for (const Case& c : solving) {
    SCOPED_TRACE(::testing::Message() << "solver " << int(c.solver) << ", preconditioner " << int(c.preconditioner));
    LinearSolver ls;
    LinearSolverParams p = Params(c.solver, c.preconditioner);
    p.maxIter = 5000;
    ls.Setup(s.A, s.layout, p);
    Vector x = Vector::Zero(s.b.size());
    const LinearSolveResult r = ls.Solve(s.b, x);
    ExpectSolved(s, r, x, 1e-10);
  }
  // The LDLT factorisation meets negative pivots and says so.
  {
    LinearSolver ls;
    ls.Setup(s.A, s.layout, Params(LinearSolverType::LDLT, PreconditionerType::NONE));
    Vector x;
    EXPECT_TRUE(ls.Solve(s.b, x).notSpd);
  }
  // A preconditioner whose factorisation meets the negative pivots (PER_ACTOR with one actor: an exact LDLT) tells
  // every solver; the CG kinds with abortIfNotSpd stop before iterating, the others solve.
  for (LinearSolverType solver : {LinearSolverType::CG, LinearSolverType::ASYNC_CG, LinearSolverType::AUGMENTED_CG,
                                  LinearSolverType::GMRES}) {
    SCOPED_TRACE(::testing::Message() << "PER_ACTOR, solver " << int(solver));
    LinearSolver ls;
    LinearSolverParams p = Params(solver, PreconditionerType::PER_ACTOR);
    p.abortIfNotSpd = true;
    ls.Setup(s.A, s.layout, p);
    Vector x = Vector::Zero(s.b.size());
    const LinearSolveResult r = ls.Solve(s.b, x);
    EXPECT_TRUE(r.notSpd);
    EXPECT_EQ(r.converged, solver == LinearSolverType::GMRES);
    EXPECT_EQ(r.iterations, solver == LinearSolverType::GMRES ? 1 : 0);
  }
  // The CG kinds detect the negative curvature; with abortIfNotSpd they stop there.
  for (LinearSolverType solver : {LinearSolverType::CG, LinearSolverType::PARALLEL_CG, LinearSolverType::ASYNC_CG,
                                  LinearSolverType::AUGMENTED_CG, LinearSolverType::CUDA_CG}) {
    for (bool abort : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "solver " << int(solver) << ", abort " << abort);
      LinearSolver ls;
      LinearSolverParams p = Params(solver, PreconditionerType::JACOBI);
      p.abortIfNotSpd = abort;
      p.maxIter = 200;
      ls.Setup(s.A, s.layout, p);
      Vector x = Vector::Zero(s.b.size());
      const LinearSolveResult r = ls.Solve(s.b, x);
      EXPECT_TRUE(r.notSpd);
      if (abort) {
        EXPECT_FALSE(r.converged);
        EXPECT_FALSE(r.message.empty());
        EXPECT_LT(r.iterations, 200);
      }
    }
  }
}

// The reported norms are the ones normType names: ‖r‖, ‖M^-1 r‖ and sqrt(r^T M^-1 r) (Jacobi: M = diag A).
TEST(LinearSolver, ConvergenceNormsMeasureWhatTheySay) {
  const TestSystem s = RigidChain(30, true);
  const Vector dinv = s.A.diagonal().cwiseInverse();
  const Vector r0 = s.b;
  struct Case {
    LinearSolverConvergenceNorm norm;
    double expected;
  };
  const Case cases[] = {
      {LinearSolverConvergenceNorm::RESIDUAL_L2, r0.norm()},
      {LinearSolverConvergenceNorm::PRECONDITIONED_RESIDUAL_L2, r0.cwiseProduct(dinv).norm()},
      {LinearSolverConvergenceNorm::RESIDUAL_PRECONDITIONER_INDUCED, std::sqrt(r0.dot(r0.cwiseProduct(dinv)))}};
  for (LinearSolverType solver : {LinearSolverType::CG, LinearSolverType::PARALLEL_CG, LinearSolverType::ASYNC_CG}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "solver " << int(solver) << ", norm " << int(c.norm));
      LinearSolverParams p = Params(solver, PreconditionerType::JACOBI, 1e-8);
      p.normType = c.norm;
      LinearSolver ls;
      ls.Setup(s.A, s.layout, p);
      Vector x = Vector::Zero(s.b.size());
      const LinearSolveResult r = ls.Solve(s.b, x);
      EXPECT_TRUE(r.converged);
      EXPECT_NEAR(r.initialResidualNorm, c.expected, 1e-12 * c.expected);
      EXPECT_LE(r.residualNorm, 1e-8 * r.initialResidualNorm);
      // Recompute the final norm from the returned x.
      const Vector rf = s.b - s.A * x;
      const double finalNorm = c.norm == LinearSolverConvergenceNorm::RESIDUAL_L2 ? rf.norm()
                               : c.norm == LinearSolverConvergenceNorm::PRECONDITIONED_RESIDUAL_L2
                                   ? rf.cwiseProduct(dinv).norm()
                                   : std::sqrt(rf.dot(rf.cwiseProduct(dinv)));
      EXPECT_LE(finalNorm, 2e-8 * r.initialResidualNorm);
    }
  }
  // GMRES and MINRES always use the L2 norm of the residual.
  for (LinearSolverType solver : {LinearSolverType::GMRES, LinearSolverType::MINRES, LinearSolverType::AUGMENTED_CG}) {
    LinearSolverParams p = Params(solver, PreconditionerType::JACOBI, 1e-8);
    p.normType = LinearSolverConvergenceNorm::PRECONDITIONED_RESIDUAL_L2;
    LinearSolver ls;
    ls.Setup(s.A, s.layout, p);
    Vector x = Vector::Zero(s.b.size());
    const LinearSolveResult r = ls.Solve(s.b, x);
    EXPECT_NEAR(r.initialResidualNorm, r0.norm(), 1e-12 * r0.norm());
    EXPECT_NEAR(r.residualNorm, TrueResidual(s.A, s.b, x), 1e-3 * r.residualNorm);
  }
}

// A bound on the L2 residual holds the CG kinds past their own norm's stop until their residual meets it too: a
// preconditioned norm far below the residual (a stiff chain scaled by its diagonal) stops them early without it.
TEST(LinearSolver, ResidualTargetHoldsTheCgKindsUntilTheResidualMeetsIt) {
  const TestSystem s = RigidChain(30, true);
  const double target = 1e-8 * s.b.norm();
  for (LinearSolverType solver : {LinearSolverType::CG, LinearSolverType::PARALLEL_CG, LinearSolverType::ASYNC_CG,
                                  LinearSolverType::AUGMENTED_CG}) {
    SCOPED_TRACE(::testing::Message() << "solver " << int(solver));
    LinearSolverParams p = Params(solver, PreconditionerType::JACOBI, 1e-6);
    p.normType = LinearSolverConvergenceNorm::PRECONDITIONED_RESIDUAL_L2;
    LinearSolver ls;
    ls.Setup(s.A, s.layout, p);
    Vector early = Vector::Zero(s.b.size());
    const LinearSolveResult first = ls.Solve(s.b, early);
    ASSERT_TRUE(first.converged);
    if (solver != LinearSolverType::AUGMENTED_CG) {  // (which measures the L2 residual anyway)
      EXPECT_GT(TrueResidual(s.A, s.b, early), 10.0 * target);
    }
    Vector x = Vector::Zero(s.b.size());
    const LinearSolveResult held = ls.Solve(s.b, x, -1.0, -1.0, target);
    EXPECT_TRUE(held.converged) << held.message;
    EXPECT_GE(held.iterations, first.iterations);
    EXPECT_LE(TrueResidual(s.A, s.b, x), 2.0 * target);  // the iteration's residual drifts a little from the true one
    EXPECT_LE(held.residualNorm, 1e-6 * held.initialResidualNorm);  // and its own norm's stop still holds
  }
}

TEST(LinearSolver, TolerancesAndLimits) {
  const TestSystem s = BlockLaplacian(8, 3);
  auto solve = [&](LinearSolverParams p, double relTolOverride = -1.0, Vector x0 = Vector()) {
    LinearSolver ls;
    ls.Setup(s.A, s.layout, p);
    Vector x = x0.size() ? x0 : Vector::Zero(s.b.size());
    LinearSolveResult r = ls.Solve(s.b, x, relTolOverride);
    return std::make_pair(r, x);
  };
  for (LinearSolverType solver : {LinearSolverType::CG, LinearSolverType::GMRES, LinearSolverType::MINRES,
                                  LinearSolverType::ASYNC_CG, LinearSolverType::AUGMENTED_CG}) {
    SCOPED_TRACE(::testing::Message() << "solver " << int(solver));
    const LinearSolverParams base = Params(solver, PreconditionerType::JACOBI);
    const auto [full, xFull] = solve(base);
    ASSERT_TRUE(full.converged);
    // The relTol argument overrides params.relTol.
    const auto [loose, xLoose] = solve(base, 1e-3);
    EXPECT_TRUE(loose.converged);
    EXPECT_LT(loose.iterations, full.iterations);
    EXPECT_LE(loose.residualNorm, 1e-3 * loose.initialResidualNorm);
    EXPECT_GT(TrueResidual(s.A, s.b, xLoose), 1e-10 * s.b.norm());
    // An absolute tolerance above the initial residual: nothing to do.
    LinearSolverParams p = base;
    p.absTol = 2.0 * s.b.norm();
    EXPECT_EQ(solve(p).first.iterations, 0);
    EXPECT_TRUE(solve(p).first.converged);
    // The iteration limit.
    p = base;
    p.maxIter = 3;
    const auto [limited, xLimited] = solve(p);
    EXPECT_FALSE(limited.converged);
    EXPECT_EQ(limited.iterations, 3);
    EXPECT_FALSE(limited.message.empty());
    // A divergence tolerance below 1 is exceeded by the initial residual itself.
    p = base;
    p.relDivTol = 0.5;
    const auto [div, xDiv] = solve(p);
    EXPECT_TRUE(div.diverged);
    EXPECT_FALSE(div.converged);
    // Starting from the solution: converged at once (by the absolute tolerance: the initial residual is round-off).
    p = base;
    p.absTol = 1e-8 * s.b.norm();
    const auto [again, xAgain] = solve(p, -1.0, xFull);
    EXPECT_EQ(again.iterations, 0);
    EXPECT_TRUE(again.converged);
  }
  // GMRES with a restart size of 1 is steepest descent in the residual: still converging, in more iterations.
  LinearSolverParams p = Params(LinearSolverType::GMRES, PreconditionerType::JACOBI, 1e-6);
  const int longCycles = solve(p).first.iterations;
  p.restartSize = 1;
  p.maxIter = 5000;
  const auto [restarted, xr] = solve(p);
  EXPECT_TRUE(restarted.converged);
  EXPECT_GT(restarted.iterations, longCycles);
}

// What no solve can use is reported in the result, never a crash.
TEST(LinearSolver, BadInputIsReported) {
  const TestSystem s = RigidChain(4, true);
  struct Case {
    const char* what;
    std::function<void(SparseMatrix&, LinearSystemLayout&, LinearSolverParams&, Vector&)> spoil;
  };
  const Case cases[] = {
      {"short right-hand side", [](SparseMatrix&, LinearSystemLayout&, LinearSolverParams&, Vector& b) { b.conservativeResize(3); }},
      {"NaN right-hand side", [](SparseMatrix&, LinearSystemLayout&, LinearSolverParams&, Vector& b) { b[2] = NAN; }},
      {"NaN matrix", [](SparseMatrix& A, LinearSystemLayout&, LinearSolverParams&, Vector&) { A.valuePtr()[5] = NAN; }},
      {"infinite matrix entry, the last", [](SparseMatrix& A, LinearSystemLayout&, LinearSolverParams&, Vector&) {
         A.valuePtr()[A.nonZeros() - 1] = -INFINITY;
       }},
      {"blocks not adding up", [](SparseMatrix&, LinearSystemLayout& l, LinearSolverParams&, Vector&) { l.blockSizes.pop_back(); }},
      {"zero block size", [](SparseMatrix&, LinearSystemLayout& l, LinearSolverParams&, Vector&) { l.blockSizes[0] = 0; }},
      {"falling actor offsets", [](SparseMatrix&, LinearSystemLayout& l, LinearSolverParams&, Vector&) { l.actorOffsets[1] = 20; }},
      {"restart size 0", [](SparseMatrix&, LinearSystemLayout&, LinearSolverParams& p, Vector&) { p.restartSize = 0; }},
      {"max iterations -7", [](SparseMatrix&, LinearSystemLayout&, LinearSolverParams& p, Vector&) { p.maxIter = -7; }},
      {"negative tolerance", [](SparseMatrix&, LinearSystemLayout&, LinearSolverParams& p, Vector&) { p.absTol = -1.0; }},
      {"unknown solver", [](SparseMatrix&, LinearSystemLayout&, LinearSolverParams& p, Vector&) { p.solverType = LinearSolverType(99); }},
      {"unknown preconditioner", [](SparseMatrix&, LinearSystemLayout&, LinearSolverParams& p, Vector&) { p.preconditionerType = PreconditionerType(-1); }},
      {"zero diagonal for JACOBI", [](SparseMatrix& A, LinearSystemLayout&, LinearSolverParams& p, Vector&) {
         p.preconditionerType = PreconditionerType::JACOBI;
         A.coeffRef(4, 4) = 0.0;
       }},
      {"singular matrix for LDLT", [](SparseMatrix& A, LinearSystemLayout&, LinearSolverParams& p, Vector&) {
         p.solverType = LinearSolverType::LDLT;
         A = SparseMatrix(A.rows(), A.cols());
         A.makeCompressed();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SparseMatrix A = s.A;
    LinearSystemLayout layout = s.layout;
    LinearSolverParams p = Params(LinearSolverType::CG, PreconditionerType::BLOCK_JACOBI);
    Vector b = s.b;
    c.spoil(A, layout, p, b);
    LinearSolver ls;
    ls.Setup(A, layout, p);
    Vector x = Vector::Zero(s.b.size());
    const LinearSolveResult r = ls.Solve(b, x);
    EXPECT_FALSE(r.converged);
    EXPECT_FALSE(r.message.empty());
    EXPECT_TRUE(x.allFinite());
  }
  LinearSolver never;
  Vector x;
  EXPECT_FALSE(never.Solve(s.b, x).converged);
}

// While the pattern holds, Setup copies the new values into its matrix and checks them in the same pass: a value
// that is not finite, wherever it lies (either end, in any lane of the four or eight values the pass takes at a
// time, in the values after the last eight), is reported, and the next good values are all taken (the solve then
// solves the scaled system). With the AVX pass where the processor runs it and with the baseline's.
TEST(LinearSolver, ValuesOfAKeptPatternAreCopiedAndChecked) {
  const TestSystem s = BlockLaplacian(5, 3);
  const int last = static_cast<int>(s.A.nonZeros()) - 1;
  ASSERT_GT(last, 600);
  for (const bool baseline : {false, true}) {
    std::optional<BaselineCopiesOnly> only;
    if (baseline) only.emplace();
    LinearSolver ls;
    const LinearSolverParams p = Params(LinearSolverType::CG, PreconditionerType::BLOCK_JACOBI);
    ls.Setup(s.A, s.layout, p);
    double scale = 1.0;
    for (const int at : {0, 1, 2, 3, 4, 5, 6, 7, 255, 256, 257, 511, 512, last / 2, last - 8, last - 7, last - 6,
                         last - 5, last - 4, last - 3, last - 2, last - 1, last}) {
      SCOPED_TRACE(at);
      SparseMatrix bad = s.A;
      bad.valuePtr()[at] = at % 2 == 0 ? NAN : -INFINITY;
      ls.Setup(bad, s.layout, p);
      Vector x = Vector::Zero(s.b.size());
      const LinearSolveResult r = ls.Solve(s.b, x);
      EXPECT_FALSE(r.converged);
      EXPECT_FALSE(r.message.empty());
      EXPECT_TRUE(x.allFinite());
      scale += 0.5;
      TestSystem scaled = s;
      scaled.A *= scale;
      ls.Setup(scaled.A, scaled.layout, p);
      x.setZero();
      ExpectSolved(scaled, ls.Solve(scaled.b, x), x, 1e-10);
    }
    EXPECT_EQ(ls.PatternAnalyses(), 1);
  }
}

}  // namespace
}  // namespace kelvo::solver::test_linear_solver
