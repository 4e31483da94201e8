// PhysicsWorld: the soft bodies (bodies/soft/soft_body.h) and their entry points.
#include "bodies/soft/soft_body.h"
#include "world/node_body_list.h"
#include "world/world_internal.h"

namespace kelvo::physics {

SoftBodyId PhysicsWorld::CreateSoftBody(const SoftBodyDesc& desc, Error& error) {
  return node_bodies::Create(_softBodies, desc, &MakeSoftBody, error);
}

void PhysicsWorld::DestroySoftBody(SoftBodyId id, Error& error) {
  if (FindSoft(id, error) == nullptr) return;
  _softBodies.Free(id);  // the slot stays, the body goes
  _contactFilter.Forget(SoftContactId(id));
}

SoftBody* PhysicsWorld::FindSoft(SoftBodyId id, Error& error) {
  return node_bodies::Find(_softBodies, id, "The soft body index is out of range.", error);
}

const SoftBody* PhysicsWorld::FindSoft(SoftBodyId id, Error& error) const {
  return node_bodies::Find(_softBodies, id, "The soft body index is out of range.", error);
}

bool PhysicsWorld::HasSoftBodies() const { return node_bodies::AnyAlive(_softBodies); }

}  // namespace kelvo::physics
