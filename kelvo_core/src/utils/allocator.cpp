#include "kelvo_core/utils/allocator.h"

#include <memory_resource>

namespace kelvo {

namespace {
constinit DefaultAllocator g_defaultAllocator;
}

void* DefaultAllocator::Allocate(size_t bytes, size_t alignment) {
  return std::pmr::new_delete_resource()->allocate(bytes, alignment);
}

void DefaultAllocator::Deallocate(void* pointer, size_t bytes, size_t alignment) {
  std::pmr::new_delete_resource()->deallocate(pointer, bytes, alignment);
}

Allocator* GetDefaultAllocator() { return &g_defaultAllocator; }

}  // namespace kelvo
