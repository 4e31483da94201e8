#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace kelvo {

// printf-style formatting into a new string. Every message and composed name of the
// library is built with it.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatStringV(const char* format, va_list args);

// The offset of the first byte of `text` that does not belong to well-formed UTF-8 (no overlong
// forms, no surrogates, nothing above U+10FFFF: what Python decodes strictly), or npos.
size_t FindInvalidUtf8(std::string_view text);

}  // namespace kelvo
