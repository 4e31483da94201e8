// The dense LDLT of a whole system solves it whichever order it factors in: matrices with the sparsity of a
// tree of bodies (coordinates numbered from the root, or from the leaves; two branches coupled as a contact
// between them couples them; an indefinite one) against Eigen's pivoted LU of the same matrix; and one factor
// object, which keeps its storage from one factorisation to the next, serves matrices of any order and size.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "solver/linear/direct.h"
#include "solver/linear_solver.h"

namespace kelvo::solver::test_dense_ldlt_order {
namespace {

// A symmetric matrix with a tree's sparsity: coordinate i hangs from parent[i] < i, and each coordinate adds
// v vᵀ with v non-zero on its path to the root (as a link's inertia seen through its Jacobian), plus a
// diagonal `shift` (negative at `negative` to make it indefinite).
Eigen::MatrixXd TreeMatrix(const std::vector<int>& parent, double shift, int negative, std::mt19937& rng) {
  const int n = int(parent.size());
  std::uniform_real_distribution<double> draw(-1.0, 1.0);
  Eigen::MatrixXd M = Eigen::MatrixXd::Zero(n, n);
  for (int k = 0; k < n; ++k) {
    Eigen::VectorXd v = Eigen::VectorXd::Zero(n);
    for (int i = k; i >= 0; i = parent[size_t(i)]) v[i] = draw(rng);
    M += v * v.transpose();
  }
  M.diagonal().array() += shift;
  if (negative >= 0) M(negative, negative) = -3.0 - M(negative, negative);
  return M;
}

struct OrderCase {
  const char* name;
  bool fromLeaves;  // numbered leaves first (the reverse of the root-first numbering)
  bool coupled;     // two branches' leaves coupled
  bool indefinite;
};

class DenseLdltOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(DenseLdltOrder, SolvesAsPivotedLu) {
  const OrderCase& c = GetParam();
  // A pelvis of 6 coordinates, four limbs of 12 hanging from it (each coordinate from the one before).
  std::vector<int> parent;
  for (int i = 0; i < 6; ++i) parent.push_back(i - 1);
  for (int limb = 0; limb < 4; ++limb) {
    for (int i = 0; i < 12; ++i) parent.push_back(i == 0 ? 5 : int(parent.size()) - 1);
  }
  const int n = int(parent.size());
  ASSERT_LE(n, 64);  // (the dense path)
  std::mt19937 rng(7);
  Eigen::MatrixXd M = TreeMatrix(parent, 0.5, c.indefinite ? 20 : -1, rng);
  if (c.coupled) {
    const int a = 6 + 11, b = 6 + 2 * 12 + 11;  // the ends of the first and third limbs
    M(a, b) = M(b, a) = 0.3;
  }
  if (c.fromLeaves) M = M.reverse().eval();
  Eigen::VectorXd b(n);
  for (int i = 0; i < n; ++i) b[i] = std::sin(1.0 + i);

  linear::DirectFactor factor;
  std::string error;
  ASSERT_TRUE(factor.Factorize(M.sparseView(), linear::DirectKind::LDLT, true, error)) << error;
  ASSERT_TRUE(factor.IsDense());
  Vector x;
  factor.Solve(b, x);
  const Eigen::VectorXd expected = M.fullPivLu().solve(b);
  // (well conditioned: the shift bounds the smallest eigenvalue of the definite ones)
  EXPECT_LE((x - expected).norm(), 1e-10 * expected.norm());
  EXPECT_LE((M * x - b).norm(), 1e-11 * b.norm() * M.norm());
  // Symmetric reordering keeps the signs of the pivots: negative ones exactly when M is indefinite.
  const Eigen::VectorXd eigenvalues = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(M).eigenvalues();
  EXPECT_EQ(factor.NotSpd(), eigenvalues.minCoeff() < 0.0);
  EXPECT_EQ(factor.NotSpd(), c.indefinite);
}

// One DirectFactor factorises, in turn, matrices whose cheaper order differs, of other sizes, and one whose
// pattern holds stored zeros above its envelope: nothing of an earlier factorisation (its order, envelope or
// size) is left in a later one.
TEST(DenseLdltOrder, OneFactorServesEveryOrderAndSize) {
  std::mt19937 rng(11);
  std::vector<int> tree;  // a trunk of 4 and three branches of 8
  for (int i = 0; i < 4; ++i) tree.push_back(i - 1);
  for (int branch = 0; branch < 3; ++branch) {
    for (int i = 0; i < 8; ++i) tree.push_back(i == 0 ? 3 : int(tree.size()) - 1);
  }
  std::vector<int> chain(40);  // a chain of bodies: banded
  for (int i = 0; i < 40; ++i) chain[size_t(i)] = i - 1;
  const Eigen::MatrixXd fromRoot = TreeMatrix(tree, 0.5, -1, rng);
  const Eigen::MatrixXd fromLeaves = fromRoot.reverse().eval();
  // The tree with one more leaf on its trunk: an odd count of columns whose envelopes all start at the root, so
  // the last is factored alone after the columns taken two at a time.
  std::vector<int> oddTree = tree;
  oddTree.push_back(3);
  const Eigen::MatrixXd oddFromRoot = TreeMatrix(oddTree, 0.5, -1, rng);
  Eigen::MatrixXd banded = Eigen::MatrixXd::Zero(40, 40);
  for (int i = 0; i < 40; ++i) {
    banded(i, i) = 4.0 + 0.1 * i;
    if (i > 0) banded(i, i - 1) = banded(i - 1, i) = -1.0 - 0.01 * i;
  }
  // The chain with its ends coupled (a contact between them): the last column's envelope reaches the first row
  // over zeros that fill in; then the same pattern with other values, which meets the earlier fill in its storage.
  Eigen::MatrixXd looped = banded;
  looped(0, 39) = looped(39, 0) = 0.5;
  Eigen::MatrixXd looped2 = 2.0 * looped;
  looped2(0, 39) = looped2(39, 0) = -0.7;
  linear::DirectFactor factor;
  struct Step {
    const char* name;
    Eigen::SparseMatrix<double, Eigen::RowMajor, int> A;
  };
  std::vector<Step> steps = {{"tree from the root", fromRoot.sparseView()},
                             {"tree from the leaves", fromLeaves.sparseView()},
                             {"chain", banded.sparseView()},
                             {"tree from the root again", fromRoot.sparseView()},
                             {"tree of odd size from the root", oddFromRoot.sparseView()},
                             {"chain with its ends coupled", looped.sparseView()},
                             {"the same pattern, other values", looped2.sparseView()}};
  // The chain with explicit zeros stored far above and below its band (a pattern kept from a wider contact).
  Eigen::SparseMatrix<double, Eigen::RowMajor, int> stored = banded.sparseView();
  stored.coeffRef(0, 39) = 0.0;
  stored.coeffRef(39, 0) = 0.0;
  stored.coeffRef(2, 30) = 0.0;
  stored.makeCompressed();
  steps.push_back({"chain with stored zeros", stored});
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const Eigen::MatrixXd M(step.A);
    Eigen::VectorXd b(M.rows());
    for (int i = 0; i < M.rows(); ++i) b[i] = std::cos(0.5 + i);
    std::string error;
    ASSERT_TRUE(factor.Factorize(step.A, linear::DirectKind::LDLT, true, error)) << error;
    ASSERT_TRUE(factor.IsDense());
    Vector x;
    factor.Solve(b, x);
    const Eigen::VectorXd expected = M.fullPivLu().solve(b);
    EXPECT_LE((x - expected).norm(), 1e-10 * expected.norm());
    EXPECT_FALSE(factor.NotSpd());
  }
}

// Given the matrix's dense columns, the factorisation copies them instead of reading A: the same solutions to
// the bit for matrices factored in either order, with stored zeros, with other values below the diagonal than
// above it (each order reads its own triangle), and a view of 2 A halves the solution (the view is what is read).
TEST(DenseLdltOrder, DenseColumnsFactorAsTheCompressedRows) {
  std::mt19937 rng(5);
  std::vector<int> tree;  // a trunk of 6 and four branches of 16: 70 rows, past the size always factored dense
  for (int i = 0; i < 6; ++i) tree.push_back(i - 1);
  for (int branch = 0; branch < 4; ++branch) {
    for (int i = 0; i < 16; ++i) tree.push_back(i == 0 ? 5 : int(tree.size()) - 1);
  }
  const Eigen::MatrixXd fromRoot = TreeMatrix(tree, 0.5, -1, rng);
  Eigen::MatrixXd lopsided = fromRoot;  // (the lower triangle scaled: not symmetric)
  for (int c = 0; c < lopsided.cols(); ++c) lopsided.col(c).tail(lopsided.rows() - c - 1) *= 1.25;
  Eigen::SparseMatrix<double, Eigen::RowMajor, int> stored = fromRoot.reverse().eval().sparseView();
  stored.coeffRef(0, 50) = 0.0;
  stored.coeffRef(50, 0) = 0.0;
  stored.makeCompressed();
  struct Case {
    const char* name;
    Eigen::SparseMatrix<double, Eigen::RowMajor, int> A;
  };
  const std::vector<Case> cases = {{"from the root", fromRoot.sparseView()},
                                   {"from the leaves", fromRoot.reverse().eval().sparseView()},
                                   {"from the root, lopsided", lopsided.sparseView()},
                                   {"from the leaves, lopsided", lopsided.reverse().eval().sparseView()},
                                   {"stored zeros", stored}};
  linear::DirectFactor fromRows, fromColumns;  // (the second kept across cases, as a solver's is)
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Eigen::MatrixXd M(c.A);
    const DenseMatrixView view{M.data(), int(M.rows())};
    Eigen::VectorXd b(M.rows());
    for (int i = 0; i < M.rows(); ++i) b[i] = std::cos(0.5 + i);
    std::string error;
    ASSERT_TRUE(fromRows.Factorize(c.A, linear::DirectKind::LDLT, true, error)) << error;
    ASSERT_TRUE(fromColumns.Factorize(c.A, linear::DirectKind::LDLT, true, error, &view)) << error;
    ASSERT_TRUE(fromRows.IsDense() && fromColumns.IsDense());
    Vector x, y;
    fromRows.Solve(b, x);
    fromColumns.Solve(b, y);
    ASSERT_EQ(x.size(), y.size());
    EXPECT_EQ(std::memcmp(x.data(), y.data(), sizeof(double) * size_t(x.size())), 0);
    const Eigen::MatrixXd twice = 2.0 * M;
    const DenseMatrixView twiceView{twice.data(), int(M.rows())};
    ASSERT_TRUE(fromColumns.Factorize(c.A, linear::DirectKind::LDLT, true, error, &twiceView)) << error;
    fromColumns.Solve(b, y);
    EXPECT_LE((2.0 * y - x).norm(), 1e-14 * x.norm());
  }
}

// A solver set up from the dense columns alone (SetupDense) solves and measures residuals to the bit as one set up
// from the compressed rows (Setup): in either order, lopsided, with stored zeros, LDLT or AUTO, one solver kept
// across the cases and going from one kind of setup to the other; a residual at another point than the solve's
// answer too. It declines, leaving Setup to do it, a matrix with a value that is not finite, one too sparse to
// be factorised dense, and LU.
TEST(DenseLdltOrder, SetupFromDenseColumnsAsFromCompressedRows) {
  using SparseRows = Eigen::SparseMatrix<double, Eigen::RowMajor, int>;
  std::mt19937 rng(11);
  std::vector<int> tree;  // 70 rows: past the size always factored dense, so the stored entries count
  for (int i = 0; i < 6; ++i) tree.push_back(i - 1);
  for (int branch = 0; branch < 4; ++branch) {
    for (int i = 0; i < 16; ++i) tree.push_back(i == 0 ? 5 : int(tree.size()) - 1);
  }
  const Eigen::MatrixXd M = TreeMatrix(tree, 0.5, -1, rng);
  Eigen::MatrixXd lopsided = M;
  for (int c = 0; c < lopsided.cols(); ++c) lopsided.col(c).tail(lopsided.rows() - c - 1) *= 1.25;
  SparseRows zeros = M.reverse().eval().sparseView();
  zeros.coeffRef(0, 50) = 0.0;
  zeros.coeffRef(50, 0) = 0.0;
  zeros.makeCompressed();
  const int n = int(M.rows());
  struct Case {
    const char* name;
    SparseRows A;
    LinearSolverType kind;
  };
  const std::vector<Case> cases = {{"from the root", M.sparseView(), LinearSolverType::LDLT},
                                   {"from the leaves", M.reverse().eval().sparseView(), LinearSolverType::AUTO},
                                   {"lopsided", lopsided.sparseView(), LinearSolverType::AUTO},
                                   {"lopsided from the leaves", lopsided.reverse().eval().sparseView(),
                                    LinearSolverType::LDLT},
                                   {"stored zeros", zeros, LinearSolverType::AUTO}};
  // The dense columns and the held flags of A's stored entries.
  auto columns = [n](const SparseRows& A, std::vector<uint8_t>& held) {
    Eigen::MatrixXd D = Eigen::MatrixXd::Zero(n, n);
    held.assign(size_t(n) * size_t(n), 0);
    for (int r = 0; r < n; ++r) {
      for (SparseRows::InnerIterator it(A, r); it; ++it) {
        D(r, it.col()) = it.value();
        held[size_t(it.col()) * size_t(n) + size_t(r)] = 1;
      }
    }
    return D;
  };
  const LinearSystemLayout layout;
  LinearSolver fromRows, fromColumns;
  Eigen::VectorXd b(n), other(n);
  for (int i = 0; i < n; ++i) b[i] = std::cos(0.5 + i), other[i] = std::sin(1.0 + 3.0 * i);
  auto same = [](const Vector& x, const Vector& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), sizeof(double) * size_t(x.size())) == 0;
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<uint8_t> held;
      const Eigen::MatrixXd D = columns(c.A, held);
      const DenseMatrixView view{D.data(), n, held.data()};
      LinearSolverParams params;
      params.solverType = c.kind;
      fromRows.Setup(c.A, layout, params, &view);
      if (round == 0) {
        ASSERT_TRUE(fromColumns.SetupDense(view, layout, params));
      } else {
        fromColumns.Setup(c.A, layout, params);  // (back to the compressed rows, then dense again)
        ASSERT_TRUE(fromColumns.SetupDense(view, layout, params));
      }
      EXPECT_EQ(fromColumns.EffectiveSolverType(), LinearSolverType::LDLT);
      Vector x = Vector::Zero(n), y = Vector::Zero(n);
      const LinearSolveResult rx = fromRows.Solve(b, x), ry = fromColumns.Solve(b, y);
      ASSERT_TRUE(rx.converged && ry.converged) << ry.message;
      EXPECT_TRUE(same(x, y));
      // (each solve's norm is its ResidualNorm at its answer, which the Newton solve's forcing check takes)
      EXPECT_TRUE(rx.residualExact && ry.residualExact);
      EXPECT_EQ(rx.residualNorm, fromRows.ResidualNorm(x, b));
      EXPECT_EQ(ry.residualNorm, fromColumns.ResidualNorm(y, b));
      EXPECT_EQ(fromRows.ResidualNorm(x, b), fromColumns.ResidualNorm(y, b));
      EXPECT_EQ(fromRows.ResidualNorm(other, b), fromColumns.ResidualNorm(other, b));
      EXPECT_EQ(fromRows.ResidualNorm(x, b), fromColumns.ResidualNorm(y, b));
    }
  }
  std::vector<uint8_t> held;
  Eigen::MatrixXd D = columns(M.sparseView(), held);
  LinearSolverParams params;
  params.solverType = LinearSolverType::LU;
  EXPECT_FALSE(fromColumns.SetupDense(DenseMatrixView{D.data(), n, held.data()}, layout, params));
  params.solverType = LinearSolverType::AUTO;
  D(3, 60) = std::numeric_limits<double>::infinity();
  held[60 * size_t(n) + 3] = 1;
  EXPECT_FALSE(fromColumns.SetupDense(DenseMatrixView{D.data(), n, held.data()}, layout, params));
  D(3, 60) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(fromColumns.SetupDense(DenseMatrixView{D.data(), n, held.data()}, layout, params));
  const Eigen::MatrixXd diagonal = Eigen::MatrixXd(M.diagonal().asDiagonal());  // (70 of 4900 stored: sparse)
  held.assign(size_t(n) * size_t(n), 0);
  for (int i = 0; i < n; ++i) held[size_t(i) * size_t(n) + size_t(i)] = 1;
  EXPECT_FALSE(fromColumns.SetupDense(DenseMatrixView{diagonal.data(), n, held.data()}, layout, params));
}

// With several actors (a few rigid bodies), SetupDense takes the dense columns where Setup factorises them, to the
// same bits: AUTO for actors the matrix couples, LDLT asked for whatever they are. It declines actors nothing couples
// under AUTO, which Setup takes apart.
TEST(DenseLdltOrder, SetupFromDenseColumnsTakesActorsTheMatrixCouples) {
  using SparseRows = Eigen::SparseMatrix<double, Eigen::RowMajor, int>;
  const int n = 30;
  std::vector<int> chain(n);
  for (int i = 0; i < n; ++i) chain[size_t(i)] = i - 1;
  std::mt19937 rng(5);
  const Eigen::MatrixXd coupled = TreeMatrix(chain, 0.5, -1, rng);
  LinearSystemLayout layout;
  layout.actorOffsets = {0, 6, 12, n};
  Eigen::MatrixXd apart = Eigen::MatrixXd::Zero(n, n);
  for (size_t a = 0; a + 1 < layout.actorOffsets.size(); ++a) {
    const int lo = layout.actorOffsets[a], size = layout.actorOffsets[a + 1] - lo;
    apart.block(lo, lo, size, size) = coupled.block(lo, lo, size, size);
  }
  struct Case {
    const char* name;
    const Eigen::MatrixXd& M;
    LinearSolverType kind;
    bool taken;
  };
  const Case cases[] = {{"coupled, AUTO", coupled, LinearSolverType::AUTO, true},
                        {"apart, AUTO", apart, LinearSolverType::AUTO, false},
                        {"apart, LDLT", apart, LinearSolverType::LDLT, true}};
  Eigen::VectorXd b(n);
  for (int i = 0; i < n; ++i) b[i] = std::cos(0.25 + i);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SparseRows A = c.M.sparseView();
    std::vector<uint8_t> held(size_t(n) * size_t(n), 0);
    for (int r = 0; r < n; ++r) {
      for (SparseRows::InnerIterator it(A, r); it; ++it) held[size_t(it.col()) * size_t(n) + size_t(r)] = 1;
    }
    const DenseMatrixView view{c.M.data(), n, held.data()};
    LinearSolverParams params;
    params.solverType = c.kind;
    LinearSolver fromRows, fromColumns;
    fromRows.Setup(A, layout, params, &view);
    ASSERT_EQ(fromColumns.SetupDense(view, layout, params), c.taken);
    EXPECT_EQ(fromRows.EffectiveSolverType(), c.taken ? LinearSolverType::LDLT : LinearSolverType::PARALLEL_CG);
    if (!c.taken) continue;
    Vector x = Vector::Zero(n), y = Vector::Zero(n);
    const LinearSolveResult rx = fromRows.Solve(b, x), ry = fromColumns.Solve(b, y);
    ASSERT_TRUE(rx.converged && ry.converged) << ry.message;
    EXPECT_EQ(std::memcmp(x.data(), y.data(), sizeof(double) * size_t(n)), 0);
    EXPECT_EQ(rx.residualNorm, ry.residualNorm);
    EXPECT_EQ(fromRows.ResidualNorm(x, b), fromColumns.ResidualNorm(y, b));
  }
}

// Matrices whose columns start at rows drawn at random (ragged envelopes, holes of zeros and -0 inside them; the
// lower triangle mirrored, so either order may be cheaper; diagonally dominant), of every size up to 65, definite
// and indefinite, factored from their dense columns:
// columns taken two at a time meet every way their envelopes can start (either first, one of them at its own
// row, runs of both of odd and even length), and each solves as the pivoted LU does. Then the same with runs of
// one to six adjacent columns starting at one row (in the matrices factored in their own order, taken up to four
// at a time, with one to three left).
TEST(DenseLdltOrder, RaggedEnvelopesSolveAsPivotedLu) {
  std::mt19937 rng(3);
  std::mt19937 runRng(7);  // (for the runs: the first matrices' draws as they were)
  std::uniform_real_distribution<double> draw(-1.0, 1.0);
  linear::DirectFactor factor;  // (kept across the matrices)
  for (const bool runs : {false, true}) {
    for (int n = 1; n <= 65; ++n) {
      for (const bool indefinite : {false, true}) {
        SCOPED_TRACE("n = " + std::to_string(n) + (indefinite ? ", indefinite" : "") + (runs ? ", runs" : ""));
        Eigen::MatrixXd M = Eigen::MatrixXd::Zero(n, n);
        int runFirst = 0, runLeft = 0;
        for (int c = 0; c < n; ++c) {
          if (runs && runLeft == 0) {
            runFirst = std::uniform_int_distribution<int>(0, c)(runRng);
            runLeft = std::uniform_int_distribution<int>(1, 6)(runRng);
          }
          const int first = runs ? runFirst : std::uniform_int_distribution<int>(0, c)(rng);
          runLeft -= runs ? 1 : 0;
          for (int r = first; r < c; ++r) {
            const int pick = int(rng() % 5);
            M(r, c) = M(c, r) = r == first || pick > 1 ? draw(rng) : pick == 1 ? -0.0 : 0.0;
          }
        }
        for (int c = 0; c < n; ++c) M(c, c) = 1.0 + M.col(c).cwiseAbs().sum() + std::abs(draw(rng));  // (dominant)
        if (indefinite) M(n / 2, n / 2) = -M(n / 2, n / 2);
        Eigen::VectorXd b(n);
        for (int i = 0; i < n; ++i) b[i] = std::cos(0.3 + i);
        std::string error;
        const DenseMatrixView view{M.data(), n};  // (the dense columns read: their -0 kept)
        ASSERT_TRUE(factor.Factorize(M.sparseView(1.0, 0.0), linear::DirectKind::LDLT, true, error, &view)) << error;
        ASSERT_TRUE(factor.IsDense());
        Vector x;
        factor.Solve(b, x);
        const Eigen::VectorXd expected = M.fullPivLu().solve(b);
        EXPECT_LE((x - expected).norm(), 1e-10 * expected.norm());
        EXPECT_EQ(factor.NotSpd(), Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(M).eigenvalues().minCoeff() < 0.0);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, DenseLdltOrder,
                         ::testing::Values(OrderCase{"FromRoot", false, false, false},
                                           OrderCase{"FromLeaves", true, false, false},
                                           OrderCase{"FromRootCoupled", false, true, false},
                                           OrderCase{"FromLeavesCoupled", true, true, false},
                                           OrderCase{"FromRootIndefinite", false, false, true},
                                           OrderCase{"FromLeavesIndefinite", true, false, true}),
                         [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvo::solver::test_dense_ldlt_order
