// Broad phase and sample selection: which samples of which body may touch which collider during
// a step. Sweep and prune on the axis of largest spread over bounds fattened by the contact reach
// and the distance the bodies may travel in the step; planes against every dynamic body.

#include <algorithm>
#include <cmath>
#include <limits>

#include "collision/bounds.h"
#include "energies/contact.h"
#include "solver/chunks.h"
#include "solver/eigen_convert.h"
#include "world/world_internal.h"

namespace kelvo::physics {

namespace {

// Bounds and pairs per chunk of the parallel sweep and sample selection (fixed chunks: the same
// candidates in the same order for any number of workers).
constexpr size_t kSweepChunk = 128;
constexpr size_t kPairChunk = 64;
constexpr size_t kSortChunk = 1024;  // bounds per chunk of the sweep's sort

// A body's bounds in the sweep.
struct SweepBounds {
  Real3 lo, hi;
  uint32_t body;
};

// The world bounds of body i (not a plane), fattened by the largest reach and the distance the body may
// travel in a step of dt; sets the body's speed bound.
SweepBounds FattenedBounds(PhysicsWorld::Body& b, uint32_t i, double reach, double dt, const Real3& gravity) {
  const Shape& s = *b.shape;
  if (!b.isStatic) {
    // The speed the step can reach: the current velocity plus what gravity and the external
    // force add, and the rotation's sweep of the bounds.
    Real3 a = b.force * b.invMass;
    if (b.hasGravity) a = gravity + a;
    const double extent = Length(s.GetBoundsCenter() - b.comLocal) + Length(s.GetBoundsHalfExtents());
    b.speedBound = Length(b.linearVelocity) + dt * Length(a) + Length(b.angularVelocity) * extent;
  }
  // The body's `distanceErrorBound` pads its bounds as a collider (for distance fields that may
  // overestimate); a stand-in collider may reach beyond the shape.
  const double pad = reach + dt * b.speedBound + b.contact.distanceErrorBound;
  const WorldBounds world = WorldBounds::OfShape(s, b.rotationMatrix, b.rootPosition, pad);
  SweepBounds bb{world.lo, world.hi, i};
  if (b.collider && b.collider != b.shape) {
    const WorldBounds standIn = WorldBounds::OfShape(*b.collider, b.rotationMatrix, b.rootPosition, pad);
    for (int k = 0; k < 3; ++k) {
      bb.lo[k] = std::min(bb.lo[k], standIn.lo[k]);
      bb.hi[k] = std::max(bb.hi[k], standIn.hi[k]);
    }
  }
  for (int k = 0; k < 3; ++k) {  // overflowing bounds must still sort
    if (std::isnan(bb.lo[k])) bb.lo[k] = -std::numeric_limits<double>::infinity();
    if (std::isnan(bb.hi[k])) bb.hi[k] = std::numeric_limits<double>::infinity();
  }
  return bb;
}

// The axis along which the centres of the bounds spread most (the sweep's axis).
int SweepAxis(const std::vector<SweepBounds>& bounded) {
  int axis = 0;
  if (!bounded.empty()) {
    Real3 mean = kZero3, var = kZero3;
    for (const SweepBounds& bb : bounded) mean = mean + (bb.lo + bb.hi) * 0.5;
    mean = mean / double(bounded.size());
    for (const SweepBounds& bb : bounded) {
      const Real3 d = (bb.lo + bb.hi) * 0.5 - mean;
      var = var + d * d;
    }
    if (var[1] > var[axis]) axis = 1;
    if (var[2] > var[axis]) axis = 2;
  }
  return axis;
}

// Sweep and prune: the pairs of overlapping bounds, not both of static bodies, as sorted keys (the
// bounds are sorted along the sweep's axis on the way).
std::vector<uint64_t> SweepOverlappingPairs(std::vector<SweepBounds>& bounded,
                                            const RigidBodyList& bodies) {
  const int axis = SweepAxis(bounded);
  solver::SortInChunks(bounded, kSortChunk, [axis](const SweepBounds& a, const SweepBounds& b) {
    return a.lo[axis] != b.lo[axis] ? a.lo[axis] < b.lo[axis] : a.body < b.body;
  });
  std::vector<uint64_t> pairs = solver::GatherChunks<uint64_t>(
      bounded.size(), kSweepChunk, [&](size_t begin, size_t end, std::vector<uint64_t>& out) {
        for (size_t i = begin; i < end; ++i) {
          const SweepBounds& a = bounded[i];
          for (size_t j = i + 1; j < bounded.size() && bounded[j].lo[axis] <= a.hi[axis]; ++j) {
            const SweepBounds& b = bounded[j];
            if (bodies[a.body].isStatic && bodies[b.body].isStatic) continue;
            bool overlap = true;
            for (int k = 0; k < 3; ++k) overlap = overlap && a.lo[k] <= b.hi[k] && b.lo[k] <= a.hi[k];
            if (overlap) out.push_back(ContactFilter::PairKey(std::min(a.body, b.body), std::max(a.body, b.body)));
          }
        }
      });
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

// Each plane against every dynamic body: in body order, which is the pairs' key order (a key puts
// the smaller body first); merged with the rest.
void MergePlanePairs(const std::vector<uint32_t>& planes, const std::vector<uint32_t>& others,
                     const RigidBodyList& bodies, std::vector<uint64_t>& pairs) {
  for (uint32_t p : planes) {
    std::vector<uint64_t> withPlane;
    withPlane.reserve(others.size());
    for (uint32_t b : others) {
      if (!bodies[b].isStatic) withPlane.push_back(ContactFilter::PairKey(std::min(p, b), std::max(p, b)));
    }
    std::vector<uint64_t> merged(pairs.size() + withPlane.size());
    std::merge(pairs.begin(), pairs.end(), withPlane.begin(), withPlane.end(), merged.begin());
    pairs.swap(merged);
  }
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

// The samples of body src (s) that may touch body dst (d) during a step of dt, in sample order.
void AppendSampleCandidates(const PhysicsWorld::Body& s, const PhysicsWorld::Body& d, uint32_t src, uint32_t dst,
                            double dt, std::vector<PhysicsWorld::ContactCandidate>& candidates) {
  const BoundarySamples& samples = *s.samples;
  const Shape& ds = *d.collider;
  const double limit = Reach(d.contact, s.padThreshold) + dt * (s.speedBound + d.speedBound) + d.contact.distanceErrorBound;
  if (ds.IsPlane()) {
    // The plane's distance is affine: a dot product per sample in the sampled body's axes.
    const Real3 normal = d.rotationMatrix * ds.GetPlaneNormal();
    const Real3 local = s.rotationMatrix.Transposed() * normal;
    const double shift = Dot(normal, s.rootPosition - d.rootPosition) - ds.GetPlaneOffset() - samples.radius;
    for (size_t k = 0; k < samples.Size(); ++k) {
      if (Dot(local, samples.points[k]) + shift < limit && FaceTakes(samples, k, local, d.contact)) {
        candidates.push_back(PhysicsWorld::ContactCandidate{src, dst, uint32_t(k)});
      }
    }
    return;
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
  const double reachRadius = radius + samples.radius + limit;
  if (!(reachRadius >= 0.0)) return;  // (no sample within the limit, or a limit that is not a number)
  const double reachSquared = reachRadius * reachRadius * (1.0 + 1e-9) + 1e-12;
  // A box's distance is at least the largest of |local_i| - h_i: a sample past the limit along one
  // of its axes is not measured either.
  const bool box = ds.GetType() == ShapeType::eBox;
  const Real3 boxReach = box ? ds.GetHalfExtents() + (samples.radius + limit) : kZero3;
  for (size_t k = 0; k < samples.Size(); ++k) {
    const Real3 fromCenter = samples.points[k] - centerInSampled;
    if (!(Dot(fromCenter, fromCenter) < reachSquared)) continue;
    const Real3 local = rotation * samples.points[k] + shift;
    if (box && !(std::fabs(local[0]) < boxReach[0] && std::fabs(local[1]) < boxReach[1] &&
                 std::fabs(local[2]) < boxReach[2])) {
      continue;
    }
    Real3 gradient;
    const double distance = ds.SignedDistance(local, gradient) - samples.radius;
    if (!(distance < limit) || !FaceTakes(samples, k, rotation.Transposed() * gradient, d.contact)) continue;
    candidates.push_back(PhysicsWorld::ContactCandidate{src, dst, uint32_t(k)});
  }
}

}  // namespace

void PhysicsWorld::FindContactCandidates(double dt, std::vector<ContactCandidate>& candidates,
                                         solver::ChunkParts<ContactCandidate>& parts) {
  // The largest reach, and each body's kind (0 dead, 1 plane, 2 other), over the bodies in parallel;
  // the lists of planes and others from the kinds, in body order.
  enum : uint8_t { kDead = 0, kPlane = 1, kOther = 2 };
  std::vector<uint8_t> kind(_bodies.size());
  const double reach = std::max(0.0, -solver::MinOver(_bodies.size(), kSweepChunk, 0.0, [&](size_t i) {
    Body& b = _bodies[i];
    // (a plane that nothing collides with takes no part)
    kind[i] = !b.alive ? kDead : !b.shape->IsPlane() ? kOther : b.collider ? kPlane : kDead;
    if (!b.alive) return 0.0;
    b.speedBound = 0.0;
    return -Reach(b.contact, true);
  }));
  std::vector<uint32_t> planes, others;
  others.reserve(_bodies.size());
  for (uint32_t i = 0; i < kind.size(); ++i) {
    if (kind[i] != kDead) (kind[i] == kPlane ? planes : others).push_back(i);
  }

  std::vector<SweepBounds> bounded(others.size());
  solver::ForEachIndex(others.size(), kSweepChunk, [&](size_t index) {
    bounded[index] = FattenedBounds(_bodies[others[index]], others[index], reach, dt, _settings.gravity);
  });
  std::vector<uint64_t> pairs = SweepOverlappingPairs(bounded, _bodies);
  MergePlanePairs(planes, others, _bodies, pairs);
  _stats.numBodyPairs = int(pairs.size());

  auto enabled = [this](uint32_t src, uint32_t dst) {
    const Body& s = _bodies[src];
    const Body& d = _bodies[dst];
    // (only point clouds meet a point cloud)
    return !s.shape->IsPlane() && d.collider && (!d.pointCloud || s.pointCloud) &&
           _contactFilter.IsLayerContactEnabled(s.layer, d.layer) &&
           _contactFilter.IsBodyContactEnabled(src, dst);
  };
  auto generate = [this, dt](uint32_t src, uint32_t dst, std::vector<ContactCandidate>& out) {
    AppendSampleCandidates(_bodies[src], _bodies[dst], src, dst, dt, out);
  };
  // Each pair's samples in sample order, the pairs in their sorted order.
  solver::GatherChunks<ContactCandidate>(pairs.size(), kPairChunk, [&](size_t begin, size_t end,
                                                                       std::vector<ContactCandidate>& out) {
    for (size_t p = begin; p < end; ++p) {
      const uint64_t key = pairs[p];
      const uint32_t a = uint32_t(key >> 32), b = uint32_t(key & 0xffffffffu);
      const ShapeType ta = _bodies[a].shape->GetType(), tb = _bodies[b].shape->GetType();
      const bool ab = enabled(a, b), ba = enabled(b, a);
      // A stand-in collider on either side takes both directions: each side's samples are its own shape's,
      // while the other side meets only its stand-in.
      const bool standIn = _bodies[a].collider != _bodies[a].shape || _bodies[b].collider != _bodies[b].shape;
      const bool single = !standIn && (ta == ShapeType::eSphere || tb == ShapeType::eSphere ||
                                       ta == ShapeType::ePlane || tb == ShapeType::ePlane);
      if (single) {
        // A sphere's centre or the non-plane body samples; the other way round only when that
        // direction is filtered out.
        const bool preferAB = ta == ShapeType::eSphere || (tb != ShapeType::eSphere && tb == ShapeType::ePlane);
        if (preferAB ? ab : ba) {
          preferAB ? generate(a, b, out) : generate(b, a, out);
        } else if (preferAB ? ba : ab) {
          preferAB ? generate(b, a, out) : generate(a, b, out);
        }
      } else {
        if (ab) generate(a, b, out);
        if (ba) generate(b, a, out);
      }
    }
  }, parts, candidates);
}

}  // namespace kelvo::physics
