#include "kelvo_core/utils/format.h"

#include <cstdio>
#include <stdexcept>

namespace kelvo {

std::string FormatStringV(const char* format, va_list args) {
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

}  // namespace kelvo
