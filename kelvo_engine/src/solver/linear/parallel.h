// Deterministic parallel kernels of the linear solvers. Rows are cut into fixed chunks whose size never depends on
// the number of workers; a reduction sums each chunk in row order and then the chunk sums in chunk order, so every
// result is bit-identical whether it runs on one thread or on any number of workers.
#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <vector>

#include "base/avx_target.h"
#include "kelvo_core/utils/task_scheduler.h"
#include "solver/chunks.h"
#include "solver/linear_solver.h"

namespace kelvo::solver::linear {

constexpr int kRowChunk = 1024;
constexpr int kRowGrain = 2;  // row chunks per task at least

// A loop wakes sleeping workers only from this many grains up (a grain: the fewest items a task takes, the
// caller's measure of work worth a task); below it, it is shared only while the workers are awake from a recent
// loop (SmallLoops, solver/chunks.h), else it runs on the calling thread. Waking 8 sleeping workers pays off on
// this machine from about 500 us of work in the loop (benchmarks/engine_loop_threshold; solver/chunks.h). A 6x6
// block inverse takes about 1 us: the block loops (grains of 64) wake workers from 8 grains, 512 blocks. A row
// chunk of a vector update takes about 0.5 us, one of a product with a Hessian 5 us (resting rigid bodies) to 80 us
// (tetrahedra): the row loops (grains of 2 chunks) wake workers from kMinSharedRowGrains grains, 64 row chunks
// (65536 rows, from 300 us of work in a product); an iterative solve's vector updates follow its products and
// preconditioner closely, so the workers those woke are still awake for them.
constexpr int kMinSharedGrains = 8;
constexpr int kMinSharedRowGrains = 32;

inline int NumRowChunks(int n) { return (n + kRowChunk - 1) / kRowChunk; }

// Runs loops on a scheduler, or on the calling thread when it has none.
class Parallel {
 public:
  Parallel() = default;
  explicit Parallel(TaskScheduler* scheduler) : scheduler_(scheduler) {}

  TaskScheduler* Scheduler() const { return scheduler_; }

  // Calls f(i) for i in [0, count); the calls must be independent of each other. Shared in tasks of at least
  // `grain` items from kMinSharedGrains grains up, or while the workers are awake.
  template <typename F>
  void For(int count, int grain, const F& f) const {
    For(count, grain, kMinSharedGrains, f);
  }

  // The same, waking sleeping workers from `minShared` grains up.
  template <typename F>
  void For(int count, int grain, int minShared, const F& f) const {
    const int g = std::max(grain, 1);
    LoopSizes::Saw(size_t(std::max(count, 0) / g));
    if (scheduler_ == nullptr || count <= grain || !SmallLoops::Share(size_t(count / g), size_t(minShared))) {
      for (int i = 0; i < count; ++i) f(i);
      return;
    }
    ScopedTaskScheduler scope(scheduler_);
    ParallelForRange(
        "kelvo.linear", 0, count, std::max(grain, 2), INT_MAX,
        [&](int b, int e) {
          for (int i = b; i < e; ++i) f(i);
        },
        count / g >= minShared ? TaskScheduler::Workers::kAll : TaskScheduler::Workers::kAwake);
    if (scheduler_->GetNumAvailableWorkers() > 0) SmallLoops::Shared();
  }

  // Calls f(begin, end) for the fixed row chunks of [0, n).
  template <typename F>
  void ForRows(int n, const F& f) const {
    For(NumRowChunks(n), kRowGrain, kMinSharedRowGrains, [&](int c) { f(c * kRowChunk, std::min(n, (c + 1) * kRowChunk)); });
  }

  // Sums K terms over [0, n): terms(begin, end) gives the K sums of one chunk.
  template <int K, typename F>
  std::array<double, K> Reduce(int n, const F& terms) const {
    const int chunks = NumRowChunks(n);
    std::array<double, K> total{};
    if (chunks <= 1) return n > 0 ? terms(0, n) : total;
    std::vector<std::array<double, K>> partial(static_cast<size_t>(chunks));
    For(chunks, kRowGrain, kMinSharedRowGrains,
        [&](int c) { partial[static_cast<size_t>(c)] = terms(c * kRowChunk, std::min(n, (c + 1) * kRowChunk)); });
    return SumChunks(partial);
  }

  // The chunks' sums of a reduction over more than one row chunk, added in chunk order.
  template <size_t K>
  static std::array<double, K> SumChunks(const std::vector<std::array<double, K>>& partial) {
    std::array<double, K> total{};
    for (const auto& p : partial) {
      for (size_t k = 0; k < K; ++k) total[k] += p[k];
    }
    return total;
  }

 private:
  TaskScheduler* scheduler_ = nullptr;
};

inline double Dot(const Parallel& par, const Vector& a, const Vector& b) {
  return par.Reduce<1>(static_cast<int>(a.size()), [&](int lo, int hi) {
    return std::array<double, 1>{a.segment(lo, hi - lo).dot(b.segment(lo, hi - lo))};
  })[0];
}

inline double Norm(const Parallel& par, const Vector& a) { return std::sqrt(Dot(par, a, a)); }

// The last entries of a row group from entry k on (fewer than four) to sums 0, 1, 2.
template <int R>
inline void AddRowGroupTail(const int* columns, const double* const* rows, int k, int length, const double* in,
                            double (&s)[R][4]) {
  for (int l = 0; l < 3; ++l) {  // (constant indices: the sums stay in registers)
    if (k + l >= length) break;
    const double x = in[columns[k + l]];
    for (int r = 0; r < R; ++r) s[r][l] += rows[r][k + l] * x;
  }
}

// Whether the processor runs AVX. The row groups' sums then take a row's four partial sums as one 256-bit vector
// (lane l holds sum l): the same multiplications and additions on every lane, none fused (no FMA in the target), so
// the same bits in fewer instructions: one multiplication and one addition of four entries, the row's values read
// by the multiplication itself, against two of each and two loads with SSE2.
inline const bool kAvxRowSums = kAvxRuns;

template <int R>
inline void AddRowGroupSumsSse2(const int* columns, const double* const* rows, int length, const double* in,
                                double (&s)[R][4]);

// With Blocks, `length` is a multiple of 3 and the columns come in runs of three consecutive ones from entry 0 on (a
// mesh's 3x3 node blocks, as FindRowTriples flags them): four blocks, twelve entries, take their twelve values of
// `in` in three vectors made from six loads of consecutive values (lanes 0-3 of entries k..k+3 as before) and four
// column indices, where the entries one at a time take twelve of each. The same products and sums, lane by lane.
template <int R, bool Blocks = false>
KELVO_AVX_TARGET inline void AddRowGroupSumsAvx(const int* columns, const double* const* rows, int length,
                                                const double* in, double (&s)[R][4]) {
#if KELVO_HAS_AVX_TARGET
  int k = 0;
  if (k + 4 <= length) {
    __m256d sums[R];
    for (int r = 0; r < R; ++r) sums[r] = _mm256_loadu_pd(s[r]);
    if constexpr (Blocks) {
      // Blocks a < b < c < d start at columns ca < cb < cc < cd, three apart at least: the loads stay inside
      // in[ca .. cd + 2].
      for (; k + 12 <= length; k += 12) {
        const double* xa = in + columns[k];
        const double* xb = in + columns[k + 3];
        const double* xc = in + columns[k + 6];
        const double* xd = in + columns[k + 9];
        const __m256d x0 = _mm256_blend_pd(_mm256_loadu_pd(xa), _mm256_broadcast_sd(xb), 0b1000);
        const __m256d x1 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(xb + 1)), _mm_loadu_pd(xc), 1);
        const __m256d x2 = _mm256_blend_pd(_mm256_loadu_pd(xd - 1), _mm256_broadcast_sd(xc + 2), 0b0001);
        for (int r = 0; r < R; ++r) {
          sums[r] = _mm256_add_pd(sums[r], _mm256_mul_pd(_mm256_loadu_pd(rows[r] + k), x0));
          sums[r] = _mm256_add_pd(sums[r], _mm256_mul_pd(_mm256_loadu_pd(rows[r] + k + 4), x1));
          sums[r] = _mm256_add_pd(sums[r], _mm256_mul_pd(_mm256_loadu_pd(rows[r] + k + 8), x2));
        }
      }
      // Two or three blocks left (the length a multiple of 3): their first four or eight entries the same way.
      if (k + 6 <= length) {
        const double* xa = in + columns[k];
        const double* xb = in + columns[k + 3];
        const __m256d x0 = _mm256_blend_pd(_mm256_loadu_pd(xa), _mm256_broadcast_sd(xb), 0b1000);
        for (int r = 0; r < R; ++r) sums[r] = _mm256_add_pd(sums[r], _mm256_mul_pd(_mm256_loadu_pd(rows[r] + k), x0));
        if (k + 9 <= length) {
          const __m256d x1 =
              _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(xb + 1)), _mm_loadu_pd(in + columns[k + 6]), 1);
          for (int r = 0; r < R; ++r) {
            sums[r] = _mm256_add_pd(sums[r], _mm256_mul_pd(_mm256_loadu_pd(rows[r] + k + 4), x1));
          }
          k += 4;
        }
        k += 4;
      }
    }
    for (; k + 4 <= length; k += 4) {
      const __m256d x = _mm256_set_pd(in[columns[k + 3]], in[columns[k + 2]], in[columns[k + 1]], in[columns[k]]);
      for (int r = 0; r < R; ++r) sums[r] = _mm256_add_pd(sums[r], _mm256_mul_pd(_mm256_loadu_pd(rows[r] + k), x));
    }
    for (int r = 0; r < R; ++r) _mm256_storeu_pd(s[r], sums[r]);
  }
  AddRowGroupTail<R>(columns, rows, k, length, in, s);
#else
  AddRowGroupSumsSse2<R>(columns, rows, length, in, s);
#endif
}

// AddRowGroupSums with SSE2 (every x86-64 processor; elsewhere the processor's own pairs).
template <int R>
inline void AddRowGroupSumsSse2(const int* columns, const double* const* rows, int length, const double* in,
                                double (&s)[R][4]) {
  int k = 0;
  if (k + 4 <= length) {
    Eigen::Array2d low[R], high[R];
    for (int r = 0; r < R; ++r) {
      low[r] = Eigen::Array2d(s[r][0], s[r][1]);
      high[r] = Eigen::Array2d(s[r][2], s[r][3]);
    }
    for (; k + 4 <= length; k += 4) {
      const Eigen::Array2d x01(in[columns[k]], in[columns[k + 1]]);
      const Eigen::Array2d x23(in[columns[k + 2]], in[columns[k + 3]]);
      for (int r = 0; r < R; ++r) {
        low[r] += Eigen::Map<const Eigen::Array2d>(rows[r] + k) * x01;
        high[r] += Eigen::Map<const Eigen::Array2d>(rows[r] + k + 2) * x23;
      }
    }
    for (int r = 0; r < R; ++r) {
      s[r][0] = low[r][0];
      s[r][1] = low[r][1];
      s[r][2] = high[r][0];
      s[r][3] = high[r][1];
    }
  }
  AddRowGroupTail<R>(columns, rows, k, length, in, s);
}

// The products of R rows (`rows`) that hold the same `length` columns with `in`, each row in four interleaved partial
// sums s[r] (entry k to sum k mod 4, in storage order; sums 0, 1 and 2, 3 as pairs: the same operations lane by
// lane, two at a time; all four at once with AVX), added to s. Together the rows read their columns and `in` once.
// The AVX kernel is inlined only into callers compiled for AVX: a loop over row groups takes Avx as a template
// argument and is entered through a function of that target (MultiplyRows) when kAvxRowSums.
template <int R, bool Avx = false, bool Blocks = false>
inline void AddRowGroupSums(const int* columns, const double* const* rows, int length, const double* in,
                            double (&s)[R][4]) {
  if constexpr (Avx) {
    AddRowGroupSumsAvx<R, Blocks>(columns, rows, length, in, s);
  } else {
    AddRowGroupSumsSse2<R>(columns, rows, length, in, s);
  }
}

// R rows of y = A x that hold the same `length` columns (AddRowGroupSums), each added as (s0 + s1) + (s2 + s3):
// independent additions instead of one chain through the row, and the same bits for any split of the rows and
// whether rows are taken alone or together.
template <int R, bool Avx = false, bool Blocks = false>
inline void MultiplyRowGroup(const int* columns, const double* const* rows, int length, const double* in, double* out) {
  double s[R][4] = {};
  AddRowGroupSums<R, Avx, Blocks>(columns, rows, length, in, s);
  for (int r = 0; r < R; ++r) out[r] = (s[r][0] + s[r][1]) + (s[r][2] + s[r][3]);
}

// Per row triple 3i, 3i + 1, 3i + 2 of A (the last rows of a size not divisible by 3 in none) whether its three rows
// hold the same columns, as the dense 3x3 blocks of a mesh's nodes make them: kSameColumns, or kColumnBlocks where
// those columns also come in increasing runs of three consecutive ones (the AVX kernel's Blocks), else 0.
constexpr char kSameColumns = 1;
constexpr char kColumnBlocks = 2;

inline std::vector<char> FindRowTriples(const SparseMatrix& A) {
  const int* outer = A.outerIndexPtr();
  const int* inner = A.innerIndexPtr();
  std::vector<char> triples(static_cast<size_t>(A.rows() / 3), 0);
  for (size_t t = 0; t < triples.size(); ++t) {
    const int r = 3 * static_cast<int>(t), length = outer[r + 1] - outer[r];
    bool same = outer[r + 2] - outer[r + 1] == length && outer[r + 3] - outer[r + 2] == length;
    for (int k = 0; same && k < length; ++k) {
      same = inner[outer[r] + k] == inner[outer[r + 1] + k] && inner[outer[r] + k] == inner[outer[r + 2] + k];
    }
    bool blocks = same && length % 3 == 0;
    for (int k = 0; blocks && k < length; k += 3) {  // (each run after the one before: the kernel's loads rely on it)
      const int c = inner[outer[r] + k];
      blocks = inner[outer[r] + k + 1] == c + 1 && inner[outer[r] + k + 2] == c + 2 &&
               (k == 0 || c > inner[outer[r] + k - 1]);
    }
    triples[t] = blocks ? kColumnBlocks : same ? kSameColumns : 0;
  }
  return triples;
}

// Row rb..re of y = A x (MultiplyRowGroup), the row triples flagged in `triples` (FindRowTriples) three rows at once.
template <bool Avx>
inline void MultiplyRowsWith(const SparseMatrix& A, const Vector& x, Vector& y, int rb, int re,
                             const std::vector<char>* triples) {
  const int* outer = A.outerIndexPtr();
  const int* inner = A.innerIndexPtr();
  const double* values = A.valuePtr();
  for (int r = rb; r < re;) {
    const double* rows[3] = {values + outer[r], values + outer[r + 1], nullptr};
    const char triple = triples != nullptr && r % 3 == 0 && r + 3 <= re ? (*triples)[static_cast<size_t>(r / 3)] : 0;
    if (triple != 0) {
      rows[2] = values + outer[r + 2];
      if (triple == kColumnBlocks) {
        MultiplyRowGroup<3, Avx, true>(inner + outer[r], rows, outer[r + 1] - outer[r], x.data(), y.data() + r);
      } else {
        MultiplyRowGroup<3, Avx>(inner + outer[r], rows, outer[r + 1] - outer[r], x.data(), y.data() + r);
      }
      r += 3;
    } else {
      MultiplyRowGroup<1, Avx>(inner + outer[r], rows, outer[r + 1] - outer[r], x.data(), y.data() + r);
      r += 1;
    }
  }
}

KELVO_AVX_TARGET __attribute__((flatten)) inline void MultiplyRowsAvx(const SparseMatrix& A, const Vector& x,
                                                                      Vector& y, int rb, int re,
                                                                      const std::vector<char>* triples) {
  MultiplyRowsWith<true>(A, x, y, rb, re, triples);
}

inline void MultiplyRows(const SparseMatrix& A, const Vector& x, Vector& y, int rb, int re,
                         const std::vector<char>* triples = nullptr) {
  if (kAvxRowSums) return MultiplyRowsAvx(A, x, y, rb, re, triples);
  MultiplyRowsWith<false>(A, x, y, rb, re, triples);
}

// y = A x (A compressed), with the row triples of FindRowTriples when given.
inline void Multiply(const Parallel& par, const SparseMatrix& A, const Vector& x, Vector& y,
                     const std::vector<char>* triples = nullptr) {
  y.resize(A.rows());
  par.ForRows(static_cast<int>(A.rows()), [&](int lo, int hi) { MultiplyRows(A, x, y, lo, hi, triples); });
}

// y = A x (Multiply) and the dot product of x and y (Dot), each row chunk's term of the dot product taken right
// after the chunk's rows of y, on the thread that made them (while they are in its cache) instead of in a second
// pass over x and y. The chunks' terms are Dot's and are added in its order: the same bits.
inline double MultiplyDot(const Parallel& par, const SparseMatrix& A, const Vector& x, Vector& y,
                          const std::vector<char>* triples = nullptr) {
  const int n = static_cast<int>(A.rows());
  if (NumRowChunks(n) <= 1) {
    Multiply(par, A, x, y, triples);
    return Dot(Parallel(), x, y);
  }
  y.resize(n);
  std::vector<std::array<double, 1>> partial(static_cast<size_t>(NumRowChunks(n)));
  par.ForRows(n, [&](int lo, int hi) {
    MultiplyRows(A, x, y, lo, hi, triples);
    partial[static_cast<size_t>(lo / kRowChunk)][0] = x.segment(lo, hi - lo).dot(y.segment(lo, hi - lo));
  });
  return Parallel::SumChunks(partial)[0];
}

// y = a x + y.
inline void Axpy(const Parallel& par, double a, const Vector& x, Vector& y) {
  par.ForRows(static_cast<int>(x.size()), [&](int lo, int hi) { y.segment(lo, hi - lo) += a * x.segment(lo, hi - lo); });
}

// y = a x + y and v = b u + v in one pass over the row chunks.
inline void Axpy(const Parallel& par, double a, const Vector& x, Vector& y, double b, const Vector& u, Vector& v) {
  par.ForRows(static_cast<int>(x.size()), [&](int lo, int hi) {
    y.segment(lo, hi - lo) += a * x.segment(lo, hi - lo);
    v.segment(lo, hi - lo) += b * u.segment(lo, hi - lo);
  });
}

// y = x + b y.
inline void Xpby(const Parallel& par, const Vector& x, double b, Vector& y) {
  par.ForRows(static_cast<int>(x.size()),
              [&](int lo, int hi) { y.segment(lo, hi - lo) = x.segment(lo, hi - lo) + b * y.segment(lo, hi - lo); });
}

}  // namespace kelvo::solver::linear
