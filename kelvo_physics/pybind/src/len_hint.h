#pragma once
// len() of a Python object is its own claim, not its items: a copy reserves at most
// kMaxReserveFromLen items up front and grows as the iteration yields them, so an object whose
// len() lies costs nothing before it is found out.

#include <Python.h>

#include <algorithm>
#include <cstddef>

namespace kelvo::pyb {

inline constexpr size_t kMaxReserveFromLen = 4096;

inline size_t ReserveFromLen(Py_ssize_t length) {
  return length <= 0 ? 0 : std::min(static_cast<size_t>(length), kMaxReserveFromLen);
}

}  // namespace kelvo::pyb
