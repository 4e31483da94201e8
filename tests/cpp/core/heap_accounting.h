// Heap accounting for the whole core test program, which replaces the global operator new and delete: the bytes
// handed out now and the peak since the last reset.
#pragma once

namespace kelvo::test {
long long HeapCurrentBytes();
long long HeapPeakBytes();
// Starts a new peak from the current size.
void ResetHeapPeak();
}  // namespace kelvo::test
