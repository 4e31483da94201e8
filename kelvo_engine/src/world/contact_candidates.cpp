// The rigid bodies' part of the contact search: their sides in the broad phase (collision/broad_phase.h),
// and which samples of which body may touch which collider during a step, from the broad phase's
// pairs of rigid bodies.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "collision/broad_phase.h"
#include "energies/contact.h"
#include "solver/chunks.h"
#include "solver/eigen_convert.h"
#include "world/world_internal.h"

namespace kelvo::physics {

namespace {

// Bodies and pairs per chunk of the parallel side making and sample selection (fixed chunks: the same
// candidates in the same order for any number of workers).
constexpr size_t kSideChunk = 128;
constexpr size_t kPairChunk = 64;
// Pairs per chunk of the pass that takes the broad phase's pairs of rigid bodies (two sides looked up a pair).
constexpr size_t kPairListChunk = 1024;

// The same values, bit for bit (a -0 is not a 0). Compared 8 bytes at a time inline: a call to memcmp for a
// rotation's 72 bytes cost more than the compare (four such compares a kept record).
template <typename T>
bool SameBits(const T& a, const T& b) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) % sizeof(uint64_t) == 0);
  const char* p = reinterpret_cast<const char*>(&a);
  const char* q = reinterpret_cast<const char*>(&b);
  uint64_t differ = 0;
  for (size_t at = 0; at < sizeof(T); at += sizeof(uint64_t)) {
    uint64_t x, y;
    std::memcpy(&x, p + at, sizeof(x));
    std::memcpy(&y, q + at, sizeof(y));
    differ |= x ^ y;
  }
  return differ == 0;
}

// An acceleration and its length, as measured once for the bodies that share it (gravity alone: `Fall`).
struct Acceleration {
  Real3 a;
  double length;
};
Acceleration Fall(const Real3& gravity) {
  const Real3 a = gravity + Real3{{0.0, 0.0, 0.0}};  // (a body's gravity plus its force of +0 per unit mass)
  return Acceleration{a, Length(a)};
}

// The contact side of body i (not a dead body, nor a plane that nothing collides with): the world
// bounds of its shape and its collider, padded by the reach rule over the distance the body may
// travel in a step of dt; sets the body's speed bound. (`fall`: Fall(gravity), whose length a body whose
// acceleration has its bits takes as it is.)
ContactSide RigidSideOf(PhysicsWorld::Body& b, uint32_t i, double dt, const Real3& gravity, const Acceleration& fall) {
  const Shape& s = *b.shape;
  b.speedBound = 0.0;
  if (!b.isStatic) {
    // The speed the step can reach: the current velocity plus what gravity and the external
    // force add, and the rotation's sweep of the bounds.
    Real3 a = b.force * b.invMass;
    if (b.hasGravity) a = gravity + a;
    const double accelerationLength = SameBits(a, fall.a) ? fall.length : Length(a);
    b.speedBound = Length(b.linearVelocity) + dt * accelerationLength + Length(b.angularVelocity) * b.boundsReach;
  }
  ContactSide side;
  side.kind = ContactSideKind::kRigid;
  side.index = i;
  side.contactId = i;
  side.layer = b.layer;
  side.isStatic = b.isStatic;
  side.samples = !s.IsPlane();
  side.collider = b.collider != nullptr;
  side.pointCloud = side.onlyPointClouds = b.pointCloud;
  // (a stand-in collider may reach beyond the shape)
  side.bounds = WorldBounds::OfShape(s, b.rotationMatrix, b.rootPosition);
  if (b.collider && b.collider != b.shape && !side.bounds.unbounded) {
    const WorldBounds standIn = WorldBounds::OfShape(*b.collider, b.rotationMatrix, b.rootPosition);
    for (int k = 0; k < 3; ++k) {
      side.bounds.lo[k] = std::min(side.bounds.lo[k], standIn.lo[k]);
      side.bounds.hi[k] = std::max(side.bounds.hi[k], standIn.hi[k]);
    }
  }
  // (no sample radius: the only samples with one are a sphere's centre, whose sphere is the shape, inside
  // its bounds already; padding by it again paired every sphere with its neighbours a diameter away)
  side.pad = ContactPad(b.contact, 0.0, b.speedBound, dt);
  return side;
}

// The reach limit of the samples of body s against body d in a step of dt: the collider's reach and one
// step's travel (narrower than the other searches' SampleReach, whose extra far samples change the solves
// of crowded scenes).
double SampleLimit(const PhysicsWorld::Body& s, const PhysicsWorld::Body& d, double dt) {
  return std::max(d.contact.GetPenaltyThresholdDist(s.padThreshold), 0.0) + 2.0 * d.contact.penaltySmoothingHalfDistance +
         dt * (s.speedBound + d.speedBound) + d.contact.distanceErrorBound;
}

// The band of limits a search at `limit` also answers for (SampleSearchMemory): a quarter of the
// step's travel either side.
LimitBand BandOf(const PhysicsWorld::Body& s, const PhysicsWorld::Body& d, double dt) {
  const double limit = SampleLimit(s, d, dt), margin = 0.25 * dt * (s.speedBound + d.speedBound);
  return LimitBand{limit - margin, limit, limit + margin};
}

// The test of the samples of body s against the collider of body d at the limits of a band: set up
// once for the pair (the placements as they are now), then asked sample by sample.
class SampleTest {
 public:
  // What the test decides of a sample: whether it is found (within the band's limit), whether every
  // limit of the band decides it so (found within the bottom, or beyond the top or out of reach there),
  // and whether the face rule was asked about it and may turn it away; then how far the rule's
  // alignment test is from turning (`margin`, in alignment) and the sample's distance from the collider
  // (infinite against a plane, whose normal is the same everywhere).
  struct Decision {
    bool found = false, steady = true, faceRuled = false;
    double margin = 0.0, distance = 0.0;
  };

  SampleTest(const PhysicsWorld::Body& s, const PhysicsWorld::Body& d, const LimitBand& band)
      : _samples(*s.samples), _collider(*d.collider), _contact(d.contact), _band(band) {
    if (_collider.IsPlane()) {
      // The plane's distance is affine: a dot product per sample in the sampled body's axes.
      const Real3 normal = d.rotationMatrix * _collider.GetPlaneNormal();
      _normal = s.rotationMatrix.Transposed() * normal;
      _shift = Dot(normal, s.rootPosition - d.rootPosition) - _collider.GetPlaneOffset() - _samples.radius;
      return;
    }
    // A sample farther from the collider's bounding sphere than the limit is not measured: the test
    // in the sampled body's frame (the sphere's centre moved there once per pair), with a margin for
    // rounding, since the distance measured after it decides (a shape's distance is never less than
    // the distance to its bounding sphere). The others are moved into the collider's frame (one
    // rotation and shift for the pair).
    const Mat3 dstInv = d.rotationMatrix.Transposed();
    _rotation = dstInv * s.rotationMatrix;
    _offset = dstInv * (s.rootPosition - d.rootPosition);
    const Real3 center = _collider.GetBoundsCenter();
    const double radius = Length(_collider.GetBoundsHalfExtents());
    _centerInSampled = s.rotationMatrix.Transposed() * (d.rotationMatrix * center + d.rootPosition - s.rootPosition);
    // A box's distance is at least the largest of |local_i| - h_i: a sample past the limit along one
    // of its axes is not measured either.
    _box = _collider.GetType() == ShapeType::eBox;
    // The tests at a limit x (none passes when no sample is within it, or x is not a number); each passes
    // at every larger limit when it passes at x.
    auto reachAt = [&](double x) {
      const double reachRadius = radius + _samples.radius + x;
      return Reach{reachRadius >= 0.0, reachRadius * reachRadius * (1.0 + 1e-9) + 1e-12,
                   _box ? _collider.GetHalfExtents() + (_samples.radius + x) : kZero3};
    };
    _reach[0] = reachAt(band.lo);
    _reach[1] = reachAt(band.limit);
    _reach[2] = reachAt(band.hi);
  }
  // Whether some sample may be within the band's top.
  bool AnyReach() const { return _collider.IsPlane() || _reach[2].any; }

  [[gnu::always_inline]] Decision Of(size_t k) const {
    const Real3& point = _samples.points[k];
    const double limit = _band.limit;
    Decision decision;
    if (_collider.IsPlane()) {
      const double distance = Dot(_normal, point) + _shift;
      decision.distance = std::numeric_limits<double>::infinity();
      if (!(distance < _band.hi) || !FaceTakes(k, _normal, decision)) return decision;
      decision.found = distance < limit;
      decision.steady = distance < _band.lo;
      return decision;
    }
    const Real3 fromCenter = point - _centerInSampled;
    const double squared = Dot(fromCenter, fromCenter);
    if (!(squared < _reach[2].squared)) return decision;
    const Real3 local = _rotation * point + _offset;
    if (!Within(_reach[2], squared, local)) return decision;
    Real3 gradient;
    decision.distance = _collider.SignedDistance(local, gradient);
    const double distance = decision.distance - _samples.radius;
    if (!(distance < _band.hi) || !FaceTakes(k, _rotation.Transposed() * gradient, decision)) return decision;
    decision.found = distance < limit && Within(_reach[1], squared, local);
    decision.steady = distance < _band.lo && Within(_reach[0], squared, local);
    return decision;
  }

 private:
  struct Reach {
    bool any;
    double squared;
    Real3 box;
  };
  bool Within(const Reach& r, double squared, const Real3& local) const {
    return r.any && squared < r.squared &&
           (!_box || (std::fabs(local[0]) < r.box[0] && std::fabs(local[1]) < r.box[1] && std::fabs(local[2]) < r.box[2]));
  }
  // Whether sample k may touch the collider whose outward normal there is `normal` (the sampled body's
  // axes): its face takes it (a sample on a sharp corner touches as the face turned most towards the
  // collider's; decided here, at the stage start, for the stage), unless the collider allows contact at
  // any alignment of the normals. Notes in `decision` when the rule was asked and could turn it away,
  // and the margin of its test: the face takes the sample while no other face's alignment falls below its
  // own by more than kSharedSampleMargin, so the least of those differences less the margin is how much
  // they may change before the decision does.
  bool FaceTakes(size_t k, const Real3& normal, Decision& decision) const {
    const Span<const Real3> others = _samples.NeighbourNormals(k);
    decision.faceRuled = others.size > 0 && _contact.maxAlignmentNormals < 1.0;
    if (!decision.faceRuled) return true;
    double least = std::numeric_limits<double>::infinity();
    for (const Real3& other : others) least = std::min(least, Dot(other, normal));
    decision.margin = std::fabs(least + energies::kSharedSampleMargin - Dot(_samples.normals[k], normal));
    return energies::FaceTakesSample(ToEigen(_samples.normals[k]), others, ToEigen(normal));
  }

  const BoundarySamples& _samples;
  const Shape& _collider;
  const ContactParams& _contact;
  const LimitBand _band;
  Mat3 _rotation;                  // (of the sampled body's axes into the collider's)
  Real3 _offset{}, _centerInSampled{};
  Real3 _normal{};                 // a plane's, in the sampled body's axes
  double _shift = 0.0;             // a plane's distance at the sampled body's origin
  bool _box = false;
  Reach _reach[3]{};
};

// The samples of body src (s) that may touch body dst (d) during a step of dt, in sample order (those
// within band.limit); returns whether the same samples are within every limit of the band. Notes in
// `record` the samples within the band's top whose face rule may turn them away, the least margin of
// their rules and their least distance.
bool AppendSampleCandidates(const PhysicsWorld::Body& s, const PhysicsWorld::Body& d, uint32_t src, uint32_t dst,
                            const LimitBand& band, std::vector<PhysicsWorld::ContactCandidate>& candidates,
                            SampleSearchMemory::Record& record) {
  record.faceRuled.clear();
  record.faceMargin = record.faceDistance = std::numeric_limits<double>::infinity();
  bool steady = band.lo <= band.limit && band.limit <= band.hi;  // (false for a limit that is not a number)
  const SampleTest test(s, d, band);
  if (!test.AnyReach()) return steady;
  for (size_t k = 0; k < s.samples->Size(); ++k) {
    const SampleTest::Decision decision = test.Of(k);
    if (decision.found) candidates.push_back(PhysicsWorld::ContactCandidate{src, dst, uint32_t(k)});
    if (decision.faceRuled) {
      record.faceRuled.push_back(uint32_t(k));
      record.faceMargin = std::min(record.faceMargin, decision.margin);
      record.faceDistance = std::min(record.faceDistance, decision.distance);
    }
    steady = steady && decision.steady;
  }
  return steady;
}

// Whether the face rules of the samples the record `kept` notes as face-ruled stand at placements that
// moved by `motion` since it was made, bounded without measuring them: the collider's normal at a
// sample, in the sampled body's axes, turns by at most the frames' turn, and a box's or sphere's by at
// most 2 room / distance more at a point outside it (the normal is the unit vector from the nearest
// surface point, or the centre, to the point, and that vector moves by no more than the point); each
// alignment difference the rule compares then moves by at most twice that. Narrows the record's margin
// and distance to what they are at least at the new placements.
bool FaceRulesStand(SampleSearchMemory::Record& kept, const SampleSearchMemory::Record::Motion& motion) {
  if (!(kept.faceDistance > motion.room)) return false;
  const double along = std::isinf(kept.faceDistance) ? 0.0 : 2.0 * motion.room / kept.faceDistance;
  const double margin = kept.faceMargin - 2.0 * (motion.turn + along) - 1e-9;  // (far above the rounding)
  if (!(margin > 0.0)) return false;
  kept.faceMargin = margin;
  kept.faceDistance -= motion.room;
  return true;
}

// Whether the samples the record `kept` of the samples of body s against body d notes as face-ruled are
// decided as they were at the placements now, over the record's band narrowed by `room`; then notes
// their margin and distance there.
bool FaceRulesDecidedAlike(SampleSearchMemory::Record& kept, const PhysicsWorld::Body& s, const PhysicsWorld::Body& d,
                           double limit, double room) {
  const SampleTest test(s, d, LimitBand{kept.lo + room, limit, kept.hi - room});
  double margin = std::numeric_limits<double>::infinity(), distance = margin;
  auto found = kept.found.begin();  // (in sample order, as the face-ruled samples)
  for (const uint32_t k : kept.faceRuled) {
    while (found != kept.found.end() && *found < k) ++found;
    const bool wasFound = found != kept.found.end() && *found == k;
    const SampleTest::Decision decision = test.Of(k);
    if (decision.found != wasFound || !decision.steady) return false;
    if (decision.faceRuled) {
      margin = std::min(margin, decision.margin);
      distance = std::min(distance, decision.distance);
    }
  }
  kept.faceMargin = margin;
  kept.faceDistance = distance;
  return true;
}

// What KeptHolds measures of the sampled shape, the collider and the collider's body, kept for the last of each
// within a chunk of pairs (most pairs of a resting scene name one ground and one shape): the lengths as measured
// anew, without the three or four `hypot`s a pair. (Neither shapes nor bodies change during a search.)
struct KeptLengths {
  const Shape* shape = nullptr;
  double reach = 0.0;
  const Shape* collider = nullptr;
  double size = 0.0;
  const PhysicsWorld::Body* body = nullptr;
  double root = 0.0;
};

// Whether the last search's record `kept` of the samples of body s against the collider of body d holds
// for this search's band: the same samples, collider and face rule, and either the same placements bit
// for bit with the limit in the record's band, or placements its band leaves room for
// (SampleSearchMemory::Record::HoldsAt) with the samples the face rule may turn away bounded to stay as
// they were (FaceRulesStand), or else decided as they were; the record is then made again at these
// placements (Record::MoveTo), so that a body that stops moving finds the same placements bit for bit
// again. (`lengths`: the chunk's kept lengths.)
bool KeptHolds(SampleSearchMemory::Record& kept, const PhysicsWorld::Body& s, const PhysicsWorld::Body& d,
               const LimitBand& band, KeptLengths& lengths) {
  if (!kept.holds || kept.samples != s.samples || kept.collider != d.collider ||
      kept.maxAlignment != d.contact.maxAlignmentNormals) {
    return false;
  }
  if (SameBits(kept.srcRotation, s.rotationMatrix) && SameBits(kept.dstRotation, d.rotationMatrix) &&
      SameBits(kept.srcRoot, s.rootPosition) && SameBits(kept.dstRoot, d.rootPosition)) {
    return kept.Fits(band.limit, 0.0);
  }
  const Shape& collider = *d.collider;
  if (!SampleSearchMemory::Record::DistanceFollowsPoints(collider.GetType())) return false;
  // (the samples lie in their shape's bounds)
  if (lengths.shape != s.shape.get()) {
    lengths.shape = s.shape.get();
    lengths.reach = Length(s.shape->GetBoundsCenter()) + Length(s.shape->GetBoundsHalfExtents());
  }
  if (lengths.collider != &collider) {
    lengths.collider = &collider;
    lengths.size = collider.IsPlane() ? std::fabs(collider.GetPlaneOffset())
                                      : Length(collider.GetBoundsCenter()) + Length(collider.GetBoundsHalfExtents());
  }
  if (lengths.body != &d) {
    lengths.body = &d;
    lengths.root = Length(d.rootPosition);
  }
  const double reach = lengths.reach, size = lengths.size;
  const double scale = 1.0 + Length(s.rootPosition) + lengths.root + reach + size;
  using Record = SampleSearchMemory::Record;
  const Record::Relative now = Record::RelativeOf(s.rotationMatrix, s.rootPosition, d.rotationMatrix, d.rootPosition);
  const Record::Motion motion = kept.MotionTo(now, reach, scale);
  if (!kept.Fits(band.limit, motion.room)) return false;
  if (!kept.faceRuled.empty() && !FaceRulesStand(kept, motion) &&
      !FaceRulesDecidedAlike(kept, s, d, band.limit, motion.room)) {
    return false;
  }
  kept.MoveTo(s.rotationMatrix, s.rootPosition, d.rotationMatrix, d.rootPosition, now, motion.room);
  return true;
}

}  // namespace

void PhysicsWorld::AddRigidContactSides(double dt, BroadPhase& broad) {
  // (a plane that nothing collides with takes no part)
  const Acceleration fall = Fall(_settings.gravity);
  broad.AddEach(ContactSideKind::kRigid, _bodies.size(), kSideChunk, [&](size_t i, ContactSide& side) {
    Body& b = _bodies[i];
    const bool takesPart = b.alive && (!b.shape->IsPlane() || b.collider);
    if (takesPart) {
      side = RigidSideOf(b, uint32_t(i), dt, _settings.gravity, fall);
    } else if (b.alive) {
      b.speedBound = 0.0;
    }
    return takesPart;
  });
}

void PhysicsWorld::FindContactCandidates(double dt, const BroadPhase& broad, std::vector<ContactCandidate>& candidates,
                                         solver::ChunkParts<ContactCandidate>& parts, SampleSearchMemory& memory) {
  // The pairs of rigid bodies, in the broad phase's order (which is the bodies' order).
  std::vector<uint64_t>& pairs = memory.sparePairs;
  auto bodyPair = [&](uint64_t key) {
    return ContactFilter::PairKey(broad.Side(uint32_t(key >> 32)).index, broad.Side(uint32_t(key & 0xffffffffu)).index);
  };
  // A search over the last search's pairs (bodies at rest keep theirs) takes each record where it is, in
  // the last search's storage: nothing looked up, swapped or handed over. Otherwise the records go into
  // the spare storage, each taken from the last search's by its key.
  bool inPlace = true;
  if (broad.AllRigid()) {
    // (every pair is two rigid bodies': taken, and compared with the last search's, over fixed chunks in parallel)
    const std::vector<uint64_t>& found = broad.Pairs();
    pairs.resize(found.size());
    const bool sameCount = found.size() == memory.pairs.size();
    solver::ChunkValues<uint8_t> same((found.size() + kPairListChunk - 1) / kPairListChunk, 1);
    solver::ForChunks(found.size(), kPairListChunk, [&](size_t begin, size_t end) {
      bool alike = sameCount;
      for (size_t p = begin; p < end; ++p) {
        pairs[p] = bodyPair(found[p]);
        alike = alike && pairs[p] == memory.pairs[p];
      }
      same[begin / kPairListChunk] = alike ? 1 : 0;
    });
    inPlace = sameCount && std::find(same.begin(), same.end(), uint8_t(0)) == same.end();
  } else {
    pairs.clear();
    for (uint64_t key : broad.Pairs()) {
      if (broad.Side(uint32_t(key >> 32)).kind == ContactSideKind::kRigid &&
          broad.Side(uint32_t(key & 0xffffffffu)).kind == ContactSideKind::kRigid) {
        pairs.push_back(bodyPair(key));
      }
    }
    inPlace = pairs == memory.pairs;
  }
  _stats.numBodyPairs = int(pairs.size());
  std::vector<SampleSearchMemory::Record>& records = inPlace ? memory.records : memory.spareRecords;
  records.resize(2 * pairs.size());

  auto enabled = [&](uint32_t src, uint32_t dst) {
    return SamplesMeet(broad.Side(uint32_t(broad.SideOf(ContactSideKind::kRigid, src))),
                       broad.Side(uint32_t(broad.SideOf(ContactSideKind::kRigid, dst))), _contactFilter);
  };
  // One direction of pair p: the last search's record where it holds (its samples taken; moved into this
  // search's, unless it is there already), else searched and recorded.
  auto generate = [&](size_t p, uint32_t src, uint32_t dst, std::vector<ContactCandidate>& out,
                      KeptLengths& lengths) {
    const Body& s = _bodies[src];
    const Body& d = _bodies[dst];
    const LimitBand band = BandOf(s, d, dt);
    const size_t direction = src < dst ? 0 : 1;
    SampleSearchMemory::Record& record = records[2 * p + direction];
    SampleSearchMemory::Record* kept = inPlace ? &record : memory.Last(pairs[p], direction);
    if (kept != nullptr && KeptHolds(*kept, s, d, band, lengths)) {
      for (const uint32_t k : kept->found) out.push_back(ContactCandidate{src, dst, k});
      if (kept != &record) {
        std::swap(record, *kept);
        kept->holds = false;
      }
      return;
    }
    const size_t first = out.size();
    record.holds = AppendSampleCandidates(s, d, src, dst, band, out, record);
    if (!record.holds) return;
    record.Keep(s.samples, d.collider, s.rotationMatrix, s.rootPosition, d.rotationMatrix, d.rootPosition,
                d.contact.maxAlignmentNormals, band, out, first, [](const ContactCandidate& c) { return c.sample; });
  };
  // Each pair's samples in sample order, the pairs in their sorted order.
  auto gather = [&](size_t begin, size_t end, std::vector<ContactCandidate>& out) {
    KeptLengths lengths;
    for (size_t p = begin; p < end; ++p) {
      const uint64_t key = pairs[p];
      const uint32_t a = uint32_t(key >> 32), b = uint32_t(key & 0xffffffffu);
      bool ab = enabled(a, b), ba = enabled(b, a);
      // (a stand-in collider on either side takes both directions: each side's samples are its own
      // shape's, while the other side meets only its stand-in)
      ChooseDirections(_bodies[a].shape->GetType(), _bodies[b].shape->GetType(),
                       _bodies[a].collider != _bodies[a].shape || _bodies[b].collider != _bodies[b].shape, ab, ba);
      // (a direction not searched holds nothing; in place, a searched one is decided from its record first)
      const bool searched[2] = {a < b ? ab : ba, a < b ? ba : ab};  // (by direction: the lower side's samples first)
      for (const size_t direction : {size_t(0), size_t(1)}) {
        bool& holds = records[2 * p + direction].holds;
        if ((!inPlace || !searched[direction]) && holds) holds = false;
      }
      if (ab) generate(p, a, b, out, lengths);
      if (ba) generate(p, b, a, out, lengths);
    }
  };
  if (pairs.size() <= kPairChunk) {
    candidates.clear();
    gather(0, pairs.size(), candidates);
  } else {
    // (per chunk of pairs, then placed over the last search's candidates: the stage's kept storage, not cleared
    // first, as growing it again from empty would value-initialise every candidate on the calling thread before
    // the placement writes it)
    solver::GatherParts<ContactCandidate>(pairs.size(), kPairChunk, gather, parts);
    solver::PlaceParts(parts, kPairChunk, candidates);
  }
  if (!inPlace) memory.Swap();
}

}  // namespace kelvo::physics
