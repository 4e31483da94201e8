#include "kelvo_core/utils/allocator.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory_resource>
#include <mutex>
#include <shared_mutex>
#include <new>
#include <vector>

#include "kelvo_core/utils/memory_holds.h"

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
// The live holds and the blocks kept for them. Holds may overlap each other; kept blocks never do
// (each was a distinct live block). A free looks at the registry only while holds exist, and takes
// the lock only for a block inside the span of all holds (shared: frees on several threads do not
// wait for each other). Never destroyed: holds may outlive static destruction.
class HoldRegistry {
 public:
  struct Hold {
    std::multimap<uintptr_t, uintptr_t>::iterator entry;
  };

  void* Add(uintptr_t begin, uintptr_t end) {
    std::unique_lock lock(_mutex);
    _longestHold = std::max(_longestHold, end - begin);
    auto* hold = new Hold{_holds.emplace(begin, end)};
    _lowest.store(_holds.begin()->first, std::memory_order_relaxed);
    _highest.store(std::max(_highest.load(std::memory_order_relaxed), end), std::memory_order_relaxed);
    _numHolds.store(_holds.size(), std::memory_order_release);
    return hold;
  }

  void Remove(Hold* hold) {
    std::vector<Block> freed;
    {
      std::unique_lock lock(_mutex);
      const uintptr_t begin = hold->entry->first;
      const uintptr_t end = hold->entry->second;
      _holds.erase(hold->entry);
      if (_holds.empty()) {
        _longestHold = 0;
        _lowest.store(UINTPTR_MAX, std::memory_order_relaxed);
        _highest.store(0, std::memory_order_relaxed);  // grows back with the holds made later
      } else {
        _lowest.store(_holds.begin()->first, std::memory_order_relaxed);
      }
      _numHolds.store(_holds.size(), std::memory_order_release);
      // The kept blocks the range reaches into that no other hold reaches into any more.
      auto it = _kept.upper_bound(begin);
      if (it != _kept.begin()) --it;
      while (it != _kept.end() && it->first < end) {
        if (it->second.end > begin && !HeldLocked(it->first, it->second.end)) {
          freed.push_back(it->second);
          it = _kept.erase(it);
        } else {
          ++it;
        }
      }
    }
    delete hold;
    for (const Block& block : freed) {
      std::pmr::new_delete_resource()->deallocate(block.pointer, block.bytes, block.alignment);
    }
  }

  // Keeps the block instead of freeing it when a hold overlaps it; false when none does.
  bool KeepIfHeld(void* pointer, size_t bytes, size_t alignment) {
    if (_numHolds.load(std::memory_order_acquire) == 0) return false;
    const auto begin = reinterpret_cast<uintptr_t>(pointer);
    const uintptr_t end = begin + std::max<size_t>(bytes, 1);
    if (end <= _lowest.load(std::memory_order_relaxed) || begin >= _highest.load(std::memory_order_relaxed)) {
      return false;
    }
    {
      std::shared_lock lock(_mutex);
      if (!HeldLocked(begin, end)) return false;
    }
    std::unique_lock lock(_mutex);
    if (!HeldLocked(begin, end)) return false;  // released meanwhile
    _kept.emplace(begin, Block{pointer, end, bytes, alignment});
    return true;
  }

  size_t NumHolds() const { return _numHolds.load(std::memory_order_acquire); }
  size_t NumKept() {
    std::shared_lock lock(_mutex);
    return _kept.size();
  }

 private:
  struct Block {
    void* pointer;
    uintptr_t end;
    size_t bytes;
    size_t alignment;
  };

  bool HeldLocked(uintptr_t begin, uintptr_t end) const {
    if (_holds.empty()) return false;
    // Only holds that start at most `_longestHold` bytes before `begin` can reach into the range.
    const uintptr_t from = begin > _longestHold ? begin - _longestHold : 0;
    for (auto it = _holds.lower_bound(from); it != _holds.end() && it->first < end; ++it) {
      if (it->second > begin) return true;
    }
    return false;
  }

  std::shared_mutex _mutex;
  std::multimap<uintptr_t, uintptr_t> _holds;  // begin -> end
  uintptr_t _longestHold = 0;
  std::map<uintptr_t, Block> _kept;  // by block start
  std::atomic<size_t> _numHolds{0};
  // Below the lowest hold's start and from the highest end on (never below it while holds live),
  // no hold reaches.
  std::atomic<uintptr_t> _lowest{UINTPTR_MAX};
  std::atomic<uintptr_t> _highest{0};
};

HoldRegistry& Holds() {
  static auto* registry = new HoldRegistry();
  return *registry;
}
}  // namespace

void* HoldMemory(const void* begin, size_t bytes) {
  if (begin == nullptr || bytes == 0) return nullptr;
  const auto b = reinterpret_cast<uintptr_t>(begin);
  return Holds().Add(b, b + bytes);
}

void ReleaseMemoryHold(void* hold) {
  if (hold != nullptr) Holds().Remove(static_cast<HoldRegistry::Hold*>(hold));
}

size_t GetNumMemoryHolds() { return Holds().NumHolds(); }
size_t GetNumHeldBlocks() { return Holds().NumKept(); }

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
  if (pointer != nullptr && Holds().KeepIfHeld(pointer, bytes, alignment)) return;
  std::pmr::new_delete_resource()->deallocate(pointer, bytes, alignment);
}

Allocator* GetDefaultAllocator() { return &g_defaultAllocator; }

}  // namespace kelvo
