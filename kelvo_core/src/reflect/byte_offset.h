// The address `offset` bytes into a value: how the reflection code reaches a field from its
// description. Private to the core library.
#pragma once

#include <cstdint>

namespace SReflect {

inline char* At(void* base, uint64_t offset) { return static_cast<char*>(base) + offset; }
inline const char* At(const void* base, uint64_t offset) { return static_cast<const char*>(base) + offset; }

}  // namespace SReflect
