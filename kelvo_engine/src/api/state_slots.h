#pragma once
// A part of a scene's captured state with one entry per slot of a list of engine objects (constraints,
// soft actors; a null entry is a dead slot): the slot count, then per slot whether the object is alive and, for a live one, its
// number of values and the values (doubles). Reading checks the whole part against the list before
// the caller writes anything.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kelvo_core/utils/dynamic_array.h"
#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/span.h"

namespace kelvo::engine {

// The texts of a part's failures (persistent strings).
struct StateSlotMessages {
  const char* otherObjects;  // the slots do not match the list
  const char* nonFinite;     // a value is not finite
  const char* wrongLength;   // bytes are left over
};

// `save(object, values)` fills the values of a live object.
template <typename List, typename Save>
void CaptureStateSlots(DynamicArray<unsigned char>& out, const List& list, Save save) {
  auto put = [&out](const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    out.AppendRange(bytes, bytes + size);
  };
  const uint32_t slots = uint32_t(list.size());
  put(&slots, sizeof(slots));
  std::vector<double> values;
  for (const auto& object : list) {
    const uint32_t alive = object && !object->IsDestroyed() ? 1u : 0u;
    put(&alive, sizeof(alive));
    if (!alive) continue;
    values.clear();
    save(*object, values);
    const uint32_t count = uint32_t(values.size());
    put(&count, sizeof(count));
    put(values.data(), values.size() * sizeof(double));
  }
}

// Appends the live objects' values to `values`; `count(object)` is the number a live object takes.
template <typename List, typename Count>
bool ReadStateSlots(Span<const unsigned char> data, const List& list, Count count, const StateSlotMessages& messages,
                    std::vector<double>& values, Error& error) {
  size_t at = 0;
  auto take = [&](void* to, size_t size) {
    if (data.size - at < size) return false;
    std::memcpy(to, data.data + at, size);
    at += size;
    return true;
  };
  uint32_t slots = 0;
  if (!take(&slots, sizeof(slots)) || slots != list.size()) {
    KELVO_SET_ERROR(error, messages.otherObjects);
    return false;
  }
  for (const auto& object : list) {
    uint32_t alive = 0, n = 0;
    if (!take(&alive, sizeof(alive)) || alive != (object && !object->IsDestroyed() ? 1u : 0u)) {
      KELVO_SET_ERROR(error, messages.otherObjects);
      return false;
    }
    if (!alive) continue;
    if (!take(&n, sizeof(n)) || n != count(*object)) {
      KELVO_SET_ERROR(error, messages.otherObjects);
      return false;
    }
    const size_t first = values.size();
    values.resize(first + n);
    if (!take(values.data() + first, n * sizeof(double))) {
      KELVO_SET_ERROR(error, "The state data is truncated.");
      return false;
    }
    for (size_t i = first; i < values.size(); ++i) {
      if (!std::isfinite(values[i])) {
        KELVO_SET_ERROR(error, messages.nonFinite);
        return false;
      }
    }
  }
  if (at != data.size) {
    KELVO_SET_ERROR(error, messages.wrongLength);
    return false;
  }
  return true;
}

}  // namespace kelvo::engine
