// PhysicsWorld: the soft bodies (actors/soft_body.h) and their entry points.
#include <algorithm>

#include "actors/soft_body.h"
#include "physics/world_internal.h"

namespace kelvo::physics {

namespace {
constexpr const char* kSoftBodyDestroyed = "The body has been destroyed.";
}

SoftBodyId PhysicsWorld::CreateSoftBody(const SoftBodyDesc& desc, Error& error) {
  if (desc.layer >= uint32_t(kNumLayers)) {
    KELVO_SET_ERROR(error, "The contact layer index is out of range.");
    return 0;
  }
  auto body = std::make_unique<SoftBody>();
  if (!MakeSoftBody(desc, *body, error)) return 0;
  _softBodies.push_back(std::move(body));
  return SoftBodyId(_softBodies.size() - 1);
}

void PhysicsWorld::DestroySoftBody(SoftBodyId id, Error& error) {
  SoftBody* body = FindSoft(id, error);
  if (body != nullptr) body->alive = false;
}

SoftBody* PhysicsWorld::FindSoft(SoftBodyId id, Error& error) {
  return const_cast<SoftBody*>(static_cast<const PhysicsWorld*>(this)->FindSoft(id, error));
}

const SoftBody* PhysicsWorld::FindSoft(SoftBodyId id, Error& error) const {
  if (id >= _softBodies.size()) {
    KELVO_SET_ERROR(error, "The soft body index is out of range.");
    return nullptr;
  }
  if (!_softBodies[id]->alive) {
    KELVO_SET_ERROR(error, kSoftBodyDestroyed);
    return nullptr;
  }
  return _softBodies[id].get();
}

bool PhysicsWorld::HasSoftBodies() const {
  return std::any_of(_softBodies.begin(), _softBodies.end(), [](const auto& b) { return b->alive; });
}

}  // namespace kelvo::physics
