#pragma once

// The one place that includes picojson. Every file that needs JSON values includes this
// header, so that picojson is always compiled with its 64-bit integer support.
#ifndef PICOJSON_USE_INT64
#define PICOJSON_USE_INT64
#endif
#include <picojson.h>

#include <string>
#include <string_view>

namespace SReflect {

using JsonValue = picojson::value;
using JsonObject = picojson::object;
using JsonArray = picojson::array;

// Serializes a JSON value. Compact: no whitespace. Prettified: every member and element on
// its own line, indented by two spaces per level, "{}" and "[]" for empty containers, and a
// line feed after the whole value. Members come in byte order of their names; doubles are
// written without a fraction when integral and below 2^53 in magnitude, else with 17
// significant digits. A non-finite double throws std::overflow_error("json: !finite").
std::string SerializeJson(const JsonValue& value, bool prettify);

// Nesting limit of parsed JSON (arrays and objects together).
constexpr size_t kMaxParseDepth = 100;

// Parses JSON text into `out`. Returns the empty string on success, else picojson's error
// text (out is then null). Nesting deeper than kMaxParseDepth, numbers that overflow to
// infinity and text after the value are errors (unless allowTrailingText: then the text after
// the first complete value is not examined).
std::string ParseJson(std::string_view text, JsonValue& out, bool allowTrailingText = false);

// A JSON number; throws std::overflow_error("json: !finite") for NaN and infinities.
JsonValue MakeJsonNumber(double value);

}  // namespace SReflect
