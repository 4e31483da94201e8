#include "collision/broad_phase.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "solver/chunks.h"

namespace kelvo::physics {

namespace {

// Sides per chunk of the parallel sweep, and per chunk of its sort (fixed chunks: the same pairs in
// the same order for any number of workers).
constexpr size_t kSweepChunk = 128;
constexpr size_t kSortChunk = 1024;
// Sides per chunk of the passes over every side (their padded bounds and spread, then their slabs and sweep
// keys, an unbounded side's pairs; about 180, 60 and 20 instructions a side at 10000 resting boxes): 10000
// sides make 20 chunks, shared with the workers (awake from the loop that made the rigid bodies' sides). The
// spread's sums are taken per chunk and added in chunk order: the same sums for any number of workers.
constexpr size_t kSideChunk = 512;
// Pairs per chunk of the test whether they are in order.
constexpr size_t kOrderChunk = 8192;
// Chunks of the sweep from which it is shared with the workers. A chunk of 128 sides takes 1 to 2 us: at 1000
// resting boxes (8 chunks, 8 to 16 us alone) sharing it woke 2 to 4 sleeping workers a step and `Find` took
// 108 us a call against 54 with the sweep on the calling thread (8 workers); at 10000 sides (79 chunks, 57 us
// alone) the workers gained (39 us on 6 workers). Below this count the sweep runs on the calling thread, over
// the same chunks.
constexpr size_t kMinSharedSweepChunks = 64;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The spread of the padded bounds of a chunk of sides, per axis: the sums of their centres less an origin and
// of those squared, their longest length, the least and largest of their lower and of their upper ends; and
// how many of the sides are not static.
struct Spread {
  Real3 sum = kZero3, squares = kZero3, longest = kZero3;
  Real3 lowestLo{{kInf, kInf, kInf}}, highestLo{{-kInf, -kInf, -kInf}};
  Real3 lowestHi{{kInf, kInf, kInf}}, highestHi{{-kInf, -kInf, -kInf}};
  size_t movable = 0;

  void Add(const Real3& lo, const Real3& hi, const Real3& origin) {
    const Real3 d = (lo + hi) * 0.5 - origin;
    sum = sum + d;
    squares = squares + d * d;
    for (int k = 0; k < 3; ++k) {
      // (an end or a length that is not a number leaves the bounds as they were; a length that is not finite
      // makes `longest` so)
      longest[k] = std::max(longest[k], hi[k] - lo[k]);
      lowestLo[k] = std::min(lowestLo[k], lo[k]);
      highestLo[k] = std::max(highestLo[k], lo[k]);
      lowestHi[k] = std::min(lowestHi[k], hi[k]);
      highestHi[k] = std::max(highestHi[k], hi[k]);
    }
  }
  // Takes in the next chunk's (the sums in chunk order; the least and largest, of numbers, in any order alike).
  void Merge(const Spread& o) {
    sum = sum + o.sum;
    squares = squares + o.squares;
    for (int k = 0; k < 3; ++k) {
      longest[k] = std::max(longest[k], o.longest[k]);
      lowestLo[k] = std::min(lowestLo[k], o.lowestLo[k]);
      highestLo[k] = std::max(highestLo[k], o.highestLo[k]);
      lowestHi[k] = std::min(lowestHi[k], o.lowestHi[k]);
      highestHi[k] = std::max(highestHi[k], o.highestHi[k]);
    }
    movable += o.movable;
  }
  // The farthest end along axis k from the origin of the world (0 with no sides): the farther of the least and
  // the largest end.
  double Far(int k) const {
    if (!(lowestLo[k] <= highestLo[k])) return 0.0;
    return std::max({std::fabs(lowestLo[k]), std::fabs(highestLo[k]), std::fabs(lowestHi[k]), std::fabs(highestHi[k])});
  }
};

}  // namespace

double ContactPad(const ContactParams& c, double sampleRadius, double speed, double h) {
  const double reach = std::max(c.penaltyThresholdDefault, 0.0) + std::max(c.penaltyThresholdExtraPadding, 0.0) +
                       2.0 * std::max(c.penaltySmoothingHalfDistance, 0.0) + std::max(c.distanceErrorBound, 0.0) +
                       std::max(sampleRadius, 0.0) + 2.0 * h * speed;
  return reach * (1.0 + 1e-6) + 1e-9;
}

double SideReach(const ContactParams& c, bool padded) {
  return std::max(c.GetPenaltyThresholdDist(padded), 0.0) + 2.0 * c.penaltySmoothingHalfDistance + c.distanceErrorBound;
}

double SampleReach(const ContactParams& colliding, const ContactParams& collider, bool padded, double travel) {
  return SampleReach(SideReach(colliding, false), SideReach(collider, padded), travel);
}

bool SamplesMeet(const ContactSide& a, const ContactSide& b, const ContactFilter& filter) {
  if (!SamplesMayMeet(a, b)) return false;
  if (!filter.IsLayerContactEnabled(a.layer, b.layer) || !filter.IsBodyContactEnabled(a.contactId, b.contactId)) {
    return false;
  }
  // (soft flesh and the skeleton it is tied to)
  auto skinned = [&](const ContactSide& soft, const ContactSide& link) {
    return soft.kind == ContactSideKind::kSoft && link.kind == ContactSideKind::kLink &&
           filter.SkinnedTogether(soft.index, (link.contactId >> 16) & 0x3fffu);
  };
  return !skinned(a, b) && !skinned(b, a);
}

void BroadPhase::Clear() {
  _count = 0;
  _unbounded.clear();
  _numOtherKinds = 0;
  for (std::vector<int32_t>& map : _byKind) map.clear();
  _nearBegin.assign(1, 0);
  _near.clear();
}

uint32_t BroadPhase::Add(const ContactSide& side) {
  const uint32_t i = uint32_t(_count);
  if (_sides.size() > _count) {
    _sides[_count] = side;
  } else {
    _sides.push_back(side);
  }
  ++_count;
  if (side.bounds.unbounded) _unbounded.push_back(i);
  if (side.kind != ContactSideKind::kRigid) ++_numOtherKinds;
  std::vector<int32_t>& map = _byKind[size_t(side.kind)];
  if (map.size() <= side.index) map.resize(size_t(side.index) + 1, -1);
  map[side.index] = int32_t(i);
  return i;
}

void BroadPhase::Made(ContactSideKind kind, size_t first, size_t n, size_t chunk, const uint32_t* left,
                      const uint32_t* unbounded) {
  const size_t numChunks = (n + chunk - 1) / chunk;
  size_t count = first + n;
  if (std::all_of(left, left + numChunks, [](uint32_t l) { return l == 0; })) {
    for (size_t c = 0; c < numChunks; ++c) {
      if (unbounded[c] == 0) continue;
      for (size_t i = first + c * chunk; i < first + std::min(n, (c + 1) * chunk); ++i) {
        if (_sides[i].bounds.unbounded) _unbounded.push_back(uint32_t(i));
      }
    }
  } else {
    // (some not made, a dead body's: those after them move up)
    std::vector<int32_t>& map = _byKind[size_t(kind)];
    count = first;
    for (size_t i = 0; i < n; ++i) {
      if (!_taken[i]) continue;
      if (count != first + i) _sides[count] = _sides[first + i];
      map[i] = int32_t(count);
      if (_sides[count].bounds.unbounded) _unbounded.push_back(uint32_t(count));
      ++count;
    }
  }
  if (kind != ContactSideKind::kRigid) _numOtherKinds += count - first;
  _count = count;
}

bool BroadPhase::Paired(uint32_t i, uint32_t j) const {
  const Span<const uint32_t> near = Near(i);
  return std::binary_search(near.begin(), near.end(), j);
}

void BroadPhase::Find() {
  const size_t numSides = _count;
  // The padded bounds of a bounded side (overflowing bounds must still sort).
  auto paddedOf = [&](size_t i) {
    const ContactSide& s = _sides[i];
    // (with a margin far above the rounding of bounds this far from the origin)
    double far = 0.0;
    for (int k = 0; k < 3; ++k) far = std::max({far, std::fabs(s.bounds.lo[k]), std::fabs(s.bounds.hi[k])});
    const double pad = s.pad + 1e-12 * far;
    Padded p{s.bounds.lo - pad, s.bounds.hi + pad, uint32_t(i), s.isStatic};
    for (int k = 0; k < 3; ++k) {
      if (std::isnan(p.lo[k])) p.lo[k] = -kInf;
      if (std::isnan(p.hi[k])) p.hi[k] = kInf;
    }
    return p;
  };
  // The padded bounds of the bounded sides in side order, and their spread (over fixed chunks of sides, in
  // parallel), the centres taken from the first one's (their spread less rounding than from the world's
  // origin).
  _bounded.resize(numSides - _unbounded.size());
  Real3 origin = kZero3;
  if (!_bounded.empty()) {
    size_t first = 0;
    while (first < _unbounded.size() && _unbounded[first] == first) ++first;
    const Padded p = paddedOf(first);
    origin = (p.lo + p.hi) * 0.5;
  }
  const size_t numChunks = (numSides + kSideChunk - 1) / kSideChunk;
  solver::ChunkValues<Spread> spreads(std::max<size_t>(numChunks, 1), Spread{});
  solver::ForChunks(numSides, kSideChunk, [&](size_t begin, size_t end) {
    // (the bounded sides before this chunk's come first)
    size_t at = begin - size_t(std::lower_bound(_unbounded.begin(), _unbounded.end(), uint32_t(begin)) - _unbounded.begin());
    Spread& part = spreads[begin / kSideChunk];
    for (size_t i = begin; i < end; ++i) {
      if (_sides[i].bounds.unbounded) continue;
      const Padded p = paddedOf(i);
      _bounded[at++] = p;
      part.Add(p.lo, p.hi, origin);
      part.movable += p.isStatic ? 0 : 1;
    }
  });
  Spread spread;
  for (const Spread& s : spreads) spread.Merge(s);
  // The sweep's axis: the one along which the centres spread most (their variance; one must exceed another's by
  // more than the sums' rounding: a square grid sweeps along its first axis whatever the rounding). The sweep
  // tries the other two in the order of their spread (the one that parts most pairs first): bodies on a grid
  // meet every body of their row along the sweep's axis.
  int axis = 0, across = 1, last = 2;
  if (!_bounded.empty()) {
    Real3 var;
    for (int k = 0; k < 3; ++k) {
      const double mean = spread.sum[k] / double(_bounded.size());
      var[k] = spread.squares[k] / double(_bounded.size()) - mean * mean;
    }
    auto wider = [](double a, double b) { return a > b + 1e-9 * std::fabs(b); };
    if (wider(var[1], var[axis])) axis = 1;
    if (wider(var[2], var[axis])) axis = 2;
    across = axis == 0 ? 1 : 0;
    last = 3 - axis - across;
    if (wider(var[last], var[across])) std::swap(across, last);
  }
  // Slabs across the sweep's axis, each a little wider than the widest side across it: sides whose bounds
  // overlap across lie in one slab or in two next to each other, so that a side sweeps its own slab and
  // the next one only, not every side of its row (bodies resting on a grid: a row of the grid each).
  // Bounds that are not finite, or a spread too wide for the slabs' count, leave one slab: the plain sweep.
  constexpr double kMaxSlabs = double(1u << 20);
  // (the ends across and whether they are all finite: the least and largest of both ends)
  const double widest = spread.longest[across], base = spread.lowestLo[across], top = spread.highestLo[across];
  const bool finite = std::isfinite(base) && std::isfinite(top) && std::isfinite(spread.lowestHi[across]) &&
                      std::isfinite(spread.highestHi[across]);
  // (the longest side along the sweep's axis: where a side of the next slab that may reach it begins; an end
  // that is not finite makes it so; with margins above the roundings of the lengths and of the differences that
  // compare with them)
  const double longest = spread.longest[axis] * (1.0 + 1e-6) + 1e-12 * spread.Far(axis);
  // (1e-6 wider than the widest side: the slabs' roundings, under 1e-9 of a slab at 2^20 slabs, cannot
  // part two sides that overlap by more than one slab)
  double slabWidth = widest * (1.0 + 1e-6);
  if (finite && std::isfinite(top - base)) slabWidth = std::max(slabWidth, (top - base) / kMaxSlabs);
  const bool slabs = finite && std::isfinite(top - base) && slabWidth > 0.0 && std::isfinite(slabWidth);
  // (a total order: sides are unique, so sides already in it, as a grid's rows give them, are what the
  // sort would give)
  const auto sweepOrder = [axis](const Padded& a, const Padded& b) {
    if (a.slab != b.slab) return a.slab < b.slab;
    return a.lo[axis] != b.lo[axis] ? a.lo[axis] < b.lo[axis] : a.side < b.side;
  };
  // The slabs and what the sweep reads of each side (packed), and whether the sides are in the sweep's order
  // (per chunk, then across the chunks' ends); if not, sorted, and what the sweep reads made again.
  _swept.resize(_bounded.size());
  const auto sweptOf = [&](const Padded& p) { return Swept{p.lo[axis], p.lo[across], p.hi[across], p.slab}; };
  const size_t numBoundedChunks = (_bounded.size() + kSideChunk - 1) / kSideChunk;
  solver::ChunkValues<uint8_t> inOrder(std::max<size_t>(numBoundedChunks, 1), 1);
  solver::ForChunks(_bounded.size(), kSideChunk, [&](size_t begin, size_t end) {
    bool ordered = true;
    for (size_t i = begin; i < end; ++i) {
      Padded& p = _bounded[i];
      p.slab = slabs ? uint32_t(std::min(std::floor((p.lo[across] - base) / slabWidth), kMaxSlabs)) : 0;
      _swept[i] = sweptOf(p);
      if (i > begin && sweepOrder(p, _bounded[i - 1])) ordered = false;
    }
    inOrder[begin / kSideChunk] = ordered ? 1 : 0;
  });
  bool sorted = std::find(inOrder.begin(), inOrder.end(), uint8_t(0)) == inOrder.end();
  for (size_t c = 1; sorted && c < numBoundedChunks; ++c) {
    sorted = !sweepOrder(_bounded[c * kSideChunk], _bounded[c * kSideChunk - 1]);
  }
  if (!sorted) {
    solver::SortInChunks(_bounded, kSortChunk, sweepOrder, _sortBuffer);
    solver::ForEachIndex(_bounded.size(), kSideChunk, [&](size_t i) { _swept[i] = sweptOf(_bounded[i]); });
  }
  std::optional<detail::SerialScope> alone;  // (while set, the loops started here run on this thread)
  if ((_bounded.size() + kSweepChunk - 1) / kSweepChunk < kMinSharedSweepChunks) alone.emplace();
  // (the pairs of the unbounded sides, written below, follow the sweep's in the same storage: placed together over
  // the last stage's pairs, none made anew while their count stays)
  const size_t unboundedPairs = _unbounded.size() * spread.movable;
  solver::GatherChunks<uint64_t>(
      _bounded.size(), kSweepChunk, [&](size_t begin, size_t end, std::vector<uint64_t>& out) {
        const size_t n = _swept.size();
        // The next slab's sides [nextBegin, nextEnd) of the slab last swept, and where the last side began
        // reading it (its sides' lower ends along the axis rise through a slab, so that point only moves on).
        uint32_t slab = 0;
        size_t nextBegin = 0, nextEnd = 0, next = 0;
        bool known = false;
        for (size_t i = begin; i < end; ++i) {
          const Padded& a = _bounded[i];
          const double hi = a.hi[axis], acrossLo = a.lo[across], acrossHi = a.hi[across];
          auto tryPair = [&](size_t j) {
            const Swept& s = _swept[j];
            if (!(acrossLo <= s.acrossHi && s.acrossLo <= acrossHi)) return;
            const Padded& b = _bounded[j];
            if (a.isStatic && b.isStatic) return;
            const bool overlap = a.lo[last] <= b.hi[last] && b.lo[last] <= a.hi[last] && a.lo[axis] <= b.hi[axis];
            if (overlap) out.push_back(ContactFilter::PairKey(std::min(a.side, b.side), std::max(a.side, b.side)));
          };
          for (size_t j = i + 1; j < n && _swept[j].slab == a.slab && _swept[j].lo <= hi; ++j) tryPair(j);
          if (!known || a.slab != slab) {
            slab = a.slab;
            known = true;
            // (the first side from `from` on of a slab after k: galloping, then halving)
            auto after = [&](size_t from, uint32_t k) {
              size_t low = from, high = from, step = 1;
              while (high < n && _swept[high].slab <= k) {
                low = high + 1;
                high = from + step;
                step *= 2;
              }
              high = std::min(high, n);
              return size_t(std::partition_point(_swept.begin() + long(low), _swept.begin() + long(high),
                                                 [k](const Swept& s) { return s.slab <= k; }) -
                            _swept.begin());
            };
            nextBegin = after(i, slab);
            nextEnd = nextBegin < n && _swept[nextBegin].slab == slab + 1 ? after(nextBegin, slab + 1) : nextBegin;
            next = nextBegin;
          }
          // (a side of the next slab meets this one along the axis only from the longest side's length before it)
          const double from = a.lo[axis] - longest;
          while (next < nextEnd && _swept[next].lo < from) ++next;
          for (size_t j = next; j < nextEnd && _swept[j].lo <= hi; ++j) tryPair(j);
        }
      },
      _pairParts, _pairs, unboundedPairs);
  alone.reset();
  // Each unbounded side against every other side that is not static (nor unbounded), in side order, one
  // unbounded side's pairs after another's: written in place over the fixed chunks of sides, in parallel (each
  // chunk's from where the movable sides of the chunks before it end).
  if (unboundedPairs > 0) {
    solver::ChunkValues<size_t> before(std::max<size_t>(numChunks, 1), 0);
    for (size_t c = 1; c < numChunks; ++c) before[c] = before[c - 1] + spreads[c - 1].movable;
    const size_t at = _pairs.size() - unboundedPairs;
    solver::ForChunks(numSides, kSideChunk, [&](size_t begin, size_t end) {
      for (size_t k = 0; k < _unbounded.size(); ++k) {
        const uint32_t u = _unbounded[k];
        uint64_t* out = _pairs.data() + at + k * spread.movable + before[begin / kSideChunk];
        for (uint32_t i = uint32_t(begin); i < uint32_t(end); ++i) {
          if (!_sides[i].isStatic && !_sides[i].bounds.unbounded) {
            *out++ = ContactFilter::PairKey(std::min(u, i), std::max(u, i));
          }
        }
      }
    });
  }
  // (often in order already: bodies resting apart on a plane pair with it alone, in side order; the pairs are
  // unique, so that the sort in chunks orders them as any sort does)
  const bool pairsSorted = solver::AllChunks(_pairs.size(), kOrderChunk, [&](size_t begin, size_t end) {
    for (size_t i = std::max<size_t>(begin, 1); i < end; ++i) {
      if (_pairs[i] < _pairs[i - 1]) return false;
    }
    return true;
  });
  if (!pairsSorted) solver::SortInChunks(_pairs, kSortChunk, std::less<uint64_t>(), _pairSortBuffer);
  // The sides near each side, in ascending order (the pairs are sorted by their smaller side first); the
  // rigid bodies' search reads the pairs alone.
  _nearBegin.assign(numSides + 1, 0);
  _near.clear();
  if (_numOtherKinds == 0) return;
  for (uint64_t key : _pairs) {
    ++_nearBegin[size_t(key >> 32) + 1];
    ++_nearBegin[size_t(key & 0xffffffffu) + 1];
  }
  for (size_t i = 0; i < numSides; ++i) _nearBegin[i + 1] += _nearBegin[i];
  _near.resize(_nearBegin.back());
  std::vector<uint32_t> fill(_nearBegin.begin(), _nearBegin.end() - 1);
  for (uint64_t key : _pairs) {
    const uint32_t a = uint32_t(key >> 32), b = uint32_t(key & 0xffffffffu);
    _near[fill[a]++] = b;
    _near[fill[b]++] = a;
  }
}

}  // namespace kelvo::physics
