/*
 * Edits the rules that the header's queries read: a bit mask per colliding layer and two lists of
 * 64-bit pair keys. The queries use binary search, so both lists must stay sorted, and
 * SetSortedKey makes the insertions here.
 */
#include "collision/contact_filter.h"

namespace kelvo::physics {

namespace {

// Inserts `key` into the sorted `keys` when `add`, removes it otherwise.
void SetSortedKey(std::vector<uint64_t>& keys, uint64_t key, bool add) {
  auto it = std::lower_bound(keys.begin(), keys.end(), key);
  const bool present = it != keys.end() && *it == key;
  if (!add && present) keys.erase(it);
  if (add && !present) keys.insert(it, key);
}

}  // namespace

void ContactFilter::EnableLayerContact(uint32_t colliding, uint32_t collider, bool enable, bool symmetric,
                                       Error& error) {
  if (colliding >= uint32_t(kNumLayers) || collider >= uint32_t(kNumLayers)) {
    KELVO_SET_ERROR(error, "The contact layer index must be below 32.");
    return;
  }
  auto apply = [&](uint32_t a, uint32_t b) {
    if (enable) {
      _layerMask[a] |= 1u << b;
    } else {
      _layerMask[a] &= ~(1u << b);
    }
  };
  apply(colliding, collider);
  if (symmetric) apply(collider, colliding);
}

void ContactFilter::EnableBodyContact(uint32_t colliding, uint32_t collider, bool enable, bool symmetric) {
  // The list holds switched-off pairs, so enabling removes a key. Keys are ordered: (1, 2) and (2,
  // 1) differ, hence the second call when symmetric.
  SetSortedKey(_disabledPairs, PairKey(colliding, collider), !enable);
  if (symmetric) SetSortedKey(_disabledPairs, PairKey(collider, colliding), !enable);
}

void ContactFilter::AddSkin(uint32_t softBody, uint32_t articulated) {
  SetSortedKey(_skins, PairKey(softBody, articulated), true);
}

}  // namespace kelvo::physics
