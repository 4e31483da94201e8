// A rigid body's slot in a captured state (bodies/rigid/rigid_body.h): written as it is, read back
// only when every field fits the body.
#include "bodies/rigid/rigid_body.h"

#include <atomic>
#include <cmath>

namespace kelvo::physics {

uint64_t NextContactRevision() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {

constexpr size_t kStateDoubles = 19;  // position, rotation, velocities, force, torque
constexpr size_t kPastDoubles = 13;   // position, rotation, velocities
constexpr size_t kSlotBytes = 8 + kStateDoubles * 8 + 8 + 2 * kPastDoubles * 8;

uint32_t SlotFlags(const RigidBody& b) { return (b.alive ? 1u : 0u) | (b.isStatic ? 2u : 0u); }

// A slot as read from a buffer, before it is applied.
struct SlotValues {
  Real3 position, linear, angular, force, torque;
  Quaternion rotation;
  uint32_t numPast = 0;
  RigidBody::Past past[2];
};

bool IsPositiveZero(double x) { return x == 0.0 && !std::signbit(x); }

bool AllPositiveZero(const Quaternion& q) {
  return IsPositiveZero(q.x) && IsPositiveZero(q.y) && IsPositiveZero(q.z) && IsPositiveZero(q.w);
}

bool AllPositiveZero(const Real3& v) {
  return IsPositiveZero(v[0]) && IsPositiveZero(v[1]) && IsPositiveZero(v[2]);
}

// The history as capture writes it where there is none: no kept state, +0.0 everywhere.
bool IsEmptyHistory(const SlotValues& s) {
  if (s.numPast != 0) return false;
  for (const RigidBody::Past& past : s.past) {
    if (!AllPositiveZero(past.position) || !AllPositiveZero(past.rotation) || !AllPositiveZero(past.linearVelocity) ||
        !AllPositiveZero(past.angularVelocity)) {
      return false;
    }
  }
  return true;
}

// A destroyed slot is written as +0.0 everywhere.
bool IsDestroyedSlot(const SlotValues& s) {
  return IsEmptyHistory(s) && AllPositiveZero(s.position) && AllPositiveZero(s.linear) &&
         AllPositiveZero(s.angular) && AllPositiveZero(s.force) && AllPositiveZero(s.torque) &&
         AllPositiveZero(s.rotation);
}

// A rotation read from a state is a unit quaternion up to rounding.
bool IsStoredUnitRotation(const Quaternion& q) {
  return std::fabs(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w - 1.0) < 1e-6;
}

// Whether a body's step history (its past states) can be restored: finite, at most two kept states with
// unit rotations; a static body never has one (capture writes zeros).
bool IsValidStepHistory(const RigidBody& b, const SlotValues& s) {
  bool valid = s.numPast <= 2;
  for (const RigidBody::Past& past : s.past) {
    valid = valid && IsFinite(past.position) && IsFinite(past.rotation) && IsFinite(past.linearVelocity) &&
            IsFinite(past.angularVelocity);
  }
  for (uint32_t k = 0; valid && k < s.numPast; ++k) valid = IsStoredUnitRotation(s.past[k].rotation);
  if (b.alive && b.isStatic) valid = valid && IsEmptyHistory(s);
  return valid;
}

// Reads the slot's values into `s` and checks them against the body.
bool ReadSlot(StateReader& r, const RigidBody& b, SlotValues& s, Error& error) {
  const uint32_t flags = r.Get<uint32_t>();
  const uint32_t type = r.Get<uint32_t>();
  if (flags != SlotFlags(b) || type != (b.alive ? uint32_t(b.shape->GetType()) : 0u)) {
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
  for (RigidBody::Past& past : s.past) {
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
  if (!b.alive && !IsDestroyedSlot(s)) {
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

}  // namespace

size_t RigidBody::StateBytes() const { return kSlotBytes; }

void RigidBody::CaptureState(StateWriter& w) const {
  w.Put(SlotFlags(*this));
  w.Put(uint32_t(alive ? shape->GetType() : ShapeType::eSphere));
  if (!alive) {
    for (size_t i = 0; i < kStateDoubles; ++i) w.Put(0.0);
    w.Put(uint32_t(0));
    w.Put(uint32_t(0));
    for (size_t i = 0; i < 2 * kPastDoubles; ++i) w.Put(0.0);
    return;
  }
  w.Put(position);
  w.Put(rotation);
  w.Put(linearVelocity);
  w.Put(angularVelocity);
  w.Put(force);
  w.Put(torque);
  w.Put(numPast);
  w.Put(uint32_t(0));
  for (const Past& p : past) {
    w.Put(p.position);
    w.Put(p.rotation);
    w.Put(p.linearVelocity);
    w.Put(p.angularVelocity);
  }
}

bool RigidBody::ReadState(StateReader& r, bool apply, Error& error) {
  SlotValues s;
  if (!ReadSlot(r, *this, s, error)) return false;
  if (!apply || !alive) return true;  // a destroyed slot holds nothing to take
  position = s.position;
  rotation = s.rotation;
  linearVelocity = s.linear;
  angularVelocity = s.angular;
  force = s.force;
  torque = s.torque;
  numPast = s.numPast;
  past[0] = s.past[0];
  past[1] = s.past[1];
  return true;
}

}  // namespace kelvo::physics
