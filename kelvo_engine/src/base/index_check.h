#pragma once

// The check of an index that a record or a file gives and the engine then follows into an array:
// made once, where the record enters the engine, before anything is created from it. A failure
// names the problem (`what`, a sentence without its final period), the field that holds the index
// (with its position in an array, e.g. "connectivity[7]"), the index and the valid range.

#include <cstddef>
#include <cstdint>
#include <string>

#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/format.h"

namespace kelvo::engine {

// No position: the field is a single value, not an element of an array.
inline constexpr size_t kNoPosition = static_cast<size_t>(-1);

// True when `index` names one of `count` items (0 to count - 1); otherwise records
// "<what>: <field>[<position>].<member> is <index>; valid indices are 0 to <count - 1>." (no
// "[<position>]" without a position, no ".<member>" without a member) and returns false. The text
// is composed only on failure, so that the check costs nothing in a loop over an array.
inline bool CheckIndex(int64_t index, int64_t count, const char* what, const char* field, size_t position,
                       const char* member, Error& error, const char* file, int line) {
  if (index >= 0 && index < count) return true;
  std::string name = position == kNoPosition ? std::string(field) : FormatString("%s[%zu]", field, position);
  if (member != nullptr) name += std::string(".") + member;
  const long long value = static_cast<long long>(index);
  SetErrorText(error,
               count <= 0 ? FormatString("%s: %s is %lld; there is nothing it could name.", what, name.c_str(), value)
                          : FormatString("%s: %s is %lld; valid indices are 0 to %lld.", what, name.c_str(), value,
                                         static_cast<long long>(count - 1)),
               file, line);
  return false;
}
#define KELVO_CHECK_INDEX(error, index, count, what, field, position) \
  ::kelvo::engine::CheckIndex((index), (count), (what), (field), (position), nullptr, (error), __FILE__, __LINE__)
#define KELVO_CHECK_INDEX_MEMBER(error, index, count, what, field, position, member)                            \
  ::kelvo::engine::CheckIndex((index), (count), (what), (field), (position), (member), (error), __FILE__, \
                              __LINE__)

}  // namespace kelvo::engine
