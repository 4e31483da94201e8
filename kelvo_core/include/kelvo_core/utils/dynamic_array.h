#pragma once

#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "kelvo_core/utils/allocator.h"
#include "kelvo_core/utils/span.h"

namespace kelvo {

// The owning, growable, contiguous array behind every variable-length list of the system.
// It carries the allocator that supplied its storage and always returns the block to it.
//
// Growth: when room for r elements is needed and the capacity c is short, the new capacity
// is c + c/2, raised to r, and raised to 8 (Resize of an array without storage takes exactly
// r). Copies are exact-size; Clear and shrinking Resize keep the block; Reserve never adds
// slack. A byte count that overflows is refused with std::bad_array_new_length before any
// memory is touched.
template <typename T>
class DynamicArray {
 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  DynamicArray() noexcept : _allocator(GetDefaultAllocator()) {}
  explicit DynamicArray(Allocator* allocator) noexcept : _allocator(allocator) {}

  DynamicArray(const DynamicArray& other) : _allocator(other._allocator) {
    const size_t n = other.size();
    _begin = AllocateBlock(n);
    _end = _capacityEnd = _begin + n;
    ConstructCopies(_begin, other._begin, other._end);
  }

  DynamicArray(DynamicArray&& other) noexcept
      : _begin(other._begin), _end(other._end), _capacityEnd(other._capacityEnd), _allocator(other._allocator) {
    other._begin = other._end = other._capacityEnd = nullptr;
  }

  DynamicArray(std::initializer_list<T> items) : DynamicArray() { Assign(items.begin(), items.end()); }

  ~DynamicArray() { ReleaseStorage(); }

  DynamicArray& operator=(const DynamicArray& other) {
    if (this != &other) Assign(other._begin, other._end);
    return *this;
  }

  DynamicArray& operator=(DynamicArray&& other) noexcept(false) {
    if (this == &other) return *this;
    DestroyRange(_begin, _end);
    _end = _begin;
    if (_allocator->IsEqual(*other._allocator)) {
      FreeBlock();
      _begin = other._begin;
      _end = other._end;
      _capacityEnd = other._capacityEnd;
      other._begin = other._end = other._capacityEnd = nullptr;
      return *this;
    }
    if (other.empty()) return *this;
    if (other.size() > capacity()) Reallocate(other.size());
    for (T* p = other._begin; p != other._end; ++p, ++_end) ::new (static_cast<void*>(_end)) T(std::move(*p));
    other.Clear();
    return *this;
  }

  // Element access.
  size_t size() const noexcept { return static_cast<size_t>(_end - _begin); }
  size_t capacity() const noexcept { return static_cast<size_t>(_capacityEnd - _begin); }
  bool empty() const noexcept { return _end == _begin; }
  bool HasStorage() const noexcept { return _begin != nullptr; }
  T* data() noexcept { return _begin; }
  const T* data() const noexcept { return _begin; }
  T* begin() noexcept { return _begin; }
  T* end() noexcept { return _end; }
  const T* begin() const noexcept { return _begin; }
  const T* end() const noexcept { return _end; }
  T& operator[](size_t i) noexcept { return _begin[i]; }
  const T& operator[](size_t i) const noexcept { return _begin[i]; }
  T& back() noexcept { return _end[-1]; }
  const T& back() const noexcept { return _end[-1]; }
  Allocator* GetAllocator() const noexcept { return _allocator; }
  Span<T> AsSpan() noexcept { return Span<T>(_begin, size()); }
  Span<const T> AsSpan() const noexcept { return Span<const T>(_begin, size()); }

  // The capacity the growth rule gives when room for `required` elements is needed.
  static size_t GrowthCapacity(size_t current, size_t required) noexcept {
    size_t grown = current + current / 2;
    if (grown < current) grown = required;  // wrapped around: ask for exactly what is needed
    if (required > grown) grown = required;
    if (grown < 8) grown = 8;
    return grown;
  }

  // Moves the elements into a block of exactly n elements (n >= size).
  void Reallocate(size_t n) { GrowWithTail(n, 0, [](T*) {}); }

  void Reserve(size_t n) {
    if (n > capacity()) Reallocate(n);
  }

  void PushBack(const T& value) {
    if (_end == _capacityEnd) {
      // The value may live in the block being replaced: it is copied into the new block first.
      GrowWithTail(GrowthCapacity(capacity(), capacity() + 1), 1,
                   [&](T* dst) { ::new (static_cast<void*>(dst)) T(value); });
    } else {
      ::new (static_cast<void*>(_end)) T(value);
    }
    ++_end;
  }

  void PushBack(T&& value) {
    if (_end == _capacityEnd) {
      GrowWithTail(GrowthCapacity(capacity(), capacity() + 1), 1,
                   [&](T* dst) { ::new (static_cast<void*>(dst)) T(std::move(value)); });
    } else {
      ::new (static_cast<void*>(_end)) T(std::move(value));
    }
    ++_end;
  }

  // Appends copies of [first, last); the range may lie inside this array.
  void AppendRange(const T* first, const T* last) {
    const size_t k = static_cast<size_t>(last - first);
    const size_t total = size() + k;
    if (total > capacity()) {
      GrowWithTail(GrowthCapacity(capacity(), total), k, [&](T* dst) { ConstructCopies(dst, first, last); });
    } else {
      ConstructCopies(_end, first, last);
    }
    _end = _begin + total;
  }

  void Resize(size_t n) { ResizeImpl(n, [](T* dst) { ::new (static_cast<void*>(dst)) T(); }); }

  void Resize(size_t n, const T& value) {
    if (n > capacity() && Contains(&value)) {
      // The value lives in the block that growth replaces: copy it out first.
      const T copy(value);
      ResizeImpl(n, [&](T* dst) { ::new (static_cast<void*>(dst)) T(copy); });
      return;
    }
    ResizeImpl(n, [&](T* dst) { ::new (static_cast<void*>(dst)) T(value); });
  }

  void Clear() noexcept {
    DestroyRange(_begin, _end);
    _end = _begin;
  }

  // Makes the array a copy of [first, last), keeping its own allocator.
  void Assign(const T* first, const T* last) {
    const size_t m = static_cast<size_t>(last - first);
    if (m > capacity()) {
      // Copy into a fresh block first: the source may lie inside this array.
      T* block = AllocateBlock(m);
      try {
        ConstructCopies(block, first, last);
      } catch (...) {
        _allocator->Deallocate(block, m * sizeof(T), alignof(T));
        throw;
      }
      ReleaseStorage();
      _begin = block;
      _end = _capacityEnd = block + m;
      return;
    }
    const size_t n = size();
    if (n >= m) {
      DestroyRange(_begin + m, _end);
      _end = _begin + m;
      for (size_t i = 0; i < m; ++i) _begin[i] = first[i];
    } else {
      for (size_t i = 0; i < n; ++i) _begin[i] = first[i];
      for (size_t i = n; i < m; ++i, ++_end) ::new (static_cast<void*>(_begin + i)) T(first[i]);
    }
  }

  friend bool operator==(const DynamicArray& a, const DynamicArray& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!(a._begin[i] == b._begin[i])) return false;
    }
    return true;
  }
  friend bool operator!=(const DynamicArray& a, const DynamicArray& b) { return !(a == b); }

 private:
  bool Contains(const T* p) const noexcept {
    std::less<const T*> less;
    return !less(p, _begin) && less(p, _end);
  }

  T* AllocateBlock(size_t n) {
    return static_cast<T*>(_allocator->Allocate(CheckedByteCount(n, sizeof(T)), alignof(T)));
  }

  void FreeBlock() noexcept {
    if (_begin) _allocator->Deallocate(_begin, capacity() * sizeof(T), alignof(T));
    _begin = _end = _capacityEnd = nullptr;
  }

  void ReleaseStorage() noexcept {
    if (!_begin) return;
    DestroyRange(_begin, _end);
    FreeBlock();
  }

  static void DestroyRange(T* first, T* last) noexcept {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      while (last != first) (--last)->~T();
    }
  }

  // Copy-constructs [first, last) at dst; on failure the copies made so far are destroyed.
  static void ConstructCopies(T* dst, const T* first, const T* last) {
    if constexpr (std::is_trivially_copyable_v<T>) {
      if (first != last) std::memmove(static_cast<void*>(dst), first, static_cast<size_t>(last - first) * sizeof(T));
    } else {
      T* out = dst;
      try {
        for (; first != last; ++first, ++out) ::new (static_cast<void*>(out)) T(*first);
      } catch (...) {
        DestroyRange(dst, out);
        throw;
      }
    }
  }

  // Obtains a block of n elements, constructs `tailCount` new elements after the current size
  // with `constructTail` (before the old elements move, so it may read them), then moves the
  // old elements over and returns the old block. On failure the array is unchanged.
  template <typename F>
  void GrowWithTail(size_t n, size_t tailCount, F&& constructTail) {
    const size_t count = size();
    T* block = AllocateBlock(n);
    if (tailCount) {
      try {
        constructTail(block + count);
      } catch (...) {
        _allocator->Deallocate(block, n * sizeof(T), alignof(T));
        throw;
      }
    }
    if constexpr (std::is_trivially_copyable_v<T>) {
      if (count) std::memcpy(static_cast<void*>(block), _begin, count * sizeof(T));
    } else {
      for (size_t i = 0; i < count; ++i) {
        ::new (static_cast<void*>(block + i)) T(std::move(_begin[i]));
        _begin[i].~T();
      }
    }
    FreeBlock();
    _begin = block;
    _end = block + count;
    _capacityEnd = block + n;
  }

  template <typename F>
  void ResizeImpl(size_t n, F&& construct) {
    const size_t count = size();
    if (n < count) {
      DestroyRange(_begin + n, _end);
      _end = _begin + n;
      return;
    }
    if (n == count) return;
    if (n > capacity()) Reallocate(HasStorage() ? GrowthCapacity(capacity(), n) : n);
    while (size() < n) {
      construct(_end);
      ++_end;
    }
  }

  T* _begin = nullptr;
  T* _end = nullptr;
  T* _capacityEnd = nullptr;
  Allocator* _allocator;
};

}  // namespace kelvo
