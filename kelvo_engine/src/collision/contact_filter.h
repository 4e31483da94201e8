#pragma once

// Which samples may touch which geometry. Every body has a contact id (a rigid body's index, a soft
// body's index tagged with kSoftContactTag, a link of an articulated body its slot and link index
// tagged with kLinkContactTag, a rod or shell its index tagged with kRodShellContactTag) and a layer; contact acts from a sample of a body on
// layer `colliding` to the geometry of a body on layer `collider` when the layer matrix allows it and
// the pair of bodies has not been switched off. Soft flesh and the skeleton it is tied to (a
// soft-skinned actor) never touch.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kelvo_core/utils/error.h"

namespace kelvo::physics {

using BodyId = uint32_t;
constexpr BodyId kWorldBody = 0xffffffffu;  // the fixed world, as a constraint end; no body's contact id
constexpr int kNumLayers = 32;
// A soft body's contact id is its index with the top bit set (rigid bodies use their own ids).
constexpr uint32_t kSoftContactTag = 0x80000000u;
// A link's contact id: bit 30 set, the articulated body's slot in bits 16-29, the link in bits 0-15.
constexpr uint32_t kLinkContactTag = 0x40000000u;
// A rod's or shell's contact id: its index with both top bits set.
constexpr uint32_t kRodShellContactTag = kSoftContactTag | kLinkContactTag;
constexpr uint32_t SoftContactId(uint32_t softBody) { return kSoftContactTag | softBody; }
constexpr bool IsSoftContactId(uint32_t id) { return (id & kRodShellContactTag) == kSoftContactTag; }
constexpr uint32_t RodShellContactId(uint32_t body) { return kRodShellContactTag | body; }
constexpr bool IsRodShellContactId(uint32_t id) { return id != kWorldBody && (id & kRodShellContactTag) == kRodShellContactTag; }
constexpr uint32_t kMaxRodShellContactBodies = ~kRodShellContactTag;  // (the index kWorldBody would take is out)
constexpr uint32_t kMaxLinkContactSlots = 1u << 14, kMaxLinkContactLinks = 1u << 16;
constexpr uint32_t LinkContactId(uint32_t articulated, uint32_t link) { return kLinkContactTag | (articulated << 16) | link; }
constexpr bool IsLinkContactId(uint32_t id) { return (id & (kSoftContactTag | kLinkContactTag)) == kLinkContactTag; }

class ContactFilter {
 public:
  ContactFilter() { std::fill(std::begin(_layerMask), std::end(_layerMask), ~0u); }

  // The layer matrix (every layer touches every layer at first).
  void EnableLayerContact(uint32_t colliding, uint32_t collider, bool enable, bool symmetric, Error& error);
  bool IsLayerContactEnabled(uint32_t colliding, uint32_t collider) const {
    if (colliding >= uint32_t(kNumLayers) || collider >= uint32_t(kNumLayers)) return false;
    return (_layerMask[colliding] >> collider) & 1u;
  }
  // Pairs of bodies by contact id (the caller checks that the bodies exist).
  void EnableBodyContact(uint32_t colliding, uint32_t collider, bool enable, bool symmetric);
  bool IsBodyContactEnabled(uint32_t colliding, uint32_t collider) const {
    return !std::binary_search(_disabledPairs.begin(), _disabledPairs.end(), PairKey(colliding, collider));
  }
  // Drops the pairs of a destroyed body (by contact id).
  void Forget(uint32_t contactId) {
    std::erase_if(_disabledPairs, [contactId](uint64_t key) {
      return uint32_t(key >> 32) == contactId || uint32_t(key) == contactId;
    });
  }
  // Drops the pairs of the links of a destroyed articulated body (by slot), and its skins.
  void ForgetLinks(uint32_t articulated) {
    auto ofBody = [articulated](uint32_t id) { return IsLinkContactId(id) && ((id >> 16) & 0x3fffu) == articulated; };
    std::erase_if(_disabledPairs, [&](uint64_t key) { return ofBody(uint32_t(key >> 32)) || ofBody(uint32_t(key)); });
    std::erase_if(_skins, [articulated](uint64_t key) { return uint32_t(key) == articulated; });
  }
  // Soft body `softBody` is the flesh of the articulated body of slot `articulated`.
  void AddSkin(uint32_t softBody, uint32_t articulated);
  bool SkinnedTogether(uint32_t softBody, uint32_t articulated) const {
    return std::binary_search(_skins.begin(), _skins.end(), PairKey(softBody, articulated));
  }

  static uint64_t PairKey(uint32_t a, uint32_t b) { return (uint64_t(a) << 32) | b; }

 private:
  uint32_t _layerMask[kNumLayers];
  std::vector<uint64_t> _disabledPairs;  // sorted (colliding << 32 | collider)
  std::vector<uint64_t> _skins;          // sorted (soft body << 32 | articulated slot)
};

}  // namespace kelvo::physics
