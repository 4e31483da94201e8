// PhysicsWorld: the soft bodies (actors/soft_body.h) and their entry points.
#include "actors/soft_body.h"
#include "physics/node_body_list.h"
#include "physics/world_internal.h"

namespace kelvo::physics {

// Creates, finds and destroys soft bodies by handing the world's slot list to the shared
// node_bodies helpers; destruction goes through the same lookup as other access.
SoftBodyId PhysicsWorld::CreateSoftBody(const SoftBodyDesc& desc, Error& error) {
  return node_bodies::Create(_softBodies, desc, &MakeSoftBody, error);
}

void PhysicsWorld::DestroySoftBody(SoftBodyId id, Error& error) {
  // A failed lookup ends here, before a slot or contact pair is touched.
  if (FindSoft(id, error) == nullptr) return;
  _softBodies.Free(id);  // the slot stays, the body goes
  // Contact pairs go by an id derived from the slot, so they are dropped separately from the body.
  ForgetContactPairs(SoftContactId(id));
}

SoftBody* PhysicsWorld::FindSoft(SoftBodyId id, Error& error) {
  return node_bodies::Find(_softBodies, id, "The soft body index is out of range.", error);
}

const SoftBody* PhysicsWorld::FindSoft(SoftBodyId id, Error& error) const {
  return node_bodies::Find(_softBodies, id, "The soft body index is out of range.", error);
}

bool PhysicsWorld::HasSoftBodies() const { return node_bodies::AnyAlive(_softBodies); }

}  // namespace kelvo::physics
