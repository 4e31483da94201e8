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
