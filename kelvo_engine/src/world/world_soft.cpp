// PhysicsWorld: the soft bodies (bodies/soft/soft_body.h) and their entry points.
#include <algorithm>

#include "bodies/soft/soft_body.h"
#include "energies/constraint.h"
#include "world/node_body_list.h"
#include "world/world_internal.h"

namespace kelvo::physics {

SoftBodyId PhysicsWorld::CreateSoftBody(const SoftBodyDesc& desc, Error& error) {
  bool reused = false;
  const SoftBodyId id = node_bodies::CreateReusing(_softBodies, desc, &MakeSoftBody, reused, error);
  if (reused) ReleaseSoftSlot(id);
  return id;
}

void PhysicsWorld::ReleaseSoftSlot(SoftBodyId id) {
  ++_softBodyReuses;
  for (size_t c = 0; c < _constraints.size(); ++c) {
    if (!_constraints[c].alive) continue;
    const energies::ConstraintModel& model = *_constraints[c].model;
    for (int k = 0; k < model.numEnds; ++k) {
      if (model.ends[k].kind == energies::ConstraintEnd::Kind::kSoftNode && model.ends[k].body == id) {
        RemoveConstraint(ConstraintId(c));
        break;
      }
    }
  }
  std::erase_if(_skinTies, [id](const SkinTie& tie) { return tie.soft == id; });
  const uint32_t contactId = SoftContactId(id);
  std::erase_if(_contactSamples,
                [contactId](const ContactSample& s) { return s.colliding == contactId || s.collider == contactId; });
}

void PhysicsWorld::DestroySoftBody(SoftBodyId id, Error& error) {
  if (FindSoft(id, error) == nullptr) return;
  _softBodies.Free(id);  // the slot stays (for the next soft body), the body goes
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
