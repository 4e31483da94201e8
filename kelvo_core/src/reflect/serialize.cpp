/*
 * Connects type descriptions with JSON text and files: a TypeInfo turns a value into a JsonValue
 * that is then serialized, or fills a value from one.
 */
#include <stdexcept>
#include <string>

#include "kelvo_core/reflect/reflect.h"
#include "kelvo_core/utils/atomic_file.h"

namespace SReflect {

std::string ToJsonString(const void* value, const TypeInfo* type, bool prettify) {
  JsonValue json;
  // A type marked DoNotSerialize leaves json null, so the text is "null"; WriteJsonFile starts
  // from an empty object and writes {} instead.
  if (!type->HasAttribute<Attribute_DoNotSerialize>()) type->ToJson(value, json);
  return SerializeJson(json, prettify);
}

bool WriteJsonFile(const void* value, const TypeInfo* type, const char* path, bool logErrors) {
  // The text is complete before any file is touched: a writer that throws leaves the
  // existing file as it was.
  JsonValue json(JsonObject{});
  if (!type->HasAttribute<Attribute_DoNotSerialize>()) type->ToJson(value, json);
  const std::string text = SerializeJson(json, true);

  if (!kelvo::SaveFileAtomically(path, text).empty()) {
    if (logErrors) ReportMessage("Failed to open JSON file for writing: %s", path);
    return false;
  }
  return true;
}

void Deserialize(const TypeInfo* type, const JsonValue& json, void* value, DeserializeFlags flags, int* errorCount) {
  *errorCount = 0;
  if (type->HasAttribute<Attribute_DoNotSerialize>()) return;
  // Mismatches in picojson arrive as runtime_error and become one more counted error. Parts of the
  // value filled before the throw keep their new content.
  try {
    type->FromJson(json, value, flags, errorCount);
  } catch (const std::runtime_error& e) {
    ReportMessage("Failure while deserializing type '%s': %s", type->FullNameOrUnknown(), e.what());
    ++*errorCount;
  }
}

}  // namespace SReflect
