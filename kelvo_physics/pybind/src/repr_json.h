#pragma once
// JSON text of reflected values for __str__ and __repr__ of value types and containers.

#include <string>

#include "kelvo_core/reflect/reflect.h"
#include "kelvo_core/utils/debug.h"
#include "kelvo_core/utils/format.h"

namespace kelvo {

// The prettified JSON text of the value without its trailing line breaks. A non-finite number
// throws std::overflow_error("json: !finite") (Python: OverflowError).
template <typename T>
std::string ToReprJson(const T& value) {
  std::string json = SReflect::ToJsonString(value, true);
  KELVO_ASSERT(!json.empty());
  const size_t end = json.find_last_not_of("\r\n");
  if (end != std::string::npos) json.erase(end + 1);
  return json;
}

// "<short type name>(<json>)".
template <typename T>
std::string ToRepr(const T& value) {
  return FormatString("%s(%s)", SReflect::GetTypeInfo<T>()->name, ToReprJson(value).c_str());
}

}  // namespace kelvo
