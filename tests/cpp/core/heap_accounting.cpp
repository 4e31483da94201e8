/*
 * Replaces the program's global operator new and delete so that the blocks they hand out are
 * counted, by the size malloc_usable_size reports, in two atomics shared by all threads. Each new
 * below goes through Allocate and each delete through Release, so the size added for a block is
 * read the same way as the size taken off.
 */
#include "heap_accounting.h"

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long long> g_current{0};
std::atomic<long long> g_peak{0};
void Track(void* p) {
  if (!p) return;
  // fetch_add returns the total before the addition, so the size is added again to get the new
  // one.
  const long long now = g_current.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                        static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load();
  // A failed exchange reloads peak, so the loop ends once this thread's total is stored or another
  // thread has stored one at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void Untrack(void* p) {
  if (p) g_current.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}
void* Allocate(size_t n, size_t align) {
  // Zero bytes become one, so a null result can only mean failure. aligned_alloc gets a multiple
  // of the alignment: 40 bytes at 32 become 64. The plain forms pass 0 and take the malloc branch.
  void* p = align <= alignof(std::max_align_t) ? std::malloc(n ? n : 1)
                                                : std::aligned_alloc(align, ((n ? n : 1) + align - 1) / align * align);
  if (!p) throw std::bad_alloc();
  Track(p);
  return p;
}
void Release(void* p) {
  // Must come before free, because the size is read from the live block.
  Untrack(p);
  std::free(p);
}
}  // namespace

namespace kelvo::test {
long long HeapCurrentBytes() { return g_current.load(); }
long long HeapPeakBytes() { return g_peak.load(); }
void ResetHeapPeak() { g_peak.store(g_current.load()); }
}  // namespace kelvo::test

void* operator new(size_t n) { return Allocate(n, 0); }
void* operator new[](size_t n) { return Allocate(n, 0); }
void* operator new(size_t n, std::align_val_t a) { return Allocate(n, size_t(a)); }
void* operator new[](size_t n, std::align_val_t a) { return Allocate(n, size_t(a)); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { Release(p); }
