// The factory and owner of the bodies of every kind (world/body_store.h).
#include "world/body_store.h"

#include <algorithm>
#include <cmath>

#include "bodies/articulated/articulated_constraint_end.h"
#include "bodies/articulated/articulated_stage.h"
#include "bodies/rod_shell/rod_constraint_end.h"
#include "bodies/rod_shell/rod_shell_stage.h"
#include "bodies/soft/soft_stage.h"
#include "energies/constraint.h"
#include "kelvo_core/utils/log.h"
#include "solver/chunks.h"
#include "solver/eigen_convert.h"
#include "world/node_body_list.h"
#include "world/world_internal.h"

namespace kelvo::physics {

// ---- Making and finding bodies ------------------------------------------------------------------

std::shared_ptr<const BoundarySamples> BodyStore::SharedBoundarySamples(const std::shared_ptr<const Shape>& shape,
                                                                        const BoundarySampling& sampling) {
  // The samples depend on the shape and the sampling alone: many bodies of one shape (a pile of equal
  // boxes) read one copy in the contact search and the contact terms, which stays in cache.
  auto same = [&](const SamplesOfShape& s) {
    // The key of the map is a raw address, so the last test is what tells this shape from a dead
    // one whose address it took: the old entry's weak pointer locks to null, and CreateRigid has
    // already refused a null shape.
    return s.sampling.elementType == sampling.elementType && s.sampling.density == sampling.density &&
           s.sampling.strategy == sampling.strategy && s.sampling.nodes == sampling.nodes && s.shape.lock() == shape;
  };
  // The first request for a shape makes an empty list here. The entries hold weak pointers alone,
  // so the cache keeps neither a shape nor its samples alive.
  std::vector<SamplesOfShape>& made = _samplesOfShapes[shape.get()];
  for (SamplesOfShape& s : made) {
    if (!same(s)) continue;
    // The lock fails once the last body holding the samples is gone. The search then runs out and
    // new samples are made into the expired entry.
    if (auto samples = s.samples.lock()) return samples;
  }
  // Until the caller stores the result, this local pointer is the one owner of the new samples;
  // the entry written below only watches them.
  std::shared_ptr<const BoundarySamples> samples = MakeBoundarySamples(*shape, sampling);
  // (an entry of a shape that has died, whose address a new shape took, is overwritten)
  auto slot = std::find_if(made.begin(), made.end(), [](const SamplesOfShape& s) {
    // Either pointer expired makes an entry useless, so a living shape whose samples died gives up
    // its entry too. Taking it over keeps the list from growing with bodies made and destroyed in
    // turn.
    return s.shape.expired() || s.samples.expired();
  });
  if (slot == made.end()) slot = made.insert(made.end(), SamplesOfShape{});
  *slot = SamplesOfShape{shape, sampling, samples};
  // The entry just written survives the pruning, since `shape` and `samples` are still held here.
  // `made` may only be used above this point: the erasure can drop other lists, and nothing below
  // reads it.
  if (_samplesOfShapes.size() >= _samplesOfShapesPruneAt) {
    std::erase_if(_samplesOfShapes, [](const auto& entry) {
      return std::all_of(entry.second.begin(), entry.second.end(),
                         [](const SamplesOfShape& s) { return s.shape.expired() || s.samples.expired(); });
    });
    // Doubling the surviving size spaces the sweeps out as the map grows: 60 shapes left put the
    // next one at 120, while 10 left put it at the floor of 64.
    _samplesOfShapesPruneAt = std::max<size_t>(64, 2 * _samplesOfShapes.size());
  }
  return samples;
}

namespace {

// Inertia about a point displaced by d from the centre of mass (parallel axes).
Mat3 ShiftInertia(const Mat3& inertia, double mass, const Real3& d) {
  // `inertia` must be the one about the centre of mass. With mass 2 and d = (1, 0, 0) the bracket
  // is diag(0, 1, 1), so 2 is added about y and z and nothing about x, the axis of the shift.
  return inertia + (Mat3::Identity() * Dot(d, d) - Mat3::Outer(d, d)) * mass;
}

// The checks of a rigid body's description that need no body: false with `error` set; `rotation`
// is the root frame's rotation, normalized.
bool CheckRigidDesc(const RigidBodyDesc& d, Quaternion& rotation, Error& error) {
  // This writes the caller's rotation, which for CreateRigid is the body's own: SetRigidMass and
  // the body's position read it later, so this check has to come before them.
  if (!ReadRotation(d.worldFromLocal.rotation, rotation, error)) return false;
  if (!CheckTranslation(d.worldFromLocal.translation, error)) return false;
  if ((d.mass && !IsPositiveFinite(*d.mass)) || (d.density && !IsPositiveFinite(*d.density))) {
    KELVO_SET_ERROR(error, "A given mass or density must be positive and finite.");
    return false;
  }
  if ((d.centerOfMass && !IsFinite(*d.centerOfMass)) || (d.momentOfInertia && !IsFinite(*d.momentOfInertia))) {
    KELVO_SET_ERROR(error, "A given centre of mass or moment of inertia must be finite.");
    return false;
  }
  if ((d.linearVelocity && !IsFinite(*d.linearVelocity)) || (d.angularVelocity && !IsFinite(*d.angularVelocity))) {
    KELVO_SET_ERROR(error, "The initial velocities must be finite.");
    return false;
  }
  // The test is whether a velocity was given, not its value: a static body described with an
  // explicit zero velocity is refused as well.
  if (d.isStatic && (d.linearVelocity || d.angularVelocity)) {
    KELVO_SET_ERROR(error, "A static body takes no initial velocity.");
    return false;
  }
  if (d.layer >= uint32_t(kNumLayers)) {
    KELVO_SET_ERROR(error, "The contact layer index must be below 32.");
    return false;
  }
  return ValidContactParams(d.contact, error) && ValidBoundarySampling(d.sampling, error);
}

// A dynamic body's mass properties and initial velocities from its description (`b.rotation` set);
// false with `error` set when they are not finite or beyond the state bound.
bool SetRigidMass(const RigidBodyDesc& d, RigidBody& b, Error& error) {
  // These are the volume, centre of mass and inertia of the shape at density one, so a density is
  // enough to scale the inertia to the body.
  const UnitMassProperties& unit = d.shape->GetUnitMassProperties();
  // A given mass wins over density; with neither the default density applies.
  const double density = d.mass ? *d.mass / unit.volume : d.density.value_or(kDefaultDensity);
  // A given mass is turned into the density that yields it: volume 2 and mass 10 give density 5,
  // and the unit inertia is then scaled by 5. Without a mass the same volume and density 5 lead to
  // mass 10.
  const double mass = d.mass ? *d.mass : density * unit.volume;
  // Both are tested because either can overflow alone: a given mass over a vanishing volume makes
  // the density infinite, and a large density times a large volume does the same to the mass.
  if (!IsPositiveFinite(mass) || !IsPositiveFinite(density)) {
    KELVO_SET_ERROR(error, "The body's mass is not positive and finite.");
    return false;
  }
  Mat3 inertia = unit.inertia * density;
  Real3 com = unit.centerOfMass;
  if (d.centerOfMass) {
    // The shift is measured from the shape's own centre of mass, so it has to be taken before
    // `com` is overwritten on the next line.
    inertia = ShiftInertia(inertia, mass, *d.centerOfMass - com);
    com = *d.centerOfMass;
  }
  if (d.momentOfInertia) {
    // A given moment replaces the computed inertia outright, the shift for a given centre of mass
    // included. An implausible one only logs a warning, but it still has to pass the finite and
    // bound checks below.
    inertia = Mat3::FromUpperTriangle(*d.momentOfInertia);
    if (!IsPlausibleInertia(inertia)) {
      KELVO_LOG_WARNING("The moment of inertia is not physically valid; it is used as given.");
    }
  }
  // A huge shape can give a finite mass with an infinite inertia or centre of mass: the body
  // would be NaN from its first step.
  if (!inertia.IsFinite() || !IsFinite(com) || !IsFinite(d.worldFromLocal.translation + Rotate(b.rotation, com))) {
    KELVO_SET_ERROR(error, "The body's mass properties are not finite (the shape or the given values are too large).");
    return false;
  }
  // Finite values can still exceed the state bound, so this is a second, tighter test. A velocity
  // that was not given counts as zero, the value stored below.
  if (!InBound(mass) || !InBound(inertia) || !InBound(com) || !InBound(d.linearVelocity.value_or(kZero3)) ||
      !InBound(d.angularVelocity.value_or(kZero3))) {
    KELVO_SET_ERROR(error, kStateTooLarge);
    return false;
  }
  // The body is written only from here on, after the last check that can fail.
  b.mass = mass;
  b.invMass = 1.0 / mass;
  b.comLocal = com;
  b.inertiaLocal = inertia;
  b.invInertiaLocal = inertia.Inverse();
  // A singular inertia has no finite inverse. The default matrix takes its place, so that no
  // infinity or NaN is multiplied into the body's motion.
  if (!b.invInertiaLocal.IsFinite()) b.invInertiaLocal = Mat3{};
  b.linearVelocity = d.linearVelocity.value_or(kZero3);
  b.angularVelocity = d.angularVelocity.value_or(kZero3);
  return true;
}

}  // namespace

// The body is built outside the list and moved in by the last statement, so a description refused
// at any step leaves the slots as they were and `reused` false.
uint32_t BodyStore::CreateRigid(const RigidBodyDesc& d, bool& reused, Error& error) {
  constexpr BodyId kFailed = kWorldBody;
  reused = false;
  if (!d.shape) {
    KELVO_SET_ERROR(error, "A body needs a shape.");
    return kFailed;
  }
  if (d.shape->IsPlane() && !d.isStatic) {
    KELVO_SET_ERROR(error, "A plane can only be the shape of a static body.");
    return kFailed;
  }
  // A freed slot can always be taken, so the limit concerns growth alone. A list of kWorldBody
  // slots ends at id kWorldBody - 1; one more would get the id that stands for the world and for
  // failure here.
  if (rigid.NumFree() == 0 && rigid.size() >= size_t(kWorldBody)) {
    KELVO_SET_ERROR(error, "Too many bodies.");
    return kFailed;
  }
  auto body = std::make_unique<RigidBody>();
  RigidBody& b = *body;
  if (!CheckRigidDesc(d, b.rotation, error)) return kFailed;
  b.shape = d.shape;
  // A collider without a shape of its own collides with the body's shape. For a body that is no
  // collider, a given `d.collider` is ignored.
  if (d.isCollider) b.collider = d.collider ? d.collider : d.shape;
  b.pointCloud = d.pointCloud;
  b.padThreshold = d.padThreshold;
  b.isStatic = d.isStatic;
  b.hasGravity = d.hasGravity;
  b.layer = d.layer;
  b.contact = d.contact;
  // If the mass is refused on the next line, the body dies with its hold on the samples. Unless
  // another body shares them, their cache entry expires and is taken over later.
  b.samples = SharedBoundarySamples(d.shape, d.sampling);
  // A static body skips this and keeps the mass, centre of mass and velocities a RigidBody is
  // constructed with.
  if (!d.isStatic && !SetRigidMass(d, b, error)) return kFailed;
  b.SetBoundsReach();
  // The position is that of the centre of mass, not of the shape's origin, so `comLocal` must be
  // set first. Translation (1, 0, 0), no rotation and centre (0, 0.5, 0) give (1, 0.5, 0).
  b.position = d.worldFromLocal.translation + Rotate(b.rotation, b.comLocal);
  // Asked before Reuse takes the slot: afterwards the last freed slot would no longer be counted
  // and would be reported as a new one.
  reused = rigid.NumFree() > 0;
  return uint32_t(rigid.Reuse(std::move(body)));
}

uint32_t BodyStore::CreateSoft(const SoftBodyDesc& desc, bool& reused, Error& error) {
  return node_bodies::CreateReusing(soft, desc, &MakeSoftBody, reused, error);
}

uint32_t BodyStore::CreateRodShell(const RodShellBodyDesc& desc, bool& reused, Error& error) {
  return node_bodies::CreateReusing(rodShell, desc, &MakeRodShellBody, reused, error);
}

uint32_t BodyStore::CreateArticulated(const ArticulatedBodyDesc& desc, bool& reused, Error& error) {
  reused = false;
  auto body = std::make_unique<ArticulatedBody>();
  // The 0 returned on failure is also the id of the first slot, so a caller has to tell the two
  // apart by `error`.
  if (!MakeArticulatedBody(desc, *body, error)) return 0;
  reused = articulated.NumFree() > 0;
  const auto id = uint32_t(articulated.Reuse(std::move(body)));
  // The slot is known only once the body is in the list, so it is written there, for a new slot
  // and a reused one alike.
  articulated[id].slot = id;
  return id;
}

SoftBody* BodyStore::FindSoft(uint32_t id, Error& error) {
  return node_bodies::Find(soft, id, "The soft body index is out of range.", error);
}
const SoftBody* BodyStore::FindSoft(uint32_t id, Error& error) const {
  return node_bodies::Find(soft, id, "The soft body index is out of range.", error);
}
ArticulatedBody* BodyStore::FindArticulated(uint32_t id, Error& error) {
  return node_bodies::Find(articulated, id, "The articulated body index is out of range.", error);
}
const ArticulatedBody* BodyStore::FindArticulated(uint32_t id, Error& error) const {
  return node_bodies::Find(articulated, id, "The articulated body index is out of range.", error);
}
RodShellBody* BodyStore::FindRodShell(uint32_t id, Error& error) {
  return node_bodies::Find(rodShell, id, "The rod or shell body index is out of range.", error);
}
const RodShellBody* BodyStore::FindRodShell(uint32_t id, Error& error) const {
  return node_bodies::Find(rodShell, id, "The rod or shell body index is out of range.", error);
}

NodeBody* BodyStore::NodeBodyOf(uint32_t contactId) {
  // Casting the const away is allowed because this overload runs on a non-const store; the
  // decoding of ids stays in one place.
  return const_cast<NodeBody*>(static_cast<const BodyStore*>(this)->NodeBodyOf(contactId));
}

const NodeBody* BodyStore::NodeBodyOf(uint32_t contactId) const {
  // Clearing the tag leaves the slot index. SoftAt and RodShellAt give null for an index out of
  // range or a dead slot, so a stale id ends as null rather than as a read past the list.
  if (IsSoftContactId(contactId)) return SoftAt(contactId & ~kSoftContactTag);
  if (IsRodShellContactId(contactId)) return RodShellAt(contactId & ~kRodShellContactTag);
  return nullptr;
}

const RigidBodyList::value_type* BodyStore::FindRigid(uint32_t id, Error& error) const {
  // The world's id also ends here, as CreateRigid never lets the list grow past kWorldBody slots.
  if (id >= rigid.size()) {
    KELVO_SET_ERROR(error, "The body does not exist.");
    return nullptr;
  }
  if (!rigid[id].alive) {
    KELVO_SET_ERROR(error, "The body has been destroyed.");
    return nullptr;
  }
  return &rigid[id];
}

bool BodyStore::NamesLive(uint32_t contactId, Error& error) const {
  if (IsSoftContactId(contactId)) return FindSoft(contactId & ~kSoftContactTag, error) != nullptr;
  if (IsRodShellContactId(contactId)) return FindRodShell(contactId & ~kRodShellContactTag, error) != nullptr;
  // An id that carries none of the three tags is a rigid body's slot itself, so this test has to
  // follow the tagged kinds.
  if (!IsLinkContactId(contactId)) return FindRigid(contactId, error) != nullptr;
  // The slot sits from bit 16 up, with the mask removing what lies above it, and the link index
  // sits in the low bits: 3 in the upper field and 5 in the lower name link 5 of articulated body
  // 3.
  const ArticulatedBody* body = FindArticulated((contactId >> 16) & (kMaxLinkContactSlots - 1), error);
  if (body != nullptr && (contactId & (kMaxLinkContactLinks - 1)) < uint32_t(body->NumLinks())) return true;
  // When the body itself was not found, FindArticulated has already set the error; it is kept
  // instead of being replaced by one about the link.
  if (error.IsOK()) KELVO_SET_ERROR(error, "The link index is out of range.");
  return false;
}

// ---- The sides of contact samples ---------------------------------------------------------------
// A side that is a link has the body id ContactSample::kLinkSide and names the link's articulated slot
// and index in the sample's own fields.

namespace {

BodyId SideId(const ContactSample& s, bool collider) { return collider ? s.collider : s.colliding; }
uint32_t SideArticulated(const ContactSample& s, bool collider) {
  return collider ? s.colliderArticulated : s.collidingArticulated;
}
int32_t SideLink(const ContactSample& s, bool collider) { return collider ? s.colliderLink : s.collidingLink; }

// The velocity of a side on a node body: its nodes weighted (the colliding node or the nodes a soft
// sample blends; the collider's surface or element nodes).
Real3 NodeSideVelocity(const ContactSample& s, bool collider, const std::vector<double>& velocities) {
  const int32_t node = int32_t(s.sample);
  const double one = 1.0;
  // Three cases share the sum below: a collider's nodes, a colliding sample blended from several
  // nodes, and a colliding sample that is a node, whose index is `sample` and which counts as a
  // list of one with weight 1.
  const bool blended = !collider && s.collidingNodeCount > 0;
  const int count = collider ? s.colliderNodeCount : blended ? s.collidingNodeCount : 1;
  const int32_t* nodes = collider ? s.colliderNodes : blended ? s.collidingNodes : &node;
  const double* weights = collider ? s.colliderWeights : blended ? s.collidingWeights : &one;
  Real3 v{{0.0, 0.0, 0.0}};
  for (int k = 0; k < count; ++k) {
    // The velocities lie flat, three numbers to a node: component 1 of node 4 is at 13. Weights
    // 0.25 and 0.75 on nodes moving at 4 and 0 give 1.
    for (size_t c = 0; c < 3; ++c) v[c] += weights[k] * velocities[3 * size_t(nodes[k]) + c];
  }
  return v;
}

// The point of a side of `s` whose velocity it reports: the sample, or its foot on the collider.
Real3 SidePoint(const ContactSample& s, bool collider) { return collider ? s.position - s.normal * s.distance : s.position; }

// The velocity of point p of a rigid body moving as m (a fixed body moves no point).
Real3 PointVelocity(const BodyStore::RigidMotion& m, const Real3& p) {
  if (!m.moves) return Real3{{0.0, 0.0, 0.0}};
  // The turning adds to the velocity of the centre of mass: a body at rest there, spinning at (0,
  // 0, 2), moves the point at offset (1, 0, 0) with (0, 2, 0).
  return m.linearVelocity + Cross(m.angularVelocity, p - m.position);
}

}  // namespace

Real3 BodyStore::RigidSideVelocity(const ContactSample& s, bool collider, const std::vector<RigidMotion>& motions) {
  const BodyId id = SideId(s, collider);
  // An id past the end of `motions` names no rigid body in it and counts as not moving.
  return id < motions.size() ? PointVelocity(motions[id], SidePoint(s, collider)) : Real3{{0.0, 0.0, 0.0}};
}

uint64_t BodyStore::LinkSideKey(uint32_t articulated, int32_t link) {
  // Adding one keeps the upper half nonzero for slot 0: its link 2 becomes 4294967298, where a
  // plain 2 would collide with rigid body 2. The cast to 32 bits stops a negative link index from
  // spreading its sign into the slot's half.
  return ((uint64_t(articulated) + 1) << 32) | uint32_t(link);
}

uint64_t BodyStore::SideKey(const ContactSample& s, bool collider) {
  const BodyId id = SideId(s, collider);
  return id != ContactSample::kLinkSide ? uint64_t(id) : LinkSideKey(SideArticulated(s, collider), SideLink(s, collider));
}

void BodyStore::SetLinkSide(uint32_t articulated, int32_t link, bool collider, ContactSample& s) {
  (collider ? s.collider : s.colliding) = ContactSample::kLinkSide;
  (collider ? s.colliderArticulated : s.collidingArticulated) = articulated;
  (collider ? s.colliderLink : s.collidingLink) = link;
}

const NodeBody* BodyStore::NodeBodyOfSide(uint64_t key) const {
  // A key beyond 32 bits is a link's. Cutting it down to a contact id would drop the articulated
  // slot and could name an unrelated body, so it is turned away first.
  return key <= UINT32_MAX ? NodeBodyOf(uint32_t(key)) : nullptr;
}

bool BodyStore::SideInSlot(const ContactSample& s, bool collider, PhysicsWorld::SlotKind kind, uint32_t slot) {
  const BodyId id = SideId(s, collider);
  switch (kind) {
    case PhysicsWorld::SlotKind::kRigid:
      return id == slot;
    case PhysicsWorld::SlotKind::kSoft:
      return id == SoftContactId(slot);
    case PhysicsWorld::SlotKind::kArticulated:
      // The articulated field has a meaning only on a link side, so the id is tested before the
      // slot is compared.
      return id == ContactSample::kLinkSide && SideArticulated(s, collider) == slot;
    case PhysicsWorld::SlotKind::kRodShell:
      return id == RodShellContactId(slot);
  }
  return false;
}

void BodyStore::SetSideVelocities(std::vector<ContactSample>& samples) const {
  // The link frames of the articulated bodies that sides name, found once per body.
  std::vector<std::vector<bodies::LinkFrame>> frames(articulated.size());
  for (const ContactSample& s : samples) {
    if (frames.empty()) break;  // (no link sides)
    for (const bool collider : {false, true}) {
      const uint32_t slot = SideArticulated(s, collider);
      // The slot indexes `frames` only after the side has proved to be a link; on another side its
      // value is not used. An empty entry means the body's frames have not been computed yet.
      if (SideId(s, collider) == ContactSample::kLinkSide && frames[slot].empty()) articulated[slot].Frames(frames[slot]);
    }
  }
  auto velocity = [&](const ContactSample& s, bool collider) -> Real3 {
    const BodyId id = SideId(s, collider);
    const Real3 p = SidePoint(s, collider);
    if (id == ContactSample::kLinkSide) {
      const uint32_t slot = SideArticulated(s, collider);
      const int32_t link = SideLink(s, collider);
      // Six numbers to a link: the linear velocity of its centre of mass, then the angular
      // velocity. The lever arm below therefore starts at the frame's `com`.
      const double* v = articulated[slot].LinkVelocity(link);
      const solver::Vec3 linear(v), angular(v + 3);
      return FromEigen(linear + angular.cross(ToEigen(p) - frames[slot][size_t(link)].com));
    }
    if (const NodeBody* node = NodeBodyOf(id)) return NodeSideVelocity(s, collider, node->NodeVelocities());
    // What is left is a rigid slot or an id with no body behind it, such as the world's or a node
    // body's that is gone: those do not move.
    if (id >= rigid.size()) return Real3{{0.0, 0.0, 0.0}};
    return PointVelocity(MotionOf(rigid[id]), p);
  };
  // The frames were filled beforehand so that this loop only reads shared data, and a call writes
  // nothing but its own sample. Computing frames on demand in here would break that.
  solver::ForEachIndex(samples.size(), solver::kBodyChunk, [&](size_t k) {
    ContactSample& s = samples[k];
    s.velocityColliding = velocity(s, false);
    s.velocityCollider = velocity(s, true);
  });
}

std::vector<std::unique_ptr<BodyStates>> BodyStore::KindStates(bool withSlotsOnly) const {
  // (The accessors write the bodies only when a step or a restore asks them to: capture reads.)
  auto& self = const_cast<BodyStore&>(*this);
  // Slots are counted, not live bodies: a kind whose bodies have all been destroyed is still
  // listed. The indices follow the order in which the kinds are pushed below, which is the order
  // of a captured history's coordinates.
  const bool kept[3] = {!withSlotsOnly || soft.size() > 0, !withSlotsOnly || rodShell.size() > 0,
                        !withSlotsOnly || articulated.size() > 0};
  std::vector<std::unique_ptr<BodyStates>> kinds;
  const int count = int(kept[0]) + int(kept[1]) + int(kept[2]);
  if (count == 0) return kinds;  // (nothing allocated: a world of rigid bodies alone steps without them)
  kinds.reserve(size_t(count));
  if (kept[0]) kinds.push_back(std::make_unique<bodies::SoftStates>(self.soft));
  if (kept[1]) kinds.push_back(std::make_unique<bodies::RodShellStates>(self.rodShell));
  if (kept[2]) kinds.push_back(std::make_unique<bodies::ArticulatedStates>(self.articulated));
  return kinds;
}

std::unique_ptr<BodyStates> BodyStore::RodShellStates() const {
  return std::make_unique<bodies::RodShellStates>(const_cast<SlotList<RodShellBody>&>(rodShell));
}

// ---- Links into a stage -------------------------------------------------------------------------

int BodyStore::SoftNodePose(const bodies::SoftStage& stage, uint32_t id, int node) const {
  // Only the range is checked here, so that `soft[id]` exists; whether the body is part of the
  // stage is for the stage to answer.
  return id < soft.size() ? stage.NodePose(&soft[id], node) : -1;
}

const energies::ArticulatedTerm* BodyStore::ArticulatedTerm(const bodies::ArticulatedStage& stage,
                                                             uint32_t id) const {
  return id < articulated.size() ? stage.TermOf(&articulated[id]) : nullptr;
}

std::unique_ptr<energies::FrameEnd> BodyStore::MakeFrameEnd(const energies::ConstraintEnd& end,
                                                            const bodies::RodShellStage* rods,
                                                            const bodies::ArticulatedStage* stage) const {
  // Only joints are told apart; an end of any other kind is taken as a rod element's, so a new
  // kind needs its own branch before that one.
  if (end.kind == energies::ConstraintEnd::Kind::kJoint) {
    if (end.body >= articulated.size() || !articulated[end.body].alive) return nullptr;
    const ArticulatedBody& body = articulated[end.body];
    const energies::ArticulatedTerm* term = stage != nullptr ? stage->TermOf(&body) : nullptr;
    // Without a stage, or with a body the stage has no term for, the offset is -1: the frame can
    // still be evaluated at the body's state but has no coordinates to act on.
    return bodies::MakeJointFrameEnd(body, end.node, end.dof, term != nullptr ? term->offset : -1);
  }
  if (end.body >= rodShell.size() || !rodShell[end.body].alive) return nullptr;
  const RodShellBody& body = rodShell[end.body];
  return bodies::MakeRodElementFrameEnd(
      body, end.node, rods != nullptr ? rods->ElementCoordinates(&body, end.node) : std::vector<int>(7, -1));
}

// ---- Slots of a captured state ------------------------------------------------------------------
// The slots of every rigid body; then those of every soft body, every articulated body, every rod or
// shell.

template <typename Store, typename F>
void BodyStore::ForEachCaptured(Store& store, SlotRun run, F&& f) {
  // Sizing, capturing, checking and applying all walk through here, so this order is the layout of
  // the state. It differs from KindStates, which puts rods and shells before articulated bodies.
  // Dead slots are visited too.
  if (run == SlotRun::kRigid) {
    for (auto& b : store.rigid) f(b);
    return;
  }
  for (auto& b : store.soft) f(b);
  for (auto& b : store.articulated) f(b);
  for (auto& b : store.rodShell) f(b);
}

size_t BodyStore::StateBytes(SlotRun run) const {
  size_t bytes = 0;
  ForEachCaptured(*this, run, [&](const CapturedBody& b) { bytes += b.StateBytes(); });
  return bytes;
}

void BodyStore::Capture(SlotRun run, StateWriter& w) const {
  ForEachCaptured(*this, run, [&](const CapturedBody& b) { b.CaptureState(w); });
}

bool BodyStore::Read(SlotRun run, StateReader& r, ReadSlots& slots, Error& error) {
  // The reader is copied before the walk advances `r`, so that Apply can start again from the same
  // place.
  slots.start[size_t(run)] = r;
  bool fits = true;
  // After the first body that does not fit, the `&&` skips the rest, so their bytes are never
  // interpreted. `r` then stands somewhere inside the run and is of use only when the result is
  // true.
  ForEachCaptured(*this, run, [&](CapturedBody& b) { fits = fits && b.ReadState(r, false, error); });
  return fits;
}

void BodyStore::Apply(const ReadSlots& slots, Error& error) {
  // Both runs must have been read with success first, and the slots must not have changed since: a
  // run that was not read still has its null reader.
  for (SlotRun run : {SlotRun::kRigid, SlotRun::kOthers}) {
    StateReader r = slots.start[size_t(run)];
    // The same walk as in Read, now with the flag that writes the bodies. The results are not
    // looked at, as Read has already checked these bytes against these bodies.
    ForEachCaptured(*this, run, [&](CapturedBody& b) { b.ReadState(r, true, error); });
  }
}

}  // namespace kelvo::physics
