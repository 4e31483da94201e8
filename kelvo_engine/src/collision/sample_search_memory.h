#pragma once

// What a sample search found for each direction of each pair of sides it searched (the samples of the
// src side that may touch the collider of the dst side), and over what it holds, so that the next
// search can take it instead of measuring the samples again: the same samples and collider (by
// identity: held here, so that no other takes their address), the placements of both sides' shape
// frames as they were, and a band of reach limits [lo, hi] over which the same samples were found (a
// sample found at one limit is found at every larger one, so the same samples at both ends of the band
// hold for the whole band). Each search decides from these when its record holds: at the same
// placements bit for bit, or when the sides moved by less than the band leaves room for (HoldsAt; the
// rigid bodies' search also decides again the samples its face rule may turn away, which the
// distances alone do not settle).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "collision/boundary_samples.h"
#include "collision/shape.h"

namespace kelvo::physics {

// The band of limits a search at `limit` also answers for.
struct LimitBand {
  double lo, limit, hi;
};

struct SampleSearchMemory {
  struct Record {
    bool holds = false;  // (false: not searched, or a sample's decision changes within the band)
    std::shared_ptr<const BoundarySamples> samples;
    std::shared_ptr<const Shape> collider;
    Mat3 srcRotation, dstRotation;  // of the shape frames
    Real3 srcRoot, dstRoot;         // the shape frames' origins
    // The src frame's rotation and origin in the dst frame's axes as they were (MotionTo's kept side),
    // made with the placements.
    Mat3 keptTurn;
    Real3 keptOffset;
    double maxAlignment = 0.0;
    double lo = 0.0, hi = 0.0;
    std::vector<uint32_t> found;  // the samples found, in order
    // (the rigid bodies' search: the samples within the band's top whose face rule may turn them away,
    // the least margin of their rules' alignment tests, and their least distance from the collider)
    std::vector<uint32_t> faceRuled;
    double faceMargin = 0.0, faceDistance = 0.0;
    // Whether a collider of this kind is one whose distance changes by no more than a point moves.
    static bool DistanceFollowsPoints(ShapeType type) {
      return type == ShapeType::eBox || type == ShapeType::eSphere || type == ShapeType::ePlane;
    }
    // Whether the record holds at `limit` for sides whose shape frames are now placed at (srcR, srcAt)
    // and (dstR, dstAt), against a collider whose distance follows its points: the limit lies inside the
    // band by more than the samples' room (MotionTo). Then each sample is found as it was, its face rule
    // aside: within the band's bottom before, within the limit now; or measured beyond its top (or out of
    // reach there), beyond the limit now.
    bool HoldsAt(const Mat3& srcR, const Real3& srcAt, const Mat3& dstR, const Real3& dstAt, double reach,
                 double scale, double limit) const {
      return Fits(limit, MotionTo(srcR, srcAt, dstR, dstAt, reach, scale).room);
    }
    // Whether `limit` lies inside the band by `room` at either end.
    bool Fits(double limit, double room) const { return lo + room <= limit && limit <= hi - room; }
    // How the sides moved since the record was made: `turn` bounds how far the src frame's axes turned
    // in the dst frame's (the Frobenius norm of the change of that rotation), `room` how far the samples
    // can have moved relative to the collider (`reach`: the farthest sample from its frame's origin),
    // with a margin far above the rounding of their distances (`scale`: the size of the numbers they
    // are made of).
    struct Motion {
      double turn, room;
    };
    // The src frame's rotation and origin in the dst frame's axes (what a record keeps of its placements as
    // keptTurn and keptOffset): made once where a placement is both measured against a record and kept by it.
    struct Relative {
      Mat3 turn;
      Real3 offset;
    };
    static Relative RelativeOf(const Mat3& srcR, const Real3& srcAt, const Mat3& dstR, const Real3& dstAt) {
      const Mat3 inv = dstR.Transposed();
      return Relative{inv * srcR, inv * (srcAt - dstAt)};
    }
    Motion MotionTo(const Mat3& srcR, const Real3& srcAt, const Mat3& dstR, const Real3& dstAt, double reach,
                    double scale) const {
      return MotionTo(RelativeOf(srcR, srcAt, dstR, dstAt), reach, scale);
    }
    Motion MotionTo(const Relative& now, double reach, double scale) const {
      const Mat3 turn = now.turn - keptTurn;
      double turned = 0.0;
      for (const Real3& row : turn.r) turned += Dot(row, row);
      const double angle = std::sqrt(turned);
      const double moved = angle * reach + Length(now.offset - keptOffset);
      return Motion{angle, moved + 1e-9 * scale};
    }
    // Sets the placements and what MotionTo reads of them (`now`: RelativeOf them).
    void Place(const Mat3& srcR, const Real3& srcAt, const Mat3& dstR, const Real3& dstAt, const Relative& now) {
      srcRotation = srcR;
      dstRotation = dstR;
      srcRoot = srcAt;
      dstRoot = dstAt;
      keptTurn = now.turn;
      keptOffset = now.offset;
    }
    // The record made again at the placements (srcR, srcAt) and (dstR, dstAt), `now` (RelativeOf them) and
    // `room` (MotionTo) from those it holds now: the same samples over its band narrowed by the room at
    // either end.
    void MoveTo(const Mat3& srcR, const Real3& srcAt, const Mat3& dstR, const Real3& dstAt, const Relative& now,
                double room) {
      Place(srcR, srcAt, dstR, dstAt, now);
      lo += room;
      hi -= room;
    }
    // Two records exchanged member by member (what one search hands the next: no record made or
    // assigned whole; a new member is exchanged here too).
    friend void swap(Record& a, Record& b) noexcept {
      using std::swap;
      swap(a.holds, b.holds);
      a.samples.swap(b.samples);
      a.collider.swap(b.collider);
      swap(a.srcRotation, b.srcRotation);
      swap(a.dstRotation, b.dstRotation);
      swap(a.srcRoot, b.srcRoot);
      swap(a.dstRoot, b.dstRoot);
      swap(a.keptTurn, b.keptTurn);
      swap(a.keptOffset, b.keptOffset);
      swap(a.maxAlignment, b.maxAlignment);
      swap(a.lo, b.lo);
      swap(a.hi, b.hi);
      a.found.swap(b.found);
      a.faceRuled.swap(b.faceRuled);
      swap(a.faceMargin, b.faceMargin);
      swap(a.faceDistance, b.faceDistance);
    }
    // Records the search of the samples found from `first` on in `out` (by their sample index), made
    // at the band `band` with these sides.
    template <typename Candidates, typename SampleOf>
    void Keep(const std::shared_ptr<const BoundarySamples>& src, const std::shared_ptr<const Shape>& dst,
              const Mat3& srcR, const Real3& srcAt, const Mat3& dstR, const Real3& dstAt, double alignment,
              const LimitBand& band, const Candidates& out, size_t first, SampleOf&& sampleOf) {
      samples = src;
      collider = dst;
      Place(srcR, srcAt, dstR, dstAt, RelativeOf(srcR, srcAt, dstR, dstAt));
      maxAlignment = alignment;
      lo = band.lo;
      hi = band.hi;
      found.clear();
      for (size_t k = first; k < out.size(); ++k) found.push_back(sampleOf(out[k]));
    }
  };
  // The last search's record of `direction` (0: the lower side's samples against the higher side) of
  // the pair `key`, or null when it did not search the pair.
  Record* Last(uint64_t key, size_t direction) {
    const auto last = std::lower_bound(pairs.begin(), pairs.end(), key);
    if (last == pairs.end() || *last != key) return nullptr;
    return &records[2 * size_t(last - pairs.begin()) + direction];
  }
  // Ends a search that recorded its pairs (sorted keys) in `sparePairs` and their records in
  // `spareRecords`: they become the last search's, whose storage the next search fills.
  void Swap() {
    std::swap(pairs, sparePairs);
    std::swap(records, spareRecords);
  }
  // Per pair of the last search (sorted keys): its two directions' records at 2 p and 2 p + 1.
  std::vector<uint64_t> pairs, sparePairs;
  std::vector<Record> records, spareRecords;
};

}  // namespace kelvo::physics
