// State capture and restore of PhysicsWorld.
//
// Byte layout (native byte order, one build of the engine):
//   header:  magic u32, version u32, body slots u32, spring slots u32, soft body slots u32,
//            articulated body slots u32, rod/shell slots u32, reserved u32 (0), last time step f64
//   bodies:  per slot: flags u32 (1 alive, 2 static), shape type u32, then 19 f64: position,
//            rotation (x, y, z, w), linear velocity, angular velocity, force, torque; then the
//            multistep history: count u32 (0..2), reserved u32 (0), and two past states of 13 f64
//            (position, rotation, linear and angular velocity), newest first (all zeros for a
//            destroyed body, whose shape type is written as 0)
//   springs: per slot: alive u32, body A u32, body B u32, reserved u32
//   soft bodies: per slot: alive u32, node count u32 (0 when destroyed), then per node its
//            position and velocity (6 f64) and its fixed flag u32 (0 or 1)
//   articulated bodies: per slot: alive u32, value count u32 (0 when destroyed), then the values
//            of actors/articulated_body.h (ArticulatedStateValues) as f64
//   rods and shells: per slot: alive u32, node count u32 and rod element count u32 (0 when
//            destroyed; 0 elements for a shell), reserved u32 (0), the nodes as the soft bodies',
//            then per rod element its material axis (3 f64) and twist rate (f64)
// Restoring checks every field against the world before it writes anything, and refuses any byte
// that capture would not have written (reserved words, destroyed slots).

#include <algorithm>
#include <cmath>
#include <cstring>

#include "actors/articulated_body.h"
#include "actors/rod_shell_body.h"
#include "actors/soft_body.h"
#include "world_internal.h"

namespace kelvo::physics {

namespace {

constexpr uint32_t kStateMagic = 0x5350574bu;  // "KWPS" read as little endian
constexpr uint32_t kStateVersion = 4;
constexpr size_t kHeaderBytes = 8 * 4 + 8;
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

}  // namespace

// The bytes of the articulated bodies' part of a state, from the world's own configuration.
static size_t ArticulatedStateBytes(const SlotList<ArticulatedBody>& bodies) {
  size_t bytes = 0;
  for (const auto& b : bodies) bytes += 8 + (b.alive ? ArticulatedStateSize(b) * 8 : 0);
  return bytes;
}

// The bytes of the soft bodies' part of a state, from the world's own node counts.
static size_t SoftStateBytes(const SlotList<SoftBody>& bodies) {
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

void PhysicsWorld::CaptureState(DynamicArray<uint8_t>& out, Error& error) const {
  const size_t bytes = kHeaderBytes + _bodies.size() * kBodyBytes + _springs.size() * kSpringBytes +
                       SoftStateBytes(_softBodies) + ArticulatedStateBytes(_articulatedBodies) +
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
  w.Put(uint32_t(0));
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

void PhysicsWorld::RestoreState(Span<const uint8_t> data, Error& error) {
  if (data.size < kHeaderBytes || (data.data == nullptr)) {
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
  const uint32_t reserved = r.Get<uint32_t>();
  const double lastTimeStep = r.Get<double>();
  if (magic != kStateMagic) {
    KELVO_SET_ERROR(error, "The buffer does not hold a captured state.");
    return;
  }
  if (version != kStateVersion) {
    KELVO_SET_ERROR(error, "The state was captured by another version of the engine.");
    return;
  }
  if (numBodies != _bodies.size() || numSprings != _springs.size() || numSoft != _softBodies.size() ||
      numArticulated != _articulatedBodies.size() || numRodShell != _rodShellBodies.size() || reserved != 0) {
    KELVO_SET_ERROR(error, "The state was captured from a scene with other bodies or constraints.");
    return;
  }
  // Sizes from the buffer are checked against its length, never trusted for allocation.
  const size_t fixed = kHeaderBytes + size_t(numBodies) * kBodyBytes + size_t(numSprings) * kSpringBytes +
                       SoftStateBytes(_softBodies) + ArticulatedStateBytes(_articulatedBodies) +
                       RodShellStateBytes(_rodShellBodies);
  if (data.size != fixed) {
    KELVO_SET_ERROR(error, "The state buffer size does not match its contents.");
    return;
  }
  if (!std::isfinite(lastTimeStep) || lastTimeStep < 0.0) {
    KELVO_SET_ERROR(error, "The state holds an invalid time step.");
    return;
  }

  std::vector<BodyState> states(numBodies);
  for (uint32_t i = 0; i < numBodies; ++i) {
    const Body& b = _bodies[i];
    const uint32_t flags = r.Get<uint32_t>();
    const uint32_t type = r.Get<uint32_t>();
    if (flags != BodyFlags(b) || type != (b.alive ? uint32_t(b.shape->GetType()) : 0u)) {
      KELVO_SET_ERROR(error, "The state was captured from a scene with other bodies or constraints.");
      return;
    }
    BodyState& s = states[i];
    s.position = r.GetReal3();
    s.rotation = r.GetQuaternion();
    s.linear = r.GetReal3();
    s.angular = r.GetReal3();
    s.force = r.GetReal3();
    s.torque = r.GetReal3();
    s.numPast = r.Get<uint32_t>();
    const uint32_t pad = r.Get<uint32_t>();
    bool pastFinite = true;
    for (Body::Past& past : s.past) {
      past.position = r.GetReal3();
      past.rotation = r.GetQuaternion();
      past.linearVelocity = r.GetReal3();
      past.angularVelocity = r.GetReal3();
      pastFinite = pastFinite && IsFinite(past.position) && IsFinite(past.rotation) && IsFinite(past.linearVelocity) &&
                   IsFinite(past.angularVelocity);
    }
    // A kept past state has a unit rotation; a static body never has one (capture writes zeros).
    bool pastValid = pastFinite && s.numPast <= 2;
    for (uint32_t k = 0; pastValid && k < s.numPast; ++k) {
      const Quaternion& q = s.past[k].rotation;
      pastValid = std::fabs(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w - 1.0) < 1e-6;
    }
    if (b.alive && b.isStatic) {
      BodyState history{};
      history.position = history.linear = history.angular = history.force = history.torque = kZero3;
      history.rotation = Quaternion{0.0, 0.0, 0.0, 0.0};
      history.numPast = s.numPast;
      history.past[0] = s.past[0];
      history.past[1] = s.past[1];
      pastValid = pastValid && AllPositiveZero(history);
    }
    if (pad != 0 || !pastValid) {
      KELVO_SET_ERROR(error, "The state holds an invalid step history.");
      return;
    }
    if (!IsFinite(s.position) || !IsFinite(s.rotation) || !IsFinite(s.linear) || !IsFinite(s.angular) ||
        !IsFinite(s.force) || !IsFinite(s.torque)) {
      KELVO_SET_ERROR(error, "The state holds a number that is not finite.");
      return;
    }
    if (!b.alive && !AllPositiveZero(s)) {
      KELVO_SET_ERROR(error, "The state holds values for a destroyed body.");
      return;
    }
    const Quaternion& q = s.rotation;
    if (b.alive && !(std::fabs(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w - 1.0) < 1e-6)) {
      KELVO_SET_ERROR(error, "The state holds a rotation that is not a unit quaternion.");
      return;
    }
    if (b.alive && b.isStatic && (!IsZero(s.linear) || !IsZero(s.angular) || !IsZero(s.force) || !IsZero(s.torque))) {
      KELVO_SET_ERROR(error, "The state gives a static body a velocity.");
      return;
    }
  }
  for (uint32_t i = 0; i < numSprings; ++i) {
    const SpringDesc& d = _springs[i].desc;
    const uint32_t alive = r.Get<uint32_t>();
    const uint32_t a = r.Get<uint32_t>();
    const uint32_t b = r.Get<uint32_t>();
    const uint32_t pad = r.Get<uint32_t>();
    if (alive != (_springs[i].alive ? 1u : 0u) || a != d.bodyA || b != d.bodyB || pad != 0) {
      KELVO_SET_ERROR(error, "The state was captured from a scene with other bodies or constraints.");
      return;
    }
  }
  // Soft nodes, read into a copy of the state first.
  std::vector<std::vector<double>> softState(numSoft);
  std::vector<std::vector<uint8_t>> softFixed(numSoft);
  for (uint32_t i = 0; i < numSoft; ++i) {
    const SoftBody& b = _softBodies[i];
    const uint32_t alive = r.Get<uint32_t>();
    const uint32_t numNodes = r.Get<uint32_t>();
    if (alive != (b.alive ? 1u : 0u) || numNodes != (b.alive ? uint32_t(b.NumNodes()) : 0u)) {
      KELVO_SET_ERROR(error, "The state was captured from a scene with other bodies or constraints.");
      return;
    }
    softState[i].resize(size_t(numNodes) * 6);
    softFixed[i].resize(numNodes);
    for (uint32_t n = 0; n < numNodes; ++n) {
      for (int k = 0; k < 6; ++k) softState[i][size_t(n) * 6 + k] = r.Get<double>();
      const uint32_t flag = r.Get<uint32_t>();
      for (int k = 0; k < 6; ++k) {
        if (!std::isfinite(softState[i][size_t(n) * 6 + k])) {
          KELVO_SET_ERROR(error, "The state holds a number that is not finite.");
          return;
        }
      }
      if (flag > 1) {
        KELVO_SET_ERROR(error, "The state holds an invalid node flag.");
        return;
      }
      softFixed[i][n] = uint8_t(flag);
    }
  }
  // Articulated bodies, read into copies and checked first.
  std::vector<std::vector<double>> articulatedCopies(numArticulated);
  for (uint32_t i = 0; i < numArticulated; ++i) {
    ArticulatedBody& b = _articulatedBodies[i];
    const uint32_t alive = r.Get<uint32_t>();
    const uint32_t count = r.Get<uint32_t>();
    if (alive != (b.alive ? 1u : 0u) || count != (b.alive ? uint32_t(ArticulatedStateSize(b)) : 0u)) {
      KELVO_SET_ERROR(error, "The state was captured from a scene with other bodies or constraints.");
      return;
    }
    articulatedCopies[i].resize(count);
    for (double& v : articulatedCopies[i]) v = r.Get<double>();
    if (b.alive && !ApplyArticulatedState(b, articulatedCopies[i].data(), false, error)) return;
  }
  // Rod and shell nodes and rod elements, likewise.
  std::vector<RodShellBody> rodShellState(numRodShell);
  for (uint32_t i = 0; i < numRodShell; ++i) {
    const RodShellBody& b = _rodShellBodies[i];
    const uint32_t alive = r.Get<uint32_t>();
    const uint32_t numNodes = r.Get<uint32_t>();
    const uint32_t numElements = r.Get<uint32_t>();
    const uint32_t pad = r.Get<uint32_t>();
    if (alive != (b.alive ? 1u : 0u) || numNodes != (b.alive ? uint32_t(b.NumNodes()) : 0u) ||
        numElements != RodElements(b) || pad != 0) {
      KELVO_SET_ERROR(error, "The state was captured from a scene with other bodies or constraints.");
      return;
    }
    RodShellBody& s = rodShellState[i];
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
      return;
    }
  }
  // Everything checked: apply.
  for (uint32_t i = 0; i < numArticulated; ++i) {
    ArticulatedBody& b = _articulatedBodies[i];
    if (b.alive) ApplyArticulatedState(b, articulatedCopies[i].data(), true, error);
  }
  for (uint32_t i = 0; i < numRodShell; ++i) {
    RodShellBody& b = _rodShellBodies[i];
    if (!b.alive) continue;
    // Element by element: the arrays keep their addresses.
    const RodShellBody& s = rodShellState[i];
    std::copy(s.positions.begin(), s.positions.end(), b.positions.begin());
    std::copy(s.velocities.begin(), s.velocities.end(), b.velocities.begin());
    std::copy(s.fixed.begin(), s.fixed.end(), b.fixed.begin());
    std::copy(s.frames.begin(), s.frames.end(), b.frames.begin());
    std::copy(s.twistRates.begin(), s.twistRates.end(), b.twistRates.begin());
  }
  for (uint32_t i = 0; i < numSoft; ++i) {
    SoftBody& b = _softBodies[i];
    if (!b.alive) continue;
    for (size_t n = 0; n < size_t(b.NumNodes()); ++n) {
      for (int k = 0; k < 3; ++k) {
        b.positions[3 * n + k] = softState[i][6 * n + k];
        b.velocities[3 * n + k] = softState[i][6 * n + 3 + k];
      }
      b.fixed[n] = softFixed[i][n];
    }
  }
  for (uint32_t i = 0; i < numBodies; ++i) {
    Body& b = _bodies[i];
    if (!b.alive) continue;
    const BodyState& s = states[i];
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
  _lastTimeStep = lastTimeStep;
}

}  // namespace kelvo::physics
