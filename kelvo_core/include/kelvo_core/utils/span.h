#pragma once

#include <cstddef>

namespace kelvo {

// Non-owning view of a contiguous array: data pointer and element count.
template <typename T>
struct Span {
  T* data = nullptr;
  size_t size = 0;

  Span() = default;
  Span(T* d, size_t n) : data(d), size(n) {}
  template <typename U>
  Span(const Span<U>& other) : data(other.data), size(other.size) {}

  T* begin() const { return data; }
  T* end() const { return data + size; }
  T& operator[](size_t i) const { return data[i]; }
  bool empty() const { return size == 0; }
};

}  // namespace kelvo
