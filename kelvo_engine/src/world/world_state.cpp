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
//   bodies:  per slot: flags u32 (1 alive, 2 static), shape type u32, then 19 f64: position,
//            rotation (x, y, z, w), linear velocity, angular velocity, force, torque; then the
//            multistep history: count u32 (0..2), reserved u32 (0), and two past states of 13 f64
//            (position, rotation, linear and angular velocity), newest first (all zeros for a
//            destroyed body, whose shape type is written as 0)
//   springs: per slot: alive u32, body A u32, body B u32, reserved u32
//   multistep history of the other kinds (world/body.h, BodyStates; soft bodies, then rods and shells,
//            then articulated bodies): per slot: count u32 (0..2), has end u32 (0 or 1), state length
//            u32 (0 when the body takes no part in a step), reserved u32 (0), then the end state and
//            two past states of that length as f64 (+0.0 where absent)
//   soft bodies: per slot: alive u32, node count u32 (0 when destroyed), then per node its
//            position and velocity (6 f64) and its fixed flag u32 (0 or 1)
//   articulated bodies: per slot: alive u32, value count u32 (0 when destroyed), then the values
//            of bodies/articulated/articulated_body.h (ArticulatedStateValues) as f64
//   rods and shells: per slot: alive u32, node count u32 and rod element count u32 (0 when
//            destroyed; 0 elements for a shell), reserved u32 (0), the nodes as the soft bodies',
//            then per rod element its material axis (3 f64) and twist rate (f64)
// Restoring checks every field against the world before it writes anything, and refuses any byte
// that capture would not have written (reserved words, destroyed slots).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "bodies/articulated/articulated_body.h"
#include "bodies/rod_shell/rod_shell_body.h"
#include "bodies/soft/soft_body.h"
#include "world/body.h"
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
constexpr size_t kBodyDoubles = 19;
constexpr size_t kPastDoubles = 13;
constexpr size_t kBodyBytes = 8 + kBodyDoubles * 8 + 8 + 2 * kPastDoubles * 8;
constexpr size_t kSpringBytes = 16;
constexpr size_t kSoftHeaderBytes = 8;
constexpr size_t kNodeBytes = 6 * 8 + 4;
constexpr size_t kRodShellHeaderBytes = 16;
constexpr size_t kRodElementBytes = 4 * 8;

class Writer {
 public:
  explicit Writer(DynamicArray<uint8_t>& out) : _out(out) {}
  template <typename T>
  void Put(T value) {
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    _out.AppendRange(bytes, bytes + sizeof(T));
  }
  void Put(const Real3& v) {
    for (double x : v) Put(x);
  }
  void Put(const Quaternion& q) {
    for (double x : {q.x, q.y, q.z, q.w}) Put(x);
  }

 private:
  DynamicArray<uint8_t>& _out;
};

// Reads from a buffer whose size the caller has checked.
class Reader {
 public:
  explicit Reader(const uint8_t* data) : _p(data) {}
  template <typename T>
  T Get() {
    T value;
    std::memcpy(&value, _p, sizeof(T));
    _p += sizeof(T);
    return value;
  }
  Real3 GetReal3() {
    Real3 v;
    for (double& x : v) x = Get<double>();
    return v;
  }
  Quaternion GetQuaternion() {
    Quaternion q;
    q.x = Get<double>();
    q.y = Get<double>();
    q.z = Get<double>();
    q.w = Get<double>();
    return q;
  }

 private:
  const uint8_t* _p;
};

uint32_t BodyFlags(const PhysicsWorld::Body& b) { return (b.alive ? 1u : 0u) | (b.isStatic ? 2u : 0u); }

// Body state as read from a buffer, before it is applied.
struct BodyState {
  Real3 position, linear, angular, force, torque;
  Quaternion rotation;
  uint32_t numPast = 0;
  PhysicsWorld::Body::Past past[2];
};

// A destroyed slot is written as +0.0 everywhere.
bool AllPositiveZero(const BodyState& s) {
  auto zero = [](double x) { return x == 0.0 && !std::signbit(x); };
  if (s.numPast != 0) return false;
  for (const auto& past : s.past) {
    for (const Real3* v : {&past.position, &past.linearVelocity, &past.angularVelocity}) {
      for (double x : *v) {
        if (!zero(x)) return false;
      }
    }
    if (!zero(past.rotation.x) || !zero(past.rotation.y) || !zero(past.rotation.z) || !zero(past.rotation.w)) return false;
  }
  for (const Real3* v : {&s.position, &s.linear, &s.angular, &s.force, &s.torque}) {
    for (double x : *v) {
      if (!zero(x)) return false;
    }
  }
  return zero(s.rotation.x) && zero(s.rotation.y) && zero(s.rotation.z) && zero(s.rotation.w);
}

// A rotation read from a state is a unit quaternion up to rounding.
bool IsStoredUnitRotation(const Quaternion& q) {
  return std::fabs(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w - 1.0) < 1e-6;
}

}  // namespace

// The bytes of the articulated bodies' part of a state, from the world's own configuration.
static size_t ArticulatedStateBytes(const SlotList<ArticulatedBody>& bodies) {
  size_t bytes = 0;
  for (const auto& b : bodies) bytes += 8 + (b.alive ? ArticulatedStateSize(b) * 8 : 0);
  return bytes;
}

// The bytes of the soft bodies' part of a state, from the world's own node counts.
static size_t SoftStateBytes(const SoftBodyList& bodies) {
  size_t bytes = 0;
  for (const auto& b : bodies) bytes += kSoftHeaderBytes + (b.alive ? size_t(b.NumNodes()) * kNodeBytes : 0);
  return bytes;
}

static size_t RodElements(const RodShellBody& b) { return b.alive && b.IsRod() ? size_t(b.NumElements()) : 0; }

// The bytes of the rods' and shells' part of a state.
static size_t RodShellStateBytes(const SlotList<RodShellBody>& bodies) {
  size_t bytes = 0;
  for (const auto& b : bodies) {
    bytes += kRodShellHeaderBytes + (b.alive ? size_t(b.NumNodes()) * kNodeBytes : 0) + RodElements(b) * kRodElementBytes;
  }
  return bytes;
}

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
  const size_t bytes = kHeaderBytes + _bodies.size() * kBodyBytes + _springs.size() * kSpringBytes +
                       HistoryBytes(kinds) + SoftStateBytes(_softBodies) + ArticulatedStateBytes(_articulatedBodies) +
                       RodShellStateBytes(_rodShellBodies);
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
  w.Put(uint32_t(_softBodies.size()));
  w.Put(uint32_t(_articulatedBodies.size()));
  w.Put(uint32_t(_rodShellBodies.size()));
  for (uint32_t reuses : _slotReuses) w.Put(reuses);
  w.Put(_lastTimeStep);
  for (const Body& b : _bodies) {
    w.Put(BodyFlags(b));
    w.Put(uint32_t(b.alive ? b.shape->GetType() : ShapeType::eSphere));
    if (b.alive) {
      w.Put(b.position);
      w.Put(b.rotation);
      w.Put(b.linearVelocity);
      w.Put(b.angularVelocity);
      w.Put(b.force);
      w.Put(b.torque);
      w.Put(b.numPast);
      w.Put(uint32_t(0));
      for (const Body::Past& past : b.past) {
        w.Put(past.position);
        w.Put(past.rotation);
        w.Put(past.linearVelocity);
        w.Put(past.angularVelocity);
      }
    } else {
      for (size_t i = 0; i < kBodyDoubles; ++i) w.Put(0.0);
      w.Put(uint32_t(0));
      w.Put(uint32_t(0));
      for (size_t i = 0; i < 2 * kPastDoubles; ++i) w.Put(0.0);
    }
  }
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
  for (const auto& b : _softBodies) {
    w.Put(uint32_t(b.alive ? 1 : 0));
    w.Put(uint32_t(b.alive ? b.NumNodes() : 0));
    if (!b.alive) continue;
    for (size_t n = 0; n < size_t(b.NumNodes()); ++n) {
      for (int k = 0; k < 3; ++k) w.Put(b.positions[3 * n + k]);
      for (int k = 0; k < 3; ++k) w.Put(b.velocities[3 * n + k]);
      w.Put(uint32_t(b.fixed[n]));
    }
  }
  for (const auto& b : _articulatedBodies) {
    const std::vector<double> values = b.alive ? ArticulatedStateValues(b) : std::vector<double>();
    w.Put(uint32_t(b.alive ? 1 : 0));
    w.Put(uint32_t(values.size()));
    for (double v : values) w.Put(v);
  }
  for (const auto& b : _rodShellBodies) {
    w.Put(uint32_t(b.alive ? 1 : 0));
    w.Put(uint32_t(b.alive ? b.NumNodes() : 0));
    w.Put(uint32_t(RodElements(b)));
    w.Put(uint32_t(0));
    if (!b.alive) continue;
    for (size_t n = 0; n < size_t(b.NumNodes()); ++n) {
      for (int k = 0; k < 3; ++k) w.Put(b.positions[3 * n + k]);
      for (int k = 0; k < 3; ++k) w.Put(b.velocities[3 * n + k]);
      w.Put(uint32_t(b.fixed[n]));
    }
    for (size_t e = 0; e < RodElements(b); ++e) {
      for (int k = 0; k < 3; ++k) w.Put(b.frames[3 * e + k]);
      w.Put(b.twistRates[e]);
    }
  }
}

namespace {

constexpr const char* kOtherComposition = "The state was captured from a scene with other bodies or constraints.";

// Whether a body's step history (its past states) can be restored: finite, at most two kept states with
// unit rotations; a static body never has one (capture writes zeros).
bool IsValidStepHistory(const PhysicsWorld::Body& b, const BodyState& s) {
  bool valid = s.numPast <= 2;
  for (const PhysicsWorld::Body::Past& past : s.past) {
    valid = valid && IsFinite(past.position) && IsFinite(past.rotation) && IsFinite(past.linearVelocity) &&
            IsFinite(past.angularVelocity);
  }
  for (uint32_t k = 0; valid && k < s.numPast; ++k) valid = IsStoredUnitRotation(s.past[k].rotation);
  if (b.alive && b.isStatic) {
    BodyState history{};
    history.position = history.linear = history.angular = history.force = history.torque = kZero3;
    history.rotation = Quaternion{0.0, 0.0, 0.0, 0.0};
    history.numPast = s.numPast;
    history.past[0] = s.past[0];
    history.past[1] = s.past[1];
    valid = valid && AllPositiveZero(history);
  }
  return valid;
}

// Reads one body slot into `s` and checks it against the body.
bool ReadBodySlot(Reader& r, const PhysicsWorld::Body& b, BodyState& s, Error& error) {
  const uint32_t flags = r.Get<uint32_t>();
  const uint32_t type = r.Get<uint32_t>();
  if (flags != BodyFlags(b) || type != (b.alive ? uint32_t(b.shape->GetType()) : 0u)) {
    KELVO_SET_ERROR(error, kOtherComposition);
    return false;
  }
  s.position = r.GetReal3();
  s.rotation = r.GetQuaternion();
  s.linear = r.GetReal3();
  s.angular = r.GetReal3();
  s.force = r.GetReal3();
  s.torque = r.GetReal3();
  s.numPast = r.Get<uint32_t>();
  const uint32_t pad = r.Get<uint32_t>();
  for (PhysicsWorld::Body::Past& past : s.past) {
    past.position = r.GetReal3();
    past.rotation = r.GetQuaternion();
    past.linearVelocity = r.GetReal3();
    past.angularVelocity = r.GetReal3();
  }
  if (pad != 0 || !IsValidStepHistory(b, s)) {
    KELVO_SET_ERROR(error, "The state holds an invalid step history.");
    return false;
  }
  if (!IsFinite(s.position) || !IsFinite(s.rotation) || !IsFinite(s.linear) || !IsFinite(s.angular) ||
      !IsFinite(s.force) || !IsFinite(s.torque)) {
    KELVO_SET_ERROR(error, "The state holds a number that is not finite.");
    return false;
  }
  if (!b.alive && !AllPositiveZero(s)) {
    KELVO_SET_ERROR(error, "The state holds values for a destroyed body.");
    return false;
  }
  if (b.alive && !IsStoredUnitRotation(s.rotation)) {
    KELVO_SET_ERROR(error, "The state holds a rotation that is not a unit quaternion.");
    return false;
  }
  if (b.alive && b.isStatic && (!IsZero(s.linear) || !IsZero(s.angular) || !IsZero(s.force) || !IsZero(s.torque))) {
    KELVO_SET_ERROR(error, "The state gives a static body a velocity.");
    return false;
  }
  return true;
}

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

// A soft body's slot as read: per node its position and velocity (6 values) and its fixed flag.
struct SoftSlotState {
  std::vector<double> values;
  std::vector<uint8_t> fixed;
};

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

// Reads one soft body's slot into `s` and checks it against the body.
bool ReadSoftSlot(Reader& r, const SoftBody& b, SoftSlotState& s, Error& error) {
  const uint32_t alive = r.Get<uint32_t>();
  const uint32_t numNodes = r.Get<uint32_t>();
  if (alive != (b.alive ? 1u : 0u) || numNodes != (b.alive ? uint32_t(b.NumNodes()) : 0u)) {
    KELVO_SET_ERROR(error, kOtherComposition);
    return false;
  }
  s.values.resize(size_t(numNodes) * 6);
  s.fixed.resize(numNodes);
  for (uint32_t n = 0; n < numNodes; ++n) {
    for (int k = 0; k < 6; ++k) s.values[size_t(n) * 6 + k] = r.Get<double>();
    const uint32_t flag = r.Get<uint32_t>();
    for (int k = 0; k < 6; ++k) {
      if (!std::isfinite(s.values[size_t(n) * 6 + k])) {
        KELVO_SET_ERROR(error, "The state holds a number that is not finite.");
        return false;
      }
    }
    if (flag > 1) {
      KELVO_SET_ERROR(error, "The state holds an invalid node flag.");
      return false;
    }
    s.fixed[n] = uint8_t(flag);
  }
  return true;
}

// Reads one articulated body's slot into `values` and checks it against the body (which it leaves as it is).
bool ReadArticulatedSlot(Reader& r, ArticulatedBody& b, std::vector<double>& values, Error& error) {
  const uint32_t alive = r.Get<uint32_t>();
  const uint32_t count = r.Get<uint32_t>();
  if (alive != (b.alive ? 1u : 0u) || count != (b.alive ? uint32_t(ArticulatedStateSize(b)) : 0u)) {
    KELVO_SET_ERROR(error, kOtherComposition);
    return false;
  }
  values.resize(count);
  for (double& v : values) v = r.Get<double>();
  return !b.alive || ApplyArticulatedState(b, values.data(), false, error);
}

// Reads one rod's or shell's slot into the state arrays of `s` and checks it against the body.
bool ReadRodShellSlot(Reader& r, const RodShellBody& b, RodShellBody& s, Error& error) {
  const uint32_t alive = r.Get<uint32_t>();
  const uint32_t numNodes = r.Get<uint32_t>();
  const uint32_t numElements = r.Get<uint32_t>();
  const uint32_t pad = r.Get<uint32_t>();
  if (alive != (b.alive ? 1u : 0u) || numNodes != (b.alive ? uint32_t(b.NumNodes()) : 0u) ||
      numElements != RodElements(b) || pad != 0) {
    KELVO_SET_ERROR(error, kOtherComposition);
    return false;
  }
  s.positions.resize(size_t(numNodes) * 3);
  s.velocities.resize(size_t(numNodes) * 3);
  s.fixed.resize(numNodes);
  s.frames.resize(size_t(numElements) * 3);
  s.twistRates.resize(numElements);
  bool valid = true;
  for (uint32_t n = 0; n < numNodes; ++n) {
    for (int k = 0; k < 3; ++k) s.positions[3 * n + k] = r.Get<double>();
    for (int k = 0; k < 3; ++k) s.velocities[3 * n + k] = r.Get<double>();
    const uint32_t flag = r.Get<uint32_t>();
    valid = valid && flag <= 1;
    s.fixed[n] = uint8_t(flag);
  }
  for (uint32_t e = 0; e < numElements; ++e) {
    for (int k = 0; k < 3; ++k) s.frames[3 * e + k] = r.Get<double>();
    s.twistRates[e] = r.Get<double>();
  }
  for (const std::vector<double>* values : {&s.positions, &s.velocities, &s.frames, &s.twistRates}) {
    for (double x : *values) valid = valid && std::isfinite(x);
  }
  // A material axis is unit and perpendicular to its element.
  for (uint32_t e = 0; valid && e < numElements; ++e) {
    const Eigen::Vector3d m(s.frames[3 * e], s.frames[3 * e + 1], s.frames[3 * e + 2]);
    const int32_t a = b.elements[2 * e], c = b.elements[2 * e + 1];
    const Eigen::Vector3d d = s.Node(s.positions, c) - s.Node(s.positions, a);
    valid = std::fabs(m.norm() - 1.0) < 1e-6 && d.norm() > 0.0 && std::fabs(m.dot(d.normalized())) < 1e-6;
  }
  if (!valid) {
    KELVO_SET_ERROR(error, "The state holds invalid rod or shell values.");
    return false;
  }
  return true;
}

// Every slot of a state as read from the buffer and checked, before any of it is applied.
struct StateSlotCopies {
  std::vector<BodyState> bodies;
  std::vector<SoftSlotState> soft;
  std::vector<std::vector<double>> articulated;
  std::vector<RodShellBody> rodShell;
  std::vector<std::vector<solver::StepHistory>> histories;  // per kind, per body
};

// Reads the slots after the header, in the order capture writes them; false at the first that does not fit.
bool ReadWorldStateSlots(Reader& r, const RigidBodyList& bodies,
                         const std::vector<PhysicsWorld::Spring>& springs,
                         const SoftBodyList& softBodies,
                         SlotList<ArticulatedBody>& articulatedBodies,
                         const SlotList<RodShellBody>& rodShellBodies,
                         const std::vector<std::unique_ptr<BodyStates>>& kinds, StateSlotCopies& copies,
                         Error& error) {
  copies.bodies.resize(bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) {
    if (!ReadBodySlot(r, bodies[i], copies.bodies[i], error)) return false;
  }
  if (!ReadSpringSlots(r, springs, error)) return false;
  copies.histories.resize(kinds.size());
  for (size_t k = 0; k < kinds.size(); ++k) {
    copies.histories[k].resize(kinds[k]->NumBodies());
    for (size_t i = 0; i < kinds[k]->NumBodies(); ++i) {
      if (!ReadHistorySlot(r, *kinds[k], i, copies.histories[k][i], error)) return false;
    }
  }
  copies.soft.resize(softBodies.size());
  for (size_t i = 0; i < softBodies.size(); ++i) {
    if (!ReadSoftSlot(r, softBodies[i], copies.soft[i], error)) return false;
  }
  copies.articulated.resize(articulatedBodies.size());
  for (size_t i = 0; i < articulatedBodies.size(); ++i) {
    if (!ReadArticulatedSlot(r, articulatedBodies[i], copies.articulated[i], error)) return false;
  }
  copies.rodShell.resize(rodShellBodies.size());
  for (size_t i = 0; i < rodShellBodies.size(); ++i) {
    if (!ReadRodShellSlot(r, rodShellBodies[i], copies.rodShell[i], error)) return false;
  }
  return true;
}

// Element by element: the arrays keep their addresses.
void ApplyRodShellSlot(const RodShellBody& s, RodShellBody& b) {
  std::copy(s.positions.begin(), s.positions.end(), b.positions.begin());
  std::copy(s.velocities.begin(), s.velocities.end(), b.velocities.begin());
  std::copy(s.fixed.begin(), s.fixed.end(), b.fixed.begin());
  std::copy(s.frames.begin(), s.frames.end(), b.frames.begin());
  std::copy(s.twistRates.begin(), s.twistRates.end(), b.twistRates.begin());
}

void ApplySoftSlot(const SoftSlotState& s, SoftBody& b) {
  for (size_t n = 0; n < size_t(b.NumNodes()); ++n) {
    for (int k = 0; k < 3; ++k) {
      b.positions[3 * n + k] = s.values[6 * n + k];
      b.velocities[3 * n + k] = s.values[6 * n + 3 + k];
    }
    b.fixed[n] = s.fixed[n];
  }
}

void ApplyBodySlot(const BodyState& s, PhysicsWorld::Body& b) {
  b.position = s.position;
  b.rotation = s.rotation;
  b.linearVelocity = s.linear;
  b.angularVelocity = s.angular;
  b.force = s.force;
  b.torque = s.torque;
  b.numPast = s.numPast;
  b.past[0] = s.past[0];
  b.past[1] = s.past[1];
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
  if (numBodies != _bodies.size() || numSprings != _springs.size() || numSoft != _softBodies.size() ||
      numArticulated != _articulatedBodies.size() || numRodShell != _rodShellBodies.size() || reuses != _slotReuses ||
      !zeroWordKept) {
    KELVO_SET_ERROR(error, kOtherComposition);
    return;
  }
  // Sizes from the buffer are checked against its length, never trusted for allocation.
  const std::vector<std::unique_ptr<BodyStates>> kinds = KindStates();
  const size_t fixed = HeaderBytes(version) + size_t(numBodies) * kBodyBytes + size_t(numSprings) * kSpringBytes +
                       HistoryBytes(kinds) + SoftStateBytes(_softBodies) + ArticulatedStateBytes(_articulatedBodies) +
                       RodShellStateBytes(_rodShellBodies);
  if (data.size != fixed) {
    KELVO_SET_ERROR(error, "The state buffer size does not match its contents.");
    return;
  }
  if (!std::isfinite(lastTimeStep) || lastTimeStep < 0.0) {
    KELVO_SET_ERROR(error, "The state holds an invalid time step.");
    return;
  }
  StateSlotCopies copies;
  if (!ReadWorldStateSlots(r, _bodies, _springs, _softBodies, _articulatedBodies, _rodShellBodies, kinds, copies,
                           error)) {
    return;
  }

  // Everything checked: apply.
  for (uint32_t i = 0; i < numArticulated; ++i) {
    ArticulatedBody& b = _articulatedBodies[i];
    if (b.alive) ApplyArticulatedState(b, copies.articulated[i].data(), true, error);
  }
  for (uint32_t i = 0; i < numRodShell; ++i) {
    if (_rodShellBodies[i].alive) ApplyRodShellSlot(copies.rodShell[i], _rodShellBodies[i]);
  }
  for (uint32_t i = 0; i < numSoft; ++i) {
    if (_softBodies[i].alive) ApplySoftSlot(copies.soft[i], _softBodies[i]);
  }
  for (uint32_t i = 0; i < numBodies; ++i) {
    if (_bodies[i].alive) ApplyBodySlot(copies.bodies[i], _bodies[i]);
  }
  for (size_t k = 0; k < kinds.size(); ++k) {
    for (size_t i = 0; i < kinds[k]->NumBodies(); ++i) {
      if (kinds[k]->Moves(i)) kinds[k]->History(i) = std::move(copies.histories[k][i]);
    }
  }
  _lastTimeStep = lastTimeStep;
}

}  // namespace kelvo::physics
