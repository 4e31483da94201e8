// The Hessian assembly: blocks summed per (row, column) pair, parts merged, the compressed matrix
// written from the blocks, against a dense sum of the same contributions.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/avx_target.h"
#include "kelvo_core/utils/task_scheduler.h"
#include "energies/rigid_coordinates.h"
#include "solver/assembly.h"

namespace test_assembly {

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

// Each case assembled into a new assembly and into one kept through all the cases before it (reset at each, as a
// solve's assemblies are): what the earlier cases left (their block places, more pairs than the later ones have)
// must not show.
TEST(Assembly, MatrixAndGradientAreTheSumsOfTheContributions) {
  struct Case {
    const char* name;
    int bodies, count, parts;  // parts = 0: added to the whole directly
  };
  const Case cases[] = {
      {"one body", 1, 7, 0},     {"few bodies, many repeats", 3, 60, 0}, {"many bodies", 40, 300, 0},
      {"merged from one part", 12, 90, 1}, {"merged from several parts", 25, 400, 7},
      {"few bodies after many", 3, 50, 0},
  };
  Assembly kept;
  for (int run = 0; run < 2 * int(std::size(cases)); ++run) {
    const bool reused = run >= int(std::size(cases));
    const Case& c = cases[size_t(run) % std::size(cases)];
    SCOPED_TRACE(reused ? "kept assembly" : "new assembly");
    const int n = 6 * c.bodies;
    const std::vector<Contribution> cs = Contributions(c.bodies, c.count, 17u + unsigned(c.count));
    Assembly fresh;
    Assembly& whole = reused ? kept : fresh;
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

// Contributions in body order, as a contact assembly's chunks of terms make them: each on a body's
// diagonal, every fourth also coupling it to the next body, a few against a fixed body.
std::vector<Contribution> ContributionsInBodyOrder(int bodies, int count, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<Contribution> out;
  for (int k = 0; k < count; ++k) {
    Contribution c;
    const int body = int(int64_t(k) * bodies / count);
    c.row = k % 11 == 5 ? -1 : 6 * body;
    c.col = (k % 4 == 1 && body + 1 < bodies) ? 6 * (body + 1) : c.row;
    c.block = Mat6::Random();
    c.gradient = Vec6::Constant(double(random() % 7));
    out.push_back(c);
  }
  return out;
}

// The parallel forms give the bits of the serial ones: diagonal blocks written together
// (AddDiagonalBlocks) against AddBlock one after the other, and parts summed together (MergeParts)
// against Merge in part order, on 3 workers, enough blocks for several chunks. The cases: a whole that
// already holds blocks (some where the diagonal blocks and the parts add) and parts scattered over
// it (their contributions grouped by block first); the diagonal blocks of every body made in body
// order, then parts in body order (each chunk of blocks visiting the parts that reach into it); the
// same with the whole holding the first half of the parts' blocks already (the first parts' places all
// looked up in parallel, the later parts' from their first new block on the calling thread); a
// diagonal offset outside the matrix (its block made apart, every block in order). Each with parts
// holding single gradient entries, and with gradient blocks alone (those merged by chunks of
// coordinates, a block at 4092 reaching over the chunk boundary at 4096).
TEST(Assembly, ParallelMergeGivesTheBitsOfTheSerialOne) {
  constexpr int kBodies = 700, kParts = 9;
  const int n = 6 * kBodies;
  struct Case {
    const char* name;
    std::vector<Contribution> before, cs;  // added to the whole first; shared among the parts
    std::vector<int> diagonal;             // distinct offsets, some fixed (negative)
  };
  std::vector<int> everyOther, every;
  for (int b = 0; b < kBodies; b += 1 + b % 2) everyOther.push_back(b % 7 == 3 ? -1 : 6 * b);
  for (int b = 0; b < kBodies; ++b) every.push_back(b % 13 == 3 ? -1 : 6 * b);
  std::vector<int> outside = everyOther;
  outside.insert(outside.begin() + 40, n);
  const std::vector<Contribution> inBodyOrder = ContributionsInBodyOrder(kBodies, 3000, 5u);
  const Case cases[] = {
      {"Scattered", Contributions(kBodies, 200, 3u), Contributions(kBodies, 3000, 4u), everyOther},
      {"InBodyOrder", {}, inBodyOrder, every},
      {"HalfHeld", {inBodyOrder.begin(), inBodyOrder.begin() + 1500}, inBodyOrder, every},
      {"AnOffsetOutside", Contributions(kBodies, 200, 3u), Contributions(kBodies, 3000, 4u), outside},
  };
  auto diagonalBlock = [](size_t i) { return Mat6::Identity() * (1.0 + 1.0 / double(i + 3)); };
  auto assemble = [&](const Case& c, bool parallel, bool entries) {
    Assembly whole;
    whole.Reset(n, Assembly::kEnergy | Assembly::kGradient | Assembly::kHessian);
    whole.energy = 0.1;
    for (const Contribution& b : c.before) Add(whole, b);
    if (parallel) {
      whole.AddDiagonalBlocks(c.diagonal.size(), [&](size_t i) { return c.diagonal[i]; }, diagonalBlock);
    } else {
      for (size_t i = 0; i < c.diagonal.size(); ++i) whole.AddBlock(c.diagonal[i], c.diagonal[i], diagonalBlock(i));
    }
    std::vector<Assembly> parts(kParts);
    const size_t per = (c.cs.size() + kParts - 1) / kParts;
    for (size_t p = 0; p < kParts; ++p) {
      parts[p].Reset(n, whole.Want(), true);
      parts[p].energy = 1.0 / double(p + 3);
      for (size_t k = p * per; k < std::min(c.cs.size(), (p + 1) * per); ++k) Add(parts[p], c.cs[k]);
      if (entries) parts[p].AddGradientEntries(6 * int(p), Vec6::Constant(0.5), 2);
      parts[p].AddGradient(4092, Vec6::Constant(0.25 + double(p)));
    }
    if (parallel) {
      whole.MergeParts(parts, kParts);
    } else {
      for (const Assembly& part : parts) whole.Merge(part);
    }
    SparseMatrix A;
    whole.ToMatrix(n, A);
    return std::make_tuple(whole.energy, Eigen::VectorXd(whole.gradient), A);
  };
  for (const Case& c : cases) {
    for (const bool entries : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (entries ? ", with gradient entries" : ", gradient blocks alone"));
      const auto [serialEnergy, serialGradient, serialMatrix] = assemble(c, false, entries);
      kelvo::TaskScheduler scheduler(3);
      kelvo::ScopedTaskScheduler scope(&scheduler);
      const auto [energy, gradient, matrix] = assemble(c, true, entries);
      EXPECT_EQ(std::memcmp(&energy, &serialEnergy, sizeof(double)), 0);
      ASSERT_EQ(gradient.size(), serialGradient.size());
      EXPECT_EQ(std::memcmp(gradient.data(), serialGradient.data(), sizeof(double) * size_t(n)), 0);
      ASSERT_EQ(matrix.nonZeros(), serialMatrix.nonZeros());
      EXPECT_GT(matrix.nonZeros(), 36 * 256);  // (more blocks than one chunk)
      EXPECT_EQ(std::memcmp(matrix.outerIndexPtr(), serialMatrix.outerIndexPtr(), sizeof(int) * size_t(n + 1)), 0);
      EXPECT_EQ(
          std::memcmp(matrix.innerIndexPtr(), serialMatrix.innerIndexPtr(), sizeof(int) * size_t(matrix.nonZeros())), 0);
      EXPECT_EQ(std::memcmp(matrix.valuePtr(), serialMatrix.valuePtr(), sizeof(double) * size_t(matrix.nonZeros())), 0);
    }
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

// A part of a parallel assembly keeps a pair's blocks apart when other pairs come between them: its triplets take
// the blocks by pair, and a pair's blocks in the order they were added (the order the whole sums them in), in a
// part whose blocks come unsorted and in one whose blocks come sorted. Asked twice, the same order.
TEST(Assembly, APartsTripletsKeepEachPairsBlocksInTheirOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> pairs;  // the blocks' (row, col), block k holding the value k + 1
    std::vector<double> expected;            // the blocks' values in the triplets' order
  };
  const Case cases[] = {
      {"Unsorted", {{6, 6}, {0, 0}, {6, 6}, {0, 6}, {0, 0}, {6, 6}}, {2, 5, 4, 1, 3, 6}},
      {"Sorted", {{0, 0}, {0, 6}, {6, 6}}, {1, 2, 3}},
      {"OnePairApart", {{0, 6}, {0, 0}, {0, 6}, {0, 0}, {0, 6}}, {2, 4, 1, 3, 5}},
  };
  for (const Case& c : cases) {
    Assembly part;
    part.Reset(12, Assembly::kHessian, true);
    for (size_t k = 0; k < c.pairs.size(); ++k) {
      part.AddBlock(c.pairs[k].first, c.pairs[k].second, Mat6::Constant(double(k + 1)));
    }
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<double> order;
      part.ForEachBlock([&](int, int, const Mat6& value) { order.push_back(value(0, 0)); });
      EXPECT_EQ(order, c.expected) << c.name << " pass " << pass;
      const auto triplets = part.Triplets();
      ASSERT_EQ(triplets.size(), 36 * c.expected.size()) << c.name;
      for (size_t k = 0; k < c.expected.size(); ++k) EXPECT_EQ(triplets[36 * k].value(), c.expected[k]) << c.name;
    }
  }
}

// Node-block pieces (3-DoF nodes after the 6-DoF bodies) merged with 6x6 blocks and single entries
// (on a piece's own entries, coupling a piece to a body, and outside every piece), whole or from
// parts: the matrix is the dense sum (within 1e-12, relative), columns sorted, every entry of every
// piece block kept even when zero, and the triplets give the same matrix.
TEST(Assembly, NodeBlockPiecesMergeWithBlocksAndEntries) {
  struct Case {
    const char* name;
    int bodies, pieces, entries, parts;  // parts = 0: added to the whole directly
  };
  const Case cases[] = {
      {"one piece alone", 0, 1, 0, 0},
      {"a piece beside bodies and entries", 4, 1, 40, 0},
      {"two pieces, merged from parts", 5, 2, 60, 3},
  };
  constexpr int kNodes = 9;  // per piece
  for (const Case& c : cases) {
    const int n = 6 * c.bodies + 3 * kNodes * c.pieces;
    std::mt19937 random(31u + unsigned(c.entries));
    std::uniform_int_distribution<int> dof(0, n - 1);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    // Each piece: node i couples to i and to the nodes i +- 1 and i + 4 that exist (columns ascending).
    struct Piece {
      std::vector<int32_t> rowStart{0}, columns;
      std::vector<double> values;
    };
    std::vector<Piece> pieces(size_t(c.pieces));
    Eigen::MatrixXd expected = Eigen::MatrixXd::Zero(n, n);
    for (int p = 0; p < c.pieces; ++p) {
      Piece& piece = pieces[size_t(p)];
      const int offset = 6 * c.bodies + 3 * kNodes * p;
      for (int i = 0; i < kNodes; ++i) {
        for (int j : {i - 1, i, i + 1, i + 4}) {
          if (j < 0 || j >= kNodes) continue;
          piece.columns.push_back(j);
          for (int q = 0; q < 9; ++q) {
            const double v = (i + j) % 3 == 0 ? 0.0 : value(random);  // some blocks all zero
            piece.values.push_back(v);
            expected(offset + 3 * i + q / 3, offset + 3 * j + q % 3) += v;
          }
        }
        piece.rowStart.push_back(int32_t(piece.columns.size()));
      }
    }
    Eigen::VectorXd gradient;
    const std::vector<Contribution> blocks = Contributions(std::max(c.bodies, 1), c.bodies > 0 ? 30 : 0, 5u);
    expected.topLeftCorner(6 * c.bodies, 6 * c.bodies) += DenseSum(blocks, 6 * c.bodies, gradient);
    std::vector<Eigen::Triplet<double>> entries;
    for (int k = 0; k < c.entries; ++k) {
      const int row = k % 4 == 0 && c.pieces > 0 ? 6 * c.bodies + k % (3 * kNodes) : dof(random);  // on a piece's diagonal
      const int col = k % 4 == 0 && c.pieces > 0 ? row : dof(random);
      entries.emplace_back(row, col, value(random));
      expected(row, col) += entries.back().value();
    }

    Assembly whole;
    whole.Reset(n, Assembly::kHessian);
    const int parts = std::max(c.parts, 1);
    for (int part = 0; part < parts; ++part) {
      Assembly local;
      Assembly& target = c.parts == 0 ? whole : local;
      if (c.parts > 0) local.Reset(n, Assembly::kHessian, true);
      for (size_t k = size_t(part); k < blocks.size(); k += size_t(parts)) target.AddBlock(blocks[k].row, blocks[k].col, blocks[k].block);
      for (size_t k = size_t(part); k < entries.size(); k += size_t(parts)) {
        target.AddEntry(entries[k].row(), entries[k].col(), entries[k].value());
      }
      for (int p = part; p < c.pieces; p += parts) {
        const Piece& piece = pieces[size_t(p)];
        target.AddNodeBlocks(kelvo::solver::NodeBlocks{6 * c.bodies + 3 * kNodes * p, kNodes, piece.rowStart.data(),
                                                       piece.columns.data(), piece.values.data()});
      }
      if (c.parts > 0) whole.Merge(local);
    }
    SparseMatrix A;
    whole.ToMatrix(n, A);
    ASSERT_TRUE(A.isCompressed()) << c.name;
    EXPECT_LE((Eigen::MatrixXd(A) - expected).cwiseAbs().maxCoeff(), 1e-12 * (1.0 + expected.cwiseAbs().maxCoeff()))
        << c.name;
    for (int r = 0; r < n; ++r) {
      for (int k = A.outerIndexPtr()[r] + 1; k < A.outerIndexPtr()[r + 1]; ++k) {
        EXPECT_LT(A.innerIndexPtr()[k - 1], A.innerIndexPtr()[k]) << c.name << ", row " << r;
      }
    }
    // Every piece entry holds its place: the pattern does not depend on the values.
    for (int p = 0; p < c.pieces; ++p) {
      const int offset = 6 * c.bodies + 3 * kNodes * p;
      for (int i = 0; i < kNodes; ++i) {
        for (int32_t k = pieces[size_t(p)].rowStart[size_t(i)]; k < pieces[size_t(p)].rowStart[size_t(i) + 1]; ++k) {
          const int row = offset + 3 * i, col = offset + 3 * pieces[size_t(p)].columns[size_t(k)];
          const int* begin = A.innerIndexPtr() + A.outerIndexPtr()[row];
          const int* end = A.innerIndexPtr() + A.outerIndexPtr()[row + 1];
          EXPECT_TRUE(std::binary_search(begin, end, col)) << c.name << ", block " << i << ", " << col;
        }
      }
    }
    SparseMatrix B(n, n);
    const auto triplets = whole.Triplets();
    B.setFromTriplets(triplets.begin(), triplets.end());
    EXPECT_LE((Eigen::MatrixXd(A) - Eigen::MatrixXd(B)).cwiseAbs().maxCoeff(), 1e-12 * (1.0 + expected.cwiseAbs().maxCoeff()))
        << c.name;
  }
}

// An assembly used again and again keeps the merged pattern of its node-block pieces and other entries while it
// fits: each matrix it writes is the one a fresh assembly of the same terms writes, bit for bit and with the same
// pattern, whether the places stayed (new values), a contact entry came, moved or went, a block was added, or a
// piece's pattern changed in the same arrays or the number of coordinates changed; entries past the last coordinate
// are left out, with or without blocks.
TEST(Assembly, KeptRowPatternFollowsEveryChange) {
  struct Round {
    const char* name;
    int nodes;          // of the piece (3 coordinates each), after a 6-DoF body
    bool far;           // the piece's node 0 also couples to its last node
    int entries;        // single entries, each on a node's diagonal or between two nodes
    int entryShift;     // moves the single entries' places
    bool block;         // a 6x6 block coupling the body to itself
    bool past;          // two entries past the last coordinate (in its row and in its column)
  };
  const Round rounds[] = {
      {"first", 6, false, 3, 0, false, false},
      {"new values, the same places", 6, false, 3, 0, false, true},
      {"an entry more", 6, false, 4, 0, false, true},
      {"the entries moved", 6, false, 4, 1, false, false},
      {"an entry fewer", 6, false, 3, 1, false, false},
      {"a block beside the piece", 6, false, 3, 1, true, true},
      {"the piece's pattern changed in its arrays", 6, true, 3, 1, true, false},
      {"more coordinates", 7, true, 3, 1, true, false},
      {"back to the first", 6, false, 3, 0, false, false},
  };
  std::mt19937 random(7u);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<int32_t> rowStart, columns;  // (the same arrays for every round)
  std::vector<double> values;
  Assembly kept;
  for (const Round& r : rounds) {
    const int n = 6 + 3 * r.nodes;
    rowStart.assign(1, 0);
    columns.clear();
    for (int i = 0; i < r.nodes; ++i) {
      if (r.far && i == r.nodes - 1) columns.push_back(0);
      for (int j : {i - 1, i, i + 1}) {
        if (j >= 0 && j < r.nodes) columns.push_back(j);
      }
      if (r.far && i == 0) columns.push_back(r.nodes - 1);
      rowStart.push_back(int32_t(columns.size()));
    }
    values.resize(9 * columns.size());
    for (double& v : values) v = value(random);
    std::vector<Eigen::Triplet<double>> entries;
    for (int k = 0; k < r.entries; ++k) {
      const int row = 6 + 3 * ((k + r.entryShift) % r.nodes) + k % 3;
      const int col = k % 2 == 0 ? row : 6 + (3 * (r.nodes - 1 - k) + 4 * r.entryShift) % (3 * r.nodes);
      entries.emplace_back(row, col, value(random));
    }
    Mat6 block = Mat6::Zero();
    for (int i = 0; i < 6; ++i) block(i, i) = 1.0 + value(random);
    // Contact blocks on the soft nodes, as a node's contact adds them: a whole 3x3 block on node 0 (the columns of
    // a row one after the other) and one of its diagonal alone on node 1 (from one row to the next).
    Eigen::Matrix3d contact;
    for (int k = 0; k < 9; ++k) contact.data()[k] = value(random);
    auto assemble = [&](Assembly& out, SparseMatrix& A) {
      out.Reset(n, Assembly::kHessian);
      if (r.block) out.AddBlock(0, 0, block);
      for (const auto& e : entries) out.AddEntry(e.row(), e.col(), e.value());
      out.AddEntry(6, 0, 0.5);  // (a coupling of the body to the piece, always there)
      if (r.past) {
        out.AddEntry(n, 6, 2.0);
        out.AddEntry(7, n + 2, 3.0);
      }
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) out.AddEntry(6 + i, 6 + j, contact(i, j));
      }
      for (int i = 0; i < 3; ++i) out.AddEntry(9 + i, 9 + i, contact(i, i));
      out.AddNodeBlocks(kelvo::solver::NodeBlocks{6, r.nodes, rowStart.data(), columns.data(), values.data()});
      out.ToMatrix(n, A);
    };
    SparseMatrix A, B;
    assemble(kept, A);
    Assembly fresh;
    assemble(fresh, B);
    ASSERT_EQ(A.nonZeros(), B.nonZeros()) << r.name;
    EXPECT_TRUE(std::equal(B.outerIndexPtr(), B.outerIndexPtr() + n + 1, A.outerIndexPtr())) << r.name;
    EXPECT_TRUE(std::equal(B.innerIndexPtr(), B.innerIndexPtr() + B.nonZeros(), A.innerIndexPtr())) << r.name;
    EXPECT_EQ(0, std::memcmp(B.valuePtr(), A.valuePtr(), sizeof(double) * size_t(B.nonZeros()))) << r.name;
    // And the sums: the dense matrix of the terms.
    Eigen::MatrixXd expected = Eigen::MatrixXd::Zero(n, n);
    if (r.block) expected.topLeftCorner<6, 6>() += block;
    for (const auto& e : entries) expected(e.row(), e.col()) += e.value();
    expected(6, 0) += 0.5;
    expected.block<3, 3>(6, 6) += contact;
    expected.block<3, 3>(9, 9).diagonal() += contact.diagonal();
    for (int i = 0; i < r.nodes; ++i) {
      for (int32_t k = rowStart[size_t(i)]; k < rowStart[size_t(i) + 1]; ++k) {
        for (int q = 0; q < 9; ++q) expected(6 + 3 * i + q / 3, 6 + 3 * columns[size_t(k)] + q % 3) += values[9 * size_t(k) + size_t(q)];
      }
    }
    EXPECT_LE((Eigen::MatrixXd(A) - expected).cwiseAbs().maxCoeff(), 1e-14) << r.name;
  }
}

// Dense square pieces (an articulated body's Hessian handed over whole) give the matrix the same
// contributions give as single entries, bit for bit and with the same pattern: entries added to the
// piece's place before and after it, a second block summed into it, entries coupling it to 6x6 blocks
// and to another piece, parts merged, coordinates held fixed, and an entry that sums to exactly zero
// (kept in the pattern, as a single entry's place is). Blocks moved in (MoveDenseBlock) give the same bits and are
// left all +0. Each case with the pieces' AVX passes where the processor runs them and with the baseline's.
TEST(Assembly, DensePiecesSumWhatTheirEntriesWould) {
  struct Case {
    const char* name;
    int bodies;        // 6-DoF bodies before the pieces
    int pieces;        // pieces of kSize coordinates after them
    int parts;         // 0: entries added to the whole directly; else merged from that many parts
    bool fixed;        // some coordinates held fixed
    bool twice;        // a second block summed into each piece
    bool nothingBefore = false;  // no entry added before the pieces (a piece made for its first block alone)
  };
  const Case cases[] = {
      {"a piece alone", 0, 1, 0, false, false},
      {"a piece alone, made for its block", 0, 1, 0, false, true, true},
      {"a piece beside bodies, entries across", 3, 1, 0, false, true},
      {"two pieces, entries from parts", 2, 2, 3, false, false},
      {"two pieces, coordinates held fixed", 2, 2, 0, true, true},
  };
  constexpr int kSize = 11;
  for (const bool baseline : {false, true})
  for (const Case& c : cases) {
    std::optional<kelvo::BaselineCopiesOnly> only;
    if (baseline) only.emplace();
    SCOPED_TRACE(baseline ? "the baseline's passes" : "the AVX passes");
    const int n = 6 * c.bodies + kSize * c.pieces;
    std::mt19937 random(7u + unsigned(c.pieces + c.bodies));
    std::uniform_int_distribution<int> dof(0, n - 1);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    auto block = [&] {
      Eigen::MatrixXd b = Eigen::MatrixXd::Zero(kSize, kSize);
      for (int i = 0; i < kSize; ++i) {
        for (int j = 0; j < kSize; ++j) {
          if ((i * j) % 3 != 1) b(i, j) = value(random);  // (zeros left out of the pattern)
        }
      }
      return b;
    };
    std::vector<Eigen::Triplet<double>> before, after;
    for (int k = 0; k < (c.nothingBefore ? 0 : 60); ++k) before.emplace_back(dof(random), dof(random), value(random));
    for (int k = 0; k < 80; ++k) after.emplace_back(dof(random), dof(random), value(random));
    std::vector<Eigen::MatrixXd> first, second;
    for (int p = 0; p < c.pieces; ++p) {
      first.push_back(block());
      second.push_back(c.twice ? block() : Eigen::MatrixXd());
    }
    const int o = 6 * c.bodies;  // the first piece's first coordinate
    // An entry that cancels the block's value exactly (nothing else there): its place stays.
    auto there = [o](const Eigen::Triplet<double>& e) { return e.row() == o + 2 && e.col() == o + 3; };
    before.erase(std::remove_if(before.begin(), before.end(), there), before.end());
    after.erase(std::remove_if(after.begin(), after.end(), there), after.end());
    first[0](2, 3) = 0.75;
    first[0](4, 1) = -0.0;  // (no place in the pattern)
    // (values the held flags must tell from zero: the smallest subnormals either side, and a value whose
    // low 32 bits are zero)
    first[0](5, 6) = std::numeric_limits<double>::denorm_min();
    first[0](6, 5) = -std::numeric_limits<double>::denorm_min();
    first[0](7, 8) = -2.0;
    after.emplace_back(o + 2, o + 3, -0.75);
    if (c.twice) {
      second[0](2, 3) = 0.0;
      second[0](4, 1) = -0.0;  // (nor in a sum's)
    }
    const std::vector<Contribution> blocks = Contributions(std::max(c.bodies, 1), c.bodies > 0 ? 20 : 0, 3u);
    std::vector<int> fixed;
    if (c.fixed) fixed = {1, o + 4, n - 2};

    // The blocks as single entries, column by column, or through AddDenseBlock, or moved in (copies).
    enum class Given { kEntries, kAdded, kMoved };
    auto assemble = [&](Given given, SparseMatrix& A) {
      const bool dense = given != Given::kEntries;
      Assembly whole;
      whole.Reset(n, Assembly::kHessian);
      auto entries = [&](const std::vector<Eigen::Triplet<double>>& list) {
        const int parts = std::max(c.parts, 1);
        for (int part = 0; part < parts; ++part) {
          Assembly local;
          Assembly& target = c.parts == 0 ? whole : local;
          if (c.parts > 0) local.Reset(n, Assembly::kHessian, true);
          for (size_t k = size_t(part); k < list.size(); k += size_t(parts)) {
            target.AddEntry(list[k].row(), list[k].col(), list[k].value());
          }
          if (c.parts > 0) whole.Merge(local);
        }
      };
      auto add = [&](const std::vector<Eigen::MatrixXd>& list) {
        for (int p = 0; p < c.pieces; ++p) {
          const Eigen::MatrixXd& b = list[size_t(p)];
          if (b.size() == 0) continue;
          if (given == Given::kAdded) {
            whole.AddDenseBlock(o + kSize * p, b);
            continue;
          }
          if (given == Given::kMoved) {
            Eigen::MatrixXd moved = b;
            whole.MoveDenseBlock(o + kSize * p, moved);
            const Eigen::MatrixXd zero = Eigen::MatrixXd::Zero(kSize, kSize);
            EXPECT_EQ(std::memcmp(moved.data(), zero.data(), sizeof(double) * size_t(zero.size())), 0) << c.name;
            continue;
          }
          for (int j = 0; j < kSize; ++j) {
            for (int i = 0; i < kSize; ++i) whole.AddEntry(o + kSize * p + i, o + kSize * p + j, b(i, j));
          }
        }
      };
      for (const Contribution& b : blocks) whole.AddBlock(b.row, b.col, b.block);
      entries(before);
      add(first);
      entries(after);
      add(second);
      whole.FixCoordinates(fixed);
      whole.ToMatrix(n, A);
      // A matrix that is one piece and nothing else is also given as the piece's columns, the matrix's values.
      const kelvo::solver::DenseMatrixView view = whole.WholeDense(n);
      EXPECT_EQ(view.values != nullptr, dense && c.bodies == 0 && c.pieces == 1) << c.name;
      if (view.values != nullptr) {
        const Eigen::MatrixXd columns = Eigen::Map<const Eigen::MatrixXd>(view.values, n, n);
        const Eigen::MatrixXd matrix(A);
        EXPECT_EQ(std::memcmp(columns.data(), matrix.data(), sizeof(double) * size_t(n) * size_t(n)), 0) << c.name;
      }
      SparseMatrix B(n, n);
      const auto triplets = whole.Triplets();
      B.setFromTriplets(triplets.begin(), triplets.end());
      return B;
    };
    SparseMatrix A, reference, moved;
    const SparseMatrix fromTriplets = assemble(Given::kAdded, A);
    const SparseMatrix referenceTriplets = assemble(Given::kEntries, reference);
    const SparseMatrix movedTriplets = assemble(Given::kMoved, moved);
    ASSERT_EQ(moved.nonZeros(), A.nonZeros()) << c.name;
    EXPECT_TRUE(std::equal(A.innerIndexPtr(), A.innerIndexPtr() + A.nonZeros(), moved.innerIndexPtr())) << c.name;
    EXPECT_EQ(std::memcmp(A.valuePtr(), moved.valuePtr(), sizeof(double) * size_t(A.nonZeros())), 0) << c.name;
    EXPECT_EQ((Eigen::MatrixXd(fromTriplets) - Eigen::MatrixXd(movedTriplets)).cwiseAbs().maxCoeff(), 0.0) << c.name;
    ASSERT_TRUE(A.isCompressed()) << c.name;
    ASSERT_EQ(A.nonZeros(), reference.nonZeros()) << c.name;
    EXPECT_TRUE(std::equal(A.outerIndexPtr(), A.outerIndexPtr() + n + 1, reference.outerIndexPtr())) << c.name;
    EXPECT_TRUE(std::equal(A.innerIndexPtr(), A.innerIndexPtr() + A.nonZeros(), reference.innerIndexPtr())) << c.name;
    EXPECT_EQ(std::memcmp(A.valuePtr(), reference.valuePtr(), sizeof(double) * size_t(A.nonZeros())), 0) << c.name;
    const int* row = A.innerIndexPtr() + A.outerIndexPtr()[o + 2];
    const int* rowEnd = A.innerIndexPtr() + A.outerIndexPtr()[o + 3];
    EXPECT_TRUE(std::binary_search(row, rowEnd, o + 3)) << c.name;
    EXPECT_EQ(A.coeff(o + 2, o + 3), 0.0) << c.name;
    EXPECT_EQ(fromTriplets.nonZeros(), referenceTriplets.nonZeros()) << c.name;
    EXPECT_EQ((Eigen::MatrixXd(fromTriplets) - Eigen::MatrixXd(reference)).cwiseAbs().maxCoeff(), 0.0) << c.name;
  }
}

// A Hessian of 6x6 blocks alone over at most 64 coordinates (a few rigid bodies) is also given as dense columns:
// the values of the matrix ToMatrix writes, to the bit, and held flags at exactly its stored places. One assembly
// goes through the cases, so its columns are kept from one to the next: fewer blocks after more, a pattern that
// moves, blocks reaching past the matrix (left out), coordinates held fixed. With a single entry besides the blocks,
// or past 64 coordinates, there are none.
TEST(Assembly, BlocksAloneAreGivenAsDenseColumns) {
  struct Case {
    const char* name;
    int bodies, count, cut;  // `cut`: coordinates short of the bodies' 6 each
    unsigned seed;
    bool fixed, entry, dense;
  };
  const Case cases[] = {
      {"ten bodies", 10, 60, 0, 1u, false, false, true},
      {"fewer blocks", 10, 12, 0, 2u, false, false, true},
      {"another pattern, coordinates held fixed", 10, 40, 0, 3u, true, false, true},
      {"blocks past the matrix", 10, 40, 3, 4u, false, false, true},
      {"a single entry besides", 10, 40, 0, 5u, false, true, false},
      {"over 64 coordinates", 11, 40, 0, 6u, false, false, false},
      {"two bodies", 2, 6, 0, 7u, false, false, true},
  };
  Assembly whole;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = 6 * c.bodies - c.cut;
    whole.Reset(n, Assembly::kHessian);
    for (const Contribution& b : Contributions(c.bodies, c.count, c.seed)) whole.AddBlock(b.row, b.col, b.block);
    if (c.entry) whole.AddEntry(1, 2, 0.5);
    if (c.fixed) whole.FixCoordinates({0, 7, n - 1});
    SparseMatrix A;
    whole.ToMatrix(n, A);
    const kelvo::solver::DenseMatrixView view = whole.WholeDense(n);
    ASSERT_EQ(view.values != nullptr, c.dense);
    if (!c.dense) continue;
    ASSERT_EQ(view.size, n);
    const Eigen::MatrixXd matrix(A);
    EXPECT_EQ(std::memcmp(view.values, matrix.data(), sizeof(double) * size_t(n) * size_t(n)), 0);
    std::vector<uint8_t> stored(size_t(n) * size_t(n), 0);
    for (int r = 0; r < n; ++r) {
      for (SparseMatrix::InnerIterator it(A, r); it; ++it) stored[size_t(it.col()) * size_t(n) + size_t(r)] = 1;
    }
    EXPECT_EQ(std::memcmp(view.held, stored.data(), stored.size()), 0);
  }
}

// A run of terms between two poses summed by PosePairBlocks (point pairs in world axes, turned when
// the run is flushed; wrenches; general blocks) adds what the same terms add one by one through
// AddPointPairTerm, AddPoseGradient and AddPoseBlock: for every kind of pose on either side (a body,
// a fixed body, a 3-DoF point) and for a run between a body and itself. A body's run against a fixed body adds
// its point pairs through HeldPointPair as through PointPair, bit for bit.
TEST(PosePairBlocks, ARunAddsWhatItsTermsAddOneByOne) {
  using kelvo::bodies::PosePairBlocks;
  using kelvo::bodies::RigidPose;
  using Vec3 = Eigen::Vector3d;
  using Mat3 = Eigen::Matrix3d;
  constexpr int kDofs = 15;  // body A at 0, body B at 6, point P at 12
  std::mt19937 random(7);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  auto vec = [&] { return Vec3(uniform(random), uniform(random), uniform(random)); };
  auto pose = [&](int offset, bool point) {
    RigidPose p;
    p.offset = offset;
    p.point = point;
    p.x0 = vec();
    p.R0 = Eigen::AngleAxisd(2.0 * uniform(random), vec().normalized()).toRotationMatrix();
    const double u[6] = {uniform(random), uniform(random), uniform(random),
                         0.7 * uniform(random), 0.7 * uniform(random), 0.7 * uniform(random)};
    if (offset < 0) {
      p.SetFixed();
    } else {
      p.Evaluate(u);
    }
    return p;
  };
  const RigidPose A = pose(0, false), B = pose(6, false), P = pose(12, true), F = pose(-1, false);
  struct Case {
    const char* name;
    const RigidPose *a, *b;
  };
  const Case cases[] = {{"body, body", &A, &B},   {"body, body (other way)", &B, &A}, {"body, fixed", &A, &F},
                        {"fixed, body", &F, &A},  {"body, point", &A, &P},            {"point, body", &P, &A},
                        {"point, fixed", &P, &F}, {"a body and itself", &A, &A}};
  const int want = Assembly::kGradient | Assembly::kHessian;
  auto dense = [](const Assembly& assembly) {
    SparseMatrix m(kDofs, kDofs);
    const auto triplets = assembly.Triplets();
    m.setFromTriplets(triplets.begin(), triplets.end());
    return Eigen::MatrixXd(m);
  };
  for (const Case& c : cases) {
    Assembly run, single, heldRun;
    run.Reset(kDofs, want);
    single.Reset(kDofs, want);
    heldRun.Reset(kDofs, want);
    const bool held = c.a->offset >= 0 && !c.a->point && c.b->offset < 0;
    {
      PosePairBlocks blocks(run), heldBlocks(heldRun);
      blocks.Begin(*c.a, *c.b);
      heldBlocks.Begin(*c.a, *c.b);
      for (int term = 0; term < 5; ++term) {
        const Vec3 ra = vec(), rb = vec(), g = vec();
        const Eigen::Matrix3d m = Eigen::Matrix3d::Random();
        const Mat3 H = m * m.transpose();
        kelvo::bodies::AddPointPairTerm(blocks, *c.a, ra, *c.b, rb, g, H);
        kelvo::bodies::AddPointPairTerm(single, *c.a, ra, *c.b, rb, g, H);
        // (with the lever given for every other term)
        const Vec3 lever = c.a->Lever(ra);
        if (held) heldBlocks.HeldPointPair(ra, g, H, term % 2 == 0 ? &lever : nullptr);
        // A force at a body point, as a wrench and as the gradient it stands for.
        const RigidPose& p = term % 2 == 0 ? *c.a : *c.b;
        if (p.offset >= 0) {
          const Vec3 f = vec(), r = vec();
          const Vec3 moment = p.point ? Vec3(Vec3::Zero()) : Vec3(p.Lever(r).cross(f));
          blocks.Wrench(p, f, moment);
          heldBlocks.Wrench(p, f, moment);
          Vec6 gradient;
          gradient << f, p.TurnGradient(r, f);
          kelvo::bodies::AddPoseGradient(single, p, gradient);
        }
        // A general block between the two (its transpose at the other place).
        const Mat6 block = Mat6::Random();
        kelvo::bodies::AddPoseCrossBlock(blocks, *c.a, *c.b, block);
        kelvo::bodies::AddPoseCrossBlock(single, *c.a, *c.b, block);
        kelvo::bodies::AddPoseCrossBlock(heldBlocks, *c.a, *c.b, block);
      }
    }  // (the runs are flushed)
    if (held) {
      const auto runEntries = run.Triplets(), heldEntries = heldRun.Triplets();
      ASSERT_EQ(runEntries.size(), heldEntries.size()) << c.name;
      for (size_t k = 0; k < runEntries.size(); ++k) {
        EXPECT_EQ(runEntries[k].row(), heldEntries[k].row()) << c.name;
        EXPECT_EQ(runEntries[k].col(), heldEntries[k].col()) << c.name;
        EXPECT_EQ(std::bit_cast<uint64_t>(runEntries[k].value()), std::bit_cast<uint64_t>(heldEntries[k].value()))
            << c.name;
      }
      for (int k = 0; k < kDofs; ++k) {
        EXPECT_EQ(std::bit_cast<uint64_t>(run.gradient[k]), std::bit_cast<uint64_t>(heldRun.gradient[k])) << c.name;
      }
    }
    const Eigen::MatrixXd expected = dense(single);
    EXPECT_LE((dense(run) - expected).cwiseAbs().maxCoeff(), 1e-12 * (1.0 + expected.cwiseAbs().maxCoeff())) << c.name;
    EXPECT_LE((run.gradient - single.gradient).cwiseAbs().maxCoeff(),
              1e-12 * (1.0 + single.gradient.cwiseAbs().maxCoeff()))
        << c.name;
    EXPECT_GT(expected.cwiseAbs().maxCoeff(), 0.0) << c.name;
  }
}

}  // namespace

}  // namespace test_assembly
