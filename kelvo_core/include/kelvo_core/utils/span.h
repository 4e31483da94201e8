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

// The span type of the non-owning fields of view records (MeshDataView, ...); the binding layer
// gives it its Python classes (SpanConstInt, SpanConstReal, ...) and argument casters. Two
// spans compare their contents (counts, then elements with ==), never their addresses.
template <typename T>
struct PySpan : Span<T> {
  using Span<T>::Span;
  PySpan(const Span<T>& span) : Span<T>(span) {}  // a plain span is taken as it is

  friend bool operator==(const PySpan& a, const PySpan& b) {
    if (a.size != b.size) return false;
    for (size_t i = 0; i < a.size; ++i) {
      if (!(a.data[i] == b.data[i])) return false;
    }
    return true;
  }
};

}  // namespace kelvo
