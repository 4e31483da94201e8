// The rigid bodies' part of the contact search: their sides in the broad phase (collision/broad_phase.h),
// and which samples of which body may touch which collider during a step, from the broad phase's
// pairs of rigid bodies.

#include <algorithm>
#include <cmath>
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

// The contact side of body i (not a dead body, nor a plane that nothing collides with): the world
// bounds of its shape and its collider, padded by the reach rule over the distance the body may
// travel in a step of dt; sets the body's speed bound.
ContactSide RigidSideOf(PhysicsWorld::Body& b, uint32_t i, double dt, const Real3& gravity) {
  const Shape& s = *b.shape;
  b.speedBound = 0.0;
  if (!b.isStatic) {
    // The speed the step can reach: the current velocity plus what gravity and the external
    // force add, and the rotation's sweep of the bounds.
    Real3 a = b.force * b.invMass;
    if (b.hasGravity) a = gravity + a;
    const double extent = Length(s.GetBoundsCenter() - b.comLocal) + Length(s.GetBoundsHalfExtents());
    b.speedBound = Length(b.linearVelocity) + dt * Length(a) + Length(b.angularVelocity) * extent;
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

// Whether sample k of a body's samples may touch a collider whose outward normal there is `normal` (the
// sampled body's axes): its face takes it (a sample on a sharp corner touches as the face turned most
// towards the collider's; decided here, at the stage start, for the stage), unless the collider allows
// contact at any alignment of the normals.
bool FaceTakes(const BoundarySamples& samples, size_t k, const Real3& normal, const ContactParams& collider) {
  const Span<const Real3> others = samples.NeighbourNormals(k);
  if (others.size == 0 || !(collider.maxAlignmentNormals < 1.0)) return true;
  return energies::FaceTakesSample(ToEigen(samples.normals[k]), others, ToEigen(normal));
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

// The samples of body src (s) that may touch body dst (d) during a step of dt, in sample order (those
// within band.limit); returns whether the same samples are within every limit of the band.
bool AppendSampleCandidates(const PhysicsWorld::Body& s, const PhysicsWorld::Body& d, uint32_t src, uint32_t dst,
                            const LimitBand& band, std::vector<PhysicsWorld::ContactCandidate>& candidates) {
  const BoundarySamples& samples = *s.samples;
  const Shape& ds = *d.collider;
  const double limit = band.limit;
  bool steady = band.lo <= limit && limit <= band.hi;  // (false for a limit that is not a number)
  if (ds.IsPlane()) {
    // The plane's distance is affine: a dot product per sample in the sampled body's axes.
    const Real3 normal = d.rotationMatrix * ds.GetPlaneNormal();
    const Real3 local = s.rotationMatrix.Transposed() * normal;
    const double shift = Dot(normal, s.rootPosition - d.rootPosition) - ds.GetPlaneOffset() - samples.radius;
    for (size_t k = 0; k < samples.Size(); ++k) {
      const double distance = Dot(local, samples.points[k]) + shift;
      if (!(distance < band.hi) || !FaceTakes(samples, k, local, d.contact)) continue;
      if (distance < limit) candidates.push_back(PhysicsWorld::ContactCandidate{src, dst, uint32_t(k)});
      if (!(distance < band.lo)) steady = false;
    }
    return steady;
  }
  // A sample farther from the collider's bounding sphere than the limit is not measured: the test
  // in the sampled body's frame (the sphere's centre moved there once per pair), with a margin for
  // rounding, since the distance measured after it decides (a shape's distance is never less than
  // the distance to its bounding sphere). The others are moved into the collider's frame (one
  // rotation and shift for the pair).
  const Mat3 dstInv = d.rotationMatrix.Transposed();
  const Mat3 rotation = dstInv * s.rotationMatrix;
  const Real3 shift = dstInv * (s.rootPosition - d.rootPosition);
  const Real3 center = ds.GetBoundsCenter();
  const double radius = Length(ds.GetBoundsHalfExtents());
  const Real3 centerInSampled =
      s.rotationMatrix.Transposed() * (d.rotationMatrix * center + d.rootPosition - s.rootPosition);
  // A box's distance is at least the largest of |local_i| - h_i: a sample past the limit along one
  // of its axes is not measured either.
  const bool box = ds.GetType() == ShapeType::eBox;
  // The tests at a limit x (none passes when no sample is within it, or x is not a number); each passes at
  // every larger limit when it passes at x.
  struct Reach {
    bool any;
    double squared;
    Real3 box;
  };
  auto reachAt = [&](double x) {
    const double reachRadius = radius + samples.radius + x;
    return Reach{reachRadius >= 0.0, reachRadius * reachRadius * (1.0 + 1e-9) + 1e-12,
                 box ? ds.GetHalfExtents() + (samples.radius + x) : kZero3};
  };
  const Reach reach[3] = {reachAt(band.lo), reachAt(limit), reachAt(band.hi)};
  if (!reach[2].any) return steady;
  auto within = [&](const Reach& r, double squared, const Real3& local) {
    return r.any && squared < r.squared &&
           (!box || (std::fabs(local[0]) < r.box[0] && std::fabs(local[1]) < r.box[1] && std::fabs(local[2]) < r.box[2]));
  };
  for (size_t k = 0; k < samples.Size(); ++k) {
    const Real3 fromCenter = samples.points[k] - centerInSampled;
    const double squared = Dot(fromCenter, fromCenter);
    if (!(squared < reach[2].squared)) continue;
    const Real3 local = rotation * samples.points[k] + shift;
    if (!within(reach[2], squared, local)) continue;
    Real3 gradient;
    const double distance = ds.SignedDistance(local, gradient) - samples.radius;
    if (!(distance < band.hi) || !FaceTakes(samples, k, rotation.Transposed() * gradient, d.contact)) continue;
    if (distance < limit && within(reach[1], squared, local)) {
      candidates.push_back(PhysicsWorld::ContactCandidate{src, dst, uint32_t(k)});
    }
    if (!(distance < band.lo && within(reach[0], squared, local))) steady = false;
  }
  return steady;
}

// The same values, bit for bit (a -0 is not a 0).
template <typename T>
bool SameBits(const T& a, const T& b) {
  static_assert(std::is_trivially_copyable_v<T>);
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

}  // namespace

void PhysicsWorld::AddRigidContactSides(double dt, BroadPhase& broad) {
  // (a plane that nothing collides with takes no part)
  broad.AddEach(_bodies.size(), kSideChunk, [&](size_t i, ContactSide& side) {
    Body& b = _bodies[i];
    const bool takesPart = b.alive && (!b.shape->IsPlane() || b.collider);
    if (takesPart) {
      side = RigidSideOf(b, uint32_t(i), dt, _settings.gravity);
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
  pairs.clear();
  for (uint64_t key : broad.Pairs()) {
    const ContactSide& a = broad.Side(uint32_t(key >> 32));
    const ContactSide& b = broad.Side(uint32_t(key & 0xffffffffu));
    if (a.kind == ContactSideKind::kRigid && b.kind == ContactSideKind::kRigid) {
      pairs.push_back(ContactFilter::PairKey(a.index, b.index));
    }
  }
  _stats.numBodyPairs = int(pairs.size());
  std::vector<SampleSearchMemory::Record>& records = memory.spareRecords;
  records.resize(2 * pairs.size());

  auto enabled = [&](uint32_t src, uint32_t dst) {
    return SamplesMeet(broad.Side(uint32_t(broad.SideOf(ContactSideKind::kRigid, src))),
                       broad.Side(uint32_t(broad.SideOf(ContactSideKind::kRigid, dst))), _contactFilter);
  };
  // One direction of pair p: the last search's record where it holds (its samples taken; moved into this
  // search's), else searched and recorded.
  auto generate = [&](size_t p, uint32_t src, uint32_t dst, std::vector<ContactCandidate>& out) {
    const Body& s = _bodies[src];
    const Body& d = _bodies[dst];
    const LimitBand band = BandOf(s, d, dt);
    const size_t direction = src < dst ? 0 : 1;
    SampleSearchMemory::Record& record = records[2 * p + direction];
    SampleSearchMemory::Record* kept = memory.Last(pairs[p], direction);
    if (kept != nullptr && kept->holds && kept->samples == s.samples && kept->collider == d.collider &&
        band.limit >= kept->lo && band.limit <= kept->hi && kept->maxAlignment == d.contact.maxAlignmentNormals &&
        SameBits(kept->srcRotation, s.rotationMatrix) && SameBits(kept->dstRotation, d.rotationMatrix) &&
        SameBits(kept->srcRoot, s.rootPosition) && SameBits(kept->dstRoot, d.rootPosition)) {
      for (const uint32_t k : kept->found) out.push_back(ContactCandidate{src, dst, k});
      std::swap(record, *kept);
      kept->holds = false;
      return;
    }
    const size_t first = out.size();
    record.holds = AppendSampleCandidates(s, d, src, dst, band, out);
    if (!record.holds) return;
    record.Keep(s.samples, d.collider, s.rotationMatrix, s.rootPosition, d.rotationMatrix, d.rootPosition,
                d.contact.maxAlignmentNormals, band, out, first, [](const ContactCandidate& c) { return c.sample; });
  };
  // Each pair's samples in sample order, the pairs in their sorted order.
  solver::GatherChunks<ContactCandidate>(pairs.size(), kPairChunk, [&](size_t begin, size_t end,
                                                                       std::vector<ContactCandidate>& out) {
    for (size_t p = begin; p < end; ++p) {
      const uint64_t key = pairs[p];
      const uint32_t a = uint32_t(key >> 32), b = uint32_t(key & 0xffffffffu);
      bool ab = enabled(a, b), ba = enabled(b, a);
      // (a stand-in collider on either side takes both directions: each side's samples are its own
      // shape's, while the other side meets only its stand-in)
      ChooseDirections(_bodies[a].shape->GetType(), _bodies[b].shape->GetType(),
                       _bodies[a].collider != _bodies[a].shape || _bodies[b].collider != _bodies[b].shape, ab, ba);
      records[2 * p].holds = records[2 * p + 1].holds = false;
      if (ab) generate(p, a, b, out);
      if (ba) generate(p, b, a, out);
    }
  }, parts, candidates);
  memory.Swap();
}

}  // namespace kelvo::physics
