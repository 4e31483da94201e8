// PhysicsWorld: the rods and shells (actors/rod_shell_body.h) and their entry points.
#include <algorithm>

#include "actors/rod_shell_body.h"
#include "physics/world_internal.h"

namespace kelvo::physics {

// Keeps rods and shells in a list whose index is the id. Creation appends and destruction only
// clears the alive flag, so existing ids keep their meaning and the lookup can tell a destroyed
// body from an index past the end.
RodShellBodyId PhysicsWorld::CreateRodShellBody(const RodShellBodyDesc& desc, Error& error) {
  if (desc.layer >= uint32_t(kNumLayers)) {
    KELVO_SET_ERROR(error, "The contact layer index is out of range.");
    // The first body also gets id 0, so callers must check error rather than the returned id.
    return 0;
  }
  // Filled before it joins the list, so a refused desc uses up no id.
  auto body = std::make_unique<RodShellBody>();
  if (!MakeRodShellBody(desc, *body, error)) return 0;
  _rodShellBodies.push_back(std::move(body));
  return RodShellBodyId(_rodShellBodies.size() - 1);
}

void PhysicsWorld::DestroyRodShellBody(RodShellBodyId id, Error& error) {
  RodShellBody* body = FindRodShell(id, error);
  if (body != nullptr) body->alive = false;
}

RodShellBody* PhysicsWorld::FindRodShell(RodShellBodyId id, Error& error) {
  return const_cast<RodShellBody*>(static_cast<const PhysicsWorld*>(this)->FindRodShell(id, error));
}

const RodShellBody* PhysicsWorld::FindRodShell(RodShellBodyId id, Error& error) const {
  // Tested first, since the alive check below indexes the list.
  if (id >= _rodShellBodies.size()) {
    KELVO_SET_ERROR(error, "The rod or shell body index is out of range.");
    return nullptr;
  }
  if (!_rodShellBodies[id]->alive) {
    KELVO_SET_ERROR(error, "The body has been destroyed.");
    return nullptr;
  }
  return _rodShellBodies[id].get();
}

bool PhysicsWorld::HasRodShellBodies() const {
  return std::any_of(_rodShellBodies.begin(), _rodShellBodies.end(), [](const auto& b) { return b->alive; });
}

}  // namespace kelvo::physics
