// Incomplete factorisations with zero fill-in, on the pattern of A. ILU0 keeps L (unit diagonal) and U in one copy
// of A's rows; IC0 keeps the lower triangle L with A ~ L L^T. IC0 can break down on a positive-definite matrix that
// is far from diagonally dominant; it then starts again with the diagonal scaled by 1 + alpha (alpha = 1e-3, then
// four times larger, at most ten times), the usual remedy. Both solves are serial (each row needs the previous).
//
// The factorisations' symbolic part, which entries of a row each eliminated entry updates, depends on the pattern
// alone: it is found once per pattern (the update list of every entry left of the diagonal, in the order the
// elimination visits them) and the numeric factorisations that follow only run the lists, with the same operations
// in the same order. A pattern whose lists would be longer than kMaxUpdatesPerEntry times its entries (dense rows)
// keeps no lists and matches the entries of two rows anew in every factorisation.
//
// IC0 of a matrix of dense 3x3 blocks (a mesh's nodes: the three lower rows of a block row hold the same block
// columns, then their diagonal block up to the diagonal) runs by block rows. The three rows share their column
// indices, the values of z the forward solve reads and the entries the backward solve updates, and the update list of
// an entry is one per block: the pairs of blocks its two rows share. Every value is still made by the operations of
// the row by row factorisation and solves, in their order: the same bits.
//
// IC0 keeps the reciprocal of each diagonal entry of L as it is made, and its factorisations and solves multiply by
// it where they would divide by the entry: the solves' divisions lie on their chain of dependent rows, where a
// multiplication waits a third as long.
#include <cstdint>
#include <vector>

#include "solver/linear/preconditioner.h"

namespace kelvo::solver::linear {

namespace {

// Memory bound of the update lists, per stored entry (two indices per update).
constexpr size_t kMaxUpdatesPerEntry = 32;

class IncompletePreconditioner final : public Preconditioner {
 public:
  explicit IncompletePreconditioner(bool cholesky) : cholesky_(cholesky) {}

  bool Compute(const SparseMatrix& A, const SystemInfo& info) override {
    notSpd_ = false;
    const int n = info.n;
    if (info.patternChanged || outer_.empty()) BuildPattern(A);
    for (int i = 0; i < n; ++i) {
      if (diag_[static_cast<size_t>(i)] < 0) return Fail("the diagonal entry of row " + std::to_string(i) + " is missing");
      const double d = A.valuePtr()[source_[static_cast<size_t>(diag_[static_cast<size_t>(i)])]];
      if (!(d > 0.0)) notSpd_ = true;
    }
    if (!cholesky_) return FactorLu(A);
    if (notSpd_) return Fail("IC0 needs positive diagonal entries: the matrix is not positive definite");
    double alpha = 0.0;
    for (int attempt = 0; attempt <= 10; ++attempt) {
      int row = -1;
      if (blocked_ ? FactorBlockCholesky(A, alpha, row) : FactorCholesky(A, alpha, row)) return true;
      if (row < 0) return Fail("IC0 met a value that is not finite");
      alpha = attempt == 0 ? 1e-3 : 4.0 * alpha;
    }
    return Fail("IC0 broke down even with a shifted diagonal: the matrix is not positive definite");
  }

  void Apply(const Vector& r, Vector& z, const Parallel&) const override {
    z = r;
    ApplyInPlace(z.data(), static_cast<int>(r.size()));
  }

  void ApplyInPlace(double* z, int n) const override {
    if (blocked_) return SolveBlocks(z, n / 3);
    for (int i = 0; i < n; ++i) {  // L y = r (L unit for ILU0), the row's products in four interleaved partial sums
      const int end = diag_[static_cast<size_t>(i)];
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
      int k = outer_[static_cast<size_t>(i)];
      for (; k + 4 <= end; k += 4) {
        s0 += values_[static_cast<size_t>(k)] * z[inner_[static_cast<size_t>(k)]];
        s1 += values_[static_cast<size_t>(k) + 1] * z[inner_[static_cast<size_t>(k) + 1]];
        s2 += values_[static_cast<size_t>(k) + 2] * z[inner_[static_cast<size_t>(k) + 2]];
        s3 += values_[static_cast<size_t>(k) + 3] * z[inner_[static_cast<size_t>(k) + 3]];
      }
      if (k < end) s0 += values_[static_cast<size_t>(k)] * z[inner_[static_cast<size_t>(k)]];
      if (k + 1 < end) s1 += values_[static_cast<size_t>(k) + 1] * z[inner_[static_cast<size_t>(k) + 1]];
      if (k + 2 < end) s2 += values_[static_cast<size_t>(k) + 2] * z[inner_[static_cast<size_t>(k) + 2]];
      const double s = z[i] - ((s0 + s1) + (s2 + s3));
      z[i] = cholesky_ ? s * inverse_[static_cast<size_t>(i)] : s;
    }
    if (cholesky_) {  // L^T z = y, by columns of L^T (rows of L)
      for (int i = n - 1; i >= 0; --i) {
        const double zi = z[i] * inverse_[static_cast<size_t>(i)];
        z[i] = zi;
        for (int k = outer_[static_cast<size_t>(i)]; k < diag_[static_cast<size_t>(i)]; ++k) z[inner_[static_cast<size_t>(k)]] -= values_[static_cast<size_t>(k)] * zi;
      }
      return;
    }
    for (int i = n - 1; i >= 0; --i) {  // U z = y
      double s = z[i];
      for (int k = diag_[static_cast<size_t>(i)] + 1; k < outer_[static_cast<size_t>(i) + 1]; ++k) s -= values_[static_cast<size_t>(k)] * z[inner_[static_cast<size_t>(k)]];
      z[i] = s / values_[static_cast<size_t>(diag_[static_cast<size_t>(i)])];
    }
  }

 private:
  // Rows of A (IC0: only the entries left of and on the diagonal), with the position of each diagonal entry.
  void BuildPattern(const SparseMatrix& A) {
    const int n = static_cast<int>(A.rows());
    outer_.assign(1, 0);
    inner_.clear();
    source_.clear();
    diag_.assign(static_cast<size_t>(n), -1);
    for (int i = 0; i < n; ++i) {
      for (int k = A.outerIndexPtr()[i]; k < A.outerIndexPtr()[i + 1]; ++k) {
        const int j = A.innerIndexPtr()[k];
        if (cholesky_ && j > i) break;
        if (j == i) diag_[static_cast<size_t>(i)] = static_cast<int>(inner_.size());
        inner_.push_back(j);
        source_.push_back(k);
      }
      outer_.push_back(static_cast<int>(inner_.size()));
    }
    values_.resize(inner_.size());
    inverse_.assign(cholesky_ ? static_cast<size_t>(n) : 0, 0.0);
    marker_.assign(static_cast<size_t>(n), -1);
    updateStart_.clear();
    updateAt_.clear();
    updateFrom_.clear();
    blocked_ = cholesky_ && FindBlocks();
    if (blocked_) {
      BuildBlockPairs();
    } else {
      BuildUpdates();
    }
  }

  // Whether the lower rows are of dense 3x3 blocks: row 3I + q holds the block columns of row 3I left of the
  // diagonal block (three columns each), then columns 3I to 3I + q.
  bool FindBlocks() const {
    const int n = static_cast<int>(diag_.size());
    if (n == 0 || n % 3 != 0) return false;
    for (int r0 = 0; r0 < n; r0 += 3) {
      const int begin = outer_[static_cast<size_t>(r0)];
      const int off = diag_[static_cast<size_t>(r0)] - begin;
      if (diag_[static_cast<size_t>(r0)] < 0 || off % 3 != 0) return false;
      for (int p = 0; p < off; p += 3) {
        const int column = inner_[static_cast<size_t>(begin + p)];
        if (column % 3 != 0 || inner_[static_cast<size_t>(begin + p + 1)] != column + 1 ||
            inner_[static_cast<size_t>(begin + p + 2)] != column + 2) {
          return false;
        }
      }
      for (int q = 0; q < 3; ++q) {
        const size_t r = static_cast<size_t>(r0 + q);
        if (diag_[r] != outer_[r] + off + q) return false;
        for (int p = 0; p <= off + q; ++p) {
          const int expected = p < off ? inner_[static_cast<size_t>(begin + p)] : r0 + p - off;
          if (inner_[static_cast<size_t>(outer_[r] + p)] != expected) return false;
        }
      }
    }
    return true;
  }

  // Per block of a block row (those left of the diagonal, then the diagonal one) the blocks left of the diagonal that
  // its block row and the block row of its column share, as pairs of offsets into the two rows.
  void BuildBlockPairs() {
    const int blocks = static_cast<int>(diag_.size()) / 3;
    blockRowStart_.assign(1, 0);
    pairStart_.assign(1, 0);
    pairs_.clear();
    for (int I = 0; I < blocks; ++I) {
      const int* rowI = inner_.data() + outer_[static_cast<size_t>(3 * I)];
      const int nI = OffDiagonal(I);
      for (int b = 0; b <= nI; ++b) {
        const int J = b < nI ? rowI[3 * b] / 3 : I;
        const int* rowJ = inner_.data() + outer_[static_cast<size_t>(3 * J)];
        const int nJ = OffDiagonal(J);
        for (int bi = 0, bj = 0; bi < nI && bj < nJ;) {
          if (rowI[3 * bi] == rowJ[3 * bj]) {
            pairs_.push_back(3 * bi++);
            pairs_.push_back(3 * bj++);
          } else if (rowI[3 * bi] < rowJ[3 * bj]) {
            ++bi;
          } else {
            ++bj;
          }
        }
        pairStart_.push_back(static_cast<int64_t>(pairs_.size() / 2));
      }
      blockRowStart_.push_back(static_cast<int>(pairStart_.size()) - 1);
    }
  }

  // The entries of block row I's rows left of its diagonal block.
  int OffDiagonal(int I) const {
    return (diag_[static_cast<size_t>(3 * I)] - outer_[static_cast<size_t>(3 * I)]) / 3;
  }

  // The entries m of row j that eliminating entry k = (i, j) of row i (marked by MarkRow) reads, with the entries at
  // of row i they update: IC0, row j's entries left of its diagonal against row i's left of its diagonal; ILU0, row
  // j's entries right of its diagonal against all of row i's.
  template <typename Visit>
  void ForEachUpdate(int k, Visit&& visit) const {
    const int j = inner_[static_cast<size_t>(k)];
    const int begin = cholesky_ ? outer_[static_cast<size_t>(j)] : diag_[static_cast<size_t>(j)] + 1;
    const int end = cholesky_ ? diag_[static_cast<size_t>(j)] : outer_[static_cast<size_t>(j) + 1];
    for (int m = begin; m < end; ++m) {
      const int at = marker_[static_cast<size_t>(inner_[static_cast<size_t>(m)])];
      if (at >= 0) visit(at, m);
    }
  }

  // Marks the entries of row i an elimination in that row may update (IC0: left of the diagonal; ILU0: all).
  void MarkRow(int i, bool on) {
    const int rb = outer_[static_cast<size_t>(i)];
    const int re = cholesky_ ? diag_[static_cast<size_t>(i)] : outer_[static_cast<size_t>(i) + 1];
    for (int k = rb; k < re; ++k) marker_[static_cast<size_t>(inner_[static_cast<size_t>(k)])] = on ? k : -1;
  }

  void BuildUpdates() {
    const int n = static_cast<int>(diag_.size());
    updateStart_.clear();
    updateAt_.clear();
    updateFrom_.clear();
    const size_t limit = kMaxUpdatesPerEntry * inner_.size();
    size_t count = 0;
    for (int i = 0; i < n && count <= limit; ++i) {
      if (diag_[static_cast<size_t>(i)] < 0) return;  // (Compute fails on the missing diagonal)
      MarkRow(i, true);
      for (int k = outer_[static_cast<size_t>(i)]; k < diag_[static_cast<size_t>(i)]; ++k) {
        ForEachUpdate(k, [&](int, int) { ++count; });
      }
      MarkRow(i, false);
    }
    if (count > limit) return;
    updateStart_.reserve(inner_.size() + 1);
    updateAt_.reserve(count);
    updateFrom_.reserve(count);
    for (int i = 0; i < n; ++i) {
      MarkRow(i, true);
      for (int k = outer_[static_cast<size_t>(i)]; k < outer_[static_cast<size_t>(i) + 1]; ++k) {
        updateStart_.push_back(static_cast<int64_t>(updateAt_.size()));
        if (k >= diag_[static_cast<size_t>(i)]) continue;
        ForEachUpdate(k, [&](int at, int m) {
          updateAt_.push_back(at);
          updateFrom_.push_back(m);
        });
      }
      MarkRow(i, false);
    }
    updateStart_.push_back(static_cast<int64_t>(updateAt_.size()));
  }

  // Runs visit(at, m) over the updates of entry k: from the lists when the pattern keeps them (the row's
  // entries then need no marks), else by matching the rows (marked by the caller).
  template <typename Visit>
  void Updates(int k, Visit&& visit) const {
    if (updateStart_.empty()) return ForEachUpdate(k, visit);
    const int64_t end = updateStart_[static_cast<size_t>(k) + 1];
    for (int64_t u = updateStart_[static_cast<size_t>(k)]; u < end; ++u) {
      visit(updateAt_[static_cast<size_t>(u)], updateFrom_[static_cast<size_t>(u)]);
    }
  }

  void Load(const SparseMatrix& A) {
    for (size_t k = 0; k < source_.size(); ++k) values_[k] = A.valuePtr()[source_[k]];
  }

  bool FactorLu(const SparseMatrix& A) {
    Load(A);
    const int n = static_cast<int>(A.rows());
    const bool mark = updateStart_.empty();
    for (int i = 0; i < n; ++i) {
      const int rb = outer_[static_cast<size_t>(i)];
      if (mark) MarkRow(i, true);
      for (int k = rb; k < diag_[static_cast<size_t>(i)]; ++k) {
        const int j = inner_[static_cast<size_t>(k)];
        const double l = values_[static_cast<size_t>(k)] /= values_[static_cast<size_t>(diag_[static_cast<size_t>(j)])];
        Updates(k, [&](int at, int m) { values_[static_cast<size_t>(at)] -= l * values_[static_cast<size_t>(m)]; });
      }
      if (mark) MarkRow(i, false);
      const double pivot = values_[static_cast<size_t>(diag_[static_cast<size_t>(i)])];
      if (!std::isfinite(pivot) || pivot == 0.0) return Fail("ILU0 met a zero or non-finite pivot at row " + std::to_string(i));
    }
    return true;
  }

  // Entry (r, c) of block b of R rows r of a block row (their values `rows`, their sums of squares d), c in the
  // block of J (column c of it; vc the row of c, nJ its blocks left of the diagonal, inverse the reciprocal of its
  // diagonal entry), over the shared blocks' pairs [ub, ue): the products of the shared blocks in column order, then
  // those of J's diagonal block left of c.
  template <int R>
  static void FactorEntry(double* const* rows, int b, int c, const double* vc, double inverse, int nJ, const int* ub,
                          const int* ue, double* d) {
    double s[R];
    for (int q = 0; q < R; ++q) s[q] = rows[q][3 * b + c];
    for (const int* u = ub; u < ue; u += 2) {
      for (int m = 0; m < 3; ++m) {
        const double w = vc[u[1] + m];
        for (int q = 0; q < R; ++q) s[q] -= rows[q][u[0] + m] * w;
      }
    }
    for (int m = 0; m < c; ++m) {
      const double w = vc[3 * nJ + m];
      for (int q = 0; q < R; ++q) s[q] -= rows[q][3 * b + m] * w;
    }
    for (int q = 0; q < R; ++q) {
      s[q] *= inverse;
      rows[q][3 * b + c] = s[q];
      d[q] -= s[q] * s[q];
    }
  }

  // FactorCholesky by block rows: the blocks left of the diagonal for the three rows together (each row's entries
  // in its own order), then the diagonal block row by row (its entries need the rows above, each row's diagonal
  // the row's own checks, in row order). Also compiled for AVX, taken where the processor runs it (the same
  // operations in AVX's encoding, none fused: the same bits in fewer instructions).
  KELVO_AVX_CLONES bool FactorBlockCholesky(const SparseMatrix& A, double alpha,
                                                                            int& row) {
    Load(A);
    const int blocks = static_cast<int>(diag_.size()) / 3;
    double* v = values_.data();
    const int* pairs = pairs_.data();
    for (int I = 0; I < blocks; ++I) {
      const int nI = OffDiagonal(I);
      const int64_t* starts = pairStart_.data() + blockRowStart_[static_cast<size_t>(I)];
      double* rows[3];
      double d[3];
      for (int q = 0; q < 3; ++q) {
        rows[q] = v + outer_[static_cast<size_t>(3 * I + q)];
        d[q] = rows[q][3 * nI + q] * (1.0 + alpha);
      }
      for (int b = 0; b < nI; ++b) {
        const int J = inner_[static_cast<size_t>(outer_[static_cast<size_t>(3 * I)] + 3 * b)] / 3;
        const int nJ = OffDiagonal(J);
        for (int c = 0; c < 3; ++c) {
          FactorEntry<3>(rows, b, c, v + outer_[static_cast<size_t>(3 * J + c)], inverse_[static_cast<size_t>(3 * J + c)],
                         nJ, pairs + 2 * starts[b], pairs + 2 * starts[b + 1], d);
        }
      }
      for (int q = 0; q < 3; ++q) {
        for (int c = 0; c < q; ++c) {
          FactorEntry<1>(rows + q, nI, c, rows[c], inverse_[static_cast<size_t>(3 * I + c)], nI, pairs + 2 * starts[nI],
                         pairs + 2 * starts[nI + 1], d + q);
        }
        if (!std::isfinite(d[q])) {
          row = -1;
          return false;
        }
        if (d[q] <= 0.0) {
          row = 3 * I + q;
          return false;
        }
        rows[q][3 * nI + q] = std::sqrt(d[q]);
        inverse_[static_cast<size_t>(3 * I + q)] = 1.0 / rows[q][3 * nI + q];
      }
    }
    return true;
  }

  // Apply's two solves by block rows: the forward solve's products of the three rows in their own four partial sums
  // each (entry p of a row in sum p mod 4, as row by row), the backward solve's updates of an entry from the last
  // row of the block row to the first. With AVX (kAvxRowSums) the products take AddRowGroupSums' AVX kernel and the
  // rest the same operations in AVX's encoding.
  void SolveBlocks(double* z, int blocks) const {
    if (kAvxRowSums) return SolveBlocksAvx(z, blocks);
    SolveBlocksWith<false>(z, blocks);
  }

  KELVO_AVX_TARGET __attribute__((flatten)) void SolveBlocksAvx(double* z, int blocks) const {
    SolveBlocksWith<true>(z, blocks);
  }

  template <bool Avx>
  void SolveBlocksWith(double* z, int blocks) const {
    for (int I = 0; I < blocks; ++I) {
      const int begin = outer_[static_cast<size_t>(3 * I)], off = 3 * OffDiagonal(I);
      const int* cols = inner_.data() + begin;
      const double* v0 = values_.data() + begin;
      const double* v1 = values_.data() + outer_[static_cast<size_t>(3 * I + 1)];
      const double* v2 = values_.data() + outer_[static_cast<size_t>(3 * I + 2)];
      double s[3][4] = {};
      const double* rows[3] = {v0, v1, v2};
      AddRowGroupSums<3, Avx, true>(cols, rows, off, z, s);
      // Entry p of the diagonal block (p >= off) to sum p mod 4.
      auto add = [](double* s, int p, double value) {
        switch (p & 3) {
          case 0: s[0] += value; break;
          case 1: s[1] += value; break;
          case 2: s[2] += value; break;
          default: s[3] += value; break;
        }
      };
      auto sum = [](const double* s) { return (s[0] + s[1]) + (s[2] + s[3]); };
      const double* inverse = inverse_.data() + 3 * I;
      const double z0 = (z[3 * I] - sum(s[0])) * inverse[0];
      z[3 * I] = z0;
      add(s[1], off, v1[off] * z0);
      const double z1 = (z[3 * I + 1] - sum(s[1])) * inverse[1];
      z[3 * I + 1] = z1;
      add(s[2], off, v2[off] * z0);
      add(s[2], off + 1, v2[off + 1] * z1);
      z[3 * I + 2] = (z[3 * I + 2] - sum(s[2])) * inverse[2];
    }
    for (int I = blocks - 1; I >= 0; --I) {
      const int begin = outer_[static_cast<size_t>(3 * I)], off = 3 * OffDiagonal(I);
      const int* cols = inner_.data() + begin;
      const double* v0 = values_.data() + begin;
      const double* v1 = values_.data() + outer_[static_cast<size_t>(3 * I + 1)];
      const double* v2 = values_.data() + outer_[static_cast<size_t>(3 * I + 2)];
      const double* inverse = inverse_.data() + 3 * I;
      const double z2 = z[3 * I + 2] * inverse[2];
      z[3 * I + 2] = z2;
      z[3 * I] -= v2[off] * z2;
      z[3 * I + 1] -= v2[off + 1] * z2;
      const double z1 = z[3 * I + 1] * inverse[1];
      z[3 * I + 1] = z1;
      z[3 * I] -= v1[off] * z1;
      const double z0 = z[3 * I] * inverse[0];
      z[3 * I] = z0;
      int p = 0;
      if constexpr (Avx) p = SubtractBlockPairsAvx(cols, v0, v1, v2, off, z0, z1, z2, z);
      for (; p < off; p += 3) {  // (a block's three columns follow each other: the first two as a pair)
        double* zb = z + cols[p];
        using Pair = Eigen::Array2d;
        Eigen::Map<Pair> first(zb);
        first = ((first - Eigen::Map<const Pair>(v2 + p) * z2) - Eigen::Map<const Pair>(v1 + p) * z1) -
                Eigen::Map<const Pair>(v0 + p) * z0;
        zb[2] = ((zb[2] - v2[p + 2] * z2) - v1[p + 2] * z1) - v0[p + 2] * z0;
      }
    }
  }

  // The backward solve's updates of a block row's blocks left of the diagonal, two blocks (six entries, their values
  // consecutive in each row) at a time: the first block's three entries and the second's first as one 256-bit
  // vector, the second's last two as a pair, each entry by the operations of the loop in SolveBlocksWith in its
  // order. Returns where the blocks left (an odd last one) start.
  KELVO_AVX_TARGET static int SubtractBlockPairsAvx(const int* cols, const double* v0, const double* v1,
                                                    const double* v2, int off, double z0, double z1, double z2,
                                                    double* z) {
    int p = 0;
#if KELVO_HAS_AVX_TARGET
    const __m256d w0 = _mm256_set1_pd(z0), w1 = _mm256_set1_pd(z1), w2 = _mm256_set1_pd(z2);
    for (; p + 6 <= off; p += 6) {
      double* za = z + cols[p];
      double* zb = z + cols[p + 3];
      const __m128d a01 = _mm_loadu_pd(za);
      const __m128d a2b0 = _mm_loadh_pd(_mm_load_sd(za + 2), zb);
      __m256d x = _mm256_insertf128_pd(_mm256_castpd128_pd256(a01), a2b0, 1);
      x = _mm256_sub_pd(x, _mm256_mul_pd(_mm256_loadu_pd(v2 + p), w2));
      x = _mm256_sub_pd(x, _mm256_mul_pd(_mm256_loadu_pd(v1 + p), w1));
      x = _mm256_sub_pd(x, _mm256_mul_pd(_mm256_loadu_pd(v0 + p), w0));
      __m128d y = _mm_loadu_pd(zb + 1);
      y = _mm_sub_pd(y, _mm_mul_pd(_mm_loadu_pd(v2 + p + 4), _mm256_castpd256_pd128(w2)));
      y = _mm_sub_pd(y, _mm_mul_pd(_mm_loadu_pd(v1 + p + 4), _mm256_castpd256_pd128(w1)));
      y = _mm_sub_pd(y, _mm_mul_pd(_mm_loadu_pd(v0 + p + 4), _mm256_castpd256_pd128(w0)));
      _mm_storeu_pd(za, _mm256_castpd256_pd128(x));
      const __m128d high = _mm256_extractf128_pd(x, 1);
      _mm_store_sd(za + 2, high);
      _mm_storeh_pd(zb, high);
      _mm_storeu_pd(zb + 1, y);
    }
#endif
    return p;
  }

  // False with row = the row that broke down (-1 when a value is not finite).
  bool FactorCholesky(const SparseMatrix& A, double alpha, int& row) {
    Load(A);
    const int n = static_cast<int>(A.rows());
    const bool mark = updateStart_.empty();
    for (int i = 0; i < n; ++i) {
      const int rb = outer_[static_cast<size_t>(i)], di = diag_[static_cast<size_t>(i)];
      if (mark) MarkRow(i, true);
      double d = values_[static_cast<size_t>(di)] * (1.0 + alpha);
      for (int k = rb; k < di; ++k) {
        const int j = inner_[static_cast<size_t>(k)];
        double s = values_[static_cast<size_t>(k)];
        Updates(k, [&](int at, int m) { s -= values_[static_cast<size_t>(at)] * values_[static_cast<size_t>(m)]; });
        s *= inverse_[static_cast<size_t>(j)];
        values_[static_cast<size_t>(k)] = s;
        d -= s * s;
      }
      if (mark) MarkRow(i, false);
      if (!std::isfinite(d)) {
        row = -1;
        return false;
      }
      if (d <= 0.0) {
        row = i;
        return false;
      }
      values_[static_cast<size_t>(di)] = std::sqrt(d);
      inverse_[static_cast<size_t>(i)] = 1.0 / values_[static_cast<size_t>(di)];
    }
    return true;
  }

  bool cholesky_;
  std::vector<int> outer_, inner_, source_, diag_;
  std::vector<double> values_;
  std::vector<double> inverse_;  // IC0: per row, 1 / its diagonal entry of L
  std::vector<int> marker_;
  // Per stored entry (and one past the last), where its updates start: entry updateAt_[u] of the row takes
  // values_[updateFrom_[u]]. Empty when the pattern keeps no lists.
  std::vector<int64_t> updateStart_;
  std::vector<int> updateAt_, updateFrom_;
  // IC0 by 3x3 blocks (see FindBlocks): per block row where its blocks' pair lists start in pairStart_, and the
  // pairs of offsets (into the rows of the entry and of its column).
  bool blocked_ = false;
  std::vector<int> blockRowStart_;
  std::vector<int64_t> pairStart_;
  std::vector<int> pairs_;
};

}  // namespace

std::unique_ptr<Preconditioner> MakeIncompletePreconditioner(PreconditionerType type) {
  return std::make_unique<IncompletePreconditioner>(type == PreconditionerType::IC0);
}

}  // namespace kelvo::solver::linear
