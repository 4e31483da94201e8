#include "energies/contact.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <type_traits>

#include "base/avx_target.h"
#include "base/same_bits.h"
#include "energies/contact_laws.h"
#include "energies/soft_contact.h"
#include "kelvo_core/utils/task_scheduler.h"
#include "collision/boundary_samples.h"
#include "collision/box_distance.h"
#include "collision/shape.h"
#include "solver/chunks.h"

namespace kelvo::energies {

namespace {

using solver::Mat3d;

// Terms per chunk of the parallel loops over the terms (fixed: the same chunks for any worker count).
constexpr size_t kTermChunk = Contacts::kChunk;
using solver::Vec3;
// What stands for a Hessian that an evaluation without one does not read.
const Mat3d kNoHessian = Mat3d::Zero();
// The shift of a part that acts at the sample itself (the normal part): its reaction has no couple.
const Vec3 kNoShift = Vec3::Zero();
// Rᵀ v, each coordinate the dot product of a column of R with v (the sums the product forms, in its order), made in
// registers: the product's own temporary is stored a coordinate at a time and read back two at a time, a load that
// waits for both stores (a term's measure or admissible step is a few such chains).
inline Vec3 TurnedBack(const Mat3d& R, const Vec3& v) { return Vec3(R.col(0).dot(v), R.col(1).dot(v), R.col(2).dot(v)); }

}  // namespace

void SetBoundarySampleNormals(const physics::BoundarySamples& samples, uint32_t k, ContactTerm& t) {
  const Span<const Real3> neighbours = samples.NeighbourNormals(k);
  t.hasNormal = samples.elements[k] >= 0;
  t.sampleNormal = solver::Vec3(samples.normals[k][0], samples.normals[k][1], samples.normals[k][2]);
  t.neighbourNormals = neighbours.data;
  t.numNeighbourNormals = uint32_t(neighbours.size);
  t.sharpCorner = neighbours.size > 0;
}

namespace {

// FaceTakesSample with the neighbours' normals turned into the axes of `face` by turn(n).
template <typename Turn>
bool FaceTakesTurned(const Vec3& face, Span<const Real3> neighbours, const Turn& turn, const Vec3& colliderNormal) {
  const double own = face.dot(colliderNormal);
  for (const Real3& n : neighbours) {
    if (own > turn(Vec3(n[0], n[1], n[2])).dot(colliderNormal) + kSharedSampleMargin) return false;
  }
  return true;
}

}  // namespace

bool FaceTakesSample(const Vec3& face, Span<const Real3> neighbours, const solver::Mat3d& R, const Vec3& colliderNormal) {
  return FaceTakesTurned(face, neighbours, [&](const Vec3& n) { return Vec3(R * n); }, colliderNormal);
}

bool FaceTakesSample(const Vec3& face, Span<const Real3> neighbours, const Vec3& colliderNormal) {
  return FaceTakesTurned(face, neighbours, [](const Vec3& n) { return n; }, colliderNormal);
}

void SetPairCoefficients(const ContactParams& pa, const ContactParams& pb, bool colliderStatic, double area,
                         ContactCoefficients& t) {
  auto mean = [](double a, double b) { return std::sqrt(a * b); };
  const double penalty = colliderStatic ? pa.penaltyCoefficient : mean(pa.penaltyCoefficient, pb.penaltyCoefficient);
  t.stiffness = penalty * area;
  t.threshold = pb.GetPenaltyThresholdDist(false);
  t.smoothing = pb.penaltySmoothingHalfDistance;
  t.maxAlignment = pb.maxAlignmentNormals;
  t.colliderNormalForFriction = pb.frictionWithColliderNormal;
  t.friction = mean(pa.coulombFrictionCoefficient, pb.coulombFrictionCoefficient);
  t.falloff = colliderStatic ? pa.frictionFalloffVel : mean(pa.frictionFalloffVel, pb.frictionFalloffVel);
  t.viscousFriction = mean(pa.viscousFrictionCoefficient, pb.viscousFrictionCoefficient);
  t.normalDamping = mean(pa.normalViscousDampingCoefficient, pb.normalViscousDampingCoefficient);
}

Contacts::Gap Contacts::Measure(const ContactTerm& t, const std::vector<RigidPose>& poses) const {
  return Measure(t, poses[t.colliding], poses[t.collider]);
}

namespace {

// A term's collider's signed distance at a local point: a box's (the colliders of bodies resting on each other)
// answered inline, as Shape answers a plane's; the other shapes' out of line. (The plane's, most terms' collider, on
// the straight path: without the hint the compiler placed it behind a jump.)
inline double ColliderDistance(const physics::Shape& shape, const Real3& point, Real3& gradient) {
  if (shape.IsPlane()) [[likely]] return shape.SignedDistance(point, gradient);
  if (shape.GetType() == physics::ShapeType::eBox) return physics::BoxDistance(shape.GetHalfExtents(), point, gradient);
  return shape.SignedDistance(point, gradient);
}

// Contacts::Measure's gap of term t at the poses a (colliding) and b (collider), measured into `gap` (in place: the
// term loops' records take it without a copy). (Inline into MeasureInto's two copies below and the start's AVX copy.)
template <typename Gap>
inline void MeasureGap(const ContactTerm& t, const RigidPose& a, const RigidPose& b, Gap& __restrict gap) {
  gap.alignment = -1.0;
  gap.hasAlignment = false;
  bool turnedFace = false;  // gap.face is a.R * t.sampleNormal
  gap.lever = a.Lever(t.r);
  gap.point = a.x + gap.lever;
  gap.colliderOffset = TurnedBack(b.R, gap.point - b.x);
  const Vec3 local = gap.colliderOffset + t.colliderCom;
  Real3 gradient;
  gap.distance = ColliderDistance(*t.shape, Real3{{local.x(), local.y(), local.z()}}, gradient) - t.radius;
  gap.normal = b.R * Vec3(gradient[0], gradient[1], gradient[2]);
  if (t.sphereSample) {
    gap.hasAlignment = true;
    gap.alignment = -1.0;
  } else if (t.hasNormal) {
    gap.hasAlignment = true;
    gap.face = a.R * t.sampleNormal;
    turnedFace = true;
    if (a.blendCount > 0 && !t.explicitNormals) {
      // (a soft sample's face is its triangle at the current nodes)
      const BlendFace face = [&]() __attribute__((noinline)) { return FaceOfBlend(a, false); }();
      if (face.valid) {
        gap.face = face.n;
        turnedFace = false;
      }
    }
    gap.alignment = gap.face.dot(gap.normal);
  }
  if (t.explicitNormals && t.started) {
    gap.hasAlignment = t.startHasAlignment;
    gap.alignment = t.startAlignment;
  }
  if (t.sharpCorner && t.started) {
    // Whether a corner sample touches is decided at the stage start, for the stage, as its face is: deep in
    // a collider, the normal there may turn the face's alignment past the limit and back between iterates.
    gap.active = t.startActive;
    return;
  }
  bool owned = true;
  if (t.numNeighbourNormals > 0 && t.maxAlignment < 1.0) {
    owned = FaceTakesSample(turnedFace ? gap.face : Vec3(a.R * t.sampleNormal),
                            Span<const Real3>(t.neighbourNormals, t.numNeighbourNormals), a.R, gap.normal);
  }
  gap.active = AlignmentAllows(t, gap.hasAlignment, gap.alignment) && owned;
}

// MeasureGap flattened: its turns of 3-vectors inline, not calls; a soft sample's face stays a call. In its AVX copy
// where the processor runs it.
template <typename Gap>
inline void MeasureInto(const ContactTerm& t, const RigidPose& a, const RigidPose& b, Gap& gap) {
  auto measure = [](const ContactTerm& t, const RigidPose& a, const RigidPose& b, Gap& __restrict gap)
                     __attribute__((flatten)) { MeasureGap(t, a, b, gap); };
  CallAvxCopy(measure, t, a, b, gap);
}

// MeasureGap, the gap then copied to `record` as one run of bytes (the start's: a term's records take its started
// gap; copied member by member in the start's own loop, the gap's 152 bytes took 35 instructions). Inline in the
// start's AVX copy.
template <typename Gap>
[[gnu::always_inline]] inline void MeasureGapAndCopy(const ContactTerm& t, const RigidPose& a, const RigidPose& b,
                                                     Gap& __restrict gap, Gap& __restrict record) {
  MeasureGap(t, a, b, gap);
  std::memcpy(static_cast<void*>(&record), static_cast<const void*>(&gap), sizeof(Gap));
}

}  // namespace

Contacts::Gap Contacts::Measure(const ContactTerm& t, const RigidPose& a, const RigidPose& b) const {
  Gap gap;
  MeasureInto(t, a, b, gap);
  return gap;
}

Vec3 Contacts::FrictionNormal(const ContactTerm& t, const Gap& gap, const std::vector<RigidPose>& poses) {
  // (the colliding face is turned only when it gives the plane)
  if (t.colliderNormalForFriction || !t.hasNormal) return gap.normal;
  return FrictionPlaneNormal(t, t.hasNormal, poses[t.colliding].R * t.sampleNormal, gap.normal);
}

// (inline in its callers, which call its AVX copy where the processor runs it: the copy flattened, the friction
// normal's choice and the turns inline)
[[gnu::always_inline]] inline void Contacts::LagTerm(ContactTerm& t, const Gap& gap,
                                                     const std::vector<RigidPose>& poses) const {
  auto lag = [](ContactTerm& t, const Gap& gap, const std::vector<RigidPose>& poses) __attribute__((flatten)) {
    t.lambda = NormalForce(t, gap.active, gap.distance);
    // The friction plane and fade are those of the stage start; without explicit normals the
    // friction evaluation turns them with the iterate.
    if (t.started) return;
    t.frictionNormal = FrictionNormal(t, gap, poses);
    t.colliderNormal = TurnedBack(poses[t.collider].R0, gap.normal);
    t.fade = FrictionFade(t, gap.hasAlignment, gap.alignment);
  };
  CallAvxCopy(lag, t, gap, poses);
}

Contacts::Contacts(std::vector<ContactTerm> terms, double h, bool implicitNormalForce, CoulombFrictionModel model,
                   bool fittedFrictionHessian)
    : Contacts(std::move(terms), Storage{}, h, implicitNormalForce, model, fittedFrictionHessian) {}

Contacts::Contacts(std::vector<ContactTerm> terms, Storage storage, double h, bool implicitNormalForce,
                   CoulombFrictionModel model, bool fittedFrictionHessian)
    : _terms(std::move(terms)),
      _parts(std::move(storage.parts)),
      _records(std::move(storage.records)),
      _startGaps(std::move(storage.startGaps)),
      _startedGaps(std::move(storage.startedGaps)),
      _startedPoses(std::move(storage.startedPoses)),
      _startedGapsInRecords(storage.startedGapsInRecords),
      _betweenParts(std::move(storage.betweenParts)),
      _hessianParts(std::move(storage.hessianParts)),
      _hessianWant(storage.hessianWant),
      _lambdasStarted(storage.lambdasStarted),
      _h(h),
      _width(FrictionWidthOf(_terms.empty() ? ContactCoefficients{} : ContactCoefficients(_terms[0]), h)),
      _implicit(implicitNormalForce),
      _model(model),
      _fittedFrictionHessian(fittedFrictionHessian) {
  _startGaps.clear();  // (no gaps at the stage start until Start)
  // (storage only: read where this stage has set them)
  _recordedAt.swap(storage.recordedAt);
  _hessianAt.swap(storage.hessianAt);
  _laggedAt.swap(storage.laggedAt);
  _between.swap(storage.between);
  _samePose.swap(storage.samePose);
  _pressed.swap(storage.pressed);
  _startKept.swap(storage.startKept);
  _addedEnergies.swap(storage.addedEnergies);
  _addedGradients.swap(storage.addedGradients);
  _addedHessianEnergies.swap(storage.addedHessianEnergies);
  _addedHessianBlocks.swap(storage.addedHessianBlocks);
  // (the parts as the last evaluation of an energy of the same settings left them)
  _partsRecorded = storage.partsRecorded && storage.h == h && storage.implicitNormalForce == implicitNormalForce &&
                   storage.model == model && storage.fittedFrictionHessian == fittedFrictionHessian;
  _partsWant = storage.partsWant;
  _hessianHanded = _partsRecorded && storage.hessianKnown;
  // (a Hessian of the form asked for last, and none of a retried iteration's fitted form; made whether or not
  // this stage iterates: a stage that ends at its guess hands it on with its parts to the next, which starts
  // where it started)
  _fuseHessian = (_hessianWant & Assembly::kHessian) && !(_hessianWant & Assembly::kFittedSaturation);
}

Contacts::Storage Contacts::TakeStorage() {
  const bool hessianKnown = _hessianKnown;
  _recorded = _gapsKnown = _lagKnown = _hessianKnown = false;
  // (the terms go on, to be defined anew in place by the next stage: Redefine)
  _betweenPoses = -1;
  Storage storage{std::move(_terms),        std::move(_parts),         std::move(_records),
                  std::move(_startGaps),    std::move(_startedGaps),   std::move(_startedPoses),
                  _startedGapsInRecords,    std::move(_hessianParts),  _hessianWant,
                  std::move(_recordedAt),   std::move(_hessianAt),
                  std::move(_laggedAt),     std::move(_between),       std::move(_betweenParts),
                  std::move(_samePose),     std::move(_pressed),       std::move(_startKept),
                  std::move(_addedEnergies), std::move(_addedGradients), std::move(_addedHessianEnergies),
                  std::move(_addedHessianBlocks)};
  storage.partsRecorded = _partsRecorded;
  storage.partsWant = _partsWant;
  storage.h = _h;
  storage.implicitNormalForce = _implicit;
  storage.fittedFrictionHessian = _fittedFrictionHessian;
  storage.lambdasStarted = _lambdasStarted;
  storage.model = _model;
  // (the Hessian's parts made with the recorded evaluation, or handed on with it)
  storage.hessianKnown =
      hessianKnown && _partsRecorded && solver::SameCoordinates(storage.hessianAt, storage.recordedAt);
  _partsRecorded = _startRepeats = _hessianHanded = false;
  return storage;
}

namespace {

// A start pose at the origin, unturned: x0 all +0 and R0 the identity, bit for bit (a plain ground).
bool StartsAtOrigin(const RigidPose& p) {
  return engine::SameBits(p.x0, Vec3::Zero().eval()) && engine::SameBits(p.R0, Mat3d::Identity().eval());
}

// Such a pose's R0 v, R0ᵀ v, x0 + R0 v and R0ᵀ (v - x0) are v itself, bit for bit, when every coordinate of
// v is finite and none is -0: a coordinate is 1·v_i plus the zero products of the others (and +0), which
// is v_i, and +0 when v_i is +0; a -0 would come out +0, and an infinite or NaN coordinate makes another's
// zero product a NaN.
bool KeptByIdentity(const Vec3& v) {
  for (int k = 0; k < 3; ++k) {
    const uint64_t bits = std::bit_cast<uint64_t>(v[k]);
    if ((bits & 0x7ff0000000000000ull) == 0x7ff0000000000000ull || bits == 0x8000000000000000ull) return false;
  }
  return true;
}

}  // namespace

// A definition's fields, one after the other from its first byte, fill kContactDefinitionBytes (SameDefinition
// compares them as one run of bytes): a new field of a definition, or of its coefficients, is listed here too.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
template <typename T, typename F>
constexpr size_t EndOf(size_t offset, F T::*) {
  return offset + sizeof(F);
}
#define KELVO_FOLLOWS(previous, field)                                                              \
  static_assert(EndOf(offsetof(ContactDefinition, previous), &ContactDefinition::previous) ==      \
                offsetof(ContactDefinition, field))
static_assert(offsetof(ContactDefinition, stiffness) == 0);
KELVO_FOLLOWS(stiffness, threshold);
KELVO_FOLLOWS(threshold, smoothing);
KELVO_FOLLOWS(smoothing, maxAlignment);
KELVO_FOLLOWS(maxAlignment, friction);
KELVO_FOLLOWS(friction, falloff);
KELVO_FOLLOWS(falloff, viscousFriction);
KELVO_FOLLOWS(viscousFriction, normalDamping);
KELVO_FOLLOWS(normalDamping, fadeFriction);
KELVO_FOLLOWS(fadeFriction, colliderNormalForFriction);
KELVO_FOLLOWS(colliderNormalForFriction, slopeWithinSticking);
KELVO_FOLLOWS(slopeWithinSticking, hasNormal);
KELVO_FOLLOWS(hasNormal, colliding);
KELVO_FOLLOWS(colliding, collider);
KELVO_FOLLOWS(collider, sample);
KELVO_FOLLOWS(sample, area);
KELVO_FOLLOWS(area, r);
KELVO_FOLLOWS(r, radius);
KELVO_FOLLOWS(radius, shape);
KELVO_FOLLOWS(shape, colliderCom);
KELVO_FOLLOWS(colliderCom, sampleNormal);
KELVO_FOLLOWS(sampleNormal, neighbourNormals);
KELVO_FOLLOWS(neighbourNormals, numNeighbourNormals);
KELVO_FOLLOWS(numNeighbourNormals, sphereSample);
KELVO_FOLLOWS(sphereSample, sharpCorner);
KELVO_FOLLOWS(sharpCorner, explicitNormals);
static_assert(offsetof(ContactDefinition, explicitNormals) + 1 == kContactDefinitionBytes &&
              sizeof(ContactDefinition) == 192 && sizeof(ContactTerm) == 376);
#undef KELVO_FOLLOWS
#pragma GCC diagnostic pop

// Per pose: kSamePose where it is the one the last start saw, kMovablePose where it has coordinates (offset >= 0), so
// that the start's pass over the terms reads a term's poses only where it measures the term.
constexpr uint8_t kSamePose = 1, kMovablePose = 2;

const std::vector<uint8_t>& Contacts::SameStartPoses(const std::vector<RigidPose>& poses) {
  std::vector<uint8_t>& same = _samePose;
  same.resize(poses.size());  // (every pose's set below)
  const bool seen = _startedPoses.size() == poses.size();
  _startedPoses.resize(poses.size());
  solver::ForEachIndex(poses.size(), kTermChunk, [&](size_t k) {
    const RigidPose& p = poses[k];
    StartPose& q = _startedPoses[k];
    const bool usable = p.blendCount == 0 && p.skin == nullptr;
    const bool kept = seen && usable && q.usable && q.offset == p.offset && q.point == p.point &&
                      engine::SameBits(q.x0, p.x0) && engine::SameBits(q.x, p.x) && engine::SameBits(q.R0, p.R0) &&
                      engine::SameBits(q.R, p.R);
    same[k] = uint8_t((kept ? kSamePose : 0) | (p.offset >= 0 ? kMovablePose : 0));
    if (!kept) q = StartPose{p.x0, p.x, p.R0, p.R, p.offset, p.point, usable};
  });
  return same;
}

int Contacts::Start(const std::vector<RigidPose>& poses, const Vector* at) {
  _recorded = _gapsKnown = _lagKnown = _hessianKnown = _recordsHanded = false;
  const size_t numChunks = (_terms.size() + kTermChunk - 1) / kTermChunk;
  std::vector<int>& pressed = _pressed;
  pressed.assign(numChunks, 0);
  // (the last stage's parts (or adds) and records, of as many terms, at its start's gaps: taken below where every
  // term's start is, and the coordinates are those of that evaluation)
  const bool partsKept = _partsRecorded && at != nullptr && _records.size() == _terms.size() &&
                         _startedGapsInRecords == _terms.size();
  const bool hessianKept = partsKept && _hessianHanded;
  _partsRecorded = _startRepeats = _hessianHanded = false;
  _startKept.assign(numChunks, 0);
  // (with the coordinates, the start's gaps are the records' until an evaluation elsewhere)
  _startGaps.resize(at != nullptr ? 0 : _terms.size());
  if (at != nullptr) _records.resize(_terms.size());
  const std::vector<uint8_t>& samePose = SameStartPoses(poses);
  _startedGaps.resize(_terms.size());
  const size_t inRecords = at != nullptr ? _startedGapsInRecords : 0;
  // (a kept term's normal force is the one lagged from its kept gap, unless a lag came between)
  const bool lambdasKept = _lambdasStarted;
  // (the terms between two movable bodies found in the same pass, per chunk, in term order; a chunk in its AVX copy
  // where the processor runs it, the measure and the lag inline: startChunk below)
  auto startChunk = [&](size_t begin, size_t end, std::vector<uint32_t>& between) {
    int count = 0;
    // (whether the collider of the last moved term starts at the origin unturned: most terms of a
    // resting scene name the ground)
    int lastCollider = -1;
    bool colliderAtOrigin = false;
    bool kept = true;  // every term's start taken, its normal force as it was
    const size_t aheadEnd = AheadEnd(_terms.size());
    // (what the loop reads of the energy and the captures held in locals: its stores to the terms and records would
    // have them read again term by term)
    ContactTerm* const terms = _terms.data();
    Gap* const startedGaps = _startedGaps.data();
    const uint8_t* const same = samePose.data();
    const bool withCoordinates = at != nullptr, lambdasAsStarted = lambdasKept;
    const size_t recordsFrom = inRecords;
    // (the terms between two movable bodies written at `found`, room made for every term left at the first one:
    // one allocation, not one per doubling, none in a chunk that finds none; cut to those found after the loop)
    uint32_t* found = nullptr;
    for (size_t i = begin; i < end; ++i) {
      if (i < aheadEnd) {
        const ContactTerm& next = terms[i + kTermsAhead];
        PrefetchLines(next.colliding, next.numNeighbourNormals, next.lambda, startedGaps[i + kTermsAhead].distance);
      }
      ContactTerm& t = terms[i];
      const uint8_t colliding = same[t.colliding], collider = same[t.collider];
      if ((colliding & collider & kMovablePose) != 0) {
        if (found == nullptr) {
          const size_t had = between.size();
          between.resize(had + (end - i));
          found = between.data() + had;
        }
        *found++ = uint32_t(i);
      }
      // (the gap is read where it was started, measured into its place there; the records take a copy)
      Gap& gap = startedGaps[i];
      // (a term whose sample lists other faces points into its body's samples: always measured)
      if (t.started && t.numNeighbourNormals == 0 && (colliding & collider & kSamePose) != 0) {
        // (the last stage changed only its normal force after its start: lagged again here; the term's
        // memory and the records written only where that changed them)
        if (withCoordinates && i >= recordsFrom) _records[i].gap = gap;
        if (!lambdasAsStarted) {
          const double lambda = NormalForce(t, gap.active, gap.distance);
          if (std::bit_cast<uint64_t>(lambda) != std::bit_cast<uint64_t>(t.lambda)) {
            t.lambda = lambda;
            kept = false;
          }
        }
        if (!withCoordinates) _startGaps[i] = StartGap{gap.colliderOffset, gap.distance};
        if (Pressed(t, gap)) ++count;
        continue;
      }
      const RigidPose& a = poses[t.colliding];
      const RigidPose& b = poses[t.collider];
      t.started = false;
      kept = false;
      // (explicit normals keep this alignment from here on; the records' gap is what a measure of the
      // started term gives here: the start's alignment and corner decision are those of this gap)
      if (withCoordinates) {
        MeasureGapAndCopy(t, a, b, gap, _records[i].gap);
      } else {
        MeasureGap(t, a, b, gap);
        _startGaps[i] = StartGap{gap.colliderOffset, gap.distance};
      }
      LagTerm(t, gap, poses);
      t.startAlignment = gap.alignment;
      t.startHasAlignment = gap.hasAlignment;
      t.startActive = gap.active;
      t.started = true;
      t.frictionPoint = t.r;
      if (t.sphereSample) t.frictionPoint = t.r - t.radius * (a.R0.transpose() * t.frictionNormal);
      if (t.collider != lastCollider) {
        lastCollider = t.collider;
        colliderAtOrigin = StartsAtOrigin(b);
      }
      // (the collider's transforms left out where they give back their operand: KeptByIdentity)
      const Vec3 startPoint = a.StartPoint(t.frictionPoint);
      const bool pointKept = colliderAtOrigin && KeptByIdentity(startPoint);
      if (pointKept) {
        t.colliderPoint = startPoint;
      } else {
        t.colliderPoint = TurnedBack(b.R0, startPoint - b.x0);
      }
      // (a collider without coordinates stands at its start pose for the whole stage)
      t.heldCollider = b.offset < 0;
      if (t.heldCollider) {
        if (pointKept) {
          t.heldColliderPoint = t.colliderPoint;
        } else {
          t.heldColliderPoint = b.StartPoint(t.colliderPoint);
        }
        if (colliderAtOrigin && KeptByIdentity(t.colliderNormal)) {
          t.heldColliderNormal = t.colliderNormal;
        } else {
          t.heldColliderNormal = b.R0 * t.colliderNormal;
        }
      }
      if (Pressed(t, gap)) ++count;
    }
    if (found != nullptr) between.resize(size_t(found - between.data()));
    pressed[begin / kTermChunk] = count;
    _startKept[begin / kTermChunk] = kept;
  };
  auto start = [&](size_t begin, size_t end, std::vector<uint32_t>& between) {
    CallAvxCopy(startChunk, begin, end, between);
  };
  solver::GatherChunks<uint32_t>(_terms.size(), kTermChunk, start, _betweenParts, _between);
  _startedGapsInRecords = at != nullptr ? _terms.size() : 0;
  _lambdasStarted = true;
  _betweenPoses = long(poses.size());
  _posesOfCoordinates = at != nullptr;
  if (partsKept && std::all_of(_startKept.begin(), _startKept.end(), [](uint8_t k) { return k != 0; }) &&
      solver::SameCoordinates(*at, _recordedAt)) {
    _partsRecorded = _startRepeats = true;
    _hessianHanded = hessianKept;
  }
  if (at != nullptr) {
    solver::CopyCoordinates(*at, _recordedAt);  // (over fixed chunks, in parallel)
    solver::CopyCoordinates(*at, _laggedAt);
    _gapsKnown = _lagKnown = true;
  }
  int total = 0;
  for (int c : pressed) total += c;
  return total;
}

std::vector<uint32_t> Contacts::BetweenMovable(const std::vector<RigidPose>& poses) const {
  // (found per chunk of terms, in parallel)
  return solver::GatherChunks<uint32_t>(_terms.size(), kTermChunk, [&](size_t begin, size_t end,
                                                                     std::vector<uint32_t>& out) {
    for (size_t i = begin; i < end; ++i) {
      const ContactTerm& t = _terms[i];
      if (poses[t.colliding].offset >= 0 && poses[t.collider].offset >= 0) out.push_back(uint32_t(i));
    }
  });
}

bool Contacts::Lag(const std::vector<RigidPose>& poses) {
  if (!_implicit) return false;
  _recorded = _lagKnown = _hessianKnown = false;  // (the normal forces change; the gaps do not)
  _partsRecorded = _startRepeats = _lambdasStarted = false;
  solver::ForEachIndex(_terms.size(), kTermChunk, [&](size_t i) {
    ContactTerm& t = _terms[i];
    LagTerm(t, Measure(t, poses), poses);
  });
  return !_terms.empty();
}

bool Contacts::LagAt(const Vector& u, const std::vector<RigidPose>& poses) {
  if (!_implicit) return false;
  if (_lagKnown && solver::SameCoordinates(_laggedAt, u)) return false;  // (the normal forces are those at u already)
  // The gaps at u: those the last evaluation or lag there measured, else measured now (and kept).
  const bool known = GapsAt(u);
  _recorded = _hessianKnown = _lambdasStarted = false;
  _partsRecorded = _startRepeats = false;  // (the parts and records are of the normal forces before)
  if (!known) {
    _gapsKnown = false;
    _startedGapsInRecords = 0;
    _records.resize(_terms.size());
  }
  solver::ForEachIndex(_terms.size(), kTermChunk, [&](size_t i) {
    ContactTerm& t = _terms[i];
    Gap& gap = _records[i].gap;
    if (!known) MeasureInto(t, poses[t.colliding], poses[t.collider], gap);
    LagTerm(t, gap, poses);
  });
  if (!known) {
    solver::CopyCoordinates(u, _recordedAt);
    _gapsKnown = true;
  }
  solver::CopyCoordinates(u, _laggedAt);
  _lagKnown = true;
  return !_terms.empty();
}

// How the friction part of a term depends on the iterate through its normal (without explicit
// normals): the normal n = R nLocal turns with one of the bodies, and the fade with the alignment
// of the colliding face normal R_a m and the collider normal R_b c.
// (VisitTerm sets n, delta and the slip's derivatives right before it hands the struct on, and the normals where it
// turns them; made for every term and evaluation, they start unset.)
struct TurningNormal {
  int body = -1;               // 0: the colliding body turns n, 1: the collider, -1: neither
  Vec3 n, nLocal;              // world; in that body's axes
  Vec3 delta;                  // the relative displacement pa - pb over the step
  double normalMove = 0.0;     // n·delta (the law's own: DissipationPart::vn)
  Vec3 slipGradient;           // dE/ds of the slip s = (I - n nᵀ) delta
  Mat3d slipHessian;           // its Hessian (positive semi-definite)
  double damping = 0.0;        // c of the normal damping ½ c (n·delta)²
  double alignmentSlope = 0.0; // dE/d(alignment), the fade's share (0 when the fade is constant)
  // The colliding face normal and the collider's, world and body axes: read where the fade turns (alignmentSlope is
  // not 0: a term with a face), colliderN also by a soft face's gradient (zero without a face).
  // (the body-axes normals point into the term, which outlives the visit: a visit copied them for every term)
  Vec3 face, colliderN;
  const Vec3 *faceLocal = nullptr, *colliderLocal = nullptr;
  // Sets the fields the friction part sets before it reads them to zero, for a copy made before they are set (the
  // arc pose's call). (Column by column: Eigen fills a constant through a loop over the struct's address, which
  // would keep it in memory in the visits.)
  void ClearUnset() {
    const Vec3 zero(0.0, 0.0, 0.0);
    n = delta = slipGradient = zero;
    slipHessian.col(0) = slipHessian.col(1) = slipHessian.col(2) = zero;
  }
};

namespace {

void AddTurningHessian(bodies::PosePairBlocks& out, const RigidPose& a, const Vec3& ra, const RigidPose& b,
                       const Vec3& rb, const TurningNormal& tn);

// A soft sample's face: dE/d(face), n = -face when it turns the friction plane. (Out of line, as a soft
// face's blocks: the flattened visits inline the rigid terms' parts only.)
[[gnu::noinline]] void AddTurningFaceGradient(bodies::PosePairBlocks& out, const RigidPose& p,
                                              const TurningNormal& tn, const Vec3& byNormal) {
  Vec3 byFace = tn.alignmentSlope * tn.colliderN;
  if (tn.body == 0) byFace -= byNormal;
  AddBlendFaceGradient(out.Into(), p, FaceOfBlend(p, true), byFace);
}

// Adds the friction part whose normal turns with the iterate: the energy E(s, n·delta, alignment)
// with s = (I - n nᵀ) delta. The gradient is exact (the normal's and the fade's derivatives
// included); the Hessian is Gauss-Newton through the slip and the normal displacement. (Inlined into the
// visits, which every term between two movable bodies takes each pass; its Hessian is a call.)
// `leverA`: a's Lever(ra) when the caller has it.
void AddTurningTerm(bodies::PosePairBlocks& out, const RigidPose& a, const Vec3& ra, const RigidPose& b,
                    const Vec3& rb, const TurningNormal& tn, const Vec3* leverA = nullptr) {
  const RigidPose* pose[2] = {&a, &b};
  const Vec3* offset[2] = {&ra, &rb};
  const Vec3& n = tn.n;
  const double normalMove = tn.normalMove;
  if (out.WantsGradient()) {
    // The gradient, without the slip's Jacobian: with the point Jacobian ±[I, B] the term's gradient
    // is ±[v, Bᵀ v], v = T gs + c (n·delta) n, and the turning body adds dnᵀ dE/dn with
    // dE/dn = -(n·delta) gs - (n·gs) delta + c (n·delta) delta. (The same whether or not the
    // Hessian is assembled with it.)
    const Vec3& gs = tn.slipGradient;
    const double along = n.dot(gs), pressing = tn.damping * normalMove;
    const Vec3 v = gs - along * n + pressing * n;
    const Vec3 byNormal = -normalMove * gs - along * tn.delta + pressing * tn.delta;
    // (the rotation rows as one moment in world axes: TurnGradient(r, v) is (R Jr)ᵀ ((R r) x v))
    for (int k = 0; k < 2; ++k) {
      const RigidPose& p = *pose[k];
      if (p.offset < 0) continue;
      const Vec3 force = k == 0 ? v : Vec3(-v);
      Vec3 moment = Vec3::Zero();
      if (k == 0 && p.blendCount > 0) {
        AddTurningFaceGradient(out, p, TurningNormal(tn), byNormal);  // (a copy: see AddTurningHessian's call)
      } else if (!p.point) {
        moment = (k == 0 && leverA != nullptr ? *leverA : p.Lever(*offset[k])).cross(force);
        if (tn.body == k) moment += p.Lever(tn.nLocal).cross(byNormal);
        if (tn.alignmentSlope != 0.0) {
          // alignment = (R_a m) · (R_b c)
          moment += tn.alignmentSlope * (k == 0 ? p.Lever(*tn.faceLocal).cross(tn.colliderN)
                                                : p.Lever(*tn.colliderLocal).cross(tn.face));
        }
      }
      out.Wrench(p, force, moment);
    }
  }
  // (a copy for the call out of line: the visits' turning normal, whose address it would take, then stays in registers)
  if (out.WantsHessian()) AddTurningHessian(out, a, ra, b, rb, TurningNormal(tn));
}

// AddTurningTerm's Hessian. (Out of line: the flattened visits take a turning term's Hessian in the Newton
// iterations only, and its 6x6 blocks would make each of them a large function.)
[[gnu::noinline]] void AddTurningHessian(bodies::PosePairBlocks& out, const RigidPose& a, const Vec3& ra,
                                         const RigidPose& b, const Vec3& rb, const TurningNormal& tn) {
  const RigidPose* pose[2] = {&a, &b};
  const Vec3* offset[2] = {&ra, &rb};
  const Vec3& n = tn.n;
  const double normalMove = tn.normalMove;
  if (tn.body == 0 && a.blendCount > 0) {
    const RigidPose* sides[2] = {&a, &b};
    const bodies::Mat36 jd[2] = {a.PointJacobian(ra), -b.PointJacobian(rb)};
    AddBlendSlipBlocks(out.Into(), sides, jd, 2, FaceOfBlend(a, true), -1.0, n, tn.delta, tn.slipHessian, tn.damping);
    return;
  }
  const Mat3d T = Mat3d::Identity() - n * n.transpose();
  const Mat3d slipByNormal = -normalMove * Mat3d::Identity() - n * tn.delta.transpose();
  bodies::Mat36 js[2];
  Eigen::Matrix<double, 1, 6> jr[2];
  bool movable[2];
  for (int k = 0; k < 2; ++k) {
    const RigidPose& p = *pose[k];
    movable[k] = p.offset >= 0;
    if (!movable[k]) continue;
    const bodies::Mat36 jd = (k == 0 ? 1.0 : -1.0) * p.PointJacobian(*offset[k]);
    js[k] = T * jd;
    jr[k] = n.transpose() * jd;
    if (tn.body == k && !p.point) {
      const Mat3d dn = p.TurnColumns(tn.nLocal);
      js[k].rightCols<3>() += slipByNormal * dn;
      jr[k].rightCols<3>() += tn.delta.transpose() * dn;
    }
  }
  // The blocks (a, a), (b, b) and (a, b); (b, a) is the transpose of (a, b).
  for (int k = 0; k < 2; ++k) {
    if (!movable[k]) continue;
    const Eigen::Matrix<double, 6, 3> jsH = js[k].transpose() * tn.slipHessian;
    for (int l = k; l < 2; ++l) {
      if (!movable[l]) continue;
      const solver::Mat6 block = jsH * js[l] + tn.damping * jr[k].transpose() * jr[l];
      if (k == l) {
        bodies::AddPoseBlock(out, *pose[k], *pose[l], block);
      } else {
        bodies::AddPoseCrossBlock(out, *pose[k], *pose[l], block);
      }
    }
  }
}

}  // namespace

[[gnu::noinline]] Vec3 ArcCouple(const RigidPose& a, const Vec3& r, const Vec3& g) {
  // The force F = -g acts at the arc point, x + R0 (r + c × r), c = CayleyVector(dθ). Through the
  // map's Jacobian its rotation gradient is -K (r × R0ᵀ F) (K = CayleyJacobian), which the step reads
  // as the body-axis torque Jr⁻ᵀ K (r × R0ᵀ F): the couple is the difference between the moment of F
  // about the centre and that torque (world).
  const Vec3 force = -g;
  const Vec3 arm = a.R0 * (r + bodies::CayleyVector(a.dtheta).cross(r));
  const Vec3 readLocal = bodies::CayleyJacobian(a.dtheta) * r.cross(a.R0.transpose() * force);
  const Vec3 read = a.R * a.Jr.transpose().partialPivLu().solve(readLocal);
  return arm.cross(force) - read;
}

// (flattened for the passes' part adders through VisitTermFlat and VisitRecordingFlat: the law, the turning
// friction's gradient and the part adder's sums stay in registers; what a rigid term's gradient does not read is
// kept out of line, so that the unit stays the size it was: a turning friction's Hessian, a soft face's gradient, a
// sphere's arc pose and couple, Measure, a run's flush)
template <typename Sink, typename HessianSink>
void Contacts::VisitTerm(const ContactTerm& t, const RigidPose& a, const RigidPose& b, const Gap& gap, int want,
                         Sink& sink, HessianSink* alsoHessian) const {
  const double h = _h;
  const bool hessian = (want & Assembly::kHessian) || alsoHessian != nullptr;
  // (a part that goes to the Hessian as it goes to the sink)
  // (the locals the friction part reads are taken by value, here and in its closure below, so that the copy of the
  // closure the arc pose's call takes holds no local's address: a local whose address leaves the function lives in
  // memory, its values stored and loaded again around every store and call)
  auto both = [&sink, alsoHessian](auto&&... args) {
    sink(args...);
    if (alsoHessian != nullptr) (*alsoHessian)(args...);
  };
  if (gap.active) {
    const NormalPart normal = NormalPenalty(t, gap.distance, gap.normal, hessian);
    if (normal.acts) {
      both(t, a, t.r, b, gap.colliderOffset, normal.energy, normal.g, normal.H, kNoShift,
           static_cast<const TurningNormal*>(nullptr));
    }
  }
  if (!(t.lambda > 0.0)) return;
  // The friction plane and fade: those of the stage start with explicit normals; else turned with
  // the iterate (a static collider's plane stays where it was).
  TurningNormal turning;
  Vec3 n = t.frictionNormal;
  double fade = t.fade;
  if (!t.explicitNormals) {
    // (the colliding face's normal as the gap measured it: a face sample's, a sphere's has none)
    const bool hasFace = t.hasNormal && !t.sphereSample;
    const bool faceNormal = !t.colliderNormalForFriction && t.hasNormal;
    const RigidPose& turner = faceNormal ? a : b;
    turning.nLocal = faceNormal ? Vec3(-t.sampleNormal) : t.colliderNormal;
    // (a soft sample's face turns with its triangle's nodes)
    const bool turns = !turner.point || (faceNormal && a.blendCount > 0);
    if (turner.offset >= 0 && turns) turning.body = faceNormal ? 0 : 1;
    if (t.hasNormal) {
      turning.faceLocal = &t.sampleNormal;
      turning.colliderLocal = &t.colliderNormal;
      turning.face = hasFace ? gap.face : Vec3(a.R * t.sampleNormal);
      turning.colliderN = t.heldCollider ? t.heldColliderNormal : Vec3(b.R * t.colliderNormal);
      fade = FrictionFade(t, true, turning.face.dot(turning.colliderN));
      n = faceNormal ? Vec3(-turning.face) : turning.colliderN;  // (R (-m) = -(R m), to the bit)
    } else {
      turning.colliderN.setZero();
      n = !faceNormal && t.heldCollider ? t.heldColliderNormal : Vec3(turner.R * turning.nLocal);
    }
  }
  if (!(t.friction * fade > 0.0) && !(t.viscousFriction > 0.0) && !(t.normalDamping > 0.0)) return;

  // Relative displacement of the sample over the step, and its tangential part: the collider point
  // is the one under the sample at the stage start (Start), so the two points started together and
  // the displacement is their difference now.
  // (a face sample's friction point is the sample, which the gap has already placed)
  // A sphere's friction point is its surface point under the contact at the start, moved by the
  // length the turning sphere unrolls (ArcPoint): a sticking ball then rolls, its centre moving r ω h
  // while it turns at ω. (The body point itself moves along the chord, which would let a rolling ball
  // slip by about (ω h)²/4 of its speed.)
  // The friction part acts through pose fa: the colliding body's, or its arc pose, made only on the arc
  // (a pose is large: no storage is set aside for it in the calls that do not use it).
  const bool arcs = OnArc(t, a);
  auto frictionThrough = [&t, &a, &b, &gap, &sink, this, want, h, hessian, arcs, alsoHessian, both](
                             const RigidPose& fa, TurningNormal& turning, const Vec3& n, double fade) {
    const Vec3 pa = arcs ? a.ArcPoint(t.frictionPoint) : t.sphereSample ? a.Point(t.frictionPoint) : gap.point;
    const Vec3 pb = t.heldCollider ? t.heldColliderPoint : b.Point(t.colliderPoint);
    const Vec3 moved = pa - pb;
    const bool retried = want & Assembly::kFittedSaturation;
    const DissipationPart d = Dissipation(t, WidthOf(t), t.lambda, fade, n, moved, h, _model,
                                          _fittedFrictionHessian || retried, hessian, retried);
    const double energy = d.energy, friction = d.friction, damping = d.damping;
    const Vec3& gs = d.gs;
    const Vec3& g = d.g;
    const Mat3d& H = d.H;
    // The potential's reaction acts at the collider's point that started under the sample, which
    // has slipped away from the sample by `shift`.
    const Vec3& shift = moved;
    // The fade's derivative, where it is not clamped and it turns with the iterate (explicit normals
    // keep the start's).
    const double fadeRange = t.maxAlignment + 1.0;
    if (!t.explicitNormals && t.hasNormal && t.fadeFriction && fadeRange > 0.0 && fade > 0.0 && fade < 1.0) {
      turning.alignmentSlope = -friction / fadeRange;
    }
    if (turning.body < 0 && turning.alignmentSlope == 0.0) {
      both(t, fa, t.frictionPoint, b, t.colliderPoint, energy, g, H, shift, static_cast<const TurningNormal*>(nullptr));
      return;
    }
    // The Hessian alone of a face sample that has hardly moved against the collider over the step
    // (by less than 1e-4 of its lever arms): the derivative of the turning normal, which is in
    // proportion to the move, is left out, and the collider point is taken where the sample is (the
    // two are the move apart), so that it adds to the normal part at the same points. Only the
    // search direction changes, by that relative amount; the gradient is always exact.
    // (tested only where a Hessian is made)
    auto hardlyMoved = [&] {
      return !t.sphereSample && moved.squaredNorm() <= 1e-8 * (t.r.squaredNorm() + gap.colliderOffset.squaredNorm());
    };
    auto hardlyMovedPart = [&](auto& into) {
      into(t, a, t.r, b, gap.colliderOffset, energy, g, H, shift, static_cast<const TurningNormal*>(nullptr));
    };
    if (hessian && !(want & Assembly::kGradient) && hardlyMoved()) {
      hardlyMovedPart(sink);
      return;
    }
    turning.n = n;
    turning.delta = moved;
    turning.normalMove = d.acts ? d.vn : n.dot(moved);  // (the law measured it, n·moved, where it acts)
    turning.slipGradient = gs;
    // (the slip's Hessian is read by a turning part's Hessian only: the sink's, where its assembly wants one, and the
    // one beside, which takes a sample that has hardly moved at the sample, without the turning normal)
    const bool sinkHessian = want & Assembly::kHessian;
    if (sinkHessian) turning.slipHessian = d.SlipHessian();
    turning.damping = damping;
    sink(t, fa, t.frictionPoint, b, t.colliderPoint, energy, g, H, shift, &turning);
    if (alsoHessian == nullptr) return;
    if (hardlyMoved()) {
      hardlyMovedPart(*alsoHessian);
    } else {
      if (!sinkHessian) turning.slipHessian = d.SlipHessian();
      (*alsoHessian)(t, fa, t.frictionPoint, b, t.colliderPoint, energy, g, H, shift, &turning);
    }
  };
  if (arcs) {
    // (the arc pose out of line; the part's closure and the turning normal copied into it, so that the inline path
    // keeps its values in registers rather than in memory)
    turning.ClearUnset();
    [frictionThrough, &a, turning, n, fade]() mutable __attribute__((noinline)) {
      frictionThrough(a.Arc(), turning, n, fade);
    }();
  } else {
    frictionThrough(a, turning, n, fade);
  }
}

namespace {

// A term's record before its parts: `pressed` as Contacts::Pressed says, no part acting, no force, couple or spin.
// (The answer is read only where it is answered: left as it was.)
template <typename Record>
void StartRecord(Record& record, bool pressed) {
  record.pressed = pressed;
  record.acts = false;
  record.force = record.couple = record.spin = Vec3::Zero();
  record.answered = -1;
}

}  // namespace

template <typename Sink, typename HessianSink>
void Contacts::VisitRecording(const ContactTerm& t, const RigidPose& a, const RigidPose& b, Record& record,
                              int want, Sink& sink, bool measure, HessianSink* alsoHessian) const {
  if (measure) MeasureInto(t, a, b, record.gap);
  const Gap& gap = record.gap;
  StartRecord(record, Pressed(t, gap));
  auto recording = [&](const ContactTerm& term, const RigidPose& pa, const Vec3& ra, const RigidPose& pb,
                       const Vec3& rb, double energy, const Vec3& g, const Mat3d& H, const Vec3& shift,
                       const TurningNormal* turning) {
    record.acts = true;
    record.force += g;
    // (moves the reaction onto the sample; a part at the sample adds none: the normal part comes first,
    // and 0 + (0 x g) is 0 for a finite g)
    if (&shift != &kNoShift) record.couple += shift.cross(g);
    // (a sphere's friction, through its arc pose; g copied for the call out of line, so that the law's part it
    // points into is not taken by its address)
    if (&pa != &a) record.spin += ArcCouple(a, ra, Vec3(g));
    if (turning != nullptr && turning->body >= 0) {
      // The couple the turning normal puts on its body, -(n × dE/dn), is answered on the other body
      // (the fade's couples already cancel).
      const double normalMove = turning->normalMove;
      const Vec3 dn = -normalMove * turning->slipGradient + turning->damping * normalMove * turning->delta;
      record.answer = turning->n.cross(dn);
      record.answered = turning->body == 0 ? term.collider : term.colliding;
    }
    sink(term, pa, ra, pb, rb, energy, g, H, shift, turning);
  };
  VisitTerm(t, a, b, gap, want, recording, alsoHessian);
}

// (The passes take these with the part adder as both sinks, a null one when there is no Hessian beside: one
// flattened visit of each kind, not one for each pair of sinks, keeps the unit's compile time.)
template <typename Sink, typename HessianSink>
[[gnu::flatten]] void Contacts::VisitTermFlat(const ContactTerm& t, const RigidPose& a, const RigidPose& b,
                                              const Gap& gap, int want, Sink& sink, HessianSink* alsoHessian) const {
  VisitTerm(t, a, b, gap, want, sink, alsoHessian);
}

template <typename Sink, typename HessianSink>
[[gnu::flatten]] void Contacts::VisitRecordingFlat(const ContactTerm& t, const RigidPose& a, const RigidPose& b,
                                                   Record& record, int want, Sink& sink, bool measure,
                                                   HessianSink* alsoHessian) const {
  VisitRecording(t, a, b, record, want, sink, measure, alsoHessian);
}

namespace {

// Adds the parts of consecutive terms to an assembly. The gradients and blocks of consecutive terms
// between the same two bodies (the samples of one pair come together) are summed before they go into
// the assembly. A term's parts that act at the same points of the bodies that move (the normal and
// friction parts of a face sample on a fixed collider) are added as one: the blocks are linear in g and H.
class PartAdder {
 public:
  PartAdder(Assembly& into, const std::vector<RigidPose>& poses)
      : _blocks(into), _poses(poses), _hessian(into.WantsHessian()) {}
  // Starts a term between poses a and b; `lever`: its sample's offset from a's centre (world), kept
  // until the term is flushed.
  void Begin(const RigidPose& a, const RigidPose& b, const Vec3* lever) {
    _blocks.Begin(a, b);
    _lever = lever;
  }
  // Keeps what it adds from here on, add by add: the parts' energies in `energies`, the runs' gradients in
  // `gradients` (Contacts::_addedEnergies); the runs' blocks go to `blocks` instead of the assembly
  // (_addedHessianBlocks).
  void Keep(std::vector<double>* energies, std::vector<bodies::AddedPoseGradient>* gradients,
            std::vector<bodies::AddedPoseBlock>* blocks = nullptr) {
    _energies = energies;
    _blocks.KeepAdded(gradients);
    _blocks.KeepAddedBlocks(blocks);
  }
  void operator()(const ContactTerm& t, const RigidPose& a, const Vec3& ra, const RigidPose& b, const Vec3& rb,
                  double energy, const Vec3& g, const Mat3d& H, const Vec3&, const TurningNormal* turning) {
    _blocks.Into().energy += energy;
    if (_energies != nullptr) _energies->push_back(energy);
    if (&a != &_poses[t.colliding]) {
      // (copies: as ArcCouple's g in VisitRecording, and the turning normal's, as AddTurningHessian's)
      ArcPart(t, a, ra, b, rb, Vec3(g), Mat3d(H),
              turning != nullptr ? std::optional<TurningNormal>(*turning) : std::optional<TurningNormal>());
      return;
    }
    if (turning != nullptr) {
      AddTurningTerm(_blocks, a, ra, b, rb, *turning, AtSample(t, ra) ? _lever : nullptr);
      return;
    }
    Pending& p = _pending;
    // (a part handed the very points the pending one was, as a sample that has hardly moved hands the normal part's,
    // is at them without comparing their values)
    const bool samePoints = p.a == &a && p.b == &b && (a.offset < 0 || &ra == p.raAt || p.ra == ra) &&
                            (b.offset < 0 || &rb == p.rbAt || p.rb == rb);
    if (samePoints) {
      p.g += g;
      if (_hessian) p.H += H;
      return;
    }
    Flush();
    p.a = &a;
    p.b = &b;
    p.ra = ra;
    p.rb = rb;
    p.raAt = &ra;
    p.rbAt = &rb;
    p.g = g;
    if (_hessian) p.H = H;
    p.leverA = AtSample(t, ra) ? _lever : nullptr;
  }
  // The acting parts (`count`, up to two, of energies e0 and e1) of a plain term (Contacts::VisitPlain), all at
  // the colliding body's point r against a held collider, their gradients and Hessians summed already (g0 + g1,
  // H0 + H1): the sums operator() forms, the energies added one by one.
  void Plain(const Vec3& r, int count, double e0, double e1, const Vec3& g, const Mat3d& H) {
    if (count == 0) return;
    double& sum = _blocks.Into().energy;
    sum += e0;
    if (count > 1) sum += e1;
    if (_energies != nullptr) {
      _energies->push_back(e0);
      if (count > 1) _energies->push_back(e1);
    }
    // (the collider has no coordinates: its point does not enter)
    _blocks.HeldPointPair(r, g, H, _lever);
  }
  // A sphere's friction through its arc pose, which lives for this call only: a run of its own, flushed
  // before the call returns. (Out of line, as the flush of a run: the visits inline the rest.)
  [[gnu::noinline]] void ArcPart(const ContactTerm& t, const RigidPose& a, const Vec3& ra, const RigidPose& b,
                                 const Vec3& rb, const Vec3& g, const Mat3d& H,
                                 const std::optional<TurningNormal>& turning) {
    Flush();
    _blocks.Begin(a, b);
    if (turning) {
      AddTurningTerm(_blocks, a, ra, b, rb, *turning);
    } else {
      bodies::AddPointPairTerm(_blocks, a, ra, b, rb, g, H);
    }
    _blocks.Begin(_poses[t.colliding], b);
  }
  // Whether a part's point ra on the colliding body is the term's sample, whose lever Begin was given. (The normal
  // part hands the sample itself: its address says so without comparing the values.)
  static bool AtSample(const ContactTerm& t, const Vec3& ra) { return &ra == &t.r || ra == t.r; }
  // Adds the term's pending parts.
  void Flush() {
    if (_pending.a == nullptr) return;
    _blocks.PointPair(_pending.ra, _pending.rb, _pending.g, _pending.H, _pending.leverA);
    _pending.a = nullptr;
  }
  // Adds the last run.
  void Finish() { _blocks.Flush(); }

 private:
  struct Pending {
    const RigidPose *a = nullptr, *b = nullptr;
    Vec3 ra, rb, g;
    const Vec3 *raAt = nullptr, *rbAt = nullptr;  // (where ra and rb were handed: the term's or its gap's)
    Mat3d H;
    const Vec3* leverA = nullptr;
  };
  bodies::PosePairBlocks _blocks;
  const std::vector<RigidPose>& _poses;
  const bool _hessian;
  const Vec3* _lever = nullptr;
  std::vector<double>* _energies = nullptr;
  Pending _pending;
};

}  // namespace

namespace {

// A term VisitPlain may take, by what it is (its sample and body, and a held collider); VisitPlain, which the
// term loops call for these only, decides the rest. (Inline in the loops: the other terms make no call.)
inline bool MayBePlain(const ContactTerm& t, const RigidPose& a) {
  return t.heldCollider && !t.sphereSample && a.offset >= 0 && !a.point && a.blendCount == 0 && a.skin == nullptr;
}

}  // namespace

// (flattened: the law's parts and the adders' sums stay in registers, without their records in memory)
template <typename Adder>
[[gnu::flatten]] bool Contacts::VisitPlain(const ContactTerm& t, const RigidPose& a, const RigidPose& b, const Gap& gap, int want,
                          Adder& add, Adder* alsoHessian, Record* record) const {
  // (MayBePlain(t, a) holds: the callers test it)
  // The friction plane and fade as VisitTerm takes them, where neither turns with the iterate.
  // (the plane's normal read where the term holds it, not copied to the stack and read back)
  const Vec3* plane = &t.frictionNormal;
  double fade = t.fade;
  if (!t.explicitNormals) {
    if (!t.colliderNormalForFriction && t.hasNormal) return false;  // (the colliding face turns the plane)
    plane = &t.heldColliderNormal;
    if (t.hasNormal) {
      fade = FrictionFade(t, true, gap.face.dot(*plane));
      if (t.fadeFriction && t.maxAlignment + 1.0 > 0.0 && fade > 0.0 && fade < 1.0) return false;  // (it turns)
    }
  }
  const bool hessian = (want & Assembly::kHessian) || alsoHessian != nullptr;
  // (whether its record is pressed: tested here, where the law reads the gap's distance, not read again at the end)
  const bool pressed = record != nullptr && Pressed(t, gap);
  const NormalPart normal = gap.active ? NormalPenalty(t, gap.distance, gap.normal, hessian) : NormalPart{};
  const Vec3 moved = gap.point - t.heldColliderPoint;
  const bool friction = t.lambda > 0.0 &&
                        (t.friction * fade > 0.0 || t.viscousFriction > 0.0 || t.normalDamping > 0.0);
  const bool retried = want & Assembly::kFittedSaturation;
  const DissipationPart d = friction ? Dissipation(t, WidthOf(t), t.lambda, fade, *plane, moved, _h, _model,
                                                   _fittedFrictionHessian || retried, hessian, retried)
                                     : DissipationPart::None();
  // The acting parts' energies, and their gradient and Hessian summed in part order (kept in registers).
  // (each sum formed in its own branch from the parts' fields: a choice between the two parts' vectors, as a
  // reference to one of them, took both parts' addresses)
  const int count = int(normal.acts) + int(friction);
  const double e0 = normal.acts ? normal.energy : d.energy, e1 = d.energy;
  Vec3 g;
  if (normal.acts) {
    g = normal.g;
    if (friction) g += d.g;
  } else {
    g = d.g;
  }
  if (!hessian) {
    add.Plain(t.r, count, e0, e1, g, kNoHessian);  // (an evaluation without a Hessian reads none)
  } else if (count > 0) {  // (Plain adds nothing for no part; the default parts hold no Hessian)
    // (column by column, as the parts' Hessians are written: SetColumnSum)
    Mat3d H;
    if (normal.acts && friction) {
      SetColumnSum(H, normal.H, d.H);
    } else {
      auto setColumns = [&H](const Mat3d& m) {
        H.col(0) = m.col(0);
        H.col(1) = m.col(1);
        H.col(2) = m.col(2);
      };
      if (normal.acts) {
        setColumns(normal.H);
      } else {
        setColumns(d.H);
      }
    }
    add.Plain(t.r, count, e0, e1, g, H);
    if (alsoHessian != nullptr) alsoHessian->Plain(t.r, count, e0, e1, g, H);
  }
  if (record == nullptr) return true;
  // (VisitRecording's record: the normal part's reaction needs no couple, it acts at the sample)
  // (its sums formed from zero, as StartRecord leaves them, in registers and stored once)
  Vec3 force = Vec3::Zero(), couple = Vec3::Zero();
  if (normal.acts) force += normal.g;
  if (friction) {
    force += d.g;
    couple += moved.cross(d.g);
  }
  StartRecord(*record, pressed);
  record->acts = count > 0;
  record->force = force;
  record->couple = couple;
  return true;
}

void Contacts::Add(const Vector& u, const std::vector<RigidPose>& poses, Assembly& out) const {
  Assemble(u, poses, out, nullptr);
}

void Contacts::AddWithHessian(const Vector& u, const std::vector<RigidPose>& poses, Assembly& out,
                              Assembly& hessian) const {
  // (a fitted saturation Hessian takes the form the evaluation's own want gives its terms: apart)
  if (!out.WantsGradient() || out.WantsHessian() || !hessian.WantsHessian() || hessian.WantsGradient() ||
      hessian.FitsSaturation()) {
    Add(u, poses, out);
    Add(u, poses, hessian);
    return;
  }
  _hessianWant = hessian.Want();
  Assemble(u, poses, out, &hessian);
}

namespace {
// sum + values[0] + values[1] + ..., added in that order (the sum in a register, two values a pass).
double SumInOrder(double sum, const std::vector<double>& values) {
  const double* v = values.data();
  const size_t n = values.size();
  size_t k = 0;
  for (; k + 2 <= n; k += 2) {
    sum += v[k];
    sum += v[k + 1];
  }
  if (k < n) sum += v[k];
  return sum;
}

// Whether pose p is where it was when the gaps were measured at the coordinates `then` (the records'), now at `now`:
// a pose is that of its coordinates, so one whose coordinates are the same is the same, bit for bit; a soft
// sample's or a skinned pose follows other coordinates, and is measured again.
[[gnu::always_inline]] inline bool PoseKeepsGaps(const RigidPose& p, const Vector& now, const Vector& then) {
  if (p.offset < 0) return p.blendCount == 0 && p.skin == nullptr;
  if (p.blendCount > 0 || p.skin != nullptr) return false;
  // (sizes known to the compiler: the comparisons stay inline)
  const double *x = now.data() + p.offset, *y = then.data() + p.offset;
  return p.point ? std::memcmp(x, y, 3 * sizeof(double)) == 0 : std::memcmp(x, y, 6 * sizeof(double)) == 0;
}

}  // namespace

// (inline in the term loops, which ask it of every term with a gradient)
[[gnu::always_inline]] inline bool Contacts::GapKnown(const KnownGaps& known, const RigidPose& a, const RigidPose& b, const Vector& u) const {
  if (known.all) return true;
  if (!known.some) return false;
  return PoseKeepsGaps(a, u, _recordedAt) && PoseKeepsGaps(b, u, _recordedAt);
}

void Contacts::Assemble(const Vector& u, const std::vector<RigidPose>& poses, Assembly& out,
                        Assembly* alsoHessian) const {
  // An evaluation with a gradient keeps what each term does (for the report and the pair forces at
  // the solution, which is where the solve evaluated last).
  // An evaluation without a gradient at the coordinates of the records (the Hessian after the
  // gradient, in a Newton iteration) takes the gaps from them.
  // An evaluation with a gradient takes the gaps the records hold at u (of a lag there, of the stage
  // start, of terms whose bodies have not moved) and measures the others.
  const bool record = out.WantsGradient();
  const int want = out.Want();
  const bool hessian = out.WantsHessian();
  // Fixed chunks of terms, each assembled on its own (in parallel on the scheduler installed on this
  // thread) and merged in chunk order: the same bits for any number of workers.
  constexpr size_t kChunk = kTermChunk;
  const size_t numChunks = (_terms.size() + kChunk - 1) / kChunk;
  // The stage's first evaluation, at the start's coordinates, of a stage that starts as the last one did: the
  // parts and records of the last stage's evaluation there are what this one would make, bit for bit. (A
  // Hessian asked for later is then assembled alone, from the records' gaps.)
  const bool repeats = _startRepeats;
  _startRepeats = false;
  const bool handed = _hessianHanded;
  _hessianHanded = false;
  if (repeats && record && alsoHessian == nullptr && want == _partsWant && solver::SameCoordinates(_recordedAt, u)) {
    _fuseHessian = false;
    if (numChunks > 1) {
      out.MergeParts(_parts, numChunks);
    } else {
      // (its adds again, in their order)
      out.energy = SumInOrder(out.energy, _addedEnergies);
      for (const bodies::AddedPoseGradient& g : _addedGradients) g.AddTo(out);
    }
    _recorded = _recordsHanded = true;
    // (and the Hessian's parts that evaluation made with them: a Hessian asked for here merges them)
    _hessianKnown = handed;
    return;
  }
  if (hessian && !record) {
    const bool fused = _hessianKnown && want == _hessianWant && solver::SameCoordinates(_hessianAt, u);
    _hessianWant = want;
    if (fused && numChunks > 1) {
      out.MergeParts(_hessianParts, numChunks);
      return;
    }
    if (fused) {
      // (one chunk: its adds again, in their order)
      out.energy = SumInOrder(out.energy, _addedHessianEnergies);
      for (const bodies::AddedPoseBlock& b : _addedHessianBlocks) b.AddTo(out);
      return;
    }
  }
  const bool fusable = record && !hessian && _fuseHessian && alsoHessian == nullptr;
  if (record) _fuseHessian = false;  // (the stage's first evaluation with a gradient only)
  const KnownGaps known = KnownGapsAt(u);
  const bool recordedGaps = !record && known.all;
  if (record) {
    _recorded = _recordsHanded = false;
    if (!known.all) _startedGapsInRecords = 0;  // (some gaps measured into the records)
    if (!known.all && !known.some) _records.resize(_terms.size());
  }
  // A term that is not pressed and carries no normal force from the stage start (λ, which its friction and
  // damping scale) adds no part: VisitTerm's penalty is zero at its gap and it returns before the friction. Such a
  // term, most of a scene's (the link search's pairs that have not met), takes no visit: its record alone.
  auto idle = [](const ContactTerm& t, const Gap& gap) { return !(t.lambda > 0.0) && !Pressed(t, gap); };
  // One chunk of terms, assembled here with a gradient alone at the start's coordinates and gaps: the next stage may
  // take this evaluation as its own, and its adds are kept (_addedEnergies). (A term whose pose takes its gradient in
  // other coordinates, skinned or blended, adds there too; such a pose is never the last start's, and its terms'
  // starts are never all kept: its stage is not repeated.)
  const bool keepAdded = numChunks <= 1 && record && !hessian && alsoHessian == nullptr && known.all &&
                         _startedGapsInRecords == _terms.size();
  // The Hessian with the gradient: in parts with more than one chunk, kept add by add with one (its blocks kept
  // instead of added: the part it is made in holds its energy alone, which no one reads), where every pose adds its
  // blocks at its own coordinates (a skinned or blended pose adds at others', which the kept blocks do not hold).
  // (every pose's own, most often, answers for every term without a pass over the terms)
  auto ownCoordinates = [&] {
    auto own = [](const RigidPose& p) { return p.blendCount == 0 && p.skin == nullptr; };
    return std::all_of(poses.begin(), poses.end(), own) ||
           std::all_of(_terms.begin(), _terms.end(),
                       [&](const ContactTerm& t) { return own(poses[t.colliding]) && own(poses[t.collider]); });
  };
  const bool fuse = fusable && (numChunks > 1 || (keepAdded && ownCoordinates()));
  // (VisitPlain in its AVX copy where the processor runs it: the law and the adders' sums inline)
  auto plain = [&](const ContactTerm& t, const RigidPose& a, const RigidPose& b, const Gap& gap, PartAdder& add,
                   PartAdder* alsoHessian, Record* r) {
    // (the arguments passed, not captured: the copy takes them in registers, as a call would)
    auto visit = [this](const ContactTerm& t, const RigidPose& a, const RigidPose& b, const Gap& gap, int want,
                        PartAdder& add, PartAdder* alsoHessian, Record* r) {
      return VisitPlain(t, a, b, gap, want, add, alsoHessian, r);
    };
    return CallAvxCopy(visit, t, a, b, gap, want, add, alsoHessian, r);
  };
  // (the general visit with its record in its AVX copy too: the law, the turning friction and the adders' sums, the
  // term's pending parts flushed there, as the term loop would flush them right after)
  auto recording = [&](const ContactTerm& t, const RigidPose& a, const RigidPose& b, Record& r, PartAdder& add,
                       PartAdder* alsoHessian) {
    auto visit = [this](const ContactTerm& t, const RigidPose& a, const RigidPose& b, Record& r, int want,
                        PartAdder& add, PartAdder* alsoHessian) {
      VisitRecordingFlat(t, a, b, r, want, add, false, alsoHessian);
      if (alsoHessian != nullptr) alsoHessian->Flush();
      add.Flush();
    };
    CallAvxCopy(visit, t, a, b, r, want, add, alsoHessian);
  };
  // With some gaps known, whether each pose keeps its gaps (PoseKeepsGaps, as GapKnown asks it) is decided once per
  // pose rather than for each term (each pose for each of its terms), where there are no more poses than terms (a
  // soft body's nodes are many more than its samples that touch); on the stack for a few poses.
  constexpr size_t kPosesOnStack = 256;
  uint8_t keepsOnStack[kPosesOnStack];
  std::vector<uint8_t> keepsElsewhere;
  const uint8_t* keeps = nullptr;
  if (record && known.some && poses.size() <= _terms.size()) {
    uint8_t* k = keepsOnStack;
    if (poses.size() > kPosesOnStack) {
      keepsElsewhere.resize(poses.size());
      k = keepsElsewhere.data();
    }
    for (size_t p = 0; p < poses.size(); ++p) k[p] = PoseKeepsGaps(poses[p], u, _recordedAt);
    keeps = k;
  }
  auto assemble = [&](size_t begin, size_t end, Assembly& into, Assembly* hessianInto) {
    PartAdder add(into, poses);
    if (keepAdded) {
      _addedEnergies.clear();
      _addedGradients.clear();
      add.Keep(&_addedEnergies, &_addedGradients);
    }
    std::optional<PartAdder> addHessian;
    if (hessianInto != nullptr) addHessian.emplace(*hessianInto, poses);
    if (keepAdded && fuse) {
      _addedHessianEnergies.clear();
      _addedHessianBlocks.clear();
      addHessian->Keep(&_addedHessianEnergies, nullptr, &_addedHessianBlocks);
    }
    for (size_t i = begin; i < end; ++i) {
      const ContactTerm& t = _terms[i];
      const RigidPose& a = poses[t.colliding];
      const RigidPose& b = poses[t.collider];
      if (record) {
        Record& r = _records[i];
        add.Begin(a, b, &r.gap.lever);
        const bool gapKnown =
            known.all || (known.some && (keeps != nullptr ? (keeps[t.colliding] & keeps[t.collider]) != 0
                                                          : GapKnown(known, a, b, u)));
        if (!gapKnown) MeasureInto(t, a, b, r.gap);
        // (an idle term still begins its term in the adders: a term between other bodies ends their run)
        if (addHessian) addHessian->Begin(a, b, &r.gap.lever);
        if (idle(t, r.gap)) {
          StartRecord(r, false);
        } else if (addHessian) {
          if (!(MayBePlain(t, a) && plain(t, a, b, r.gap, add, &*addHessian, &r))) {
            recording(t, a, b, r, add, &*addHessian);
          }
        } else if (!(MayBePlain(t, a) && plain(t, a, b, r.gap, add, nullptr, &r))) {
          recording(t, a, b, r, add, nullptr);
        }
        continue;  // (no part pending: the general visit flushes its own, the plain visit adds its sums at once)
      } else if (recordedGaps) {
        add.Begin(a, b, &_records[i].gap.lever);
        if (!idle(t, _records[i].gap) &&
            !(MayBePlain(t, a) &&
              plain(t, a, b, _records[i].gap, add, nullptr, nullptr))) {
          VisitTermFlat(t, a, b, _records[i].gap, want, add, static_cast<PartAdder*>(nullptr));
        }
      } else {
        const Gap gap = Measure(t, a, b);
        add.Begin(a, b, &gap.lever);
        if (!idle(t, gap) &&
            !(MayBePlain(t, a) && plain(t, a, b, gap, add, nullptr, nullptr))) {
          VisitTermFlat(t, a, b, gap, want, add, static_cast<PartAdder*>(nullptr));
        }
        add.Flush();
        continue;
      }
      add.Flush();
    }
    add.Finish();
    if (addHessian) addHessian->Finish();
  };
  if (numChunks <= 1) {
    Assembly* hessianInto = alsoHessian;
    if (fuse) {
      if (_hessianParts.empty()) _hessianParts.resize(1);
      hessianInto = &_hessianParts[0];
      hessianInto->Reset(int(u.size()), _hessianWant, true);
    }
    assemble(0, _terms.size(), out, hessianInto);
  } else {
    // The parts keep their storage from one evaluation to the next.
    std::vector<Assembly>& parts = _parts;
    const bool hessianParts = fuse || alsoHessian != nullptr;
    if (parts.size() < numChunks) parts.resize(numChunks);
    if (hessianParts && _hessianParts.size() < numChunks) _hessianParts.resize(numChunks);
    solver::ForEachChunk("contact assembly", numChunks, [&](size_t c) {
      parts[c].Reset(int(u.size()), out.Want(), true);
      Assembly* hessianPart = nullptr;
      if (hessianParts) {
        hessianPart = &_hessianParts[c];
        hessianPart->Reset(int(u.size()), fuse ? _hessianWant : alsoHessian->Want(), true);
      }
      assemble(c * kChunk, std::min(_terms.size(), (c + 1) * kChunk), parts[c], hessianPart);
    });
    out.MergeParts(parts, numChunks);
    if (alsoHessian != nullptr) {
      alsoHessian->MergeParts(_hessianParts, numChunks);
      _hessianKnown = false;  // (the parts are now those of u)
    }
  }
  if (fuse) {
    solver::CopyCoordinates(u, _hessianAt);
    _hessianKnown = true;
  }
  if (record) {
    if (!known.all) {
      solver::CopyCoordinates(u, _recordedAt);
      _gapsKnown = true;
    }
    _recorded = true;
  }
  // (the parts now hold this evaluation; they serve the next stage only as the gradient of records at the start)
  _partsRecorded = record && (numChunks > 1 || keepAdded) && _startedGapsInRecords == _terms.size();
  _partsWant = want;
}

bool Contacts::GapsAt(const Vector& u) const { return _gapsKnown && solver::SameCoordinates(_recordedAt, u); }

Contacts::KnownGaps Contacts::KnownGapsAt(const Vector& u) const {
  KnownGaps known;
  known.all = GapsAt(u);
  known.some = !known.all && _posesOfCoordinates && _gapsKnown && _recordedAt.size() == u.size() &&
               _records.size() == _terms.size();
  return known;
}

bool Contacts::RecordedAt(const Vector& u) const { return _recorded && GapsAt(u); }

const std::vector<Contacts::Record>& Contacts::RecordsAt(const Vector& u, const std::vector<RigidPose>& poses) const {
  if (RecordedAt(u)) return _records;
  _partsRecorded = _recordsHanded = false;  // (the records made again below)
  const KnownGaps known = KnownGapsAt(u);
  if (!known.all) _startedGapsInRecords = 0;
  if (!known.all && !known.some) _records.resize(_terms.size());
  auto none = [](const ContactTerm&, const RigidPose&, const Vec3&, const RigidPose&, const Vec3&, double, const Vec3&,
                 const Mat3d&, const Vec3&, const TurningNormal*) {};
  solver::ForEachIndex(_terms.size(), kTermChunk, [&](size_t i) {
    const ContactTerm& t = _terms[i];
    const RigidPose& a = poses[t.colliding];
    const RigidPose& b = poses[t.collider];
    VisitRecording(t, a, b, _records[i], Assembly::kGradient, none, !GapKnown(known, a, b, u));
  });
  solver::CopyCoordinates(u, _recordedAt);
  _gapsKnown = _recorded = true;
  return _records;
}

void Contacts::AddPairForces(const Vector& u, const std::vector<RigidPose>& poses, std::vector<solver::Vec3>& forces,
                             std::vector<solver::Vec3>& couples) const {
  // The acting terms between two movable bodies (those Start found, else found now), their forces and
  // couples summed in term order.
  const std::vector<Record>& records = RecordsAt(u, poses);
  const bool known = _betweenPoses == long(poses.size());
  const std::vector<uint32_t> found = known ? std::vector<uint32_t>{} : BetweenMovable(poses);
  // (the sums' storage and the bodies held in locals: Eigen's stores may alias anything, so
  // the compiler would load each again after every sum)
  solver::Vec3* const force = forces.data();
  solver::Vec3* const couple = couples.data();
  // A run of terms between the same two bodies (either way round: the samples of each against the other) sums
  // into locals, taken from the storage at the run's first term and put back at its end: each body's sums in
  // the same order, without a load of the last term's store in every sum.
  int body0 = -1, body1 = -1;
  // (set at a run's first term; zero before, for the compiler, which cannot tell)
  solver::Vec3 force0 = solver::Vec3::Zero(), force1 = force0, couple0 = force0, couple1 = force0;
  auto endRun = [&]() {
    if (body0 < 0) return;
    force[body0] = force0;
    couple[body0] = couple0;
    force[body1] = force1;
    couple[body1] = couple1;
    body0 = body1 = -1;
  };
  for (const uint32_t i : known ? _between : found) {
    const Record& r = records[i];
    if (!r.acts) continue;
    const int colliding = _terms[i].colliding, collider = _terms[i].collider;
    const bool forward = colliding == body0 && collider == body1;
    if (!forward && !(colliding == body1 && collider == body0)) {
      endRun();
      if (colliding == collider) {  // (one body: its sums in storage, as they come)
        force[colliding] -= r.force;
        force[collider] += r.force;
        couple[colliding] += r.spin;
        couple[collider] += r.couple;
        if (r.answered >= 0) couple[r.answered] += r.answer;
        continue;
      }
      body0 = colliding;
      body1 = collider;
      force0 = force[body0];
      couple0 = couple[body0];
      force1 = force[body1];
      couple1 = couple[body1];
    }
    if (colliding == body0) {
      force0 -= r.force;
      force1 += r.force;
      couple0 += r.spin;
      couple1 += r.couple;
    } else {
      force1 -= r.force;
      force0 += r.force;
      couple1 += r.spin;
      couple0 += r.couple;
    }
    if (r.answered == body0) {
      couple0 += r.answer;
    } else if (r.answered == body1) {
      couple1 += r.answer;
    } else if (r.answered >= 0) {
      couple[r.answered] += r.answer;
    }
  }
  endRun();
}

solver::ChunkParts<Contacts::Acting> Contacts::Report(const Vector& u, const std::vector<RigidPose>& poses) const {
  solver::ChunkParts<Acting> acting;
  Report(u, poses, acting);
  return acting;
}

void Contacts::Report(const Vector& u, const std::vector<RigidPose>& poses, solver::ChunkParts<Acting>& acting) const {
  const std::vector<Record>& records = RecordsAt(u, poses);
  solver::GatherParts<Acting>(
      _terms.size(), kTermChunk,
      [&](size_t begin, size_t end, std::vector<Acting>& out) {
        for (size_t i = begin; i < end; ++i) {
          if (records[i].acts) out.push_back(ActingOf(i));
        }
      },
      acting);
}

double Contacts::MaxStepFraction(const std::vector<RigidPose>& from, const std::vector<RigidPose>& to) const {
  return MaxStepFraction(from, to, nullptr);
}

double Contacts::MaxStepFraction(const Vector& u, const Vector&, const std::vector<RigidPose>& from,
                                 const std::vector<RigidPose>& to) const {
  // The gaps at u: the records', or the stage start's at u = 0.
  if (GapsAt(u)) {
    return MaxStepFraction(from, to, [&](size_t i) -> const Gap& { return _records[i].gap; });
  }
  const bool atStart = _startGaps.size() == _terms.size() &&
                       std::all_of(u.data(), u.data() + u.size(), [](double v) { return v == 0.0; });
  if (atStart) return MaxStepFraction(from, to, [&](size_t i) -> const StartGap& { return _startGaps[i]; });
  return MaxStepFraction(from, to, nullptr);
}

template <typename KnownGap>
double Contacts::MaxStepFraction(const std::vector<RigidPose>& from, const std::vector<RigidPose>& to,
                                 const KnownGap& knownGap) const {
  // (a term flattened: its turns of 3-vectors inline, not calls)
  const size_t aheadEnd = AheadEnd(_terms.size());
  auto term = [&](size_t i) __attribute__((flatten)) {
    if (i < aheadEnd) {
      const ContactTerm& next = _terms[i + kTermsAhead];
      PrefetchLines(next.threshold, next.colliding, next.r, next.colliderCom);
      if constexpr (!std::is_same_v<KnownGap, std::nullptr_t>) {
        const auto& gap = knownGap(i + kTermsAhead);
        PrefetchLines(gap.colliderOffset, gap.distance);
      }
    }
    const ContactTerm& t = _terms[i];
    auto local = [&](const std::vector<RigidPose>& poses) {
      const RigidPose& a = poses[t.colliding];
      const RigidPose& b = poses[t.collider];
      return Vec3(TurnedBack(b.R, a.Point(t.r) - b.x) + t.colliderCom);
    };
    auto distance = [&](const Vec3& y) {
      Real3 gradient;
      return ColliderDistance(*t.shape, Real3{{y.x(), y.y(), y.z()}}, gradient) - t.radius;
    };
    Vec3 y0;
    double start;
    if constexpr (std::is_same_v<KnownGap, std::nullptr_t>) {
      y0 = local(from);
      start = distance(y0);
    } else {
      const auto& gap = knownGap(i);  // (a Gap, or a StartGap)
      y0 = gap.colliderOffset + t.colliderCom;
      start = gap.distance;
    }
    const Vec3 y1 = local(to);
    const double lengthSquared = (y1 - y0).squaredNorm();
    if (!(lengthSquared > 0.0)) return 1.0;
    const double slack = std::max(0.1 * t.smoothing, 1e-4);
    const double limit = std::min(start, t.threshold - 2.0 * t.smoothing) - slack;
    // Advances along the path by the clearance (never past the collider); stops at the whole move,
    // at once when the clearance covers it (a resting sample, usually).
    double s = 0.0, clearance = start - limit;
    if (clearance > 0.0 && clearance * clearance >= lengthSquared) return 1.0;
    const double length = std::sqrt(lengthSquared);
    for (int iteration = 0; iteration < 200; ++iteration) {
      if (!(clearance > 1e-9 * (1.0 + length))) break;  // reached the limit depth
      s += clearance / length;
      if (s >= 1.0) break;
      clearance = distance(y0 + s * (y1 - y0)) - limit;
    }
    return s;
  };
  // (a chunk of terms at a time in the AVX copy: entered once per chunk, its terms inline; the least of the chunks'
  // least fractions, each from 1, is MinOver's over the terms)
  auto chunk = [&](size_t begin, size_t end) __attribute__((flatten)) {
    double least = 1.0;
    for (size_t i = begin; i < end; ++i) least = std::min(least, term(i));
    return least;
  };
  const size_t n = _terms.size();
  const double fraction = solver::MinOver((n + kTermChunk - 1) / kTermChunk, 1, 1.0, [&](size_t c) {
    return CallAvxCopy(chunk, c * kTermChunk, std::min(n, (c + 1) * kTermChunk));
  });
  return std::max(fraction, 0.0);
}

}  // namespace kelvo::energies
