// PhysicsWorld: the articulated bodies (bodies/articulated/articulated_body.h) and their entry points.
#include <algorithm>

#include "bodies/articulated/articulated_body.h"
#include "world/world_internal.h"

namespace kelvo::physics {

// The body is built before the store is touched, so a rejected description leaves the slots as
// they were. The 0 returned then can also be a real slot index, so it does not mark failure by
// itself.
ArticulatedBodyId PhysicsWorld::CreateArticulatedBody(const ArticulatedBodyDesc& desc, Error& error) {
  auto body = std::make_unique<ArticulatedBody>();
  if (!MakeArticulatedBody(desc, *body, error)) return 0;
  // Read before Reuse, which can take the free slot and so change the count.
  const bool reused = _articulatedBodies.NumFree() > 0;
  const auto id = ArticulatedBodyId(_articulatedBodies.Reuse(std::move(body)));
  _articulatedBodies[id].slot = id;
  if (reused) ReleaseSlot(SlotKind::kArticulated, id);
  return id;
}

// A second call for the same id stops here with an error, because the lookup refuses slots that
// are not alive.
void PhysicsWorld::DestroyArticulatedBody(ArticulatedBodyId id, Error& error) {
  if (FindArticulated(id, error) == nullptr) return;
  _contactFilter.ForgetLinks(id);
  _articulatedBodies.Free(id);  // the slot stays (for the next articulated body), the body goes
}

Articulation* PhysicsWorld::ArticulatedSlot(size_t k) {
  return k < _articulatedBodies.size() && _articulatedBodies[k].alive ? &_articulatedBodies[k] : nullptr;
}

Articulation* PhysicsWorld::FindArticulation(ArticulatedBodyId id, Error& error) {
  return FindArticulated(id, error);
}
const Articulation* PhysicsWorld::FindArticulation(ArticulatedBodyId id, Error& error) const {
  return FindArticulated(id, error);
}

// Casting const away is sound because this overload runs only on a non-const world.
ArticulatedBody* PhysicsWorld::FindArticulated(ArticulatedBodyId id, Error& error) {
  return const_cast<ArticulatedBody*>(static_cast<const PhysicsWorld*>(this)->FindArticulated(id, error));
}

// The range test must come first, since the alive test indexes the slots. With 3 slots, id 3 fails
// the first test, and a destroyed id 1 fails the second.
const ArticulatedBody* PhysicsWorld::FindArticulated(ArticulatedBodyId id, Error& error) const {
  if (id >= _articulatedBodies.size()) {
    KELVO_SET_ERROR(error, "The articulated body index is out of range.");
    return nullptr;
  }
  if (!_articulatedBodies[id].alive) {
    KELVO_SET_ERROR(error, "The body has been destroyed.");
    return nullptr;
  }
  return &_articulatedBodies[id];
}

// Slots outlive their bodies, so a non-empty list proves nothing and the flags are scanned.
bool PhysicsWorld::HasArticulatedBodies() const {
  return std::any_of(_articulatedBodies.begin(), _articulatedBodies.end(),
                     [](const ArticulatedBody& b) { return b.alive; });
}

}  // namespace kelvo::physics
