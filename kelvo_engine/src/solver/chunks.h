// Loops of the step over fixed chunks on the scheduler installed on the calling thread. The chunks
// never depend on the number of workers, and what the chunks produce is combined in chunk order,
// so every result is bit-identical whether the loop runs on one thread or on many.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "kelvo_core/utils/task_scheduler.h"

namespace kelvo::solver {

// Bodies (and contact terms, samples) per chunk of the step's parallel loops over them.
inline constexpr size_t kBodyChunk = 256;

// Coordinates per chunk of a pass over a vector of the step's coordinates (SetCoordinates): 10000 bodies
// make 4 chunks. Such a pass takes a few us a chunk alone (it streams 128 KB a vector) and wakes no sleeping
// worker below kMinSharedChunks chunks; with workers it is shared with those awake (its vectors were mostly
// written by them, and read by the calling thread alone it took 5 % of that thread's time at 10000 bodies).
inline constexpr size_t kCoordinateChunk = 16384;

// A loop over fewer chunks than this wakes no sleeping worker (TaskScheduler::Workers::kAwake). Measured on this machine (8 cores
// shared with other jobs, load 11-16; benchmarks/engine_loop_threshold): handing a loop to 8
// sleeping workers costs 70-100 us (BM_ForkJoin/awake:0; 1-8 us when they are still awake), so a
// loop that wakes them gains only from about 300-500 us of work (BM_ChunkLoop: 1.3-1.8x faster at
// 512 us in 8 to 128 chunks, 0.6-0.7x at 128 us). The step's chunks take about 25-50 us each (256
// contact terms or bodies, 64 tetrahedra), so its loops wake the workers from 8 chunks, 200 us to
// 400 us of work (16 chunks cost the soft element loops of 512-1023 elements their 2x on 8 workers).
// Below that a loop shares its chunks only with workers still awake from a recent loop
// (SmallLoops), which costs little: 1000 resting boxes stepped 1.36x slower on 8 workers when their
// loops over bodies (4 chunks) ran on the calling thread.
inline constexpr size_t kMinSharedChunks = 8;

// A step runs on the calling thread alone (PhysicsWorld::Step) while the largest loop of its last step held fewer
// chunks than this (LoopSizes). A step of small loops gains nothing from the workers: its larger loops take a few
// us a chunk (1000 resting spheres: 39 shared loops a step, 16 chunks at most, 2-60 us each), and the workers they
// wake take chunks of the small loops after them, whose hand-over and wait cost the calling thread more than the
// chunks it gives away. Measured on this machine (8 cores shared with other jobs, the kit's scenes on 0 and 8
// workers, 3 alternating rounds): 8 workers took 0.9-1.2x the calling thread's time alone on 1000 resting spheres
// (largest loop 16 chunks), 1.2-1.8x on 2000 (32), 1.0-1.3x on 3000 (47), 0.9-1.1x on 4000 (63), 1.0-2.3x on 1000
// resting boxes (40), 0.97-1.05x on a soft block of 8^3 cells (48); 0.7-1.15x on 2000 boxes (79), and about half
// of it on 10000 (391).
inline constexpr size_t kMinSharedStepChunks = 64;

// The largest loop started on this thread since the last Take, in chunks (in grains for the linear solvers'
// loops): what a step learns of its own loops for the next step's choice (kMinSharedStepChunks). Counted whether
// the loop is shared or not, so the choice does not change what is counted.
class LoopSizes {
 public:
  static void Saw(size_t chunks) {
    size_t& largest = Largest();
    if (chunks > largest) largest = chunks;
  }
  // The largest loop since the last call; counting starts anew.
  static size_t Take() { return std::exchange(Largest(), size_t(0)); }

 private:
  static size_t& Largest() {
    thread_local size_t largest = 0;
    return largest;
  }
};

// Small loops and the workers' wakefulness, per calling thread: when this thread last shared a
// loop. Idle workers spin for TaskScheduler::kSpinMicroseconds after their last chunk before they
// sleep, so until then a small loop finds them awake.
class SmallLoops {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether a loop of `grains` grains (chunks worth a task each) is shared: from `minShared` up,
  // or while workers are still spinning after this thread's last shared loop.
  static bool Share(size_t grains, size_t minShared) {
    if (grains < 2) return false;
    if (grains >= minShared) return true;
    return Clock::now() - Last() < std::chrono::microseconds(TaskScheduler::kSpinMicroseconds / 2);
  }
  // A shared loop ended: its workers spin from now on.
  static void Shared() { Last() = Clock::now(); }

 private:
  static Clock::time_point& Last() {
    thread_local Clock::time_point last{};
    return last;
  }
};

// Where a loop of fewer than kMinSharedChunks chunks runs: shared with the workers awake at the time
// (SmallLoops), or on the calling thread alone (a pass whose chunks take a few us each: a worker that
// takes one and loses its core to another thread holds the loop up far longer than the chunk takes).
// SmallLoop::kAwakeOnly: a loop of cheap chunks, however many, that wakes no sleeping worker (it is shared while
// the workers are awake, as a small loop is, else it runs on the calling thread).
enum class SmallLoop : uint8_t { kAwakeWorkers, kCallingThread, kAwakeOnly };

// Calls f(c) for every c in [0, count), in parallel from kMinSharedChunks chunks up or, with
// SmallLoop::kAwakeWorkers, while the workers are awake (SmallLoops). The indices are handed out in
// runs of about a quarter of a thread's share, so that a thread that falls behind (its core busy with
// something else) leaves the rest of its share to the others instead of holding up the loop.
template <typename F>
void ForEachChunk(const char* label, size_t count, const F& f, SmallLoop small = SmallLoop::kAwakeWorkers) {
  constexpr size_t kRunsPerThread = 4;
  LoopSizes::Saw(count);
  const bool wakes = small != SmallLoop::kAwakeOnly && count >= kMinSharedChunks;
  if (small == SmallLoop::kCallingThread ? count < kMinSharedChunks
                                         : !SmallLoops::Share(count, wakes ? kMinSharedChunks : ~size_t(0))) {
    for (size_t c = 0; c < count; ++c) f(c);
    return;
  }
  const TaskScheduler* scheduler = TaskScheduler::GetCurrent();
  const size_t threads = size_t(scheduler != nullptr ? scheduler->GetNumAvailableWorkers() : 0) + 1;
  const int most = int(std::max<size_t>(1, count / (kRunsPerThread * threads)));
  ParallelForRange(
      label, 0, int(count), 1, most,
      [&](int begin, int end) {
        for (int c = begin; c < end; ++c) f(size_t(c));
      },
      wakes ? TaskScheduler::Workers::kAll : TaskScheduler::Workers::kAwake);
  if (threads > 1) SmallLoops::Shared();
}

// Calls f(begin, end) for the chunks [k chunk, (k + 1) chunk) of [0, n), in parallel.
template <typename F>
void ForChunks(size_t n, size_t chunk, const F& f, SmallLoop small = SmallLoop::kAwakeWorkers) {
  const size_t numChunks = (n + chunk - 1) / chunk;
  if (numChunks <= 1) {
    if (n > 0) f(size_t(0), n);
    return;
  }
  ForEachChunk(
      "kelvo.step", numChunks,
      [&](size_t c) {
        const size_t begin = c * chunk;
        f(begin, std::min(n, begin + chunk));
      },
      small);
}

// Calls f(i) for every i in [0, n), in parallel; the calls must be independent.
template <typename F>
void ForEachIndex(size_t n, size_t chunk, const F& f, SmallLoop small = SmallLoop::kAwakeWorkers) {
  ForChunks(
      n, chunk,
      [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) f(i);
      },
      small);
}

// Element-wise passes over vectors of the step's coordinates (Eigen vectors), over the fixed chunks
// of kCoordinateChunk: each coordinate's result depends on that coordinate alone, so the bits are
// those of the whole-vector expression. out = f(segment of the inputs) per chunk: `to` resized to n,
// then f(begin, length) fills its chunks.
template <typename V, typename F>
void SetCoordinates(V& to, size_t n, const F& f) {
  to.resize(decltype(to.size())(n));
  ForChunks(n, kCoordinateChunk, [&](size_t begin, size_t end) { f(begin, end - begin); });
}

// to = from.
template <typename V>
void CopyCoordinates(const V& from, V& to) {
  SetCoordinates(to, size_t(from.size()), [&](size_t b, size_t l) { to.segment(b, l) = from.segment(b, l); });
}

// to = 0, n coordinates.
template <typename V>
void ZeroCoordinates(V& to, size_t n) {
  SetCoordinates(to, n, [&](size_t b, size_t l) { to.segment(b, l).setZero(); });
}

// to = u + alpha d.
template <typename V>
void SetStepCoordinates(const V& u, double alpha, const V& d, V& to) {
  SetCoordinates(to, size_t(u.size()), [&](size_t b, size_t l) { to.segment(b, l) = u.segment(b, l) + alpha * d.segment(b, l); });
}

// What each chunk of a loop over fixed chunks yields (a partial sum, a flag), combined in chunk order after
// the loop: held in place up to kInline chunks, so that a small scene's loops allocate nothing (the step
// runs several such loops an iteration), on the heap beyond.
template <typename T, size_t kInline = 16>
class ChunkValues {
 public:
  ChunkValues(size_t count, const T& init) : _count(count) {
    if (count > kInline) {
      _heap.assign(count, init);
      _data = _heap.data();
    } else {
      std::fill_n(_inline, count, init);
    }
  }
  ChunkValues(const ChunkValues&) = delete;
  ChunkValues& operator=(const ChunkValues&) = delete;
  T& operator[](size_t c) { return _data[c]; }
  const T* begin() const { return _data; }
  const T* end() const { return _data + _count; }

 private:
  size_t _count;
  T _inline[kInline];
  std::vector<T> _heap;
  T* _data = _inline;
};

// Whether f(begin, end) holds for every chunk [k chunk, (k + 1) chunk) of [0, n), the chunks in
// parallel.
template <typename F>
bool AllChunks(size_t n, size_t chunk, const F& f, SmallLoop small = SmallLoop::kAwakeWorkers) {
  if (n <= chunk) return f(size_t(0), n);  // one chunk: nothing to keep
  ChunkValues<uint8_t> holds((n + chunk - 1) / chunk, 1);
  ForChunks(n, chunk, [&](size_t begin, size_t end) { holds[begin / chunk] = f(begin, end) ? 1 : 0; }, small);
  return std::find(holds.begin(), holds.end(), uint8_t(0)) == holds.end();
}

// Whether f(begin, end) holds for every chunk of kCoordinateChunk coordinates of [0, n), for a test that, when it
// fails, mostly fails at the start of every chunk (a compare with a moved iterate, a zero test of a step): over
// more than one chunk, the first kLeadingCoordinates of each chunk are tested on the calling thread first, and
// only when they all pass are the chunks tested whole, in parallel. A failing test then costs no shared loop
// (its work is under 1 us; a loop shared with 8 awake workers costs more). A single chunk is tested at once.
template <typename F>
bool AllCoordinateChunks(size_t n, const F& f) {
  constexpr size_t kLeadingCoordinates = 64;
  if (n <= kCoordinateChunk) return f(size_t(0), n);
  for (size_t begin = 0; begin < n; begin += kCoordinateChunk) {
    if (!f(begin, begin + std::min(kLeadingCoordinates, n - begin))) return false;
  }
  return AllChunks(n, kCoordinateChunk, f);
}

// Whether every coordinate of v is finite; whether every one is zero (over the fixed chunks of
// kCoordinateChunk).
template <typename V>
bool AllFiniteCoordinates(const V& v) {
  return AllChunks(
      size_t(v.size()), kCoordinateChunk, [&](size_t b, size_t e) { return v.segment(b, e - b).allFinite(); });
}
template <typename V>
bool AllZeroCoordinates(const V& v) {
  return AllCoordinateChunks(size_t(v.size()), [&](size_t b, size_t e) { return v.segment(b, e - b).isZero(0.0); });
}

// Whether two coordinate vectors are the same, bit for bit (a -0 is not a 0, a NaN is itself): what a result
// kept for a vector is keyed on. Compared over the fixed chunks of kCoordinateChunk (480 KB a vector at
// 10000 bodies, several times a step).
template <typename V>
bool SameCoordinates(const V& a, const V& b) {
  return a.size() == b.size() && AllCoordinateChunks(size_t(a.size()), [&](size_t begin, size_t end) {
           return std::memcmp(a.data() + begin, b.data() + begin, sizeof(double) * (end - begin)) == 0;
         });
}

// What a loop over fixed chunks appended per chunk (GatherParts): element k of part c is element
// offsets[c] + k of the whole, in chunk order.
template <typename T>
struct ChunkParts {
  std::vector<std::vector<T>> parts;
  std::vector<size_t> offsets{0};  // offsets[c]: the first element of part c; back(): the total

  size_t Size() const { return offsets.back(); }
  // Calls g(index, element) for every element, in parallel over the parts.
  template <typename G>
  void ForEach(const G& g, SmallLoop small = SmallLoop::kAwakeWorkers) {
    ForEachIndex(
        parts.size(), 1,
        [&](size_t c) {
          for (size_t k = 0; k < parts[c].size(); ++k) g(offsets[c] + k, parts[c][k]);
        },
        small);
  }
};

// What f(begin, end, out) appends to `out` for each chunk of [0, n), kept per chunk in `gathered`,
// whose parts keep their storage from an earlier gathering (so that a caller gathering step after
// step neither allocates them nor faults their pages in anew).
template <typename T, typename F>
void GatherParts(size_t n, size_t chunk, const F& f, ChunkParts<T>& gathered, SmallLoop small = SmallLoop::kAwakeWorkers) {
  gathered.parts.resize((n + chunk - 1) / chunk);
  ForChunks(
      n, chunk,
      [&](size_t begin, size_t end) {
        std::vector<T>& part = gathered.parts[begin / chunk];
        part.clear();
        f(begin, end, part);
      },
      small);
  gathered.offsets.resize(gathered.parts.size() + 1);
  gathered.offsets[0] = 0;
  for (size_t c = 0; c < gathered.parts.size(); ++c) {
    gathered.offsets[c + 1] = gathered.offsets[c] + gathered.parts[c].size();
  }
}

// The same, into new parts.
template <typename T, typename F>
ChunkParts<T> GatherParts(size_t n, size_t chunk, const F& f) {
  ChunkParts<T> gathered;
  GatherParts(n, chunk, f, gathered);
  return gathered;
}

// Bytes of gathered parts from which their placement may wake sleeping workers; below, it is shared with the
// workers awake at the time only (SmallLoop::kAwakeOnly). Moving parts streams about 10 GB/s on one thread (the
// 10000 candidates of 1000 resting boxes, 120 KB, in 11-15 us), and waking the workers pays from some 300-500 us
// of work (kMinSharedChunks): about 4 MB. (At 1000 boxes that placement, 16 parts, woke the workers and took
// 52-91 us.)
inline constexpr size_t kMinWakePlacedBytes = size_t(4) << 20;

// Moves the gathered parts into `result` (sized to their total, and `after` elements more for the caller to
// write, whose content is any) in chunk order: in parallel over the parts, or on the calling thread when they
// hold no more than `chunk` elements together. (Many gatherings of a step find nothing or next to nothing,
// the ground among the unbounded sides, the held coordinates, the terms between movable bodies of a resting
// scene: a loop over their hundreds of parts would hand empty chunks to the workers.) The parts are placed over
// the elements `result` holds: only those past its size are made first (on the calling thread, one by one).
template <typename T>
void PlaceParts(ChunkParts<T>& gathered, size_t chunk, std::vector<T>& result, size_t after = 0) {
  result.resize(gathered.Size() + after);
  if (gathered.Size() <= chunk) {
    for (size_t c = 0; c < gathered.parts.size(); ++c) {
      std::move(gathered.parts[c].begin(), gathered.parts[c].end(), result.begin() + ptrdiff_t(gathered.offsets[c]));
    }
    return;
  }
  const bool wake = gathered.Size() * sizeof(T) >= kMinWakePlacedBytes;
  gathered.ForEach([&](size_t i, T& element) { result[i] = std::move(element); },
                   wake ? SmallLoop::kAwakeWorkers : SmallLoop::kAwakeOnly);
}

// Concatenates into `result`, in chunk order, what f(begin, end, out) appends to `out` for each chunk
// of [0, n) (PlaceParts), followed by `after` elements for the caller to write (any content), with
// `gathered` for the parts: both keep their storage from an earlier gathering. Over more than one chunk
// `result` is not cleared first: the parts are placed over the elements it holds (PlaceParts), so that a
// gathering of about the size of the last one makes no element anew on the calling thread.
template <typename T, typename F>
void GatherChunks(size_t n, size_t chunk, const F& f, ChunkParts<T>& gathered, std::vector<T>& result,
                  size_t after = 0, SmallLoop small = SmallLoop::kAwakeWorkers) {
  if (n <= chunk) {
    result.clear();
    if (n > 0) f(size_t(0), n, result);
    result.resize(result.size() + after);
    return;
  }
  GatherParts<T>(n, chunk, f, gathered, small);
  PlaceParts(gathered, chunk, result, after);
}

// The same into new storage.
template <typename T, typename F>
std::vector<T> GatherChunks(size_t n, size_t chunk, const F& f, SmallLoop small = SmallLoop::kAwakeWorkers) {
  std::vector<T> result;
  if (n <= chunk) {  // (one chunk, straight into the result: no parts made)
    if (n > 0) f(size_t(0), n, result);
    return result;
  }
  ChunkParts<T> gathered;
  GatherChunks(n, chunk, f, gathered, result, 0, small);
  return result;
}

// How many elements of the sorted run a go before element k of their merge with the sorted run b
// (std::merge's order: of two equal elements, a's first).
template <typename It, typename Less>
size_t MergeSplit(It a, size_t na, It b, size_t nb, size_t k, const Less& less) {
  size_t lo = k > nb ? k - nb : 0, hi = std::min(k, na);
  while (lo < hi) {  // the fewest of a such that b's last one taken goes before a's next
    const size_t i = (lo + hi) / 2, j = k - i;
    if (j > 0 && !less(b[j - 1], a[i])) {
      lo = i + 1;
    } else {
      hi = i;
    }
  }
  return lo;
}

// Sorts v by `less`, which must order every two distinct elements (a total order: then the result
// does not depend on how the work was split): fixed chunks sorted in parallel, then merged pairwise
// in rounds, each merge cut into pieces of `chunk` merged elements (found by binary search), the
// pieces of a round in parallel. `buffer`: scratch storage (any content), kept by a caller sorting
// step after step.
template <typename T, typename Less>
void SortInChunks(std::vector<T>& v, size_t chunk, const Less& less, std::vector<T>& buffer,
                  SmallLoop small = SmallLoop::kAwakeWorkers) {
  const size_t n = v.size();
  ForChunks(n, chunk, [&](size_t begin, size_t end) { std::sort(v.begin() + begin, v.begin() + end, less); }, small);
  if (n <= chunk) return;
  buffer.resize(n);
  for (size_t run = chunk; run < n; run *= 2) {
    // (piece p: merged elements [p chunk, (p + 1) chunk) of the merge that holds them)
    ForChunks(n, chunk, [&](size_t begin, size_t end) {
      const size_t first = begin - begin % (2 * run), middle = std::min(n, first + run);
      const size_t last = std::min(n, first + 2 * run);
      const auto a = v.begin() + std::ptrdiff_t(first), b = v.begin() + std::ptrdiff_t(middle);
      const size_t na = middle - first, nb = last - middle;
      const size_t i0 = MergeSplit(a, na, b, nb, begin - first, less);
      const size_t i1 = MergeSplit(a, na, b, nb, end - first, less);
      const size_t j0 = begin - first - i0, j1 = end - first - i1;
      std::merge(a + std::ptrdiff_t(i0), a + std::ptrdiff_t(i1), b + std::ptrdiff_t(j0), b + std::ptrdiff_t(j1),
                 buffer.begin() + std::ptrdiff_t(begin), less);
    }, small);
    v.swap(buffer);
  }
}

// The same with scratch storage of its own.
template <typename T, typename Less>
void SortInChunks(std::vector<T>& v, size_t chunk, const Less& less) {
  std::vector<T> buffer;
  SortInChunks(v, chunk, less, buffer);
}

// The smallest of f(i) over [0, n) and `init` (a minimum does not depend on the order).
template <typename F>
double MinOver(size_t n, size_t chunk, double init, const F& f) {
  const size_t numChunks = (n + chunk - 1) / chunk;
  ChunkValues<double> partial(std::max<size_t>(numChunks, 1), init);
  ForChunks(n, chunk, [&](size_t begin, size_t end) {
    double m = init;
    for (size_t i = begin; i < end; ++i) m = std::min(m, f(i));
    partial[begin / chunk] = m;
  });
  return *std::min_element(partial.begin(), partial.end());
}

}  // namespace kelvo::solver
