#pragma once

// The broad phase every contact search starts from. Each contact side (a rigid body, a link, a soft
// body, a rod or a shell, a skin) enters once per stage as a plain record: the world bounds of everything of
// it that samples or collides, padded by one reach rule (ContactPad), its ids and flags. One sweep
// and prune over the padded bounds finds the pairs of sides that may touch within the step; one
// rule (SamplesMeet) says which side's samples meet which side's collider. The searches take their
// pairs from here and keep only their narrow phase: which samples meet which surface, each sample
// kept within one per-sample reach (SampleReach, plus the sample's radius), which never takes a sample
// that the padded bounds rule out.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "collision/bounds.h"
#include "collision/contact_filter.h"
#include "kelvo_core/records/contact_params.h"
#include "kelvo_core/utils/span.h"
#include "solver/chunks.h"

namespace kelvo::physics {

// (a skin: the samples of a soft-skinned actor's skin, which meet colliders and are met by nothing)
enum class ContactSideKind : uint8_t { kRigid = 0, kLink = 1, kSoft = 2, kRodShell = 3, kSkin = 4 };
inline constexpr size_t kNumContactSideKinds = 5;

struct ContactSide {
  // Everything of the side that samples or collides, at the stage start, unpadded (unbounded: a plane).
  WorldBounds bounds;
  double pad = 0.0;  // ContactPad: how far beyond its bounds its contacts may act within the step
  ContactSideKind kind = ContactSideKind::kRigid;
  uint32_t index = 0;      // in its kind's own list (a rigid body's index, a soft body's, ...)
  uint32_t contactId = 0;  // for the actor filter (collision/contact_filter.h)
  uint32_t layer = 0;
  bool isStatic = false;    // two static sides never meet
  bool samples = true;      // it has samples that meet colliders (a plane has none)
  bool collider = true;     // other sides' samples meet it
  bool pointCloud = false;  // its samples are a point cloud's (they meet the colliders below)
  bool onlyPointClouds = false;  // its collider (a rigid body's or link's point cloud) meets only point clouds' samples
};

// The one reach rule: how far beyond its bounds the contact of a side with parameters `c` may act
// within a step of length h, its points moving at most at `speed` and its samples being spheres of
// `sampleRadius`: its penalty threshold (with the extra padding, which applies against point clouds
// and bodies without a collider), twice its smoothing half-distance, its distance error bound, the
// sample radius and twice the step's travel, with a margin for rounding. Two sides whose bounds lie
// farther apart than the sum of their pads cannot touch: every narrow phase keeps a sample only
// within the larger of both sides' reaches, plus their travel, of the other side.
double ContactPad(const ContactParams& c, double sampleRadius, double speed, double h);

// The one per-sample reach rule: how far from a collider a sample may lie at the stage start and still
// touch it within the step: the larger of the colliding side's reach and the collider's (penalty
// threshold, the collider's with the extra padding when `padded`, twice the smoothing half-distance,
// distance error bound), plus `travel`, the most the two sides' points may close in on each other.
double SampleReach(const ContactParams& colliding, const ContactParams& collider, bool padded, double travel);
// One side's share of that rule (its penalty threshold, with the extra padding when `padded`, twice its
// smoothing half-distance and its distance error bound): SampleReach is the larger of
// SideReach(colliding, false) and SideReach(collider, padded), plus `travel`, to the bit.
double SideReach(const ContactParams& c, bool padded);
// SampleReach from the two sides' shares (SideReach's of the colliding side unpadded and of the collider), for a
// search that keeps each side's shares.
inline double SampleReach(double collidingShare, double colliderShare, double travel) {
  return std::max(collidingShare, colliderShare) + travel;
}

// The pair rule of the kinds: whether the samples of `colliding` may meet the collider of `collider`
// (the one has samples, the other a collider; only point clouds meet a rigid body's or link's point
// cloud).
inline bool SamplesMayMeet(const ContactSide& colliding, const ContactSide& collider) {
  return colliding.samples && collider.collider && (!collider.onlyPointClouds || colliding.pointCloud);
}
// The pair rule with the filters: SamplesMayMeet, the layer matrix, the pairs of bodies switched off,
// and a soft body never meets the skeleton it is the flesh of. (Links of one articulated body meet as
// its link-contact table says instead of the filters.)
bool SamplesMeet(const ContactSide& colliding, const ContactSide& collider, const ContactFilter& filter);

// Which directions of a pair of shapes of types ta and tb take part, `ab` (the first's samples on the
// second's collider) and `ba` saying on entry which directions the pair rule allows: a pair with a
// sphere or a plane, where neither side has a stand-in collider, uses one direction (the sphere's
// centre, or the other side's samples against the plane; the other direction only when that one is
// not allowed), any other pair every allowed direction (ab before ba).
inline void ChooseDirections(ShapeType ta, ShapeType tb, bool standIn, bool& ab, bool& ba) {
  const bool single = !standIn && (ta == ShapeType::eSphere || tb == ShapeType::eSphere || ta == ShapeType::ePlane ||
                                   tb == ShapeType::ePlane);
  if (!single) return;
  const bool preferAB = ta == ShapeType::eSphere || (tb != ShapeType::eSphere && tb == ShapeType::ePlane);
  if (preferAB) {
    ba = ba && !ab;
  } else {
    ab = ab && !ba;
  }
}

class BroadPhase {
 public:
  // Forgets the sides of the last stage (keeping the storage); the pairs stand until Find finds the new ones
  // over them.
  void Clear();
  // Adds a side; returns its number. Sides of a kind enter in the order of their index, so that the
  // sides near one side come in that order too.
  uint32_t Add(const ContactSide& side);
  // Adds the sides of `kind` with the indices i in [0, n) for which make(i, side) makes one (returns true), in
  // the order of i, before any other side of that kind (AddEach sets their kind and index). The sides are
  // made in parallel (chunks of `chunk`) straight into the storage kept from one stage to the next.
  template <typename Make>
  void AddEach(ContactSideKind kind, size_t n, size_t chunk, const Make& make) {
    const size_t first = _count;
    if (_sides.size() < first + n) _sides.resize(first + n);
    _taken.resize(n);
    std::vector<int32_t>& map = _byKind[size_t(kind)];
    map.resize(n);
    // (per chunk: the sides not made, the unbounded ones)
    const size_t numChunks = (n + chunk - 1) / chunk;
    solver::ChunkValues<uint32_t> left(numChunks, 0), unbounded(numChunks, 0);
    solver::ForChunks(n, chunk, [&](size_t begin, size_t end) {
      uint32_t notMade = 0, unboundedMade = 0;
      for (size_t i = begin; i < end; ++i) {
        ContactSide& side = _sides[first + i];
        const bool taken = make(i, side);
        _taken[i] = taken ? 1 : 0;
        map[i] = taken ? int32_t(first + i) : -1;
        if (taken) {
          side.kind = kind;
          side.index = uint32_t(i);
          unboundedMade += side.bounds.unbounded ? 1 : 0;
        } else {
          ++notMade;
        }
      }
      left[begin / chunk] = notMade;
      unbounded[begin / chunk] = unboundedMade;
    });
    Made(kind, first, n, chunk, left.begin(), unbounded.begin());
  }
  size_t Size() const { return _count; }
  const ContactSide& Side(uint32_t i) const { return _sides[i]; }
  // Whether every side is a rigid body's.
  bool AllRigid() const { return _numOtherKinds == 0; }
  // The number of the side of `kind` with `index` (-1: none).
  int32_t SideOf(ContactSideKind kind, uint32_t index) const {
    const std::vector<int32_t>& map = _byKind[size_t(kind)];
    return index < map.size() ? map[index] : -1;
  }

  // Finds the pairs of sides, not both static, whose padded bounds overlap: a sweep and prune along
  // the axis of largest spread within slabs across it (as wide as the widest side, so that a side meets
  // only sides of its own slab and the next); an unbounded side (a plane) meets every side that is not
  // static and not unbounded. The same pairs in the same order for any number of workers.
  void Find();
  // The pairs the last Find found, as keys (smaller side << 32 | larger side), in ascending order.
  const std::vector<uint64_t>& Pairs() const { return _pairs; }
  // The sides whose padded bounds overlap side i's, in ascending order (none when every side is a rigid
  // body's: their search reads Pairs).
  Span<const uint32_t> Near(uint32_t i) const {
    return Span<const uint32_t>(_near.data() + _nearBegin[i], _nearBegin[i + 1] - _nearBegin[i]);
  }
  // Whether sides i and j were paired.
  bool Paired(uint32_t i, uint32_t j) const;

 private:
  struct Padded {
    Real3 lo, hi;
    uint32_t side;
    bool isStatic;  // the side's (read by the sweep for every pair it tries: kept beside the bounds)
    uint32_t slab = 0;  // its slab across the sweep's axis (Find)
  };
  // What AddEach leaves after its sides are made: the sides not made taken out (those after them moved up), the
  // unbounded ones noted, the count. (`left`, `unbounded`: per chunk, the sides not made, the unbounded ones.)
  void Made(ContactSideKind kind, size_t first, size_t n, size_t chunk, const uint32_t* left,
            const uint32_t* unbounded);

  std::vector<ContactSide> _sides;  // the first _count are the stage's (storage kept from one stage to the next)
  size_t _count = 0;
  std::vector<uint8_t> _taken;  // AddEach's: whether each side is made
  std::vector<uint32_t> _unbounded;  // the unbounded sides, in ascending order
  size_t _numOtherKinds = 0;  // sides that are not rigid bodies'
  std::vector<int32_t> _byKind[kNumContactSideKinds];
  std::vector<Padded> _bounded;  // the padded bounds of the bounded sides (in side order, then in the sweep's)
  // The sorted bounds along the sweep's axis (their lower end) and across it (both ends): what the sweep reads
  // for every pair it tries, packed (storage kept).
  struct Swept {
    double lo, acrossLo, acrossHi;
    uint32_t slab;
  };
  std::vector<Swept> _swept;
  std::vector<Padded> _sortBuffer;     // the sort's merges (storage kept)
  std::vector<uint64_t> _pairs, _pairSortBuffer;
  solver::ChunkParts<uint64_t> _pairParts;  // the sweep's pairs per chunk (storage kept)
  std::vector<uint32_t> _nearBegin, _near;
};

}  // namespace kelvo::physics
