// ArticulatedStage::MakeContactEnergy: which samples may touch a link, or be touched by one, within
// the step. Links with a shape are colliders and colliding bodies at once, against rigid bodies,
// against the links of other articulated bodies and against the links of their own body (the pairs
// the body's link-contact table enables; the layers and the actor filter decide the other pairs, by
// the links' own contact ids). Soft contact samples collide with them (not the flesh of a
// soft-skinned actor with its own skeleton), and so do the node samples of rods and shells. As between
// rigid bodies, a pair with a sphere or a plane uses one direction (the sphere's centre, or the other body's samples against the plane;
// the other direction when that one is filtered out), any other pair both. Link and skin samples meet
// the surfaces of soft bodies, and the nodes of point-cloud links the segments and triangles of rods and
// shells (the soft-surface term). Samples are kept when
// their distance at the start is below the larger reach of the two sides plus twice the distance
// the step can cover.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "base/avx_target.h"
#include "bodies/articulated/articulated_stage.h"
#include "bodies/soft/soft_stage.h"
#include "solver/eigen_convert.h"
#include "collision/sample_search_memory.h"
#include "collision/separation.h"
#include "collision/shape.h"

namespace kelvo::bodies {

namespace {

using physics::Shape;
using physics::ShapeType;


// A rigid body or a link, as the search sees it at the start of the step: its shape frame (R, and
// the centre of mass at `com`, `comInShape` in the shape frame), contact parameters and how fast
// any point of it may move.
struct SearchSide {
  const Shape* shape = nullptr;     // the samples' shape
  const Shape* collider = nullptr;  // what the other side's samples meet (null: nothing)
  Mat3d R = Mat3d::Identity();
  Vec3 com = Vec3::Zero();
  Vec3 comInShape = Vec3::Zero();
  const ContactParams* contact = nullptr;
  // Its shares of the sample reach rule as a colliding side and as a collider (physics::SideReach),
  // without and with the extra threshold padding: made once with `contact`, read by every pair.
  double reach = 0.0, reachPadded = 0.0;
  uint32_t layer = 0;
  uint32_t contactId = 0;  // for the actor filter (a rigid body's index, a link's LinkContactId)
  bool isStatic = false;
  bool pointCloud = false;    // only point clouds meet its collider
  bool padThreshold = false;  // its samples take the colliders' extra threshold padding
  double speed = 0.0;
  double radius = 0.0;  // of a sphere about the centre of mass holding the shape (infinite for a plane)
  // Its pose in the contact energy (a link's is given when first used; the link search clears a kept
  // list's before it reads it in place).
  mutable int index = -1;
  // The contact samples of its shape (its boundary quadrature points; null for a plane).
  const physics::BoundarySamples* boundary = nullptr;
  // The owners of `boundary` and `collider` (a search's record holds them).
  const std::shared_ptr<const physics::BoundarySamples>* heldBoundary = nullptr;
  const std::shared_ptr<const Shape>* heldCollider = nullptr;

  // The box holding its samples (shape frame), when first needed.
  mutable bool boxed = false;
  mutable Vec3 boxCenter, boxHalf;
  // The origin of its shape frame, when first needed (its placement is made once, before any pair:
  // every pair it is in reads it).
  mutable bool placed = false;
  mutable Vec3 origin = Vec3::Zero();

  const Vec3& Origin() const {
    if (!placed) {
      origin = com - R * comInShape;
      placed = true;
    }
    return origin;
  }
  // What the checks of the held records read of it (HoldsFor), when first needed: its shape frame's rotation and
  // origin as a record keeps them, the lengths of the origin and of `comInShape`, and the farthest sample from
  // the origin (every pair it is in reads the same).
  struct Held {
    physics::Mat3 R;
    Real3 origin;
    double originLength, comLength, reach;
  };
  mutable bool held = false;
  mutable Held heldPlace;
  const Held& HeldPlace() const {
    if (!held) {
      heldPlace.R = physics::FromEigenMatrix(R);
      heldPlace.origin = physics::FromEigen(Origin());
      heldPlace.originLength = Origin().norm();
      heldPlace.comLength = comInShape.norm();
      heldPlace.reach = heldPlace.comLength + radius;
      held = true;
    }
    return heldPlace;
  }
  // The box it is when it is a box that is its own collider (in its shape frame), with the lengths of its centre and
  // half extents, when first needed (BoxesApart: every pair it is in reads the same); null for any other shape.
  mutable int8_t boxState = -1;  // (-1: not made yet, 0: no such box, 1: made)
  mutable physics::OrientedBox ownBox;
  mutable double boxCenterLength = 0.0, boxHalfLength = 0.0;
  const physics::OrientedBox* OwnBox() const {
    if (boxState < 0) {
      boxState = 0;
      if (shape->GetType() == ShapeType::eBox && collider == shape) {
        ownBox = physics::OrientedBox{Origin(), R, physics::ToEigen(shape->GetHalfExtents())};
        if (ownBox.half.allFinite()) {
          boxCenterLength = ownBox.center.norm();
          boxHalfLength = ownBox.half.norm();
          boxState = 1;
        }
      }
    }
    return boxState > 0 ? &ownBox : nullptr;
  }

  void SetContact(const ContactParams& c) {
    contact = &c;
    reach = physics::SideReach(c, false);
    reachPadded = physics::SideReach(c, true);
  }
  Vec3 World(const Real3& local) const { return com + R * (physics::ToEigen(local) - comInShape); }
  // Whether no sample of it can come within `limit` (the sample radius aside) of the collider of
  // `b`: a lower bound of the distance from the box of its samples to an analytic collider. False
  // when not known.
  bool SamplesBeyond(const SearchSide& b, double limit) const {
    const physics::ShapeType type = b.collider->GetType();
    if (type != ShapeType::eBox && type != ShapeType::eSphere && type != ShapeType::ePlane) return false;
    if (!boxed) {
      Vec3 lo = Vec3::Constant(std::numeric_limits<double>::infinity()), hi = -lo;
      for (const Real3& p : boundary->points) {
        lo = lo.cwiseMin(physics::ToEigen(p));
        hi = hi.cwiseMax(physics::ToEigen(p));
      }
      boxCenter = 0.5 * (lo + hi);
      boxHalf = 0.5 * (hi - lo);
      boxed = true;
    }
    if (!boxHalf.allFinite()) return false;
    physics::OrientedBox box;
    box.center = com + R * (boxCenter - comInShape);
    box.R = R;
    box.half = boxHalf;
    const Vec3& origin = b.Origin();  // of the collider's frame
    double bound = 0.0, scale = 0.0;
    if (type == ShapeType::eBox) {
      const physics::OrientedBox other{origin, b.R, physics::ToEigen(b.collider->GetHalfExtents())};
      scale = other.half.norm();
      bound = physics::BoxBoxSeparation(box, other, limit + Margin(box.center, box.half, origin, scale));
    } else if (type == ShapeType::eSphere) {
      bound = physics::BoxSphereSeparation(box, origin, b.collider->GetRadius());
      scale = b.collider->GetRadius();
    } else {
      const Vec3 normal = b.R * physics::ToEigen(b.collider->GetPlaneNormal());
      bound = physics::BoxHalfSpaceSeparation(box, normal, b.collider->GetPlaneOffset() + normal.dot(origin));
      scale = std::fabs(b.collider->GetPlaneOffset());
    }
    return bound > limit + Margin(box.center, box.half, origin, scale);
  }
  // A box in its shape frame (lo, hi) holding every point within `limit` of the collider of `b`
  // when that is a box or a sphere (false otherwise): its samples outside cannot touch.
  bool SampleWindow(const SearchSide& b, double limit, Vec3& lo, Vec3& hi) const {
    const physics::ShapeType type = b.collider->GetType();
    if (type != ShapeType::eBox && type != ShapeType::eSphere) return false;
    const Vec3& origin = b.Origin();  // of the collider's frame
    const Vec3 center = R.transpose() * (origin - com) + comInShape;
    const Vec3 half = type == ShapeType::eBox
                          ? Vec3((R.transpose() * b.R).cwiseAbs() * physics::ToEigen(b.collider->GetHalfExtents()))
                          : Vec3::Constant(b.collider->GetRadius());
    const Vec3 reach = half + Vec3::Constant(limit + Margin(center, half, origin, 0.0) + Margin(com, comInShape, center, 0.0));
    lo = center - reach;
    hi = center + reach;
    return reach.allFinite();
  }
  // A margin far above the rounding of the bounds of points at these distances from the origin.
  static double Margin(const Vec3& a, const Vec3& b, const Vec3& c, double d) {
    return 1e-9 * (1.0 + a.norm() + b.norm() + c.norm() + d);
  }
  double Distance(const Vec3& p) const {
    Vec3 normal;
    return Distance(p, normal);
  }
  // With the collider's outward normal there (world).
  double Distance(const Vec3& p, Vec3& normal) const {
    const Vec3 q = R.transpose() * (p - com) + comInShape;
    Real3 gradient;
    const double d = collider->SignedDistance(Real3{{q.x(), q.y(), q.z()}}, gradient);
    normal = R * physics::ToEigen(gradient);
    return d;
  }
};

double BoundingRadius(const Shape& shape, const Vec3& comInShape) {
  if (shape.IsPlane()) return std::numeric_limits<double>::infinity();
  return (physics::ToEigen(shape.GetBoundsCenter()) - comInShape).norm() + physics::ToEigen(shape.GetBoundsHalfExtents()).norm();
}

struct LinkSearchSide : SearchSide {
  const energies::ArticulatedTerm* term = nullptr;  // null for a welded body's link
  const physics::ArticulatedBody* body = nullptr;
  int link = 0;
  Mat3d shapeR = Mat3d::Identity();
  LinkFrame frame;  // at the start
};

// A soft body whose surface link and skin samples may meet: its world id, its first node pose and the
// bounds and largest speed of its nodes; its surface follows its nodes once it is first needed.
struct SoftSurfaceSide {
  uint32_t id = 0;
  const physics::SoftBody* body = nullptr;
  int firstPose = 0;
  Vec3 lo, hi;
  double speed = 0.0;
  bool refitted = false;
  int seed = 0;
};

// The links with a contact shape: of the bodies in the stage, and of welded bodies (static), in the
// order of the bodies and their links (the n-th is the broad phase's link side of index n).
std::vector<LinkSearchSide> ContactLinks(const physics::SlotList<physics::ArticulatedBody>& stageBodies,
                                         const ArticulatedStage& stage) {
  std::vector<LinkSearchSide> sides;
  std::vector<LinkFrame> weldedFrames;
  size_t numLinks = 0;
  for (const auto& owned : stageBodies) numLinks += size_t(static_cast<const physics::ArticulatedBody&>(owned).NumLinks());
  sides.reserve(numLinks);
  for (const auto& owned : stageBodies) {
    const physics::ArticulatedBody& body = owned;
    if (!body.alive) continue;
    const energies::ArticulatedTerm* term = stage.TermOf(&body);
    if (term == nullptr && body.NumDofs() > 0) continue;
    if (term == nullptr) body.Frames(weldedFrames);
    for (int l = 0; l < body.NumLinks(); ++l) {
      const Shape* shape = body.shapes[size_t(l)].get();
      if (shape == nullptr || shape->IsPlane()) continue;
      const LinkFrame& f = term != nullptr ? term->startFrames[size_t(l)] : weldedFrames[size_t(l)];
      LinkSearchSide& s = sides.emplace_back();  // (made in place: the side is large)
      s.term = term;
      s.body = &body;
      s.frame = f;
      s.isStatic = term == nullptr;
      s.link = l;
      s.shape = shape;
      s.collider = body.colliders[size_t(l)].get();
      s.shapeR = body.shapeR[size_t(l)];
      s.R = f.R * s.shapeR;
      s.com = f.com;
      s.comInShape = s.shapeR.transpose() * (body.model.ComLocal(l) - body.shapeP[size_t(l)]);
      s.SetContact(body.contact[size_t(l)]);
      s.layer = body.layer[size_t(l)];
      s.contactId = physics::LinkContactId(body.slot, uint32_t(l));
      s.boundary = body.samples[size_t(l)].get();
      s.heldBoundary = &body.samples[size_t(l)];
      s.heldCollider = &body.colliders[size_t(l)];
      if (s.boundary != nullptr && size_t(l) < body.sampleBoxCenter.size()) {  // (made with the samples)
        s.boxCenter = body.sampleBoxCenter[size_t(l)];
        s.boxHalf = body.sampleBoxHalf[size_t(l)];
        s.boxed = true;
      }
      s.pointCloud = body.pointCloud[size_t(l)] != 0;
      s.padThreshold = body.padThreshold[size_t(l)] != 0;
      s.radius = BoundingRadius(*shape, s.comInShape);
      if (s.collider != nullptr) s.radius = std::max(s.radius, BoundingRadius(*s.collider, s.comInShape));
      s.speed = Vec3(&body.linkVelocities[size_t(l) * 6]).norm() +
                Vec3(&body.linkVelocities[size_t(l) * 6 + 3]).norm() * s.radius;
    }
  }
  return sides;
}

// A bound of the speed of skin sample n of `body` at the start.
double SkinSampleSpeed(const physics::ArticulatedBody& body, size_t n) {
  const physics::BlendedPoints& skin = body.skin->samples;
  double speed = 0.0;
  for (int i = skin.first[n]; i < skin.first[n + 1]; ++i) {
    const size_t l = size_t(skin.link[size_t(i)]);
    speed += std::fabs(skin.weight[size_t(i)]) * (Vec3(&body.linkVelocities[l * 6]).norm() +
                                                  Vec3(&body.linkVelocities[l * 6 + 3]).norm() * skin.offset[size_t(i)].norm());
  }
  return speed;
}

// The frames of the links of `body` at the stage start (of its term, or of a welded body), into `welded`
// for a welded one; false when the body takes no part.
const std::vector<LinkFrame>* StartFrames(const physics::ArticulatedBody& body, const ArticulatedStage& stage,
                                          std::vector<LinkFrame>& welded) {
  const energies::ArticulatedTerm* term = stage.TermOf(&body);
  if (term != nullptr) return &term->startFrames;
  if (body.NumDofs() > 0) return nullptr;
  body.Frames(welded);
  return &welded;
}

// A skin's side of the broad phase: the box of its samples at the start and its fastest sample's speed
// (its samples meet colliders; nothing meets a skin).
physics::ContactSide SkinContactSide(const physics::ArticulatedBody& body, const std::vector<LinkFrame>& frames,
                                     bool isStatic, double h) {
  const physics::ArticulatedSkin& bound = *body.skin;
  physics::ContactSide side;
  side.kind = physics::ContactSideKind::kSkin;
  side.index = body.slot;
  side.contactId = physics::LinkContactId(body.slot, 0);
  side.layer = bound.layer;
  side.isStatic = isStatic;
  side.collider = false;
  double fastest = 0.0;
  for (size_t n = 0; n < bound.samples.Size(); ++n) {
    const Vec3 x = bound.samples.Position(n, frames);
    side.bounds.Add(x.x(), x.y(), x.z());
    fastest = std::max(fastest, SkinSampleSpeed(body, n));
  }
  side.pad = physics::ContactPad(bound.contact, 0.0, fastest, h);
  return side;
}

// A link's side of the broad phase: the box of the sphere about its centre of mass that holds its
// shape and collider.
physics::ContactSide LinkContactSide(const LinkSearchSide& l, uint32_t index, double h) {
  physics::ContactSide side;
  side.kind = physics::ContactSideKind::kLink;
  side.index = index;
  side.contactId = l.contactId;
  side.layer = l.layer;
  side.isStatic = l.isStatic;
  side.samples = l.boundary != nullptr;
  side.collider = l.collider != nullptr;
  side.pointCloud = side.onlyPointClouds = l.pointCloud;
  side.bounds.Add(l.com.x() - l.radius, l.com.y() - l.radius, l.com.z() - l.radius);
  side.bounds.Add(l.com.x() + l.radius, l.com.y() + l.radius, l.com.z() + l.radius);
  side.pad = physics::ContactPad(*l.contact, l.boundary != nullptr ? l.boundary->radius : 0.0, l.speed, h);
  return side;
}

struct LinkContactSearch {
  double h;
  const ExperimentalEvalParams& eval;
  const physics::ContactFilter& filter;
  const physics::BroadPhase& broad;
  size_t numPoses;
  // What the last search found per pair of sides (link samples against rigid bodies and other links),
  // taken where it holds (HoldsFor); this search's records go to its spare lists.
  physics::SampleSearchMemory& memory;
  std::vector<energies::ArticulatedLinkContacts::Link> links{};  // the links used, in index order
  std::vector<energies::ContactTerm> outside{}, self{};
  std::vector<energies::SoftSurfaceContactTerm> surface{};  // link and skin samples on soft surfaces
  // The links with a contact shape: `made`, or the stage's kept list read in place (CollectLinks).
  const std::vector<LinkSearchSide>* sides = nullptr;
  std::vector<LinkSearchSide> made{};
  std::vector<SearchSide> rigid{};           // the rigid bodies with a shape, their pose as index
  std::vector<SoftSurfaceSide> softSides{};  // the soft bodies with a surface

  // A sample at world point p (of a body whose pose `index()` gives, at `offset` from its centre of mass in
  // its pose's axes; a sphere's centre with `radius`) against the surface of `soft`, with the reach
  // `reach` beyond the radius. A boundary sample has its face normal `normal` (its pose's axes, R the
  // pose's rotation at the start; none for a sphere or a node) and, at a corner, the normals
  // `neighbours` of the other faces there (turned by `neighbourR`). False when it cannot touch.
  bool OnSurface(SoftSurfaceSide& soft, const Vec3& p, const Vec3& offset, double radius, double reach,
                 const Vec3* normal, Span<const Real3> neighbours, const Mat3d& R, const Mat3d& neighbourR,
                 const ContactParams& contact, bool padded, double area, uint32_t colliding, uint32_t sample,
                 const std::function<int()>& index) {
    const double limit = reach + radius;
    if (((p - soft.hi).array() > limit).any() || ((soft.lo - p).array() > limit).any()) return false;
    const physics::SoftBody& B = *soft.body;
    if (!soft.refitted) B.surface->Refit(B);
    soft.refitted = true;
    physics::SoftSurfaceCollider::Hit hit;
    if (!B.surface->Find(B, p, limit, hit, soft.seed)) return false;
    // (a sample on a sharp corner touches as its face's only while that face turns towards the surface
    // about as much as the others there, as against rigid colliders)
    if (normal != nullptr && neighbours.size > 0 && B.contact.maxAlignmentNormals < 1.0 &&
        !energies::FaceTakesSample(R * *normal, neighbours, neighbourR, hit.normal)) {
      return false;
    }
    energies::SoftSurfaceContactTerm t;
    TakeSurfaceHit(hit, soft.firstPose, t);
    t.node = index();
    t.offset = offset;
    t.radius = radius;
    energies::SetPairCoefficients(contact, B.contact, false, area, t);
    t.threshold = B.contact.GetPenaltyThresholdDist(padded);
    t.area = area;
    t.fadeFriction = eval.fadeFriction;
    t.hasNormal = normal != nullptr;
    if (normal != nullptr) t.sampleNormal = *normal;
    t.sharpCorner = neighbours.size > 0;
    t.colliding = colliding;
    t.collider = physics::SoftContactId(soft.id);
    t.sample = sample;
    surface.push_back(t);
    return true;
  }

  // A new term at the end of `terms`, made in place, which start with room for a typical body's
  // contacts: the terms are large, and growing a vector from empty copies each of them several times over.
  static energies::ContactTerm& Keep(std::vector<energies::ContactTerm>& terms) {
    if (terms.capacity() == 0) terms.reserve(kTermsAtFirst);
    return terms.emplace_back();
  }
  static constexpr size_t kTermsAtFirst = 128;

  int IndexOf(const LinkSearchSide& l) {
    if (l.index < 0) {
      l.index = int(numPoses + links.size());
      links.push_back({l.term, l.body, l.link, l.shapeR, l.frame});
    }
    return l.index;
  }

  // The distance within which the samples of `a` are kept against the collider of `b`.
  // (from the sides' shares, made once with their contact settings)
  double Limit(const SearchSide& a, const SearchSide& b) const {
    return physics::SampleReach(a.reach, a.padThreshold ? b.reachPadded : b.reach, 2.0 * h * (a.speed + b.speed));
  }
  // Whether the spheres about the centres of mass holding `a` and `b` lie farther apart than `limit`.
  static bool Apart(const SearchSide& a, const SearchSide& b, double limit) {
    return (a.com - b.com).norm() > a.radius + b.radius + limit;
  }
  // Whether no sample of either side can come within reach of the other, both being boxes that are
  // their own colliders: their boxes lie farther apart than either direction's limit (the boxes of
  // the samples lie within them, so SamplesBeyond would turn both directions down). False when not
  // known. `limitAB`, `limitBA`: Limit(a, b) and Limit(b, a).
  bool BoxesApart(const SearchSide& a, const SearchSide& b, double limitAB, double limitBA) const {
    const physics::OrientedBox* boxA = a.OwnBox();
    const physics::OrientedBox* boxB = boxA != nullptr ? b.OwnBox() : nullptr;
    if (boxB == nullptr) return false;
    auto reach = [](const SearchSide& from, double limit) {
      return limit + (from.boundary != nullptr ? from.boundary->radius : 0.0);
    };
    // (a margin far above the rounding of either direction's own test)
    const double margin =
        1e-6 * (1.0 + a.boxCenterLength + b.boxCenterLength + a.boxHalfLength + b.boxHalfLength);
    const double enough = std::max(reach(a, limitAB), reach(b, limitBA)) + margin;
    return physics::BoxBoxSeparation(*boxA, *boxB, enough) > enough;
  }
  // The band of limits a search of the samples of `a` against `b` at `limit` answers for: an eighth of
  // the step's travel either side, and a 64th of the limit (the room that lets a link at rest, whose
  // placement changes in its last bits from step to step, keep its samples).
  physics::LimitBand BandOf(const SearchSide& a, const SearchSide& b, double limit) const {
    const double margin = 0.25 * h * (a.speed + b.speed) + limit / 64.0;
    return physics::LimitBand{limit - margin, limit, limit + margin};
  }
  // Whether the last search's record `kept` of the samples of `a` against the collider of `b` holds at
  // `limit`: the same samples and collider, and a collider and placements for which its band holds
  // (SampleSearchMemory::Record::HoldsAt).
  static bool HoldsFor(const physics::SampleSearchMemory::Record& kept, const SearchSide& a, const SearchSide& b,
                       double limit) {
    if (!kept.holds || kept.samples.get() != a.boundary || kept.collider.get() != b.collider) return false;
    const ShapeType type = b.collider->GetType();
    if (!physics::SampleSearchMemory::Record::DistanceFollowsPoints(type)) return false;
    const SearchSide::Held &src = a.HeldPlace(), &dst = b.HeldPlace();
    const double reach = src.reach;  // (of the samples from their frame's origin)
    const double scale = 1.0 + src.originLength + dst.originLength + reach + dst.comLength +
                         (type == ShapeType::ePlane ? std::fabs(b.collider->GetPlaneOffset()) : b.radius);
    return kept.HoldsAt(src.R, src.origin, dst.R, dst.origin, reach, scale, limit);
  }
  // What the terms of one direction of a pair share: the sides' pose indices and the coefficients of a unit
  // area (made by the pair's first term: a link's index is asked for only when it is used).
  struct PairFields {
    bool made = false;
    int colliding = 0, collider = 0;
    bool sphereSample = false;
    energies::ContactCoefficients unit;
  };
  // A term of sample s of `a` against the collider of `b` at the end of `terms`.
  void AddTerm(const SearchSide& a, const std::function<int()>& indexA, const SearchSide& b,
               const std::function<int()>& indexB, uint32_t s, PairFields& pair,
               std::vector<energies::ContactTerm>& terms) {
    if (!pair.made) {
      pair.colliding = indexA();
      pair.collider = indexB();
      pair.sphereSample = a.shape->GetType() == ShapeType::eSphere;
      energies::SetPairCoefficients(*a.contact, *b.contact, b.isStatic, 1.0, pair.unit);
      pair.unit.threshold = b.contact->GetPenaltyThresholdDist(a.padThreshold);
      pair.unit.fadeFriction = eval.fadeFriction;
      pair.made = true;
    }
    const physics::BoundarySamples& samples = *a.boundary;
    const Real3& point = samples.points[s];
    energies::ContactTerm& t = Keep(terms);
    t.colliding = pair.colliding;
    t.collider = pair.collider;
    t.sample = s;
    t.r = physics::ToEigen(point) - a.comInShape;
    t.radius = samples.radius;
    t.sphereSample = pair.sphereSample;
    energies::SetBoundarySampleNormals(samples, s, t);
    const double area = samples.weights[s];
    t.area = area;
    t.shape = b.collider;
    t.colliderCom = b.comInShape;
    static_cast<energies::ContactCoefficients&>(t) = pair.unit;
    t.stiffness = pair.unit.stiffness * area;  // (the penalty times 1, exactly the penalty)
    t.explicitNormals = eval.explicitNormals;
  }
  // The samples of `a` within band.limit of the collider of `b` (the sample radius aside), as terms at
  // the end of `terms`; returns whether the same samples are within every limit of the band (each
  // sample measured within its bottom or beyond its top, or out of reach at its top).
  bool Search(const SearchSide& a, const std::function<int()>& indexA, const SearchSide& b,
              const std::function<int()>& indexB, const physics::LimitBand& band,
              PairFields& pair, std::vector<energies::ContactTerm>& terms) {
    const physics::BoundarySamples& samples = *a.boundary;
    const double limit = band.limit;
    // (no sample is found when the whole pair is out of reach at the limit; none anywhere in the band
    // when it is out of reach at its top)
    const bool beyond = Apart(a, b, limit) || a.SamplesBeyond(b, limit + samples.radius);
    if (beyond && (Apart(a, b, band.hi) || a.SamplesBeyond(b, band.hi + samples.radius))) return true;
    bool steady = band.lo <= limit && limit <= band.hi;  // (false for a limit that is not a number)
    Vec3 lo = Vec3::Zero(), hi = Vec3::Zero(), loTop = Vec3::Zero(), hiTop = Vec3::Zero();  // (set when windowed)
    const bool windowed = a.SampleWindow(b, limit + samples.radius, lo, hi);
    const bool windowedTop = windowed && a.SampleWindow(b, band.hi + samples.radius, loTop, hiTop);
    // (axis by axis, leaving at the first one outside: most samples lie outside the window; a coordinate
    // that is not a number is outside no bound)
    auto inside = [](const Real3& p, const Vec3& from, const Vec3& to) {
      return !(p[0] < from.x() || p[0] > to.x() || p[1] < from.y() || p[1] > to.y() || p[2] < from.z() || p[2] > to.z());
    };
    const size_t numSamples = samples.Size();  // (not read again after each term made)
    for (size_t s = 0; s < numSamples; ++s) {
      const Real3& point = samples.points[s];
      if (windowedTop && !inside(point, loTop, hiTop)) continue;
      const bool reached = !beyond && (!windowed || inside(point, lo, hi));
      // (a sample out of reach at the limit is not found; once a sample has left the search unsteady,
      // measuring it would tell nothing more)
      if (!reached && !steady) continue;
      const double distance = b.Distance(a.World(point)) - samples.radius;
      const bool found = reached && distance < limit;
      if (!(found ? distance < band.lo : distance >= band.hi)) steady = false;
      if (found) AddTerm(a, indexA, b, indexB, uint32_t(s), pair, terms);
    }
    return steady;
  }
  // The samples of `a` against the collider of `b` (sameBody: links of one body); false when none may
  // touch. A link's pose index is asked for only when it is used. `record`: where this search records
  // them (null: nowhere), `kept`: the last search's record of the pair's direction (null: none).
  bool Generate(const SearchSide& a, const std::function<int()>& indexA, const SearchSide& b,
                const std::function<int()>& indexB, bool sameBody, physics::SampleSearchMemory::Record* record,
                physics::SampleSearchMemory::Record* kept) {
    // The samples: the boundary samples of the rigid body's or the link's shape (its nodes for a point cloud).
    if (a.boundary == nullptr) return false;
    std::vector<energies::ContactTerm>& terms = sameBody ? self : outside;
    const size_t first = terms.size();
    const double limit = Limit(a, b);
    PairFields pair;
    if (kept != nullptr && record != nullptr && HoldsFor(*kept, a, b, limit)) {
      for (const uint32_t s : kept->found) AddTerm(a, indexA, b, indexB, s, pair, terms);
      swap(*record, *kept);
      kept->holds = false;
      return terms.size() > first;
    }
    const physics::LimitBand band = BandOf(a, b, limit);
    const bool steady = Search(a, indexA, b, indexB, band, pair, terms);
    if (record != nullptr && steady && a.heldBoundary != nullptr && b.heldCollider != nullptr) {
      const SearchSide::Held &src = a.HeldPlace(), &dst = b.HeldPlace();
      record->Keep(*a.heldBoundary, *b.heldCollider, src.R, src.origin, dst.R, dst.origin, 0.0, band, terms, first,
                   [](const energies::ContactTerm& t) { return t.sample; });
      record->holds = true;
    }
    return terms.size() > first;
  }

  // Both directions of a pair by the rule of the rigid bodies; `ab` and `ba` tell which the filters
  // allow, `sideA` and `sideB` are the sides' indices in the broad phase (the pair's key in the
  // search's memory). Returns whether any sample was added.
  bool Pair(const SearchSide& a, const std::function<int()>& fa, const SearchSide& b, const std::function<int()>& fb, bool ab,
            bool ba, bool sameBody, uint32_t sideA, uint32_t sideB) {
    physics::ChooseDirections(a.shape->GetType(), b.shape->GetType(), a.collider != a.shape || b.collider != b.shape,
                              ab, ba);
    // This search's records of the pair (a's samples, then b's) and the last search's.
    const uint64_t key = sideA < sideB ? uint64_t(sideA) << 32 | sideB : uint64_t(sideB) << 32 | sideA;
    const size_t first = sideA < sideB ? 0 : 1;
    memory.sparePairs.push_back(key);
    std::vector<physics::SampleSearchMemory::Record>& records = memory.spareRecords;
    const size_t at = 2 * (memory.sparePairs.size() - 1);
    if (records.size() < at + 2) records.resize(at + 2);
    records[at].holds = records[at + 1].holds = false;
    bool any = false;
    if (ab) any = Generate(a, fa, b, fb, sameBody, &records[at + first], memory.Last(key, first)) || any;
    if (ba) any = Generate(b, fb, a, fa, sameBody, &records[at + 1 - first], memory.Last(key, 1 - first)) || any;
    return any;
  }
  // Starts and ends the pairs' searches (AgainstRigid, BetweenLinks) with the memory: their pairs come
  // in the order of their keys (the rigid bodies' sides before the links', each kind in order); should
  // they not, the memory is left empty.
  void BeginPairs() { memory.sparePairs.clear(); }
  void EndPairs() {
    if (!std::is_sorted(memory.sparePairs.begin(), memory.sparePairs.end())) memory.sparePairs.clear();
    memory.Swap();
  }

  // The links with a contact shape (`sides`: `kept` when the broad phase was given them, else
  // ContactLinks). `alone`: no other holds `kept`, which the search then reads in place (its sides' pose
  // indices cleared) rather than copying it. Returns whether any body in the stage or welded has a skin.
  bool CollectLinks(physics::SlotList<physics::ArticulatedBody>& stageBodies, const ArticulatedStage& stage,
                    const std::vector<LinkSearchSide>* kept, bool alone) {
    if (kept != nullptr && alone) {
      for (const LinkSearchSide& l : *kept) l.index = -1;
      sides = kept;
    } else {
      made = kept != nullptr ? *kept : ContactLinks(stageBodies, stage);
      sides = &made;
    }
    bool skins = false;  // (whether any body in the stage or welded has a skin)
    for (const auto& owned : stageBodies) {
      const physics::ArticulatedBody& body = owned;
      skins = skins || (body.alive && body.skin && (stage.TermOf(&body) != nullptr || body.NumDofs() == 0));
    }
    return skins;
  }

  // The layer and actor filters from the samples of `layer` to the geometry of `layer` (skins).
  bool Layers(uint32_t colliding, uint32_t collider) const { return filter.IsLayerContactEnabled(colliding, collider); }
  // Whether skin samples of `layer` and `contactId` (of `body`) meet the surface of `side`.
  bool MeetsSoft(uint32_t layer, uint32_t contactId, const physics::ArticulatedBody& body,
                 const SoftSurfaceSide& side) const {
    return Layers(layer, side.body->layer) && filter.IsBodyContactEnabled(contactId, physics::SoftContactId(side.id)) &&
           !filter.SkinnedTogether(side.id, body.slot);
  }
  // The broad phase's side of link p of `sides`.
  uint32_t LinkSide(size_t p) const { return uint32_t(broad.SideOf(physics::ContactSideKind::kLink, uint32_t(p))); }
  // For each of `sides`, whether the broad phase pairs it with side `side` and, with `fromSide`, the
  // samples of `side` meet the link's collider (else the link's samples meet the collider of `side`).
  void NearLinks(int32_t side, bool fromSide, std::vector<uint8_t>& near) const {
    near.assign(sides->size(), 0);
    if (side < 0) return;
    const physics::ContactSide& other = broad.Side(uint32_t(side));
    for (size_t p = 0; p < sides->size(); ++p) {
      const physics::ContactSide& link = broad.Side(LinkSide(p));
      near[p] = broad.Paired(uint32_t(side), LinkSide(p)) &&
                (fromSide ? physics::SamplesMeet(other, link, filter) : physics::SamplesMeet(link, other, filter));
    }
  }

  void AgainstRigid(const physics::RigidBodyList& bodies, const std::vector<RigidPose>& poses, solver::Vector& u) {
    // Against rigid bodies (a touching dynamic body starts from x + h v, as against another rigid body).
    for (size_t i = 0; i < bodies.size(); ++i) {
      const physics::RigidBody& b = bodies[i];
      if (!b.alive || !b.shape) continue;
      SearchSide r;
      r.shape = b.shape.get();
      r.collider = b.collider.get();
      for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) r.R(row, col) = b.rotationMatrix(row, col);
      }
      r.com = physics::ToEigen(b.position);
      r.comInShape = physics::ToEigen(b.comLocal);
      r.SetContact(b.contact);
      r.layer = b.layer;
      r.contactId = uint32_t(i);
      r.isStatic = b.isStatic;
      r.speed = b.speedBound;
      r.radius = BoundingRadius(*b.shape, r.comInShape);
      if (b.collider) r.radius = std::max(r.radius, BoundingRadius(*b.collider, r.comInShape));
      r.boundary = b.samples.get();
      r.heldBoundary = &b.samples;
      r.heldCollider = &b.collider;
      r.pointCloud = b.pointCloud;
      r.padThreshold = b.padThreshold;
      r.index = int(i);
      rigid.push_back(r);
      const int32_t rigidSide = broad.SideOf(physics::ContactSideKind::kRigid, uint32_t(i));
      if (rigidSide < 0) continue;
      const physics::ContactSide& rs = broad.Side(uint32_t(rigidSide));
      for (size_t p = 0; p < sides->size(); ++p) {
        const LinkSearchSide& l = (*sides)[p];
        const uint32_t linkSide = LinkSide(p);
        if (!broad.Paired(linkSide, uint32_t(rigidSide))) continue;
        const physics::ContactSide& ls = broad.Side(linkSide);
        const bool touching = Pair(l, [&] { return IndexOf(l); }, r, [i] { return int(i); },
                                   physics::SamplesMeet(ls, rs, filter), physics::SamplesMeet(rs, ls, filter), false,
                                   linkSide, uint32_t(rigidSide));
        if (touching && b.IsDynamic()) u.segment<3>(poses[i].offset) = h * physics::ToEigen(b.linearVelocity);
      }
    }
  }

  void BetweenLinks() {
    // Between links: of one body as its table says, of two bodies as their layers and the actor filter do.
    // (the links the broad phase pairs with link p and that come after it: the sides near p's, ascending,
    // meet the links in the order of their index)
    for (size_t p = 0; p < sides->size(); ++p) {
      for (const uint32_t near : broad.Near(LinkSide(p))) {
        const physics::ContactSide& side = broad.Side(near);
        if (side.kind != physics::ContactSideKind::kLink || side.index <= p) continue;
        const size_t q = side.index;
        const LinkSearchSide& a = (*sides)[p];
        const LinkSearchSide& b = (*sides)[q];
        // (most pairs are far apart: one test for both directions, before the filters)
        const double limitAB = Limit(a, b), limitBA = Limit(b, a);
        if (Apart(a, b, std::max(limitAB, limitBA))) continue;
        const bool same = a.body == b.body;
        const physics::ArticulatedBody& body = *a.body;
        const size_t L = size_t(body.NumLinks());
        const physics::ContactSide& sa = broad.Side(LinkSide(p));
        const physics::ContactSide& sb = broad.Side(LinkSide(q));
        const bool ab = same ? body.linkContact[size_t(a.link) * L + size_t(b.link)] != 0 && physics::SamplesMayMeet(sa, sb)
                             : physics::SamplesMeet(sa, sb, filter);
        const bool ba = same ? body.linkContact[size_t(b.link) * L + size_t(a.link)] != 0 && physics::SamplesMayMeet(sb, sa)
                             : physics::SamplesMeet(sb, sa, filter);
        if ((!ab && !ba) || BoxesApart(a, b, limitAB, limitBA)) continue;
        Pair(a, [&] { return IndexOf(a); }, b, [&] { return IndexOf(b); }, ab, ba, same, LinkSide(p), near);
      }
    }
  }

  void SoftSamplesOnLinks(const SoftStage& soft) {
    // Soft bodies' contact samples against links.
    std::vector<uint8_t> near;
    uint32_t nearOf = ~0u;
    soft.ForEachSurfaceSample([&](uint32_t fleshId, const physics::SoftBody& flesh, const Vec3& x, const Vec3& v,
                                  const Vec3& normal, Span<const Real3> neighbours, int pose, double area) {
      if (fleshId != nearOf) NearLinks(broad.SideOf(physics::ContactSideKind::kSoft, fleshId), true, near);
      nearOf = fleshId;
      const double speed = v.norm();
      for (size_t p = 0; p < sides->size(); ++p) {
        const LinkSearchSide& l = (*sides)[p];
        if (!near[p]) continue;
        const double limit = physics::SampleReach(flesh.contact, *l.contact, false, 2.0 * h * (speed + l.speed));
        if ((x - l.com).norm() > l.radius + limit || !(l.Distance(x) < limit)) continue;
        energies::ContactTerm& t = Keep(outside);
        t.colliding = pose;
        t.collider = IndexOf(l);
        t.r = Vec3::Zero();
        t.shape = l.collider;
        t.colliderCom = l.comInShape;
        t.area = area;
        t.hasNormal = true;
        t.sampleNormal = normal;
        t.neighbourNormals = neighbours.data;
        t.numNeighbourNormals = uint32_t(neighbours.size);
        t.sharpCorner = neighbours.size > 0;
        energies::SetPairCoefficients(flesh.contact, *l.contact, false, area, t);
        t.fadeFriction = eval.fadeFriction;
        t.explicitNormals = eval.explicitNormals;
      }
    });
  }

  void RodShellSamplesOnLinks(const RodShellStage& rodShell) {
    // The contact samples of rods and shells against links (a point-cloud link only when they are a point
    // cloud too): spheres of their body's radius at the points of their contact element type, or a rod's
    // visual-mesh samples. (Rods and shells have a point cloud or no collider: the link's extra threshold
    // padding applies.)
    std::vector<uint8_t> near;
    uint32_t nearOf = ~0u;
    rodShell.ForEachContactSample([&](uint32_t id, const physics::RodShellBody& body, uint32_t sample, int pose,
                                      const Vec3& x, const Vec3& v, bool sphere, double area) {
      if (id != nearOf) NearLinks(broad.SideOf(physics::ContactSideKind::kRodShell, id & ~physics::kRodShellContactTag), true, near);
      nearOf = id;
      const double speed = v.norm();
      const double radius = sphere ? body.radius : 0.0;
      for (size_t p = 0; p < sides->size(); ++p) {
        const LinkSearchSide& l = (*sides)[p];
        if (!near[p]) continue;
        const double limit = physics::SampleReach(body.contact, *l.contact, true, 2.0 * h * (speed + l.speed)) + radius;
        if ((x - l.com).norm() > l.radius + limit || !(l.Distance(x) < limit)) continue;
        energies::ContactTerm& t = Keep(outside);
        t.colliding = pose;
        t.collider = IndexOf(l);
        t.sample = sample;
        t.radius = radius;
        t.sphereSample = sphere;
        t.r = Vec3::Zero();
        t.shape = l.collider;
        t.colliderCom = l.comInShape;
        t.area = area;
        energies::SetPairCoefficients(body.contact, *l.contact, l.isStatic, area, t);
        t.threshold = l.contact->GetPenaltyThresholdDist(true);
        t.fadeFriction = eval.fadeFriction;
        t.explicitNormals = eval.explicitNormals;
      }
    });
  }

  void LinksOnSoftSurfaces(const SoftStage& soft) {
    // Link samples against soft surfaces (not the flesh of a soft-skinned actor with its own skeleton).
    soft.ForEachBody([&](uint32_t id, const physics::SoftBody& B, int firstPose) {
      if (!B.IsCollider()) return;
      SoftSurfaceSide side;
      side.id = id;
      side.body = &B;
      side.firstPose = firstPose;
      side.lo = Vec3::Constant(std::numeric_limits<double>::infinity());
      side.hi = -side.lo;
      for (size_t n = 0; n < B.positions.size() / 3; ++n) {
        side.lo = side.lo.cwiseMin(Vec3(&B.positions[3 * n]));
        side.hi = side.hi.cwiseMax(Vec3(&B.positions[3 * n]));
        side.speed = std::max(side.speed, Vec3(&B.velocities[3 * n]).norm());
      }
      softSides.push_back(side);
    });
    std::vector<uint8_t> near;
    for (SoftSurfaceSide& side : softSides) {
      NearLinks(broad.SideOf(physics::ContactSideKind::kSoft, side.id), false, near);
      for (size_t p = 0; p < sides->size(); ++p) {
        const LinkSearchSide& l = (*sides)[p];
        if (l.boundary == nullptr || !near[p]) continue;
        const physics::BoundarySamples& samples = *l.boundary;
        const double reach =
            physics::SampleReach(*l.contact, side.body->contact, l.padThreshold, 2.0 * h * (l.speed + side.speed));
        if (((l.com - side.hi).array() > l.radius + reach).any() || ((side.lo - l.com).array() > l.radius + reach).any()) {
          continue;
        }
        for (size_t s = 0; s < samples.Size(); ++s) {
          const Vec3 offset = physics::ToEigen(samples.points[s]) - l.comInShape;
          const Vec3 normal = physics::ToEigen(samples.normals[s]);
          OnSurface(side, l.World(samples.points[s]), offset, samples.radius, reach,
                    samples.elements[s] >= 0 ? &normal : nullptr, samples.NeighbourNormals(s), l.R, l.R, *l.contact,
                    l.padThreshold, samples.weights[s], l.contactId, uint32_t(s), [&] { return IndexOf(l); });
        }
      }
    }
  }

  void PointCloudLinksOnRodsShells(const physics::StageSetup& setup, const RodShellStage& rodShell, solver::Vector& u) {
    // The nodes of point-cloud links against the segments and triangles of the point clouds among rods
    // and shells, by the rigid point clouds' search, as samples on a soft surface.
    std::vector<RodShellStage::PointCloudNodes> clouds;
    for (size_t p = 0; p < sides->size(); ++p) {
      const LinkSearchSide& l = (*sides)[p];
      if (!l.pointCloud || l.boundary == nullptr) continue;
      RodShellStage::PointCloudNodes c;
      c.side = int32_t(LinkSide(p));
      c.samples = l.boundary;
      c.R = l.R;
      c.com = l.com;
      c.comInShape = l.comInShape;
      c.bound = l.radius;
      c.speed = l.speed;
      c.contact = l.contact;
      c.layer = l.layer;
      c.contactId = l.contactId;
      c.isStatic = l.isStatic;
      c.pose = [this, &l] { return IndexOf(l); };
      clouds.push_back(std::move(c));
    }
    rodShell.AddPointCloudNodeTerms(setup, clouds, u, surface);
  }

  void Skins(physics::SlotList<physics::ArticulatedBody>& stageBodies, const ArticulatedStage& stage,
             const physics::RigidBodyList& bodies, const std::vector<RigidPose>& poses, solver::Vector& u) {
    // Skin samples against rigid colliders, the links of other bodies and soft surfaces (nothing meets a skin).
    for (const auto& owned : stageBodies) {
      const physics::ArticulatedBody& body = owned;
      if (!body.alive || !body.skin) continue;
      std::vector<LinkFrame> weldedFrames;
      const std::vector<LinkFrame>* start = StartFrames(body, stage, weldedFrames);
      if (start == nullptr) continue;
      const std::vector<LinkFrame>& frames = *start;
      const energies::ArticulatedTerm* term = stage.TermOf(&body);
      const physics::ArticulatedSkin& bound = *body.skin;
      const physics::BlendedPoints& skin = bound.samples;
      // The rigid bodies, links and soft bodies the broad phase pairs with the skin.
      const int32_t skinSide = broad.SideOf(physics::ContactSideKind::kSkin, body.slot);
      auto paired = [&](int32_t other) {
        return skinSide >= 0 && other >= 0 && broad.Paired(uint32_t(skinSide), uint32_t(other));
      };
      std::vector<uint8_t> nearRigid(rigid.size()), nearLink(sides->size()), nearSoft(softSides.size());
      for (size_t r = 0; r < rigid.size(); ++r) {
        nearRigid[r] = paired(broad.SideOf(physics::ContactSideKind::kRigid, uint32_t(rigid[r].index)));
      }
      for (size_t p = 0; p < sides->size(); ++p) nearLink[p] = paired(int32_t(LinkSide(p)));
      for (size_t q = 0; q < softSides.size(); ++q) {
        nearSoft[q] = paired(broad.SideOf(physics::ContactSideKind::kSoft, softSides[q].id));
      }
      for (size_t n = 0; n < skin.Size(); ++n) {
        const Vec3 x = skin.Position(n, frames);
        const double speed = SkinSampleSpeed(body, n);
        int index = -1;
        auto skinIndex = [&] {
          if (index < 0) {
            index = int(numPoses + links.size());
            energies::ArticulatedLinkContacts::Link entry;
            entry.term = term;
            entry.body = &body;
            entry.skinSample = int(n);
            entry.frame.com = x;
            links.push_back(entry);
          }
          return index;
        };
        // The actor filter reads a skin sample as a sample of its main link.
        const uint32_t sampleId = physics::LinkContactId(body.slot, uint32_t(skin.MainLink(n)));
        auto touch = [&](const SearchSide& side, const std::function<int()>& colliderIndex) {
          if (side.collider == nullptr || side.pointCloud || (term == nullptr && side.isStatic) ||
              !Layers(bound.layer, side.layer) ||
              !filter.IsBodyContactEnabled(sampleId, side.contactId)) {
            return false;
          }
          const double limit = physics::SampleReach(bound.contact, *side.contact, false, 2.0 * h * (speed + side.speed));
          Vec3 normal;
          if ((x - side.com).norm() > side.radius + limit || !(side.Distance(x, normal) < limit)) return false;
          // A sample on a sharp corner touches as the face turned most towards the collider there (as a
          // rigid body's), its faces turning with the link it follows most; decided for the stage.
          const Span<const Real3> others = bound.NeighbourNormals(n);
          if (others.size > 0 && side.contact->maxAlignmentNormals < 1.0) {
            const Mat3d& R = frames[size_t(skin.MainLink(n))].R;
            if (!energies::FaceTakesSample(R * bound.normal[n], others, R, normal)) return false;
          }
          energies::ContactTerm& t = Keep(outside);
          t.colliding = skinIndex();
          t.collider = colliderIndex();
          t.sample = uint32_t(n);
          t.r = Vec3::Zero();
          t.shape = side.collider;
          t.colliderCom = side.comInShape;
          t.area = bound.area[n];
          energies::SetPairCoefficients(bound.contact, *side.contact, side.isStatic, bound.area[n], t);
          t.fadeFriction = eval.fadeFriction;
          t.explicitNormals = eval.explicitNormals;
          return true;
        };
        for (size_t k = 0; k < rigid.size(); ++k) {
          const SearchSide& r = rigid[k];
          if (nearRigid[k] && touch(r, [&r] { return r.index; }) && bodies[size_t(r.index)].IsDynamic()) {
            u.segment<3>(poses[size_t(r.index)].offset) = h * physics::ToEigen(bodies[size_t(r.index)].linearVelocity);
          }
        }
        for (size_t p = 0; p < sides->size(); ++p) {
          const LinkSearchSide& l = (*sides)[p];
          if (nearLink[p] && l.body != &body) touch(l, [&] { return IndexOf(l); });
        }
        const Mat3d& R = frames[size_t(skin.MainLink(n))].R;
        for (size_t q = 0; q < softSides.size(); ++q) {
          SoftSurfaceSide& side = softSides[q];
          if (!nearSoft[q] || !MeetsSoft(bound.layer, sampleId, body, side)) continue;
          const double reach = physics::SampleReach(bound.contact, side.body->contact, false, 2.0 * h * (speed + side.speed));
          // (a skin sample's pose is a point, in world axes: its face normal as it is at the start, its
          // corner's other faces turning with the link it follows most)
          const Vec3 normal = R * bound.normal[n];
          OnSurface(side, x, Vec3::Zero(), 0.0, reach, &normal, bound.NeighbourNormals(n), Mat3d::Identity(), R,
                    bound.contact, false, bound.area[n], sampleId, uint32_t(n), skinIndex);
        }
      }
    }
  }

  // The energy of the contacts found, started at `poses`; null when there are none.
  std::unique_ptr<energies::ArticulatedLinkContacts> Finish(const std::vector<RigidPose>& poses, int numDofs,
                                                            energies::ArticulatedLinkContacts::Storage& storage) {
    if (outside.empty() && self.empty() && surface.empty()) return nullptr;
    auto contacts = [&](std::vector<energies::ContactTerm> terms) {
      return std::make_unique<energies::Contacts>(std::move(terms), h, eval.implicitNormalForceForDissipation,
                                                  eval.frictionModel, eval.fittedSaturationHessian.contactFriction);
    };
    std::unique_ptr<energies::SoftSurfaceContacts> onSurfaces;
    if (!surface.empty()) {
      onSurfaces = std::make_unique<energies::SoftSurfaceContacts>(std::move(surface), h, eval);
    }
    auto energy = std::make_unique<energies::ArticulatedLinkContacts>(
        std::move(links), contacts(std::move(outside)), contacts(std::move(self)),
        std::move(onSurfaces), poses.size(), numDofs, std::move(storage));
    energy->Start(poses);
    return energy;
  }
};

}  // namespace

void ArticulatedStage::AddContactSides(const physics::StageSetup& setup, physics::BroadPhase& broad) {
  if (_bodies.empty()) return;  // (no links to keep: MakeContactEnergy finds none either)
  // (the sides made in their AVX copy where the processor runs it)
  auto make = [this] { return ContactLinks(_bodies, *this); };
  auto kept = std::make_shared<const std::vector<LinkSearchSide>>(CallAvxCopy(make));
  const std::vector<LinkSearchSide>& links = *kept;
  for (size_t p = 0; p < links.size(); ++p) broad.Add(LinkContactSide(links[p], uint32_t(p), setup.h));
  _contactLinks = std::move(kept);
  std::vector<LinkFrame> welded;
  for (const auto& owned : _bodies) {
    const physics::ArticulatedBody& body = owned;
    if (!body.alive || !body.skin) continue;
    const std::vector<LinkFrame>* frames = StartFrames(body, *this, welded);
    if (frames != nullptr) broad.Add(SkinContactSide(body, *frames, TermOf(&body) == nullptr, setup.h));
  }
}

std::unique_ptr<energies::ArticulatedLinkContacts> ArticulatedStage::MakeContactEnergy(
    const physics::StageSetup& setup, const std::vector<RigidPose>& poses, int numDofs,
    const physics::RigidBodyList& bodies, const physics::ContactFilter& filter, const SoftStage& soft,
    const RodShellStage& rodShell, physics::SampleSearchMemory& memory,
    energies::ArticulatedLinkContacts::Storage& storage, solver::Vector& u) const {
  if (_bodies.empty()) return nullptr;  // (no links and no skins: nothing to search)
  LinkContactSearch search{setup.h, *setup.eval, filter, *setup.broadPhase, poses.size(), memory};
  const bool skins = search.CollectLinks(_bodies, *this,
                                         static_cast<const std::vector<LinkSearchSide>*>(_contactLinks.get()),
                                         _contactLinks.use_count() == 1);
  if (search.sides->empty() && !skins) return nullptr;
  search.BeginPairs();
  // (the pairs' search in its AVX copy where the processor runs it: the held records' checks, the sample
  // windows and the terms' making inline)
  auto pairs = [](LinkContactSearch& s, const physics::RigidBodyList& bodies, const std::vector<RigidPose>& poses,
                  solver::Vector& u) {
    s.AgainstRigid(bodies, poses, u);
    s.BetweenLinks();
  };
  CallAvxCopy(pairs, search, bodies, poses, u);
  search.EndPairs();
  search.SoftSamplesOnLinks(soft);
  search.LinksOnSoftSurfaces(soft);
  search.RodShellSamplesOnLinks(rodShell);
  search.PointCloudLinksOnRodsShells(setup, rodShell, u);
  search.Skins(_bodies, *this, bodies, poses, u);
  return search.Finish(poses, numDofs, storage);
}

}  // namespace kelvo::bodies
