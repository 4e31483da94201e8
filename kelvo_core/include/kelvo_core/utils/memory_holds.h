#pragma once
// Memory holds: a reader outside the engine (a Python span, a NumPy array over it) keeps the memory
// it points into from being given back while it reads.
//
// A hold covers a byte range. A block that the default allocator is asked to free while a hold
// overlaps it is not freed: it stays as it was (its last contents) and is freed when the last hold
// that overlaps it is released. Blocks nobody holds are freed at once; while no hold exists at all,
// freeing costs one atomic load more. So an engine object may free its arrays whenever it likes
// (destroyed, outgrown, cleared) and a view taken earlier still reads valid memory.
//
// Only storage obtained through the default allocator is covered: DynamicArray, DynamicString and
// ViewVector (a std::vector over it). Arrays that views are handed out over use one of those.

#include <cstddef>
#include <vector>

#include "kelvo_core/utils/allocator.h"

namespace kelvo {

// A std::vector whose storage comes from the default allocator, so that holds cover it.
template <typename T>
using ViewVector = std::vector<T, StlAllocator<T>>;

// Starts a hold over [begin, begin + bytes); returns its token (null for an empty range). Call
// from any thread.
void* HoldMemory(const void* begin, size_t bytes);
// Ends a hold; blocks freed while it lasted and no other hold overlaps are freed now. Null is
// ignored.
void ReleaseMemoryHold(void* hold);

// The number of live holds, and of freed blocks kept for them (for tests and diagnostics).
size_t GetNumMemoryHolds();
size_t GetNumHeldBlocks();

}  // namespace kelvo
