#pragma once

#include <cstdint>
#include <memory>

namespace kelvo {

// Handle values come from counters that are never reused; 0 names nothing.
constexpr uint64_t INVALID_HANDLE = 0;

// A 64-bit identifier of an engine object or registration. The typed handles below derive
// from it and add nothing (except ShapeHandle), so that a handle of one kind cannot be passed
// where another kind is expected.
struct Handle {
  uint64_t value = INVALID_HANDLE;

  bool IsValid() const { return value != INVALID_HANDLE; }

  // 64-bit FNV-1a over the eight bytes of the value, least significant byte first.
  uint64_t GetHash() const {
    uint64_t h = 14695981039346656037ull;
    for (int i = 0; i < 8; ++i) {
      h ^= (value >> (8 * i)) & 0xffu;
      h *= 1099511628211ull;
    }
    return h;
  }

  friend bool operator==(const Handle& a, const Handle& b) { return a.value == b.value; }
  friend bool operator!=(const Handle& a, const Handle& b) { return a.value != b.value; }
  friend bool operator<(const Handle& a, const Handle& b) { return a.value < b.value; }
};

struct SceneHandle : Handle {};
struct ActorHandle : Handle {};
struct CallbackHandle : Handle {};
struct ConstraintHandle : Handle {};
struct StateHandle : Handle {};
struct QueryHandle : Handle {};

// A shape: its handle value plus a shared reference that keeps the shape alive while any copy
// of the handle exists. A default handle (or one built from a bare value) holds no reference
// and names no shape the engine will act on.
struct ShapeHandle : Handle {
  std::shared_ptr<void> shape;

  ShapeHandle() = default;
  ShapeHandle(uint64_t v, std::shared_ptr<void> s) : Handle{v}, shape(std::move(s)) {}
  explicit ShapeHandle(uint64_t v) : Handle{v} {}
};

}  // namespace kelvo
