// AMG: smoothed-aggregation algebraic multigrid, one V-cycle per application.
// - Nodes are the layout's blocks (a rigid body's 6 DoFs, a node's 3; single rows when the layout gives none).
//   Nodes i, j are strongly coupled when ‖A_ij‖_F > theta sqrt(‖A_ii‖_F ‖A_jj‖_F), theta = 0.08 on the finest
//   level, halved on each coarser one (coarse operators have more, weaker couplings).
// - Aggregation in three passes over the nodes in order (deterministic): a node whose strong neighbours are all
//   free starts an aggregate with them; a node left over joins the aggregate of its first aggregated strong
//   neighbour; what is still left forms aggregates with its free strong neighbours. Only nodes of one size share
//   an aggregate.
// - The tentative prolongator keeps, per aggregate, one constant vector per DoF of its node size (the near-null
//   space of each component), normalised; it is smoothed by one damped Jacobi step, P = (I - w D^-1 A) P0 with
//   w = 4 / (3 rho) and rho the Gershgorin bound of D^-1 A. Coarse matrices are Galerkin products P^T A P, and a
//   coarse aggregate is a node of its size.
// - Levels stop at kCoarseRows rows, at kMaxLevels, or when a level hardly shrinks (more than 80 % of its nodes
//   remain); the coarsest level is factorised exactly. Smoothing is one forward Gauss-Seidel sweep before the
//   coarse correction and one backward sweep after it, so the V-cycle is symmetric, as CG needs.
#include "solver/linear/direct.h"
#include "solver/linear/preconditioner.h"

namespace kelvo::solver::linear {

namespace {

constexpr double kStrengthTheta = 0.08;
constexpr int kCoarseRows = 400;
constexpr int kMaxLevels = 12;

struct Level {
  SparseMatrix A;  // empty for level 0, which uses the system's matrix
  SparseMatrix P;  // from the next level to this one
  SparseMatrix R;  // P^T
  Partition nodes;
  Vector invDiag;
  mutable Vector x, b, r;
};

class AmgPreconditioner final : public Preconditioner {
 public:
  bool Compute(const SparseMatrix& A, const SystemInfo& info) override {
    notSpd_ = false;
    fine_ = &A;
    levels_.clear();
    levels_.emplace_back();
    levels_[0].nodes = info.blocks;
    for (int l = 0;; ++l) {
      const SparseMatrix& Al = Matrix(l);
      Level& level = levels_[static_cast<size_t>(l)];
      level.invDiag = Al.diagonal();
      for (Eigen::Index i = 0; i < level.invDiag.size(); ++i) {
        const double d = level.invDiag[i];
        if (!(d > 0.0) || !std::isfinite(d)) {
          notSpd_ = true;
          return Fail("AMG needs positive diagonal entries (row " + std::to_string(i) + " of level " + std::to_string(l) + ")");
        }
        level.invDiag[i] = 1.0 / d;
      }
      const int rows = static_cast<int>(Al.rows());
      if (rows <= kCoarseRows || l + 1 >= kMaxLevels) break;
      Partition coarseNodes;
      std::vector<int> aggregateOf;
      const int aggregates = Aggregate(Al, level.nodes, kStrengthTheta * std::pow(0.5, l), aggregateOf);
      if (aggregates > 0.8 * level.nodes.Count()) break;
      SparseMatrix P = Prolongator(Al, level, aggregateOf, aggregates, coarseNodes);
      Level next;
      next.nodes = std::move(coarseNodes);
      level.R = P.transpose();
      SparseMatrix AP = Al * P;
      next.A = level.R * AP;
      level.P = std::move(P);
      levels_.push_back(std::move(next));
    }
    std::string error;
    const bool ok = coarse_.Factorize(Matrix(static_cast<int>(levels_.size()) - 1), DirectKind::LDLT, true, error);
    if (coarse_.NotSpd()) notSpd_ = true;
    if (!ok) return Fail("AMG coarse level: " + error);
    return true;
  }

  void Apply(const Vector& r, Vector& z, const Parallel& par) const override {
    Cycle(0, r, z, par);
  }

 private:
  const SparseMatrix& Matrix(int l) const { return l == 0 ? *fine_ : levels_[static_cast<size_t>(l)].A; }

  void Cycle(int l, const Vector& b, Vector& x, const Parallel& par) const {
    const SparseMatrix& A = Matrix(l);
    if (l + 1 == static_cast<int>(levels_.size())) {
      coarse_.Solve(b, x);
      return;
    }
    const Level& level = levels_[static_cast<size_t>(l)];
    x.setZero(A.rows());
    Sweep(A, level.invDiag, b, x, true);
    Multiply(par, A, x, level.r);
    level.r = b - level.r;
    Multiply(par, level.R, level.r, level.b);
    Cycle(l + 1, level.b, level.x, par);
    Multiply(par, level.P, level.x, level.r);
    x += level.r;
    Sweep(A, level.invDiag, b, x, false);
  }

  // One Gauss-Seidel sweep, forward or backward.
  static void Sweep(const SparseMatrix& A, const Vector& invDiag, const Vector& b, Vector& x, bool forward) {
    const int n = static_cast<int>(A.rows());
    const int* outer = A.outerIndexPtr();
    const int* inner = A.innerIndexPtr();
    const double* values = A.valuePtr();
    for (int s = 0; s < n; ++s) {
      const int i = forward ? s : n - 1 - s;
      double sum = b[i];
      for (int k = outer[i]; k < outer[i + 1]; ++k) {
        if (inner[k] != i) sum -= values[k] * x[inner[k]];
      }
      x[i] = sum * invDiag[i];
    }
  }

  // Fills aggregateOf (per node) and returns the number of aggregates.
  static int Aggregate(const SparseMatrix& A, const Partition& nodes, double theta, std::vector<int>& aggregateOf) {
    const int count = nodes.Count();
    const std::vector<int> nodeOf = nodes.RangeOfRows();
    // Squared Frobenius norms of the node blocks of each node row.
    std::vector<std::vector<std::pair<int, double>>> coupling(static_cast<size_t>(count));
    std::vector<int> slot(static_cast<size_t>(count), -1);
    std::vector<double> self(static_cast<size_t>(count), 0.0);
    for (int i = 0; i < count; ++i) {
      auto& row = coupling[static_cast<size_t>(i)];
      for (int r = nodes.Begin(i); r < nodes.Begin(i) + nodes.Size(i); ++r) {
        for (SparseMatrix::InnerIterator it(A, r); it; ++it) {
          const int j = nodeOf[static_cast<size_t>(it.col())];
          const double v2 = it.value() * it.value();
          if (j == i) {
            self[static_cast<size_t>(i)] += v2;
            continue;
          }
          int& s = slot[static_cast<size_t>(j)];
          if (s < 0) {
            s = static_cast<int>(row.size());
            row.emplace_back(j, 0.0);
          }
          row[static_cast<size_t>(s)].second += v2;
        }
      }
      for (auto& [j, v2] : row) slot[static_cast<size_t>(j)] = -1;
    }
    std::vector<std::vector<int>> strong(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      for (const auto& [j, v2] : coupling[static_cast<size_t>(i)]) {
        const double limit = theta * theta * std::sqrt(self[static_cast<size_t>(i)] * self[static_cast<size_t>(j)]);
        if (v2 > limit && nodes.Size(i) == nodes.Size(j)) strong[static_cast<size_t>(i)].push_back(j);
      }
      std::sort(strong[static_cast<size_t>(i)].begin(), strong[static_cast<size_t>(i)].end());
    }
    aggregateOf.assign(static_cast<size_t>(count), -1);
    int aggregates = 0;
    for (int i = 0; i < count; ++i) {  // pass 1: roots with free neighbourhoods
      if (aggregateOf[static_cast<size_t>(i)] >= 0) continue;
      const auto& nb = strong[static_cast<size_t>(i)];
      if (nb.empty()) continue;
      if (std::any_of(nb.begin(), nb.end(), [&](int j) { return aggregateOf[static_cast<size_t>(j)] >= 0; })) continue;
      aggregateOf[static_cast<size_t>(i)] = aggregates;
      for (int j : nb) aggregateOf[static_cast<size_t>(j)] = aggregates;
      ++aggregates;
    }
    std::vector<int> pass2 = aggregateOf;
    for (int i = 0; i < count; ++i) {  // pass 2: join a neighbouring aggregate of pass 1
      if (aggregateOf[static_cast<size_t>(i)] >= 0) continue;
      for (int j : strong[static_cast<size_t>(i)]) {
        if (aggregateOf[static_cast<size_t>(j)] >= 0) {
          pass2[static_cast<size_t>(i)] = aggregateOf[static_cast<size_t>(j)];
          break;
        }
      }
    }
    aggregateOf = std::move(pass2);
    for (int i = 0; i < count; ++i) {  // pass 3: the rest
      if (aggregateOf[static_cast<size_t>(i)] >= 0) continue;
      aggregateOf[static_cast<size_t>(i)] = aggregates;
      for (int j : strong[static_cast<size_t>(i)]) {
        if (aggregateOf[static_cast<size_t>(j)] < 0) aggregateOf[static_cast<size_t>(j)] = aggregates;
      }
      ++aggregates;
    }
    return aggregates;
  }

  static SparseMatrix Prolongator(const SparseMatrix& A, const Level& level, const std::vector<int>& aggregateOf,
                                  int aggregates, Partition& coarseNodes) {
    const Partition& nodes = level.nodes;
    std::vector<int> members(static_cast<size_t>(aggregates), 0), sizeOf(static_cast<size_t>(aggregates), 0);
    for (int i = 0; i < nodes.Count(); ++i) {
      ++members[static_cast<size_t>(aggregateOf[static_cast<size_t>(i)])];
      sizeOf[static_cast<size_t>(aggregateOf[static_cast<size_t>(i)])] = nodes.Size(i);
    }
    coarseNodes.offsets.assign(1, 0);
    for (int a = 0; a < aggregates; ++a) coarseNodes.offsets.push_back(coarseNodes.offsets.back() + sizeOf[static_cast<size_t>(a)]);
    std::vector<Eigen::Triplet<double>> entries;
    for (int i = 0; i < nodes.Count(); ++i) {
      const int a = aggregateOf[static_cast<size_t>(i)];
      const double v = 1.0 / std::sqrt(double(members[static_cast<size_t>(a)]));
      for (int c = 0; c < nodes.Size(i); ++c) entries.emplace_back(nodes.Begin(i) + c, coarseNodes.Begin(a) + c, v);
    }
    SparseMatrix tentative(A.rows(), coarseNodes.offsets.back());
    tentative.setFromTriplets(entries.begin(), entries.end());
    // Gershgorin bound of D^-1 A.
    double rho = 0.0;
    for (int r = 0; r < A.rows(); ++r) {
      double sum = 0.0;
      for (SparseMatrix::InnerIterator it(A, r); it; ++it) sum += std::abs(it.value());
      rho = std::max(rho, sum * level.invDiag[r]);
    }
    const double omega = 4.0 / (3.0 * rho);
    SparseMatrix scaled = level.invDiag.asDiagonal() * A;
    const SparseMatrix smoothed = scaled * tentative;
    SparseMatrix P = tentative - omega * smoothed;
    return P.pruned();
  }

  const SparseMatrix* fine_ = nullptr;
  std::vector<Level> levels_;
  DirectFactor coarse_;
};

}  // namespace

std::unique_ptr<Preconditioner> MakeAmgPreconditioner() { return std::make_unique<AmgPreconditioner>(); }

}  // namespace kelvo::solver::linear
