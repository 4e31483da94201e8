// Loops of the step over fixed chunks on the scheduler installed on the calling thread. The chunks
// never depend on the number of workers, and what the chunks produce is combined in chunk order,
// so every result is bit-identical whether the loop runs on one thread or on many.
#pragma once

#include <algorithm>
#include <vector>

#include "kelvo_core/utils/task_scheduler.h"

namespace kelvo::solver {

// Calls f(begin, end) for the chunks [k chunk, (k + 1) chunk) of [0, n), in parallel.
template <typename F>
void ForChunks(size_t n, size_t chunk, const F& f) {
  const size_t numChunks = (n + chunk - 1) / chunk;
  if (numChunks <= 1) {
    if (n > 0) f(size_t(0), n);
    return;
  }
  ParallelForN("kelvo.step", int(numChunks), 1, [&](int c) {
    const size_t begin = size_t(c) * chunk;
    f(begin, std::min(n, begin + chunk));
  });
}

// Calls f(i) for every i in [0, n), in parallel; the calls must be independent.
template <typename F>
void ForEachIndex(size_t n, size_t chunk, const F& f) {
  ForChunks(n, chunk, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) f(i);
  });
}

// Concatenates, in chunk order, what f(begin, end, out) appends to `out` for each chunk of [0, n).
template <typename T, typename F>
std::vector<T> GatherChunks(size_t n, size_t chunk, const F& f) {
  const size_t numChunks = (n + chunk - 1) / chunk;
  std::vector<T> result;
  if (numChunks <= 1) {
    if (n > 0) f(size_t(0), n, result);
    return result;
  }
  std::vector<std::vector<T>> parts(numChunks);
  ForChunks(n, chunk, [&](size_t begin, size_t end) { f(begin, end, parts[begin / chunk]); });
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  result.reserve(total);
  for (auto& p : parts) result.insert(result.end(), std::make_move_iterator(p.begin()), std::make_move_iterator(p.end()));
  return result;
}

// Sorts v by `less`, which must order every two distinct elements (a total order: then the result
// does not depend on how the work was split): fixed chunks sorted in parallel, then merged pairwise
// in rounds, the merges of a round in parallel.
template <typename T, typename Less>
void SortInChunks(std::vector<T>& v, size_t chunk, const Less& less) {
  const size_t n = v.size();
  ForChunks(n, chunk, [&](size_t begin, size_t end) { std::sort(v.begin() + begin, v.begin() + end, less); });
  if (n <= chunk) return;
  std::vector<T> buffer(n);
  for (size_t run = chunk; run < n; run *= 2) {
    const size_t numMerges = (n + 2 * run - 1) / (2 * run);
    ForEachIndex(numMerges, 1, [&](size_t m) {
      const size_t begin = m * 2 * run, middle = std::min(n, begin + run), end = std::min(n, begin + 2 * run);
      std::merge(v.begin() + begin, v.begin() + middle, v.begin() + middle, v.begin() + end, buffer.begin() + begin,
                 less);
    });
    v.swap(buffer);
  }
}

// The smallest of f(i) over [0, n) and `init` (a minimum does not depend on the order).
template <typename F>
double MinOver(size_t n, size_t chunk, double init, const F& f) {
  const size_t numChunks = (n + chunk - 1) / chunk;
  std::vector<double> partial(std::max<size_t>(numChunks, 1), init);
  ForChunks(n, chunk, [&](size_t begin, size_t end) {
    double m = init;
    for (size_t i = begin; i < end; ++i) m = std::min(m, f(i));
    partial[begin / chunk] = m;
  });
  return *std::min_element(partial.begin(), partial.end());
}

}  // namespace kelvo::solver
