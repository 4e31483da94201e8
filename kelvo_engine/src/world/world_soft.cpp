// PhysicsWorld: the soft bodies (bodies/soft/soft_body.h) and their entry points.
#include <algorithm>

#include "bodies/soft/soft_body.h"
#include "energies/constraint.h"
#include "world/node_body_list.h"
#include "world/world_internal.h"

namespace kelvo::physics {

// Works as for rods and shells: ReleaseSlot runs only when the new body took over a destroyed
// one's slot, since a fresh slot has no former use to clear.
SoftBodyId PhysicsWorld::CreateSoftBody(const SoftBodyDesc& desc, Error& error) {
  bool reused = false;
  const SoftBodyId id = node_bodies::CreateReusing(_softBodies, desc, &MakeSoftBody, reused, error);
  if (reused) ReleaseSlot(SlotKind::kSoft, id);
  return id;
}

void PhysicsWorld::DestroySoftBody(SoftBodyId id, Error& error) {
  // Guards the Free below: with an id that does not resolve, the world stays as it was and `error`
  // tells why.
  if (FindSoft(id, error) == nullptr) return;
  _softBodies.Free(id);  // the slot stays (for the next soft body), the body goes
  // The filter knows the body by its contact id, and its entries must not pass to the slot's next
  // body.
  _contactFilter.Forget(SoftContactId(id));
}

SoftBody* PhysicsWorld::FindSoft(SoftBodyId id, Error& error) {
  return node_bodies::Find(_softBodies, id, "The soft body index is out of range.", error);
}

const SoftBody* PhysicsWorld::FindSoft(SoftBodyId id, Error& error) const {
  return node_bodies::Find(_softBodies, id, "The soft body index is out of range.", error);
}

// The pointer converts implicitly to the node view, and a null from FindSoft stays null.
SoftNodeBody* PhysicsWorld::FindSoftNodes(SoftBodyId id, Error& error) { return FindSoft(id, error); }
const SoftNodeBody* PhysicsWorld::FindSoftNodes(SoftBodyId id, Error& error) const { return FindSoft(id, error); }

bool PhysicsWorld::HasSoftBodies() const { return node_bodies::AnyAlive(_softBodies); }

}  // namespace kelvo::physics
