#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <string>

namespace kelvo {

// Interface through which every owning container obtains and returns its storage.
class Allocator {
 public:
  virtual ~Allocator() = default;
  virtual void* Allocate(size_t bytes, size_t alignment) = 0;
  virtual void Deallocate(void* pointer, size_t bytes, size_t alignment) = 0;
  // True when a block obtained from `other` may be returned through this allocator.
  virtual bool IsEqual(const Allocator& other) const = 0;
};

// Forwards to the standard new/delete memory resource. IsEqual is identity.
class DefaultAllocator final : public Allocator {
 public:
  constexpr DefaultAllocator() = default;
  void* Allocate(size_t bytes, size_t alignment) override;
  void Deallocate(void* pointer, size_t bytes, size_t alignment) override;
  bool IsEqual(const Allocator& other) const override { return this == &other; }
};

// The one process-wide default allocator; it is never destroyed.
Allocator* GetDefaultAllocator();

// Byte count of n elements of `size` bytes; throws std::bad_array_new_length (a
// std::bad_alloc) when it does not fit, before anything is allocated. Like std::allocator,
// no block may exceed the largest pointer difference.
inline size_t CheckedByteCount(size_t n, size_t size) {
  constexpr size_t kMaxBytes = static_cast<size_t>(std::numeric_limits<std::ptrdiff_t>::max());
  if (size != 0 && n > kMaxBytes / size) throw std::bad_array_new_length();
  return n * size;
}

// Standard-library allocator adaptor over a kelvo::Allocator.
template <typename T>
class StlAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::false_type;
  using propagate_on_container_swap = std::false_type;
  using is_always_equal = std::false_type;

  StlAllocator() noexcept : _allocator(GetDefaultAllocator()) {}
  explicit StlAllocator(Allocator* allocator) noexcept : _allocator(allocator) {}
  template <typename U>
  StlAllocator(const StlAllocator<U>& other) noexcept : _allocator(other.GetAllocator()) {}

  T* allocate(size_t n) {
    return static_cast<T*>(_allocator->Allocate(CheckedByteCount(n, sizeof(T)), alignof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { _allocator->Deallocate(p, n * sizeof(T), alignof(T)); }

  StlAllocator select_on_container_copy_construction() const { return *this; }
  Allocator* GetAllocator() const noexcept { return _allocator; }

  template <typename U>
  bool operator==(const StlAllocator<U>& other) const noexcept {
    return _allocator->IsEqual(*other.GetAllocator());
  }

 private:
  Allocator* _allocator;
};

// The core library's string: the standard string over StlAllocator<char>.
using DynamicString = std::basic_string<char, std::char_traits<char>, StlAllocator<char>>;

}  // namespace kelvo
