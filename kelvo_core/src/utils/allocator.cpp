#include "kelvo_core/utils/allocator.h"

#include <cstdint>
#include <memory_resource>

#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kelvo {

namespace {
constinit DefaultAllocator g_defaultAllocator;

// Large blocks ask for transparent huge pages (as NumPy does), so that filling them costs
// about a memcpy instead of one page fault per 4 KiB. Only a hint: failure changes nothing.
void AdviseHugePages(void* block, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr size_t kMinBytes = size_t(4) << 20;
  constexpr uintptr_t kPage = 4096;
  if (bytes < kMinBytes) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kPage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)block, (void)bytes;
#endif
}
// The machine's physical memory in bytes (no limit where it cannot be read).
size_t PhysicalMemoryBytes() {
#if defined(__linux__)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0 && size_t(pages) <= SIZE_MAX / size_t(pageSize)) return size_t(pages) * size_t(pageSize);
#endif
  return SIZE_MAX;
}
}  // namespace

void* DefaultAllocator::Allocate(size_t bytes, size_t alignment) {
  // Every block is filled by its owner, so one larger than the machine's memory could only end in
  // the process being killed: refuse it as an allocation failure (Python: MemoryError) instead.
  static const size_t kLimit = PhysicalMemoryBytes();
  if (bytes > kLimit) throw std::bad_alloc();
  void* block = std::pmr::new_delete_resource()->allocate(bytes, alignment);
  AdviseHugePages(block, bytes);
  return block;
}

void DefaultAllocator::Deallocate(void* pointer, size_t bytes, size_t alignment) {
  std::pmr::new_delete_resource()->deallocate(pointer, bytes, alignment);
}

Allocator* GetDefaultAllocator() { return &g_defaultAllocator; }

}  // namespace kelvo
