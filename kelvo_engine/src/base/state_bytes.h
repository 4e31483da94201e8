#pragma once
// The byte order of a captured world state (world/world_state.cpp): values written as their native
// bytes, one after the other, and read back the same way.
#include <cstdint>
#include <cstring>

#include "kelvo_core/math/value_types.h"
#include "kelvo_core/utils/dynamic_array.h"

namespace kelvo::physics {

class StateWriter {
 public:
  explicit StateWriter(DynamicArray<uint8_t>& out) : _out(out) {}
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
class StateReader {
 public:
  explicit StateReader(const uint8_t* data) : _p(data) {}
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

// The message of a state whose slots do not fit the world's.
inline constexpr const char* kOtherComposition = "The state was captured from a scene with other bodies or constraints.";

}  // namespace kelvo::physics
