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
      if (FactorCholesky(A, alpha, row)) return true;
      if (row < 0) return Fail("IC0 met a value that is not finite");
      alpha = attempt == 0 ? 1e-3 : 4.0 * alpha;
    }
    return Fail("IC0 broke down even with a shifted diagonal: the matrix is not positive definite");
  }

  void Apply(const Vector& r, Vector& z, const Parallel&) const override {
    const int n = static_cast<int>(r.size());
    z = r;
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
      z[i] = cholesky_ ? s / values_[static_cast<size_t>(diag_[static_cast<size_t>(i)])] : s;
    }
    if (cholesky_) {  // L^T z = y, by columns of L^T (rows of L)
      for (int i = n - 1; i >= 0; --i) {
        const double zi = z[i] / values_[static_cast<size_t>(diag_[static_cast<size_t>(i)])];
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
    marker_.assign(static_cast<size_t>(n), -1);
    BuildUpdates();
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
        s /= values_[static_cast<size_t>(diag_[static_cast<size_t>(j)])];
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
    }
    return true;
  }

  bool cholesky_;
  std::vector<int> outer_, inner_, source_, diag_;
  std::vector<double> values_;
  std::vector<int> marker_;
  // Per stored entry (and one past the last), where its updates start: entry updateAt_[u] of the row takes
  // values_[updateFrom_[u]]. Empty when the pattern keeps no lists.
  std::vector<int64_t> updateStart_;
  std::vector<int> updateAt_, updateFrom_;
};

}  // namespace

std::unique_ptr<Preconditioner> MakeIncompletePreconditioner(PreconditionerType type) {
  return std::make_unique<IncompletePreconditioner>(type == PreconditionerType::IC0);
}

}  // namespace kelvo::solver::linear
