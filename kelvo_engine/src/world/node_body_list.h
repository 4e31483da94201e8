#pragma once
// The lists of node bodies in a world (soft bodies, rods and shells): a body is created in place
// and never moves, and a destroyed body stays as a tombstone (alive = false, its memory freed:
// base/slot_list.h) until the list hands its index to a new body.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "kelvo_core/utils/error.h"
#include "world/world.h"

namespace kelvo::physics::node_bodies {

// Builds a body from `desc` with `make` and places it in a freed slot, or appends it when none is
// free; returns its index (0 with `error` set on failure, when nothing is added) and whether it took
// a freed slot (`reused`: what still names the slot must let go of it).
template <typename Body, typename Desc>
uint32_t CreateReusing(SlotList<Body>& list, const Desc& desc, bool (*make)(const Desc&, Body&, Error&),
                       bool& reused, Error& error) {
  reused = false;
  if (desc.layer >= uint32_t(kNumLayers)) {
    KELVO_SET_ERROR(error, "The contact layer index is out of range.");
    return 0;
  }
  auto body = std::make_unique<Body>();
  if (!make(desc, *body, error)) return 0;
  reused = list.NumFree() > 0;
  return uint32_t(list.Reuse(std::move(body)));
}

// The live body `id`; else null with `error` set (`outOfRange` for an index never handed out).
template <typename List>
auto Find(List& list, uint32_t id, const char* outOfRange, Error& error) -> decltype(&list[0]) {
  if (id >= list.size()) {
    KELVO_SET_ERROR(error, outOfRange);
    return nullptr;
  }
  if (!list[id].alive) {
    KELVO_SET_ERROR(error, "The body has been destroyed.");
    return nullptr;
  }
  return &list[id];
}

template <typename Body, size_t kDeadKinds>
bool AnyAlive(const SlotList<Body, kDeadKinds>& list) {
  return std::any_of(list.begin(), list.end(), [](const Body& b) { return b.alive; });
}

}  // namespace kelvo::physics::node_bodies
