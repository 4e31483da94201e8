#pragma once
// An array handed out as spans: new contents reuse the storage while it is large enough. Its
// storage comes from the default allocator, so a span handed out earlier keeps reading valid
// memory (the last contents) after the storage is outgrown or its owner is gone, for as long as a
// reader holds it (kelvo_core/utils/memory_holds.h).

#include <vector>

#include "kelvo_core/utils/memory_holds.h"
#include "kelvo_core/utils/span.h"

namespace kelvo::engine {

template <typename T>
class StableBuffer {
 public:
  void Assign(const std::vector<T>& values) { _data.assign(values.begin(), values.end()); }
  Span<const T> View() const { return Span<const T>(_data.data(), _data.size()); }

 private:
  ViewVector<T> _data;
};

}  // namespace kelvo::engine
