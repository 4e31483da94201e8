// The Hessian assembly: blocks summed per (row, column) pair, parts merged, the compressed matrix
// written from the blocks, against a dense sum of the same contributions.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <random>
#include <vector>

#include "solver/assembly.h"

namespace {

using kelvo::solver::Assembly;
using kelvo::solver::Mat6;
using kelvo::solver::SparseMatrix;
using kelvo::solver::Vec6;

struct Contribution {
  int row, col;  // first DoF of each side; negative for a fixed body
  Mat6 block;
  Vec6 gradient;  // added at `row`
};

// Contributions over `bodies` 6-DoF bodies: diagonal blocks, coupled pairs in both orders, repeats
// of a pair far apart and next to each other, and terms against a fixed body.
std::vector<Contribution> Contributions(int bodies, int count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> body(-1, bodies - 1);
  std::vector<Contribution> out;
  for (int k = 0; k < count; ++k) {
    Contribution c;
    c.row = body(random);
    c.col = (k % 3 == 0) ? c.row : body(random);
    if (c.row >= 0) c.row *= 6;
    if (c.col >= 0) c.col *= 6;
    c.block = Mat6::Random();
    c.gradient = Vec6::Random();
    out.push_back(c);
    if (k % 5 == 0) out.push_back(c);  // the same pair twice in a row
  }
  return out;
}

Eigen::MatrixXd DenseSum(const std::vector<Contribution>& cs, int n, Eigen::VectorXd& gradient) {
  Eigen::MatrixXd dense = Eigen::MatrixXd::Zero(n, n);
  gradient = Eigen::VectorXd::Zero(n);
  for (const Contribution& c : cs) {
    if (c.row >= 0) gradient.segment<6>(c.row) += c.gradient;
    if (c.row >= 0 && c.col >= 0) dense.block<6, 6>(c.row, c.col) += c.block;
  }
  return dense;
}

void Add(Assembly& a, const Contribution& c) {
  a.AddGradient(c.row, c.gradient);
  a.AddBlock(c.row, c.col, c.block);
}

TEST(Assembly, MatrixAndGradientAreTheSumsOfTheContributions) {
  struct Case {
    const char* name;
    int bodies, count, parts;  // parts = 0: added to the whole directly
  };
  const Case cases[] = {
      {"one body", 1, 7, 0},     {"few bodies, many repeats", 3, 60, 0}, {"many bodies", 40, 300, 0},
      {"merged from one part", 12, 90, 1}, {"merged from several parts", 25, 400, 7},
  };
  for (const Case& c : cases) {
    const int n = 6 * c.bodies;
    const std::vector<Contribution> cs = Contributions(c.bodies, c.count, 17u + unsigned(c.count));
    Assembly whole;
    whole.Reset(n, Assembly::kGradient | Assembly::kHessian);
    if (c.parts == 0) {
      for (const Contribution& x : cs) Add(whole, x);
    } else {
      const size_t per = (cs.size() + size_t(c.parts) - 1) / size_t(c.parts);
      for (int p = 0; p < c.parts; ++p) {
        Assembly part;
        part.Reset(n, whole.Want(), true);
        for (size_t k = size_t(p) * per; k < std::min(cs.size(), size_t(p + 1) * per); ++k) Add(part, cs[k]);
        whole.Merge(part);
      }
    }
    Eigen::VectorXd gradient;
    const Eigen::MatrixXd expected = DenseSum(cs, n, gradient);
    SparseMatrix A;
    whole.ToMatrix(n, A);
    ASSERT_TRUE(A.isCompressed()) << c.name;
    EXPECT_LE((Eigen::MatrixXd(A) - expected).cwiseAbs().maxCoeff(), 1e-12 * (1.0 + expected.cwiseAbs().maxCoeff()))
        << c.name;
    EXPECT_LE((whole.gradient - gradient).cwiseAbs().maxCoeff(), 1e-12 * (1.0 + gradient.cwiseAbs().maxCoeff()))
        << c.name;
    // Columns sorted within each row, as the linear solvers expect.
    for (int r = 0; r < n; ++r) {
      for (int k = A.outerIndexPtr()[r] + 1; k < A.outerIndexPtr()[r + 1]; ++k) {
        EXPECT_LT(A.innerIndexPtr()[k - 1], A.innerIndexPtr()[k]) << c.name << ", row " << r;
      }
    }
    // The triplets give the same matrix.
    SparseMatrix B(n, n);
    const auto triplets = whole.Triplets();
    B.setFromTriplets(triplets.begin(), triplets.end());
    EXPECT_EQ((Eigen::MatrixXd(A) - Eigen::MatrixXd(B)).cwiseAbs().maxCoeff(), 0.0) << c.name;
  }
}

TEST(Assembly, PatternStaysWhileTheBlocksDoAndResetForgetsThem) {
  Assembly a;
  a.Reset(12, Assembly::kHessian);
  a.AddBlock(0, 0, Mat6::Identity());
  a.AddBlock(0, 6, Mat6::Zero());  // an all-zero coupling block still holds its place
  a.AddBlock(6, 0, Mat6::Zero());
  a.AddBlock(6, 6, Mat6::Identity());
  SparseMatrix first, second;
  a.ToMatrix(12, first);
  EXPECT_EQ(first.nonZeros(), 4 * 36);
  a.Reset(12, Assembly::kHessian);
  a.AddBlock(6, 6, 2.0 * Mat6::Identity());
  a.AddBlock(0, 0, 3.0 * Mat6::Identity());
  a.ToMatrix(12, second);
  EXPECT_EQ(second.nonZeros(), 2 * 36);  // nothing kept from before the reset
  EXPECT_EQ(Eigen::MatrixXd(second).diagonal().head<6>(), Eigen::VectorXd::Constant(6, 3.0));
  EXPECT_EQ(Eigen::MatrixXd(second).diagonal().tail<6>(), Eigen::VectorXd::Constant(6, 2.0));
  // Blocks outside the matrix (a layout that does not add up) are left out, never written past it.
  a.AddBlock(12, 12, Mat6::Identity());
  SparseMatrix third;
  a.ToMatrix(12, third);
  EXPECT_EQ(third.nonZeros(), 2 * 36);
}

}  // namespace
