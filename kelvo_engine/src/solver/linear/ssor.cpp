// Symmetric Gauss-Seidel preconditioners (SSOR with relaxation 1): M = (D + L) D^-1 (D + U), applied as a forward
// and a backward sweep. SSOR sweeps row by row, BLOCK_SSOR block by block over the layout's blocks (each diagonal
// block inverted exactly). COLORED_SSOR colours the layout's block graph greedily (blocks in order, each taking the
// smallest colour none of its neighbours has) and sweeps colour by colour: the blocks of one colour do not touch
// each other, so they are updated in parallel, and the result is the same for any number of workers (it is SSOR in
// the colour ordering).
#include "solver/linear/direct.h"
#include "solver/linear/preconditioner.h"

namespace kelvo::solver::linear {

namespace {

class SsorPreconditioner final : public Preconditioner {
 public:
  explicit SsorPreconditioner(PreconditionerType type) : type_(type) {}

  bool Compute(const SparseMatrix& A, const SystemInfo& info) override {
    A_ = &A;
    Partition blocks;
    if (type_ == PreconditionerType::SSOR) {
      blocks.offsets.resize(static_cast<size_t>(info.n) + 1);
      for (int i = 0; i <= info.n; ++i) blocks.offsets[static_cast<size_t>(i)] = i;
    } else {
      blocks = info.blocks;
    }
    if (info.patternChanged || !(blocks == blocks_)) {
      blocks_ = blocks;
      blockOf_ = blocks_.RangeOfRows();
      Order(A);
    }
    std::string error;
    const char* what = type_ == PreconditionerType::SSOR ? "diagonal entry" : "diagonal block";
    if (!inverses_.Compute(A, blocks_, INT_MAX, info, what, error, notSpd_)) return Fail(error);
    return true;
  }

  void Apply(const Vector& r, Vector& z, const Parallel& par) const override {
    z.resize(r.size());
    // Forward: (D + L) y = r, y kept in z.
    ForLevels(par, false, [&](int b) { Update(b, r, z, true); });
    // Backward: (D + U) z = D y, in place.
    ForLevels(par, true, [&](int b) { Update(b, z, z, false); });
  }

 private:
  // Block b of the forward (lower) or backward (upper) sweep: z_b = D_b^-1 (src_b - sum of the coupled, already swept
  // blocks); the backward sweep's source is D y, so it reads z_b = y_b - D_b^-1 (sum of later blocks).
  void Update(int b, const Vector& src, Vector& z, bool forward) const {
    const int s = blocks_.Size(b), begin = blocks_.Begin(b);
    const int rank = rank_[static_cast<size_t>(b)];
    const int* outer = A_->outerIndexPtr();
    const int* inner = A_->innerIndexPtr();
    const double* values = A_->valuePtr();
    double local[16];
    Eigen::VectorXd heap;
    double* t = s <= 16 ? local : (heap.resize(s), heap.data());
    for (int i = 0; i < s; ++i) {
      const int row = begin + i;
      double sum = 0.0;
      for (int k = outer[row]; k < outer[row + 1]; ++k) {
        const int other = rank_[static_cast<size_t>(blockOf_[static_cast<size_t>(inner[k])])];
        if (forward ? other < rank : other > rank) sum += values[k] * z[inner[k]];
      }
      t[i] = forward ? src[row] - sum : sum;
    }
    if (forward) {
      inverses_.Apply(b, t, z.data() + begin);
    } else {
      double localOut[16];
      Eigen::VectorXd heapOut;
      double* u = s <= 16 ? localOut : (heapOut.resize(s), heapOut.data());
      inverses_.Apply(b, t, u);
      z.segment(begin, s) -= Eigen::Map<const Vector>(u, s);
    }
  }

  template <typename F>
  void ForLevels(const Parallel& par, bool reverse, const F& f) const {
    if (levels_.empty()) {  // natural order, one block at a time
      const int count = blocks_.Count();
      for (int i = 0; i < count; ++i) f(reverse ? count - 1 - i : i);
      return;
    }
    const int count = static_cast<int>(levels_.size());
    for (int l = 0; l < count; ++l) {
      const std::vector<int>& level = levels_[static_cast<size_t>(reverse ? count - 1 - l : l)];
      par.For(static_cast<int>(level.size()), 64, [&](int i) { f(level[static_cast<size_t>(i)]); });
    }
  }

  // The sweep order: block index for SSOR and BLOCK_SSOR, colour for COLORED_SSOR.
  void Order(const SparseMatrix& A) {
    const int count = blocks_.Count();
    rank_.resize(static_cast<size_t>(count));
    levels_.clear();
    if (type_ != PreconditionerType::COLORED_SSOR) {
      for (int b = 0; b < count; ++b) rank_[static_cast<size_t>(b)] = b;
      return;
    }
    std::vector<int> seen;  // seen[c] == b + 1: colour c is taken by a neighbour of block b
    for (int b = 0; b < count; ++b) {
      for (int row = blocks_.Begin(b); row < blocks_.Begin(b) + blocks_.Size(b); ++row) {
        for (SparseMatrix::InnerIterator it(A, row); it; ++it) {
          const int other = blockOf_[static_cast<size_t>(it.col())];
          if (other < b) {
            const int c = rank_[static_cast<size_t>(other)];
            if (static_cast<int>(seen.size()) <= c) seen.resize(static_cast<size_t>(c) + 1, 0);
            seen[static_cast<size_t>(c)] = b + 1;
          }
        }
      }
      int colour = 0;
      while (colour < static_cast<int>(seen.size()) && seen[static_cast<size_t>(colour)] == b + 1) ++colour;
      rank_[static_cast<size_t>(b)] = colour;
      if (static_cast<int>(levels_.size()) <= colour) levels_.resize(static_cast<size_t>(colour) + 1);
      levels_[static_cast<size_t>(colour)].push_back(b);
    }
  }

  PreconditionerType type_;
  const SparseMatrix* A_ = nullptr;
  Partition blocks_;
  std::vector<int> blockOf_;
  std::vector<int> rank_;
  std::vector<std::vector<int>> levels_;
  BlockInverses inverses_;
};

}  // namespace

std::unique_ptr<Preconditioner> MakeSsorPreconditioner(PreconditionerType type) {
  return std::make_unique<SsorPreconditioner>(type);
}

}  // namespace kelvo::solver::linear
