#pragma once

#include <cstdint>
#include <memory>

namespace kelvo {

// Handle values come from counters that are never reused; 0 names nothing.
constexpr uint64_t INVALID_HANDLE = 0;

// A loaded shape: its handle value plus a shared reference that keeps the shape alive while
// any copy of the handle exists. A default handle names no shape and holds no reference.
struct ShapeHandle {
  uint64_t value = INVALID_HANDLE;
  std::shared_ptr<void> shape;

  bool IsValid() const { return value != INVALID_HANDLE; }
};

}  // namespace kelvo
