#pragma once
// An array handed out as spans that stay readable while its owner lives: new contents reuse the
// storage, and storage that is outgrown is retired, not freed (a reader may still hold a span into it).

#include <algorithm>
#include <memory>
#include <vector>

#include "kelvo_core/utils/span.h"

namespace kelvo::engine {

template <typename T>
class StableBuffer {
 public:
  void Assign(const std::vector<T>& values) {
    if (values.size() > _capacity) {
      if (_data) _retired.push_back(std::move(_data));
      _capacity = std::max(values.size(), 2 * _capacity);
      _data = std::make_unique<T[]>(_capacity);
    }
    std::copy(values.begin(), values.end(), _data.get());
    _size = values.size();
  }
  Span<const T> View() const { return Span<const T>(_data.get(), _size); }

 private:
  std::unique_ptr<T[]> _data;
  size_t _size = 0;
  size_t _capacity = 0;
  std::vector<std::unique_ptr<T[]>> _retired;
};

}  // namespace kelvo::engine
