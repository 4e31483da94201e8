#include "collision/broad_phase.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "solver/chunks.h"

namespace kelvo::physics {

namespace {

// Sides per chunk of the parallel sweep, and per chunk of its sort (fixed chunks: the same pairs in
// the same order for any number of workers).
constexpr size_t kSweepChunk = 128;
constexpr size_t kSortChunk = 1024;
// Sides per chunk of the passes over every side (their padded bounds, an unbounded side's pairs).
constexpr size_t kSideChunk = 1024;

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
      _boundedParts, _bounded);
  const std::vector<uint32_t> unbounded =
      solver::GatherChunks<uint32_t>(_sides.size(), kSideChunk, [&](size_t begin, size_t end, std::vector<uint32_t>& out) {
        for (size_t i = begin; i < end; ++i) {
          if (_sides[i].bounds.unbounded) out.push_back(uint32_t(i));
        }
      });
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
  solver::SortInChunks(_bounded, kSortChunk, [axis](const Padded& a, const Padded& b) {
    return a.lo[axis] != b.lo[axis] ? a.lo[axis] < b.lo[axis] : a.side < b.side;
  }, _sortBuffer);
  _swept.resize(_bounded.size());
  solver::ForEachIndex(_bounded.size(), kSideChunk, [&](size_t i) {
    const Padded& p = _bounded[i];
    _swept[i] = Swept{p.lo[axis], p.lo[across], p.hi[across]};
  });
  solver::GatherChunks<uint64_t>(
      _bounded.size(), kSweepChunk, [&](size_t begin, size_t end, std::vector<uint64_t>& out) {
        const size_t n = _swept.size();
        for (size_t i = begin; i < end; ++i) {
          const Padded& a = _bounded[i];
          const double hi = a.hi[axis], acrossLo = a.lo[across], acrossHi = a.hi[across];
          for (size_t j = i + 1; j < n && _swept[j].lo <= hi; ++j) {
            const Swept& s = _swept[j];
            if (!(acrossLo <= s.acrossHi && s.acrossLo <= acrossHi)) continue;
            const Padded& b = _bounded[j];
            if (a.isStatic && b.isStatic) continue;
            const bool overlap = a.lo[last] <= b.hi[last] && b.lo[last] <= a.hi[last] && a.lo[axis] <= b.hi[axis];
            if (overlap) out.push_back(ContactFilter::PairKey(std::min(a.side, b.side), std::max(a.side, b.side)));
          }
        }
      },
      _pairParts, _pairs);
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
        _pairParts, _unboundedPairs);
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
