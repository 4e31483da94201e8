// Code compiled a second time for AVX and taken where the processor runs it. The AVX copies do the same
// operations in the same order in AVX's encoding, none fused (the target has no FMA), so they give the same bits
// in fewer instructions. On a processor family without AVX the macros compile the code once, as it stands.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KELVO_HAS_AVX_TARGET 1
// A function GCC compiles for AVX and for the baseline, choosing one when the program loads.
#define KELVO_AVX_CLONES __attribute__((target_clones("avx", "default")))
// A function compiled for AVX only: called where kelvo::kAvxRuns holds.
#define KELVO_AVX_TARGET __attribute__((target("avx")))
#else
#define KELVO_HAS_AVX_TARGET 0
#define KELVO_AVX_CLONES
#define KELVO_AVX_TARGET
#endif

namespace kelvo {

// Whether the processor runs AVX (decided once, among the static constructors).
#if KELVO_HAS_AVX_TARGET
inline const bool kAvxRuns = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx") != 0;
}();
#else
inline constexpr bool kAvxRuns = false;
#endif

}  // namespace kelvo
