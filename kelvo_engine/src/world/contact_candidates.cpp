// The rigid bodies' part of the contact search: their sides in the broad phase (collision/broad_phase.h),
// and which samples of which body may touch which collider during a step, from the broad phase's
// pairs of rigid bodies.

#include <algorithm>
#include <cmath>
#include <limits>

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

// The samples of body src (s) that may touch body dst (d) during a step of dt, in sample order.
void AppendSampleCandidates(const PhysicsWorld::Body& s, const PhysicsWorld::Body& d, uint32_t src, uint32_t dst,
                            double dt, std::vector<PhysicsWorld::ContactCandidate>& candidates) {
  const BoundarySamples& samples = *s.samples;
  const Shape& ds = *d.collider;
  // (The collider's reach and one step's travel: narrower than the other searches' SampleReach, whose
  // extra far samples change the solves of crowded scenes.)
  const double limit = std::max(d.contact.GetPenaltyThresholdDist(s.padThreshold), 0.0) +
                       2.0 * d.contact.penaltySmoothingHalfDistance + dt * (s.speedBound + d.speedBound) +
                       d.contact.distanceErrorBound;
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
                                         solver::ChunkParts<ContactCandidate>& parts) {
  // The pairs of rigid bodies, in the broad phase's order (which is the bodies' order).
  std::vector<uint64_t> pairs;
  for (uint64_t key : broad.Pairs()) {
    const ContactSide& a = broad.Side(uint32_t(key >> 32));
    const ContactSide& b = broad.Side(uint32_t(key & 0xffffffffu));
    if (a.kind == ContactSideKind::kRigid && b.kind == ContactSideKind::kRigid) {
      pairs.push_back(ContactFilter::PairKey(a.index, b.index));
    }
  }
  _stats.numBodyPairs = int(pairs.size());

  auto enabled = [&](uint32_t src, uint32_t dst) {
    return SamplesMeet(broad.Side(uint32_t(broad.SideOf(ContactSideKind::kRigid, src))),
                       broad.Side(uint32_t(broad.SideOf(ContactSideKind::kRigid, dst))), _contactFilter);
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
      bool ab = enabled(a, b), ba = enabled(b, a);
      // (a stand-in collider on either side takes both directions: each side's samples are its own
      // shape's, while the other side meets only its stand-in)
      ChooseDirections(_bodies[a].shape->GetType(), _bodies[b].shape->GetType(),
                       _bodies[a].collider != _bodies[a].shape || _bodies[b].collider != _bodies[b].shape, ab, ba);
      if (ab) generate(a, b, out);
      if (ba) generate(b, a, out);
    }
  }, parts, candidates);
}

}  // namespace kelvo::physics
