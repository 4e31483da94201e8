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

namespace avx_detail {

// Whether the AVX copies are taken: kAvxRuns, but for a test's BaselineCopiesOnly.
inline bool copiesTaken = kAvxRuns;

// f(args...) in a function compiled for AVX and flattened: f's body and everything it calls inline, in AVX's encoding.
template <typename F, typename... Args>
KELVO_AVX_TARGET __attribute__((flatten)) decltype(auto) CallInAvx(F& f, Args&&... args) {
  return f(static_cast<Args&&>(args)...);
}

// f as a callable whose calls are CallInAvx's.
template <typename F>
struct AvxCopy {
  F& f;
  template <typename... Args>
  decltype(auto) operator()(Args&&... args) const {
    return CallInAvx(f, static_cast<Args&&>(args)...);
  }
};

}  // namespace avx_detail

// use(g) with g the callable f compiled for AVX (the same operations in the same order in AVX's encoding, none fused:
// the same bits in fewer instructions) where the processor runs it, with g = f as it stands otherwise. For a loop
// that calls f per item: the choice made once, outside it.
template <typename F, typename Use>
inline decltype(auto) WithAvxCopy(F& f, Use&& use) {
#if KELVO_HAS_AVX_TARGET
  if (avx_detail::copiesTaken) return use(avx_detail::AvxCopy<F>{f});
#endif
  return use(f);
}

// f(args...), in f's AVX copy where the processor runs it (WithAvxCopy).
template <typename F, typename... Args>
inline decltype(auto) CallAvxCopy(F& f, Args&&... args) {
#if KELVO_HAS_AVX_TARGET
  if (avx_detail::copiesTaken) return avx_detail::CallInAvx(f, static_cast<Args&&>(args)...);
#endif
  return f(static_cast<Args&&>(args)...);
}

// For tests: while it lives, the baseline copies are taken (WithAvxCopy's, CallAvxCopy's) on any processor. Made and
// dropped while no step runs.
class BaselineCopiesOnly {
 public:
  BaselineCopiesOnly() : _was(avx_detail::copiesTaken) { avx_detail::copiesTaken = false; }
  ~BaselineCopiesOnly() { avx_detail::copiesTaken = _was; }
  BaselineCopiesOnly(const BaselineCopiesOnly&) = delete;
  BaselineCopiesOnly& operator=(const BaselineCopiesOnly&) = delete;

 private:
  bool _was;
};

}  // namespace kelvo
