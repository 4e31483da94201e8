// State capture and restore of PhysicsWorld.
//
// Byte layout (native byte order, one build of the engine):
//   header:  magic u32, version u32, body slots u32, spring slots u32, soft body slots u32,
//            articulated body slots u32, rod/shell slots u32, body slot reuses u32 (how many times a
//            new rigid body took a destroyed one's slot), soft body slot reuses u32, articulated body
//            slot reuses u32, rod/shell slot reuses u32 (likewise), last time step f64
// A state without the reuses of a kind (version 7 had no articulated and rod/shell reuses, 6 no soft
// body reuses either, and 5 wrote 0 in place of the body reuses too) fits a world whose slots of those
// kinds were never reused, and is read as the current version otherwise.
//   bodies:  the rigid bodies' slots as the store writes them (world/body_store.cpp; each as
//            bodies/rigid/rigid_body.h describes it)
//   springs: per slot: alive u32, body A u32, body B u32, reserved u32
//   multistep history of the other kinds (world/body.h, BodyStates; soft bodies, then rods and shells,
//            then articulated bodies): per slot: count u32 (0..2), has end u32 (0 or 1), state length
//            u32 (0 when the body takes no part in a step), reserved u32 (0), then the end state and
//            two past states of that length as f64 (+0.0 where absent)
//   soft bodies, articulated bodies, rods and shells: their slots as the store writes them
//            (world/body_store.cpp)
// Restoring checks every field against the world before it writes anything, and refuses any byte
// that capture would not have written (reserved words, destroyed slots).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "world/body.h"
#include "world/body_store.h"
#include "base/state_bytes.h"
#include "world/world_internal.h"

namespace kelvo::physics {

namespace {

constexpr uint32_t kStateMagic = 0x5350574bu;  // "KWPS" read as little endian
constexpr uint32_t kStateVersion = 8;
constexpr uint32_t kOldestStateVersion = 5;  // no reuses
using SlotKind = PhysicsWorld::SlotKind;
// The first version that records the reuses of each kind.
constexpr uint32_t kFirstReuseVersion[PhysicsWorld::kNumSlotKinds] = {6, 7, 8, 8};
constexpr size_t kOldHeaderBytes = 8 * 4 + 8;  // the shortest: one reuse count
size_t NumReuseCounts(uint32_t version) {
  size_t n = 1;  // version 5 writes the body reuses' word (0)
  for (size_t k = 1; k < PhysicsWorld::kNumSlotKinds; ++k) n += version >= kFirstReuseVersion[k] ? 1 : 0;
  return n;
}
size_t HeaderBytes(uint32_t version) { return 7 * 4 + NumReuseCounts(version) * 4 + 8; }
constexpr size_t kHeaderBytes = 7 * 4 + PhysicsWorld::kNumSlotKinds * 4 + 8;
constexpr size_t kSpringBytes = 16;

using Writer = StateWriter;
using Reader = StateReader;
using SlotRun = BodyStore::SlotRun;

}  // namespace

// The length of body i's multistep history values (0 when it takes no part in a step).
static size_t HistoryLength(const BodyStates& kind, size_t i) { return kind.Moves(i) ? kind.StateSize(i) : 0; }

// The bytes of the other kinds' multistep histories.
static size_t HistoryBytes(const std::vector<std::unique_ptr<BodyStates>>& kinds) {
  size_t bytes = 0;
  for (const auto& kind : kinds) {
    for (size_t i = 0; i < kind->NumBodies(); ++i) bytes += 16 + 3 * 8 * HistoryLength(*kind, i);
  }
  return bytes;
}

void PhysicsWorld::CaptureState(DynamicArray<uint8_t>& out, Error& error) const {
  const std::vector<std::unique_ptr<BodyStates>> kinds = KindStates();
  const size_t bytes = kHeaderBytes + _store->StateBytes(SlotRun::kRigid) + _springs.size() * kSpringBytes +
                       HistoryBytes(kinds) + _store->StateBytes(SlotRun::kOthers);
  if (out.size() > SIZE_MAX - bytes) {
    KELVO_SET_ERROR(error, "The state does not fit in the byte array.");
    return;
  }
  out.Reserve(out.size() + bytes);
  Writer w(out);
  w.Put(kStateMagic);
  w.Put(kStateVersion);
  w.Put(uint32_t(_bodies.size()));
  w.Put(uint32_t(_springs.size()));
  w.Put(uint32_t(_store->soft.size()));
  w.Put(uint32_t(_store->articulated.size()));
  w.Put(uint32_t(_store->rodShell.size()));
  for (uint32_t reuses : _slotReuses) w.Put(reuses);
  w.Put(_lastTimeStep);
  _store->Capture(SlotRun::kRigid, w);
  for (const Spring& s : _springs) {
    w.Put(uint32_t(s.alive ? 1 : 0));
    w.Put(s.desc.bodyA);
    w.Put(s.desc.bodyB);
    w.Put(uint32_t(0));
  }
  for (const auto& kind : kinds) {
    for (size_t i = 0; i < kind->NumBodies(); ++i) {
      const size_t length = HistoryLength(*kind, i);
      const solver::StepHistory& h = kind->History(i);
      const bool hasEnd = length > 0 && h.end.size() == length;
      const uint32_t count = hasEnd ? h.count : 0;
      w.Put(count);
      w.Put(uint32_t(hasEnd ? 1 : 0));
      w.Put(uint32_t(length));
      w.Put(uint32_t(0));
      for (size_t k = 0; k < 3; ++k) {
        const std::vector<double>& values = k == 0 ? h.end : h.past[k - 1];
        const bool present = k == 0 ? hasEnd : k <= count;
        for (size_t j = 0; j < length; ++j) w.Put(present ? values[j] : 0.0);
      }
    }
  }
  _store->Capture(SlotRun::kOthers, w);
}

namespace {

// Checks the springs' slots (they hold no state, only the composition).
bool ReadSpringSlots(Reader& r, const std::vector<PhysicsWorld::Spring>& springs, Error& error) {
  for (const PhysicsWorld::Spring& spring : springs) {
    const SpringDesc& d = spring.desc;
    const uint32_t alive = r.Get<uint32_t>();
    const uint32_t a = r.Get<uint32_t>();
    const uint32_t b = r.Get<uint32_t>();
    const uint32_t pad = r.Get<uint32_t>();
    if (alive != (spring.alive ? 1u : 0u) || a != d.bodyA || b != d.bodyB || pad != 0) {
      KELVO_SET_ERROR(error, kOtherComposition);
      return false;
    }
  }
  return true;
}

// Reads one body's multistep history (world/body.h) into `h` and checks it against the body.
bool ReadHistorySlot(Reader& r, const BodyStates& kind, size_t i, solver::StepHistory& h, Error& error) {
  h.count = r.Get<uint32_t>();
  const uint32_t hasEnd = r.Get<uint32_t>();
  const uint32_t length = r.Get<uint32_t>();
  const uint32_t pad = r.Get<uint32_t>();
  if (length != (kind.Moves(i) ? kind.StateSize(i) : 0) || pad != 0) {
    KELVO_SET_ERROR(error, kOtherComposition);
    return false;
  }
  bool valid = hasEnd <= 1 && h.count <= 2 && (hasEnd == 1 || h.count == 0);
  for (size_t k = 0; k < 3; ++k) {
    std::vector<double>& values = k == 0 ? h.end : h.past[k - 1];
    const bool present = k == 0 ? hasEnd == 1 : k <= h.count;
    values.resize(length);
    for (double& x : values) {
      x = r.Get<double>();
      valid = valid && std::isfinite(x) && (present || (x == 0.0 && !std::signbit(x)));
    }
    if (!present) values.clear();
  }
  if (!valid) {
    KELVO_SET_ERROR(error, "The state holds an invalid step history.");
    return false;
  }
  return true;
}

// Every slot of a state as read from the buffer and checked, before any of it is applied.
struct StateSlotCopies {
  std::vector<std::vector<solver::StepHistory>> histories;  // per kind, per body
  BodyStore::ReadSlots bodies;
};

// Reads the slots after the header, in the order capture writes them; false at the first that does not fit.
bool ReadWorldStateSlots(Reader& r, const std::vector<PhysicsWorld::Spring>& springs, BodyStore& store,
                         const std::vector<std::unique_ptr<BodyStates>>& kinds, StateSlotCopies& copies,
                         Error& error) {
  if (!store.Read(SlotRun::kRigid, r, copies.bodies, error)) return false;
  if (!ReadSpringSlots(r, springs, error)) return false;
  copies.histories.resize(kinds.size());
  for (size_t k = 0; k < kinds.size(); ++k) {
    copies.histories[k].resize(kinds[k]->NumBodies());
    for (size_t i = 0; i < kinds[k]->NumBodies(); ++i) {
      if (!ReadHistorySlot(r, *kinds[k], i, copies.histories[k][i], error)) return false;
    }
  }
  return store.Read(SlotRun::kOthers, r, copies.bodies, error);
}

}  // namespace

void PhysicsWorld::RestoreState(Span<const uint8_t> data, Error& error) {
  if (data.size < kOldHeaderBytes || (data.data == nullptr)) {
    KELVO_SET_ERROR(error, "The state buffer is too short.");
    return;
  }
  Reader r(data.data);
  const uint32_t magic = r.Get<uint32_t>();
  const uint32_t version = r.Get<uint32_t>();
  const uint32_t numBodies = r.Get<uint32_t>();
  const uint32_t numSprings = r.Get<uint32_t>();
  const uint32_t numSoft = r.Get<uint32_t>();
  const uint32_t numArticulated = r.Get<uint32_t>();
  const uint32_t numRodShell = r.Get<uint32_t>();
  if (magic != kStateMagic) {
    KELVO_SET_ERROR(error, "The buffer does not hold a captured state.");
    return;
  }
  if (version < kOldestStateVersion || version > kStateVersion) {
    KELVO_SET_ERROR(error, "The state was captured by another version of the engine.");
    return;
  }
  if (data.size < HeaderBytes(version)) {
    KELVO_SET_ERROR(error, "The state buffer is too short.");
    return;
  }
  // A kind whose reuses the version does not record: none (version 5 writes a 0 for the rigid bodies').
  std::array<uint32_t, PhysicsWorld::kNumSlotKinds> reuses{};
  for (size_t k = 0; k < reuses.size(); ++k) {
    if (k == 0 || version >= kFirstReuseVersion[k]) reuses[k] = r.Get<uint32_t>();
  }
  const bool zeroWordKept = version >= kFirstReuseVersion[size_t(SlotKind::kRigid)] || reuses[0] == 0;
  const double lastTimeStep = r.Get<double>();
  if (numBodies != _bodies.size() || numSprings != _springs.size() || numSoft != _store->soft.size() ||
      numArticulated != _store->articulated.size() || numRodShell != _store->rodShell.size() || reuses != _slotReuses ||
      !zeroWordKept) {
    KELVO_SET_ERROR(error, kOtherComposition);
    return;
  }
  // Sizes from the buffer are checked against its length, never trusted for allocation.
  const std::vector<std::unique_ptr<BodyStates>> kinds = KindStates();
  const size_t fixed = HeaderBytes(version) + _store->StateBytes(SlotRun::kRigid) +
                       size_t(numSprings) * kSpringBytes + HistoryBytes(kinds) + _store->StateBytes(SlotRun::kOthers);
  if (data.size != fixed) {
    KELVO_SET_ERROR(error, "The state buffer size does not match its contents.");
    return;
  }
  if (!std::isfinite(lastTimeStep) || lastTimeStep < 0.0) {
    KELVO_SET_ERROR(error, "The state holds an invalid time step.");
    return;
  }
  StateSlotCopies copies;
  if (!ReadWorldStateSlots(r, _springs, *_store, kinds, copies, error)) return;

  // Everything checked: apply.
  _store->Apply(copies.bodies, error);
  for (size_t k = 0; k < kinds.size(); ++k) {
    for (size_t i = 0; i < kinds[k]->NumBodies(); ++i) {
      if (kinds[k]->Moves(i)) kinds[k]->History(i) = std::move(copies.histories[k][i]);
    }
  }
  _lastTimeStep = lastTimeStep;
}

}  // namespace kelvo::physics
