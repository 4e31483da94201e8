#pragma once

// Parsing one JSON value from a file, a stream or bytes for the model loaders. Every function returns
// the null value and does nothing when `error` already holds a failure. A syntax error (empty input
// included, and nesting deeper than SReflect::kMaxParseDepth) logs "JSON parsing error: %s" on the
// WARNING channel when it is enabled and records "Failed to parse JSON stream.". Text after the first
// complete value is not examined.

#include <istream>
#include <string_view>

#include "kelvo_core/reflect/json.h"
#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/span.h"

namespace kelvo {

// Records "Unable to open file." when the file cannot be opened (whatever the reason).
SReflect::JsonValue ParseJsonFile(std::string_view path, Error& error);
SReflect::JsonValue ParseJsonStream(std::istream& stream, Error& error);
SReflect::JsonValue ParseJsonBytes(Span<const char> data, Error& error);

}  // namespace kelvo
