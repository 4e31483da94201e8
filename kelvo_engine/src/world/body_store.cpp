// The factory and owner of the soft, articulated and rod or shell bodies (world/body_store.h).
#include "world/body_store.h"

#include <algorithm>
#include <cmath>

#include "bodies/articulated/articulated_constraint_end.h"
#include "bodies/articulated/articulated_stage.h"
#include "bodies/rod_shell/rod_constraint_end.h"
#include "bodies/rod_shell/rod_shell_stage.h"
#include "bodies/soft/soft_stage.h"
#include "energies/constraint.h"
#include "solver/chunks.h"
#include "solver/eigen_convert.h"
#include "world/node_body_list.h"

namespace kelvo::physics {

// ---- Making and finding bodies ------------------------------------------------------------------

uint32_t BodyStore::CreateSoft(const SoftBodyDesc& desc, bool& reused, Error& error) {
  return node_bodies::CreateReusing(soft, desc, &MakeSoftBody, reused, error);
}

uint32_t BodyStore::CreateRodShell(const RodShellBodyDesc& desc, bool& reused, Error& error) {
  return node_bodies::CreateReusing(rodShell, desc, &MakeRodShellBody, reused, error);
}

uint32_t BodyStore::CreateArticulated(const ArticulatedBodyDesc& desc, bool& reused, Error& error) {
  reused = false;
  auto body = std::make_unique<ArticulatedBody>();
  if (!MakeArticulatedBody(desc, *body, error)) return 0;
  reused = articulated.NumFree() > 0;
  const auto id = uint32_t(articulated.Reuse(std::move(body)));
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
  return const_cast<NodeBody*>(static_cast<const BodyStore*>(this)->NodeBodyOf(contactId));
}

const NodeBody* BodyStore::NodeBodyOf(uint32_t contactId) const {
  if (IsSoftContactId(contactId)) return SoftAt(contactId & ~kSoftContactTag);
  if (IsRodShellContactId(contactId)) return RodShellAt(contactId & ~kRodShellContactTag);
  return nullptr;
}

const RigidBodyList::value_type* BodyStore::FindRigid(uint32_t id, Error& error) const {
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
  if (!IsLinkContactId(contactId)) return FindRigid(contactId, error) != nullptr;
  const ArticulatedBody* body = FindArticulated((contactId >> 16) & (kMaxLinkContactSlots - 1), error);
  if (body != nullptr && (contactId & (kMaxLinkContactLinks - 1)) < uint32_t(body->NumLinks())) return true;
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
  const bool blended = !collider && s.collidingNodeCount > 0;
  const int count = collider ? s.colliderNodeCount : blended ? s.collidingNodeCount : 1;
  const int32_t* nodes = collider ? s.colliderNodes : blended ? s.collidingNodes : &node;
  const double* weights = collider ? s.colliderWeights : blended ? s.collidingWeights : &one;
  Real3 v{{0.0, 0.0, 0.0}};
  for (int k = 0; k < count; ++k) {
    for (size_t c = 0; c < 3; ++c) v[c] += weights[k] * velocities[3 * size_t(nodes[k]) + c];
  }
  return v;
}

}  // namespace

uint64_t BodyStore::LinkSideKey(uint32_t articulated, int32_t link) {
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
      if (SideId(s, collider) == ContactSample::kLinkSide && frames[slot].empty()) articulated[slot].Frames(frames[slot]);
    }
  }
  auto velocity = [&](const ContactSample& s, bool collider) -> Real3 {
    const BodyId id = SideId(s, collider);
    const Real3 p = collider ? s.position - s.normal * s.distance : s.position;
    if (id == ContactSample::kLinkSide) {
      const uint32_t slot = SideArticulated(s, collider);
      const int32_t link = SideLink(s, collider);
      const double* v = articulated[slot].LinkVelocity(link);
      const solver::Vec3 linear(v), angular(v + 3);
      return FromEigen(linear + angular.cross(ToEigen(p) - frames[slot][size_t(link)].com));
    }
    if (const NodeBody* node = NodeBodyOf(id)) return NodeSideVelocity(s, collider, node->NodeVelocities());
    // (a fixed rigid body moves no point)
    if (id >= rigid.size() || !rigid[id].IsDynamic()) return Real3{{0.0, 0.0, 0.0}};
    return rigid[id].linearVelocity + Cross(rigid[id].angularVelocity, p - rigid[id].position);
  };
  solver::ForEachIndex(samples.size(), solver::kBodyChunk, [&](size_t k) {
    ContactSample& s = samples[k];
    s.velocityColliding = velocity(s, false);
    s.velocityCollider = velocity(s, true);
  });
}

std::vector<std::unique_ptr<BodyStates>> BodyStore::KindStates() const {
  // (The accessors write the bodies only when a step or a restore asks them to: capture reads.)
  auto& self = const_cast<BodyStore&>(*this);
  std::vector<std::unique_ptr<BodyStates>> kinds;
  kinds.push_back(std::make_unique<bodies::SoftStates>(self.soft));
  kinds.push_back(std::make_unique<bodies::RodShellStates>(self.rodShell));
  kinds.push_back(std::make_unique<bodies::ArticulatedStates>(self.articulated));
  return kinds;
}

std::unique_ptr<BodyStates> BodyStore::RodShellStates() const {
  return std::make_unique<bodies::RodShellStates>(const_cast<SlotList<RodShellBody>&>(rodShell));
}

// ---- Links into a stage -------------------------------------------------------------------------

int BodyStore::SoftNodePose(const bodies::SoftStage& stage, uint32_t id, int node) const {
  return id < soft.size() ? stage.NodePose(&soft[id], node) : -1;
}

const energies::ArticulatedTerm* BodyStore::ArticulatedTerm(const bodies::ArticulatedStage& stage,
                                                             uint32_t id) const {
  return id < articulated.size() ? stage.TermOf(&articulated[id]) : nullptr;
}

std::unique_ptr<energies::FrameEnd> BodyStore::MakeFrameEnd(const energies::ConstraintEnd& end,
                                                            const bodies::RodShellStage* rods,
                                                            const bodies::ArticulatedStage* stage) const {
  if (end.kind == energies::ConstraintEnd::Kind::kJoint) {
    if (end.body >= articulated.size() || !articulated[end.body].alive) return nullptr;
    const ArticulatedBody& body = articulated[end.body];
    const energies::ArticulatedTerm* term = stage != nullptr ? stage->TermOf(&body) : nullptr;
    return bodies::MakeJointFrameEnd(body, end.node, end.dof, term != nullptr ? term->offset : -1);
  }
  if (end.body >= rodShell.size() || !rodShell[end.body].alive) return nullptr;
  const RodShellBody& body = rodShell[end.body];
  return bodies::MakeRodElementFrameEnd(
      body, end.node, rods != nullptr ? rods->ElementCoordinates(&body, end.node) : std::vector<int>(7, -1));
}

// ---- Slots of a captured state ------------------------------------------------------------------
// The slots of every soft body, then every articulated body, then every rod or shell, each as its
// body writes it (world/body.h CapturedBody).

template <typename Store, typename F>
void BodyStore::ForEachCaptured(Store& store, F&& f) {
  for (auto& b : store.soft) f(b);
  for (auto& b : store.articulated) f(b);
  for (auto& b : store.rodShell) f(b);
}

size_t BodyStore::StateBytes() const {
  size_t bytes = 0;
  ForEachCaptured(*this, [&](const CapturedBody& b) { bytes += b.StateBytes(); });
  return bytes;
}

void BodyStore::Capture(StateWriter& w) const {
  ForEachCaptured(*this, [&](const CapturedBody& b) { b.CaptureState(w); });
}

bool BodyStore::Read(StateReader& r, ReadSlots& slots, Error& error) {
  slots.start = r;
  bool fits = true;
  ForEachCaptured(*this, [&](CapturedBody& b) { fits = fits && b.ReadState(r, false, error); });
  return fits;
}

void BodyStore::Apply(const ReadSlots& slots, Error& error) {
  StateReader r = slots.start;
  ForEachCaptured(*this, [&](CapturedBody& b) { b.ReadState(r, true, error); });
}

}  // namespace kelvo::physics
