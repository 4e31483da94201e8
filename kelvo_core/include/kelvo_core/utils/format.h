#pragma once

#include <cstdarg>
#include <string>

namespace kelvo {

// printf-style formatting into a new string. Every message and composed name of the
// library is built with it.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatStringV(const char* format, va_list args);

}  // namespace kelvo
