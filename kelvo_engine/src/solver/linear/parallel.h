// Deterministic parallel kernels of the linear solvers. Rows are cut into fixed chunks whose size never depends on
// the number of workers; a reduction sums each chunk in row order and then the chunk sums in chunk order, so every
// result is bit-identical whether it runs on one thread or on any number of workers.
#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <vector>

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
    if (scheduler_ == nullptr || count <= grain || !SmallLoops::Share(size_t(count / g), size_t(minShared))) {
      for (int i = 0; i < count; ++i) f(i);
      return;
    }
    ScopedTaskScheduler scope(scheduler_);
    ParallelForRange("kelvo.linear", 0, count, std::max(grain, 2), INT_MAX, [&](int b, int e) {
      for (int i = b; i < e; ++i) f(i);
    });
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
    for (const auto& p : partial) {
      for (int k = 0; k < K; ++k) total[static_cast<size_t>(k)] += p[static_cast<size_t>(k)];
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

// Row rb..re of y = A x. Each row in four interleaved partial sums (entry k to sum k mod 4, in storage order), added
// as (s0 + s1) + (s2 + s3): independent additions instead of one chain through the row, and the same bits for any
// split of the rows.
inline void MultiplyRows(const SparseMatrix& A, const Vector& x, Vector& y, int rb, int re) {
  const int* outer = A.outerIndexPtr();
  const int* inner = A.innerIndexPtr();
  const double* values = A.valuePtr();
  const double* in = x.data();
  for (int r = rb; r < re; ++r) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int k = outer[r];
    const int end = outer[r + 1];
    for (; k + 4 <= end; k += 4) {
      s0 += values[k] * in[inner[k]];
      s1 += values[k + 1] * in[inner[k + 1]];
      s2 += values[k + 2] * in[inner[k + 2]];
      s3 += values[k + 3] * in[inner[k + 3]];
    }
    if (k < end) s0 += values[k] * in[inner[k]];
    if (k + 1 < end) s1 += values[k + 1] * in[inner[k + 1]];
    if (k + 2 < end) s2 += values[k + 2] * in[inner[k + 2]];
    y[r] = (s0 + s1) + (s2 + s3);
  }
}

// y = A x (A compressed).
inline void Multiply(const Parallel& par, const SparseMatrix& A, const Vector& x, Vector& y) {
  y.resize(A.rows());
  par.ForRows(static_cast<int>(A.rows()), [&](int lo, int hi) { MultiplyRows(A, x, y, lo, hi); });
}

// y = a x + y.
inline void Axpy(const Parallel& par, double a, const Vector& x, Vector& y) {
  par.ForRows(static_cast<int>(x.size()), [&](int lo, int hi) { y.segment(lo, hi - lo) += a * x.segment(lo, hi - lo); });
}

// y = x + b y.
inline void Xpby(const Parallel& par, const Vector& x, double b, Vector& y) {
  par.ForRows(static_cast<int>(x.size()),
              [&](int lo, int hi) { y.segment(lo, hi - lo) = x.segment(lo, hi - lo) + b * y.segment(lo, hi - lo); });
}

}  // namespace kelvo::solver::linear
