/*
 * Builds strings from printf-style formats and finds the first place where text stops being
 * well-formed UTF-8. FormatString gathers its arguments for FormatStringV, which measures,
 * allocates the exact length and then prints. The UTF-8 scan stands apart and shares no state with
 * them.
 */
#include "kelvo_core/utils/format.h"

#include <cstdio>
#include <stdexcept>

namespace kelvo {

std::string FormatStringV(const char* format, va_list args) {
  // Measuring uses up an argument list, so it runs on a copy and leaves args intact for the
  // printing pass.
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) throw std::length_error("string too long");
  if (length == 0) return std::string();
  std::string text(static_cast<size_t>(length), '\0');
  std::vsnprintf(text.data(), static_cast<size_t>(length) + 1, format, args);
  return text;
}

std::string FormatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text;
  try {
    text = FormatStringV(format, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  return text;
}

size_t FindInvalidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The length of the sequence and the range of its second byte (which rules out overlong forms,
    // surrogates and code points above U+10FFFF); later bytes are 0x80..0xBF.
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return i;
    }
    // The length test comes first, so bytes[i + 1] is read only when it exists. A text ending in
    // E2 82 has 2 bytes left of 3 and yields the index of E2.
    if (n - i < length || bytes[i + 1] < low || bytes[i + 1] > high) return i;
    for (size_t j = 2; j < length; ++j) {
      if (bytes[i + j] < 0x80 || bytes[i + j] > 0xBF) return i;
    }
    i += length;
  }
  return std::string_view::npos;
}

}  // namespace kelvo
