// PhysicsWorld: the rods and shells (bodies/rod_shell/rod_shell_body.h) and their entry points.
#include "bodies/rod_shell/rod_shell_body.h"
#include "world/node_body_list.h"
#include "world/world_internal.h"

namespace kelvo::physics {

RodShellBodyId PhysicsWorld::CreateRodShellBody(const RodShellBodyDesc& desc, Error& error) {
  return node_bodies::Create(_rodShellBodies, desc, &MakeRodShellBody, error);
}

void PhysicsWorld::DestroyRodShellBody(RodShellBodyId id, Error& error) {
  if (FindRodShell(id, error) == nullptr) return;
  _rodShellBodies.Free(id);  // the slot stays, the body goes
  std::erase_if(_rodShellContacts, [id](const RodShellContact& c) { return c.colliding == id || c.collider == id; });
}

RodShellBody* PhysicsWorld::FindRodShell(RodShellBodyId id, Error& error) {
  return node_bodies::Find(_rodShellBodies, id, "The rod or shell body index is out of range.", error);
}

const RodShellBody* PhysicsWorld::FindRodShell(RodShellBodyId id, Error& error) const {
  return node_bodies::Find(_rodShellBodies, id, "The rod or shell body index is out of range.", error);
}

bool PhysicsWorld::HasRodShellBodies() const { return node_bodies::AnyAlive(_rodShellBodies); }

}  // namespace kelvo::physics
