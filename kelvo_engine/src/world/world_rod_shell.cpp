// PhysicsWorld: the rods and shells (bodies/rod_shell/rod_shell_body.h) and their entry points.
#include "bodies/rod_shell/rod_shell_body.h"
#include "bodies/rod_shell/rod_shell_stage.h"
#include "world/node_body_list.h"
#include "world/world_internal.h"

namespace kelvo::physics {

// The ids are slot indices, and a new body may take the slot of a destroyed one. `reused` stays
// false until CreateReusing reports such a takeover, and only then is ReleaseSlot called for the
// slot's former use.
RodShellBodyId PhysicsWorld::CreateRodShellBody(const RodShellBodyDesc& desc, Error& error) {
  bool reused = false;
  const RodShellBodyId id = node_bodies::CreateReusing(_rodShellBodies, desc, &MakeRodShellBody, reused, error);
  if (reused) ReleaseSlot(SlotKind::kRodShell, id);
  return id;
}

void PhysicsWorld::DestroyRodShellBody(RodShellBodyId id, Error& error) {
  // An id that does not resolve ends the call before anything is freed, with `error` left as the
  // lookup set it.
  if (FindRodShell(id, error) == nullptr) return;
  _rodShellBodies.Free(id);  // the slot stays (for the next rod or shell), the body goes
  // Contacts know the body by its contact id, so the filter and the samples are cleared by that
  // and not by the slot index.
  const uint32_t contactId = RodShellContactId(id);
  _contactFilter.Forget(contactId);
  // The body may be on either side of a sample; one kept would still name a destroyed body.
  std::erase_if(_contactSamples,
                [contactId](const ContactSample& s) { return s.colliding == contactId || s.collider == contactId; });
}

RodShellBody* PhysicsWorld::FindRodShell(RodShellBodyId id, Error& error) {
  return node_bodies::Find(_rodShellBodies, id, "The rod or shell body index is out of range.", error);
}

const RodShellBody* PhysicsWorld::FindRodShell(RodShellBodyId id, Error& error) const {
  return node_bodies::Find(_rodShellBodies, id, "The rod or shell body index is out of range.", error);
}

RodShellNodeBody* PhysicsWorld::FindRodShellNodes(RodShellBodyId id, Error& error) {
  return FindRodShell(id, error);
}
const RodShellNodeBody* PhysicsWorld::FindRodShellNodes(RodShellBodyId id, Error& error) const {
  return FindRodShell(id, error);
}

bool PhysicsWorld::HasRodShellBodies() const { return node_bodies::AnyAlive(_rodShellBodies); }

NodeBody* PhysicsWorld::RodShellSlot(size_t k) {
  // The range is tested before the slot is read; a destroyed body gives null, with no error set.
  return k < _rodShellBodies.size() && _rodShellBodies[k].alive ? &_rodShellBodies[k] : nullptr;
}

std::unique_ptr<BodyStates> PhysicsWorld::RodShellKindStates() const {
  // (The accessor writes the bodies only when asked to.)
  return std::make_unique<bodies::RodShellStates>(const_cast<SlotList<RodShellBody>&>(_rodShellBodies));
}

}  // namespace kelvo::physics
