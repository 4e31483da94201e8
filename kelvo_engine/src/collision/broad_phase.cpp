#include "collision/broad_phase.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "solver/chunks.h"

namespace kelvo::physics {

namespace {

// Sides per chunk of the parallel sweep, and per chunk of its sort (fixed chunks: the same pairs in
// the same order for any number of workers).
constexpr size_t kSweepChunk = 128;
constexpr size_t kSortChunk = 1024;
// Sides per chunk of the passes over every side (their padded bounds, slabs and sweep keys, the
// unbounded ones, an unbounded side's pairs). A side takes 2 to 18 ns in them (the padded bounds the
// most), a chunk of 4096 10 to 70 us, and what they make does not depend on the chunks. Shared with the
// workers at 10000 sides (10 chunks of 1024), each took longer on 6 workers than on the calling thread
// alone, so they run on the calling thread below kMinSharedChunks chunks (SmallLoop::kCallingThread)
// and wake the workers from 32768 sides up. (The sort's rounds do gain from the workers.)
constexpr size_t kSideChunk = 4096;
constexpr solver::SmallLoop kSidePasses = solver::SmallLoop::kCallingThread;
// Chunks of the sweep from which it is shared with the workers. A chunk of 128 sides takes 1 to 2 us: at 1000
// resting boxes (8 chunks, 8 to 16 us alone) sharing it woke 2 to 4 sleeping workers a step and `Find` took
// 108 us a call against 54 with the sweep on the calling thread (8 workers); at 10000 sides (79 chunks, 57 us
// alone) the workers gained (39 us on 6 workers). Below this count the sweep runs on the calling thread, over
// the same chunks.
constexpr size_t kMinSharedSweepChunks = 64;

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
  _sides.clear();
  _numOtherKinds = 0;
  for (std::vector<int32_t>& map : _byKind) map.clear();
  _pairs.clear();
  _nearBegin.assign(1, 0);
  _near.clear();
}

uint32_t BroadPhase::Add(const ContactSide& side) {
  const uint32_t i = uint32_t(_sides.size());
  _sides.push_back(side);
  if (side.kind != ContactSideKind::kRigid) ++_numOtherKinds;
  std::vector<int32_t>& map = _byKind[size_t(side.kind)];
  if (map.size() <= side.index) map.resize(size_t(side.index) + 1, -1);
  map[side.index] = int32_t(i);
  return i;
}

bool BroadPhase::Paired(uint32_t i, uint32_t j) const {
  const Span<const uint32_t> near = Near(i);
  return std::binary_search(near.begin(), near.end(), j);
}

void BroadPhase::Find() {
  // The padded bounds of the bounded sides (overflowing bounds must still sort), and the unbounded ones,
  // in side order (gathered over fixed chunks of sides, in parallel).
  solver::GatherChunks<Padded>(
      _sides.size(), kSideChunk,
      [&](size_t begin, size_t end, std::vector<Padded>& out) {
        for (size_t i = begin; i < end; ++i) {
          const ContactSide& s = _sides[i];
          if (s.bounds.unbounded) continue;
          // (with a margin far above the rounding of bounds this far from the origin)
          double far = 0.0;
          for (int k = 0; k < 3; ++k) far = std::max({far, std::fabs(s.bounds.lo[k]), std::fabs(s.bounds.hi[k])});
          const double pad = s.pad + 1e-12 * far;
          Padded p{s.bounds.lo - pad, s.bounds.hi + pad, uint32_t(i), s.isStatic};
          for (int k = 0; k < 3; ++k) {
            if (std::isnan(p.lo[k])) p.lo[k] = -std::numeric_limits<double>::infinity();
            if (std::isnan(p.hi[k])) p.hi[k] = std::numeric_limits<double>::infinity();
          }
          out.push_back(p);
        }
      },
      _boundedParts, _bounded, kSidePasses);
  const std::vector<uint32_t> unbounded =
      solver::GatherChunks<uint32_t>(_sides.size(), kSideChunk, [&](size_t begin, size_t end, std::vector<uint32_t>& out) {
        for (size_t i = begin; i < end; ++i) {
          if (_sides[i].bounds.unbounded) out.push_back(uint32_t(i));
        }
      }, kSidePasses);
  // The sweep's axis: the one along which the centres spread most. The sweep tries the other two in the
  // order of their spread (the one that parts most pairs first): bodies on a grid meet every body of their
  // row along the sweep's axis.
  int axis = 0, across = 1, last = 2;
  if (!_bounded.empty()) {
    Real3 mean = kZero3, var = kZero3;
    for (const Padded& p : _bounded) mean = mean + (p.lo + p.hi) * 0.5;
    mean = mean / double(_bounded.size());
    for (const Padded& p : _bounded) {
      const Real3 d = (p.lo + p.hi) * 0.5 - mean;
      var = var + d * d;
    }
    if (var[1] > var[axis]) axis = 1;
    if (var[2] > var[axis]) axis = 2;
    across = axis == 0 ? 1 : 0;
    last = 3 - axis - across;
    if (var[last] > var[across]) std::swap(across, last);
  }
  // Slabs across the sweep's axis, each a little wider than the widest side across it: sides whose bounds
  // overlap across lie in one slab or in two next to each other, so that a side sweeps its own slab and
  // the next one only, not every side of its row (bodies resting on a grid: a row of the grid each).
  // Bounds that are not finite, or a spread too wide for the slabs' count, leave one slab: the plain sweep.
  constexpr double kMaxSlabs = double(1u << 20);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // (the ends across and whether they are all finite: the least and largest of both ends)
  double widest = 0.0, base = kInf, top = -kInf, lowestHi = kInf, highestHi = -kInf, longest = 0.0, far = 0.0;
  for (const Padded& p : _bounded) {
    const double lo = p.lo[across], hi = p.hi[across];
    widest = std::max(widest, hi - lo);
    base = std::min(base, lo);
    top = std::max(top, lo);
    lowestHi = std::min(lowestHi, hi);
    highestHi = std::max(highestHi, hi);
    // (the longest side along the sweep's axis: where a side of the next slab that may reach it begins; an
    // end that is not finite makes `far` so)
    longest = std::max(longest, p.hi[axis] - p.lo[axis]);
    far = std::max(far, std::max(std::fabs(p.lo[axis]), std::fabs(p.hi[axis])));
  }
  const bool finite = std::isfinite(base) && std::isfinite(top) && std::isfinite(lowestHi) && std::isfinite(highestHi);
  // (with margins above the roundings of the lengths and of the differences that compare with them)
  longest = longest * (1.0 + 1e-6) + 1e-12 * far;
  // (1e-6 wider than the widest side: the slabs' roundings, under 1e-9 of a slab at 2^20 slabs, cannot
  // part two sides that overlap by more than one slab)
  double slabWidth = widest * (1.0 + 1e-6);
  if (finite && std::isfinite(top - base)) slabWidth = std::max(slabWidth, (top - base) / kMaxSlabs);
  const bool slabs = finite && std::isfinite(top - base) && slabWidth > 0.0 && std::isfinite(slabWidth);
  if (slabs) {
    solver::ForEachIndex(_bounded.size(), kSideChunk, [&](size_t i) {
      Padded& p = _bounded[i];
      p.slab = uint32_t(std::min(std::floor((p.lo[across] - base) / slabWidth), kMaxSlabs));
    }, kSidePasses);
  } else {
    for (Padded& p : _bounded) p.slab = 0;
  }
  // (a total order: sides are unique, so sides already in it, as a grid's rows give them, are what the
  // sort would give)
  const auto sweepOrder = [axis](const Padded& a, const Padded& b) {
    if (a.slab != b.slab) return a.slab < b.slab;
    return a.lo[axis] != b.lo[axis] ? a.lo[axis] < b.lo[axis] : a.side < b.side;
  };
  if (!std::is_sorted(_bounded.begin(), _bounded.end(), sweepOrder)) {
    solver::SortInChunks(_bounded, kSortChunk, sweepOrder, _sortBuffer);
  }
  _swept.resize(_bounded.size());
  solver::ForEachIndex(_bounded.size(), kSideChunk, [&](size_t i) {
    const Padded& p = _bounded[i];
    _swept[i] = Swept{p.lo[axis], p.lo[across], p.hi[across], p.slab};
  }, kSidePasses);
  std::optional<detail::SerialScope> alone;  // (while set, the loops started here run on this thread)
  if ((_bounded.size() + kSweepChunk - 1) / kSweepChunk < kMinSharedSweepChunks) alone.emplace();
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
      _pairParts, _pairs);
  alone.reset();
  // Each unbounded side against every other side that is not static (nor unbounded), gathered over
  // fixed chunks of sides in parallel.
  for (uint32_t u : unbounded) {
    solver::GatherChunks<uint64_t>(
        _sides.size(), kSideChunk,
        [&](size_t begin, size_t end, std::vector<uint64_t>& out) {
          for (uint32_t i = uint32_t(begin); i < uint32_t(end); ++i) {
            if (!_sides[i].isStatic && !_sides[i].bounds.unbounded) {
              out.push_back(ContactFilter::PairKey(std::min(u, i), std::max(u, i)));
            }
          }
        },
        _pairParts, _unboundedPairs, kSidePasses);
    _pairs.insert(_pairs.end(), _unboundedPairs.begin(), _unboundedPairs.end());
  }
  // (often in order already: bodies resting apart on a plane pair with it alone, in side order)
  if (!std::is_sorted(_pairs.begin(), _pairs.end())) std::sort(_pairs.begin(), _pairs.end());
  // The sides near each side, in ascending order (the pairs are sorted by their smaller side first); the
  // rigid bodies' search reads the pairs alone.
  _nearBegin.assign(_sides.size() + 1, 0);
  _near.clear();
  if (_numOtherKinds == 0) return;
  for (uint64_t key : _pairs) {
    ++_nearBegin[size_t(key >> 32) + 1];
    ++_nearBegin[size_t(key & 0xffffffffu) + 1];
  }
  for (size_t i = 0; i < _sides.size(); ++i) _nearBegin[i + 1] += _nearBegin[i];
  _near.resize(_nearBegin.back());
  std::vector<uint32_t> fill(_nearBegin.begin(), _nearBegin.end() - 1);
  for (uint64_t key : _pairs) {
    const uint32_t a = uint32_t(key >> 32), b = uint32_t(key & 0xffffffffu);
    _near[fill[a]++] = b;
    _near[fill[b]++] = a;
  }
}

}  // namespace kelvo::physics
