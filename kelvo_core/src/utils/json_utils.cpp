#include "kelvo_core/utils/json_utils.h"

#include <filesystem>
#include <iterator>
#include <string>

#include "kelvo_core/utils/file_utils.h"
#include "kelvo_core/utils/log.h"

namespace kelvo {

namespace {

SReflect::JsonValue ParseJsonText(std::string_view text, Error& error) {
  SReflect::JsonValue value;
  const std::string message = SReflect::ParseJson(text, value, /*allowTrailingText=*/true);
  if (!message.empty()) {
    KELVO_LOG_WARNING("JSON parsing error: %s", message.c_str());
    KELVO_SET_ERROR(error, "Failed to parse JSON stream.");
    return SReflect::JsonValue();
  }
  return value;
}

}  // namespace

SReflect::JsonValue ParseJsonFile(std::string_view path, Error& error) {
  if (!error.IsOK()) return SReflect::JsonValue();
  // The whole file is read in one block and parsed from memory, which is much faster than parsing
  // through the stream's character interface.
  // A file that cannot be read is reported as the reading helper says ("File not found" and so on),
  // in the same words as by every other file reader.
  DynamicArray<uint8_t> bytes;
  ReadFileInto(std::filesystem::path(path), bytes, error);
  if (!error.IsOK()) return SReflect::JsonValue();
  return ParseJsonText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), error);
}

SReflect::JsonValue ParseJsonStream(std::istream& stream, Error& error) {
  if (!error.IsOK()) return SReflect::JsonValue();
  const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  return ParseJsonText(text, error);
}

SReflect::JsonValue ParseJsonBytes(Span<const char> data, Error& error) {
  if (!error.IsOK()) return SReflect::JsonValue();
  return ParseJsonText(std::string_view(data.data, data.size), error);
}

}  // namespace kelvo
