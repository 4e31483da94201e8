// PhysicsWorld's entry points for the soft, articulated and rod or shell bodies, which the store
// makes and owns (world/body_store.h).
#include <algorithm>

#include "world/body_store.h"
#include "world/node_body_list.h"
#include "world/world_internal.h"

namespace kelvo::physics {

// The store reports through reused whether the id had an earlier holder. Only then is ReleaseSlot
// called, as a newly added slot has no past. The flag starts false, so a store call that leaves it
// alone skips the release.
SoftBodyId PhysicsWorld::CreateSoftBody(const SoftBodyDesc& desc, Error& error) {
  bool reused = false;
  const SoftBodyId id = _store->CreateSoft(desc, reused, error);
  if (reused) ReleaseSlot(SlotKind::kSoft, id);
  return id;
}

// The lookup comes first, so an id it refuses returns before the store or the filter is changed.
void PhysicsWorld::DestroySoftBody(SoftBodyId id, Error& error) {
  if (FindSoftNodes(id, error) == nullptr) return;
  _store->soft.Free(id);  // the slot stays (for the next soft body), the body goes
  // The filter knows soft bodies by contact id, not by slot index, hence the conversion. The id
  // will be handed out again, and entries left behind would then apply to the next body in the
  // slot.
  _contactFilter.Forget(SoftContactId(id));
}

SoftNodeBody* PhysicsWorld::FindSoftNodes(SoftBodyId id, Error& error) { return _store->FindSoft(id, error); }
const SoftNodeBody* PhysicsWorld::FindSoftNodes(SoftBodyId id, Error& error) const {
  return _store->FindSoft(id, error);
}

bool PhysicsWorld::HasSoftBodies() const { return node_bodies::AnyAlive(_store->soft); }

ArticulatedBodyId PhysicsWorld::CreateArticulatedBody(const ArticulatedBodyDesc& desc, Error& error) {
  bool reused = false;
  const ArticulatedBodyId id = _store->CreateArticulated(desc, reused, error);
  if (reused) ReleaseSlot(SlotKind::kArticulated, id);
  return id;
}

void PhysicsWorld::DestroyArticulatedBody(ArticulatedBodyId id, Error& error) {
  if (FindArticulation(id, error) == nullptr) return;
  // Unlike the soft and rod or shell cases, this takes the articulated id itself and drops the
  // entries of the body's links.
  _contactFilter.ForgetLinks(id);
  _store->articulated.Free(id);  // the slot stays (for the next articulated body), the body goes
}

Articulation* PhysicsWorld::ArticulatedSlot(size_t k) { return _store->ArticulatedAt(k); }

Articulation* PhysicsWorld::FindArticulation(ArticulatedBodyId id, Error& error) {
  return _store->FindArticulated(id, error);
}
const Articulation* PhysicsWorld::FindArticulation(ArticulatedBodyId id, Error& error) const {
  return _store->FindArticulated(id, error);
}

bool PhysicsWorld::HasArticulatedBodies() const { return node_bodies::AnyAlive(_store->articulated); }
// Counts slots, including those whose body is gone, so it can be larger than the number of living
// bodies.
size_t PhysicsWorld::GetNumArticulatedSlots() const { return _store->articulated.size(); }

RodShellBodyId PhysicsWorld::CreateRodShellBody(const RodShellBodyDesc& desc, Error& error) {
  bool reused = false;
  const RodShellBodyId id = _store->CreateRodShell(desc, reused, error);
  if (reused) ReleaseSlot(SlotKind::kRodShell, id);
  return id;
}

// Besides the slot and the filter entries, this also clears the body's contact samples, which
// would otherwise seem to belong to the slot's next holder, as that one gets the same contact id.
void PhysicsWorld::DestroyRodShellBody(RodShellBodyId id, Error& error) {
  if (FindRodShellNodes(id, error) == nullptr) return;
  _store->rodShell.Free(id);  // the slot stays (for the next rod or shell), the body goes
  const uint32_t contactId = RodShellContactId(id);
  _contactFilter.Forget(contactId);
  // Must run before the erase, which can only drop samples that are already in the list.
  MakeReportedSamples();
  // A sample goes if the body is on either side of it, so contacts between this body and a
  // surviving one are dropped too.
  std::erase_if(_contactSamples,
                [contactId](const ContactSample& s) { return s.colliding == contactId || s.collider == contactId; });
}

const NodeBody* PhysicsWorld::NodeBodyOfSide(uint64_t sideKey) const { return _store->NodeBodyOfSide(sideKey); }

uint64_t PhysicsWorld::SideKey(const ContactSample& s, bool collider) { return BodyStore::SideKey(s, collider); }

uint64_t PhysicsWorld::LinkSideKey(uint32_t articulated, int32_t link) {
  return BodyStore::LinkSideKey(articulated, link);
}

RodShellNodeBody* PhysicsWorld::FindRodShellNodes(RodShellBodyId id, Error& error) {
  return _store->FindRodShell(id, error);
}
const RodShellNodeBody* PhysicsWorld::FindRodShellNodes(RodShellBodyId id, Error& error) const {
  return _store->FindRodShell(id, error);
}

// True only while some body is alive, whereas the slot count below stays above zero after the last
// one is destroyed.
bool PhysicsWorld::HasRodShellBodies() const { return node_bodies::AnyAlive(_store->rodShell); }
size_t PhysicsWorld::GetNumRodShellSlots() const { return _store->rodShell.size(); }

NodeBody* PhysicsWorld::RodShellSlot(size_t k) { return _store->RodShellAt(k); }

std::unique_ptr<BodyStates> PhysicsWorld::RodShellKindStates() const { return _store->RodShellStates(); }

std::vector<std::unique_ptr<BodyStates>> PhysicsWorld::KindStates() const { return _store->KindStates(); }

}  // namespace kelvo::physics
