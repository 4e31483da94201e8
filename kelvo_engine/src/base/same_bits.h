#pragma once

// Bit-for-bit comparison of arrays of doubles: what a kept result is keyed on (a -0 is not a 0, a NaN is
// itself, so that whatever was made from the one array is the same bits as what the other would make).

#include <cstddef>
#include <cstring>

namespace kelvo::engine {

// Whether `a` and `b` (anything with data() and size() over doubles: Eigen vectors and matrices, std::vector)
// have the same size and the same bits. For fixed-size matrices the size test folds away.
template <typename A, typename B>
bool SameBits(const A& a, const B& b) {
  return size_t(a.size()) == size_t(b.size()) &&
         std::memcmp(a.data(), b.data(), sizeof(double) * size_t(a.size())) == 0;
}

}  // namespace kelvo::engine
