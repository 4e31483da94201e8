/*
 * Implements type descriptions for fields, records, enums, optionals and arrays: building them,
 * and using them to copy, validate, convert to and from JSON and describe values. A description is
 * first filled through the Make and Add functions, and a record is then closed with Finalize,
 * which derives its memory-copy flag and bool offsets. Afterwards operations recurse from a record
 * through its fields into their types, with each field supplying its own attributes. JSON reading
 * reports problems and adds to an error count; a type mismatch is thrown and caught at the nearest
 * enclosing field, so the remaining fields are still read.
 */
#include "kelvo_core/reflect/descriptions.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "byte_offset.h"
#include "kelvo_core/reflect/attributes.h"
#include "kelvo_core/reflect/binary.h"
#include "kelvo_core/reflect/reflect.h"
#include "kelvo_core/utils/format.h"

namespace SReflect {
namespace {

// A default value of a description in the library's temporary storage, destroyed and released
// on scope exit.
class DefaultValue {
 public:
  explicit DefaultValue(const TypeInfo* type) : _type(type) {
    // Leaves get() null when no default can be made, and users test for that. The size check also
    // keeps a zero-byte request, which the allocator answers with bad_alloc, from being made.
    if (!type->construct || type->sizeInBytes == 0) return;
    void* storage = GetTemporaryMemoryResource()->allocate(type->sizeInBytes, Alignment());
    try {
      type->construct(storage);
    } catch (...) {
      // The destructor does not run for an object whose constructor throws, so the storage must be
      // released here.
      GetTemporaryMemoryResource()->deallocate(storage, type->sizeInBytes, Alignment());
      throw;
    }
    _storage = storage;
  }
  ~DefaultValue() {
    if (!_storage) return;
    if (_type->destroy) _type->destroy(_storage);
    GetTemporaryMemoryResource()->deallocate(_storage, _type->sizeInBytes, Alignment());
  }
  DefaultValue(const DefaultValue&) = delete;
  DefaultValue& operator=(const DefaultValue&) = delete;
  void* get() const { return _storage; }

 private:
  // An alignment of 0 would be refused by the allocator, so it becomes 1. Allocation and release
  // both use this value and therefore agree.
  size_t Alignment() const { return std::max<size_t>(_type->alignment, 1); }

  // Borrowed: the description must outlive this object, whose destructor reads it.
  const TypeInfo* _type;
  void* _storage = nullptr;
};

// JSON of a default value of `type` (an empty object when it cannot be made or is not serialized).
JsonValue DefaultJson(const TypeInfo* type, const DefaultValue& value) {
  JsonValue json(JsonObject{});
  if (value.get() && !type->HasAttribute<Attribute_DoNotSerialize>()) type->ToJson(value.get(), json);
  return json;
}

// Compares serialized text, so two values that print alike count as equal.
bool SameJson(const JsonValue& a, const JsonValue& b) { return SerializeJson(a, false) == SerializeJson(b, false); }

void SetNames(TypeInfo* info, const char* fullName, const char* shortName) {
  // The pointers are stored without copying the text, so both strings must live as long as the
  // description. The id depends on the full name alone.
  info->nameWithNamespace = fullName;
  info->name = shortName;
  info->typeId = HashTypeName(fullName);
}

}  // namespace

// ---- Fields ------------------------------------------------------------------------------

void FieldTypeInfoImpl::Copy(const void* source, void* destination) const {
  type->CopyValue(source, destination);
  // The callback runs after the new value is in place, and it runs even when the copied value
  // equals the old one.
  if (const auto* changed = FindAttribute<Attribute_OnChanged>(attributes)) changed->callback();
}

bool FieldTypeInfoImpl::Validate(const void* value, const AttributeList&) const {
  // Hands the field's own attributes down and ignores those passed in. Arrays and optionals pass
  // them on, so a range on an array field is checked against its elements.
  return type->Validate(value, attributes);
}

void FieldTypeInfoImpl::ToJson(const void* value, JsonValue& out) const {
  // The caller must pass a value that already holds an object; the field adds its member to it.
  JsonObject& record = out.get<JsonObject>();
  if (type->coreType == CT_string && FindAttribute<Attribute_JsonString>(attributes)) {
    JsonValue parsed;
    // An empty parse error means success. Text that holds an object or array is nested as real
    // JSON, while a string such as "5" parses too but stays a string.
    if (ParseJson(static_cast<const StringTypeInfo*>(type)->GetString(value), parsed).empty() &&
        (parsed.is<JsonObject>() || parsed.is<JsonArray>())) {
      record[name] = std::move(parsed);
      return;
    }
  }
  JsonValue member(JsonObject{});
  type->ToJson(value, member);
  if (type->coreType == CT_optional && member.is<picojson::null>()) return;  // empty optional: no member
  record[name] = std::move(member);
}

void FieldTypeInfoImpl::FromJson(const JsonValue& in, void* value, DeserializeFlags flags, int* errorCount) const {
  // Keeps a mismatch local: it is reported with the field name and counted, and the record goes on
  // to its next field. Exceptions not derived from std::runtime_error pass through.
  try {
    // Reverses the nesting done in ToJson: the object or array is turned back into text for the
    // string type. A plain string takes the normal path.
    if (FindAttribute<Attribute_JsonString>(attributes) && (in.is<JsonObject>() || in.is<JsonArray>())) {
      type->FromJson(JsonValue(SerializeJson(in, false)), value, flags, errorCount);
    } else {
      type->FromJson(in, value, flags, errorCount);
    }
  } catch (const std::runtime_error& e) {
    ReportMessage("Failure while getting json field '%s': '%s'. Is the field type correct? Is there an extra comma "
                  "in the json?",
                  name, e.what());
    ++*errorCount;
  }
}

// ---- Records -----------------------------------------------------------------------------

StructTypeInfoImpl* MakeStructInfo(const char* fullName, const std::type_info& type, size_t size, size_t alignment,
                                   bool isMemCopySafe) {
  // The smart pointer frees the description if a later step throws; on success the caller receives
  // the raw pointer.
  auto info = std::make_unique<StructTypeInfoImpl>();
  info->coreType = CT_struct;
  info->sizeInBytes = size;
  info->alignment = alignment;
  SetNames(info.get(), fullName, ShortTypeName(fullName));
  info->type = &type;
  info->isMemCopySafe = isMemCopySafe;
  info->DeclareType(type);
  return info.release();
}

StructTypeInfoImpl::~StructTypeInfoImpl() {
  // Deletes the fields added by AddField on this record. The list in fields also holds pointers to
  // inherited fields, which belong to the base description.
  for (FieldTypeInfoImpl* f : _ownedFields) delete f;
}

const FieldTypeInfoImpl* StructTypeInfoImpl::FindField(std::string_view fieldName) const {
  for (const FieldTypeInfoImpl* f : fields) {
    if (f->name && fieldName == f->name) return f;
  }
  return nullptr;
}

void StructTypeInfoImpl::AddBaseClass(const StructTypeInfoImpl* base, size_t offset) {
  // Base fields are taken over with their offsets unchanged, which is right only for a base at the
  // start of the object.
  if (offset != 0) throw std::runtime_error("Multiple inheritence of non-empty base classes is not supported!");
  if (*base->type == *type) throw std::runtime_error("Cannot add a base class to itself.");
  // The base's list is already flattened, so one loop reaches its ancestors at any depth.
  for (const StructTypeInfoImpl* ancestor : base->baseClasses) {
    if (*ancestor->type == *type) throw std::runtime_error("Cannot add a base class cycle.");
    for (const StructTypeInfoImpl* mine : baseClasses) {
      if (*mine->type == *ancestor->type) throw std::runtime_error("Diamond inheritence is not supported");
    }
  }
  // The direct base comes first, then its ancestors: if B has base A, adding B gives B, A. The
  // base's fields are copied as the list stands now, so the base must have all its fields before
  // this call.
  baseClasses.push_back(base);
  baseClasses.insert(baseClasses.end(), base->baseClasses.begin(), base->baseClasses.end());
  fields.insert(fields.end(), base->fields.begin(), base->fields.end());
}

void StructTypeInfoImpl::RemoveField(const char* fieldName) {
  auto it = std::find_if(fields.begin(), fields.end(), [&](const FieldTypeInfoImpl* f) { return f->name == fieldName; });
  if (it == fields.end()) throw std::runtime_error("Field not found");
  fields.erase(it);
}

void StructTypeInfoImpl::AddField(const char* fieldName, size_t offset, const TypeInfo* fieldType) {
  if (FindField(fieldName)) throw std::runtime_error("Adding the same field more than once");
  auto field = std::make_unique<FieldTypeInfoImpl>();
  field->coreType = CT_field;
  SetNames(field.get(), fieldName, fieldName);
  field->offset = offset;
  field->type = fieldType;
  // Reserving first means the last push_back cannot throw after release() has given up ownership,
  // which would leak the field.
  _ownedFields.reserve(_ownedFields.size() + 1);
  fields.push_back(field.get());
  _ownedFields.push_back(field.release());
}

void StructTypeInfoImpl::AddAttribute(Attribute* attribute) {
  // Order decides the target: with no field in the list the attribute goes to the record,
  // afterwards to the last field. An attribute must therefore be added right after its field and
  // before the next.
  AttributeList& target = fields.empty() ? attributes : fields.back()->attributes;
  const TypeId kind = attribute->GetTypeId();
  if (target.Contains(kind)) throw std::runtime_error("Adding an attribute of the same type more than once");
  target.Append(kind, attribute);
}

void StructTypeInfoImpl::Finalize() {
  // The flag can only go from true to false here: one field that cannot be copied as raw memory
  // clears it. Call this after the last field, because AddField does not update the flag.
  for (const FieldTypeInfoImpl* f : fields) {
    if (!isMemCopySafe) break;
    isMemCopySafe = f->IsMemCopySafe();
  }
  boolOffsets.clear();
  // Read uses these offsets to refuse blocks whose bools hold something other than 0 or 1. Records
  // that are read field by field need no list.
  if (isMemCopySafe) CollectBoolOffsets(this, 0, boolOffsets);
}

void StructTypeInfoImpl::Copy(const void* source, void* destination) const {
  // Goes through the fields even when the record could be copied as one block, so their change
  // callbacks run.
  for (const FieldTypeInfoImpl* f : fields) f->Copy(At(source, f->offset), At(destination, f->offset));
}

bool StructTypeInfoImpl::Validate(const void* value, const AttributeList&) const {
  for (const FieldTypeInfoImpl* f : fields) {
    // Stops at the first field that fails. Attributes passed in are ignored, since each field
    // brings its own.
    if (!f->Validate(At(value, f->offset), f->attributes)) return false;
  }
  return true;
}

void StructTypeInfoImpl::ToJson(const void* value, JsonValue& out) const {
  JsonValue result(JsonObject{});
  bool anyFieldStripsDefaults = false;
  for (const FieldTypeInfoImpl* f : fields) {
    if (f->HasAttribute<Attribute_DoNotSerialize>()) continue;
    if (f->HasAttribute<Attribute_DoNotSerializeDefaults>()) anyFieldStripsDefaults = true;
    f->ToJson(At(value, f->offset), result);
  }
  const auto* recordStrips = FindAttribute<Attribute_DoNotSerializeDefaults>(attributes);
  // A default instance is built only when the record or one of its written fields asks for
  // stripping. When none can be built, the members stay complete.
  if (recordStrips || anyFieldStripsDefaults) {
    const DefaultValue defaults(this);
    if (defaults.get()) {
      JsonObject& members = result.get<JsonObject>();
      for (const FieldTypeInfoImpl* f : fields) {
        const auto* fieldStrips = FindAttribute<Attribute_DoNotSerializeDefaults>(f->attributes);
        if (!recordStrips && !fieldStrips) continue;
        auto it = members.find(f->name);
        // Absent when the field is not serialized or is an empty optional.
        if (it == members.end()) continue;
        JsonValue defaultJson(JsonObject{});
        // Uses the field's type instead of the field, so an empty optional gives null here rather
        // than no member at all.
        if (!f->type->HasAttribute<Attribute_DoNotSerialize>()) f->type->ToJson(At(defaults.get(), f->offset), defaultJson);
        if (SameJson(defaultJson, it->second)) {
          members.erase(it);
        } else if (recordStrips || fieldStrips->recursive) {
          // Without recursion, a field's attribute drops the member only when it equals the
          // default as a whole. An attribute on the record implies recursion for its fields.
          StripDefaultValues(f->type, defaultJson, it->second);
        }
      }
    }
  }
  out = std::move(result);
}

// Removes from actual, at any depth, the record members that equal their defaults. With defaults
// {a:1, b:2} and actual {a:1, b:3}, {b:3} remains. The type steers the descent, and a pair whose
// JSON kinds do not fit it is left as it is.
void StripDefaultValues(const TypeInfo* type, const JsonValue& defaults, JsonValue& actual) {
  if (type->coreType == CT_struct && defaults.is<JsonObject>() && actual.is<JsonObject>()) {
    const auto* record = static_cast<const StructTypeInfoImpl*>(type);
    JsonObject& actualMembers = actual.get<JsonObject>();
    const JsonObject& defaultMembers = defaults.get<JsonObject>();
    for (const FieldTypeInfoImpl* f : record->fields) {
      auto a = actualMembers.find(f->name);
      if (a == actualMembers.end()) continue;
      auto d = defaultMembers.find(f->name);
      if (d == defaultMembers.end()) {
        // An empty optional writes no member, so its default is missing here. Null can stand in
        // for it because the optional branch makes its own default from the inner type.
        if (f->type->coreType == CT_optional) StripDefaultValues(f->type, JsonValue(), a->second);
        continue;
      }
      if (SameJson(d->second, a->second)) {
        actualMembers.erase(a);
      } else {
        StripDefaultValues(f->type, d->second, a->second);
      }
    }
  } else if (type->coreType == CT_array && defaults.is<JsonArray>() && actual.is<JsonArray>()) {
    const auto* array = static_cast<const ArrayTypeInfo*>(type);
    JsonArray& actualItems = actual.get<JsonArray>();
    if (array->CanResize()) {
      // A resizable array has no default per position, so its items are compared with one default
      // element. Items lose members but are not removed, as that would shift the ones after them;
      // an item equal to the default may end up as {}.
      const DefaultValue element(array->elementType);
      const JsonValue elementJson = DefaultJson(array->elementType, element);
      for (JsonValue& item : actualItems) StripDefaultValues(array->elementType, elementJson, item);
    } else {
      const JsonArray& defaultItems = defaults.get<JsonArray>();
      // Fixed arrays are compared position by position, which needs equal lengths.
      if (!actualItems.empty() && actualItems.size() == defaultItems.size()) {
        for (size_t i = 0; i < actualItems.size(); ++i) {
          StripDefaultValues(array->elementType, defaultItems[i], actualItems[i]);
        }
      }
    }
  } else if (type->coreType == CT_optional && !actual.is<picojson::null>()) {
    // A present value is compared with the default of its inner type, not with an empty optional.
    // It may shrink to {} but stays present, so reading it back still gives a filled optional.
    const TypeInfo* inner = static_cast<const OptionalTypeInfo*>(type)->innerType;
    const DefaultValue value(inner);
    StripDefaultValues(inner, DefaultJson(inner, value), actual);
  }
}

void StructTypeInfoImpl::FromJson(const JsonValue& in, void* value, DeserializeFlags flags, int* errorCount) const {
  const JsonObject& members = in.get<JsonObject>();  // a non-object throws the type-mismatch text
  size_t found = 0;
  for (const FieldTypeInfoImpl* f : fields) {
    if (f->HasAttribute<Attribute_DoNotSerialize>()) continue;
    auto it = members.find(f->name);
    if (it == members.end()) {
      // The current name wins; old names are tried in their listed order, and the first one
      // present is used.
      if (const auto* old = FindAttribute<Attribute_PreviouslyKnownAs>(f->attributes)) {
        for (const std::string& oldName : old->previousNames) {
          it = members.find(oldName);
          if (it != members.end()) break;
        }
      }
    }
    if (it != members.end()) {
      ++found;
      int fieldErrors = 0;
      Deserialize(f, it->second, At(value, f->offset), flags, &fieldErrors);
      *errorCount += fieldErrors;
    } else if ((flags & ReportMissingFields) && f->type->coreType != CT_optional) {
      // Reported only on request, and not for optionals, because ToJson leaves out empty ones.
      // Reported or not, a missing field keeps the value it had.
      ReportMessage("Missing json field '%s' in %s object", f->name, FullNameOrUnknown());
      ++*errorCount;
    }
  }
  // The count is a shortcut: when three members were matched to three fields, nothing is left over
  // and the scan is skipped.
  if ((flags & ReportUnknownFields) && !HasAttribute<Attribute_IgnoreExtraneousFields>() && found < members.size()) {
    for (const auto& [memberName, member] : members) {
      const FieldTypeInfoImpl* f = FindField(memberName);
      // FindField also returns fields that are not serialized, which lets the message tell such a
      // member from an unknown name.
      if (f && f->HasAttribute<Attribute_DoNotSerialize>()) {
        ReportMessage("JSON data for object [%s] contains field [%s], which is marked as 'do not serialize'. Please "
                      "correct the JSON file or resave it. When resaved, any unsupported fields will be lost.",
                      FullNameOrUnknown(), memberName.c_str());
        ++*errorCount;
      } else if (!f) {
        ReportMessage("JSON data for object [%s] contains unknown field name [%s]. It may be a typo or it may be a "
                      "field that was removed from the code. Please correct the JSON file or resave it. When "
                      "resaved, any unsupported fields will be lost.",
                      FullNameOrUnknown(), memberName.c_str());
        ++*errorCount;
      }
    }
  }
}

void StructTypeInfo::DescribeToJson(JsonValue& out, JsonValue& dictionary) const {
  TypeInfo::DescribeToJson(out, dictionary);
}

void StructTypeInfoImpl::DescribeToJson(JsonValue& out, JsonValue& dictionary) const {
  StructTypeInfo::DescribeToJson(out, dictionary);
  JsonObject& o = out.get<JsonObject>();
  if (!baseClasses.empty()) {
    JsonArray bases;
    // The list is flattened, so indirect bases are named too. Other types appear here by name,
    // while their own descriptions go to the dictionary.
    for (const StructTypeInfoImpl* b : baseClasses) {
      bases.emplace_back(std::string(b->nameWithNamespace ? b->nameWithNamespace : ""));
      b->AddTypeDescription(dictionary);
    }
    o["baseClasses"] = JsonValue(std::move(bases));
  }
  if (!fields.empty()) {
    JsonArray list;
    // Includes inherited fields, which come before the record's own when the base was added first.
    for (const FieldTypeInfoImpl* f : fields) {
      JsonObject entry;
      entry["name"] = JsonValue(std::string(f->name ? f->name : ""));
      entry["offset"] = JsonValue(static_cast<double>(f->offset));
      if (f->type) {
        entry["innerType"] = JsonValue(std::string(f->type->nameWithNamespace ? f->type->nameWithNamespace : ""));
        f->type->AddTypeDescription(dictionary);
      } else {
        entry["innerType"] = JsonValue();
      }
      if (!f->attributes.empty()) entry["attributes"] = DescribeAttributes(f->attributes, dictionary);
      list.emplace_back(std::move(entry));
    }
    o["fields"] = JsonValue(std::move(list));
  }
  o["isMemCopySafe"] = JsonValue(IsMemCopySafe());
}

// ---- Enumerations ------------------------------------------------------------------------

EnumTypeInfoImpl* MakeEnumInfo(const char* fullName, const std::type_info& type, const TypeInfo* underlying) {
  auto info = std::make_unique<EnumTypeInfoImpl>();
  info->coreType = CT_enum;
  // Size and alignment are copied from the underlying type, which must therefore be complete
  // already.
  info->sizeInBytes = underlying->sizeInBytes;
  info->alignment = underlying->alignment;
  SetNames(info.get(), fullName, ShortTypeName(fullName));
  info->underlyingType = underlying;
  info->type = &type;
  info->DeclareType(type);
  return info.release();
}

const EnumTypeInfoImpl::Value* EnumTypeInfoImpl::FindValue(std::string_view valueName) const {
  // Tries exact names first, then names that differ in case, then old names. A current name thus
  // wins over an old one, whatever the order of the values.
  for (const Value& v : values) {
    if (valueName == v.name) return &v;
  }
  if (!valueName.empty()) {
    for (const Value& v : values) {
      const std::string_view candidate(v.name);
      if (candidate.size() != valueName.size()) continue;
      bool same = true;
      for (size_t i = 0; i < candidate.size() && same; ++i) {
        // The casts matter because std::tolower is undefined for negative values, which a plain
        // char can hold.
        same = std::tolower(static_cast<unsigned char>(candidate[i])) ==
               std::tolower(static_cast<unsigned char>(valueName[i]));
      }
      if (same) return &v;
    }
  }
  for (const Value& v : values) {
    if (const auto* old = FindAttribute<Attribute_PreviouslyKnownAs>(v.attributes)) {
      for (const std::string& oldName : old->previousNames) {
        // Old names must match exactly, including case.
        if (valueName == oldName) return &v;
      }
    }
  }
  return nullptr;
}

const char* EnumTypeInfoImpl::GetValueName(uint64_t number) const {
  // Two names may share a number, since AddValue checks names only; the first one added is
  // returned, here and in ToJson.
  for (const Value& v : values) {
    if (v.value == number) return v.name;
  }
  return "";
}

void EnumTypeInfoImpl::AddValue(const char* valueName, uint64_t number) {
  // FindValue ignores case and knows old names, so after "Red" both "RED" and an alias already in
  // use are refused.
  if (FindValue(valueName)) throw std::runtime_error("Attempting to add the same enum value more than once!");
  values.push_back(Value{valueName, number, {}});
}

void EnumTypeInfoImpl::AddAttribute(Attribute* attribute) {
  if (!attribute) throw std::runtime_error("Attribute must not be null.");
  const TypeId kind = attribute->GetTypeId();
  AttributeList* target = &attributes;
  // As with records, an attribute belongs to the value added last, or to the enum when there is
  // none yet.
  if (!values.empty()) {
    target = &values.back().attributes;
    if (kind == Attribute_PreviouslyKnownAs::StaticTypeId()) {
      for (const std::string& oldName : static_cast<const Attribute_PreviouslyKnownAs*>(attribute)->previousNames) {
        if (oldName.empty()) throw std::runtime_error("Empty string not allowed for attribute PreviouslyKnownAs.");
        // Runs before the attribute is stored, so the aliases are checked against existing names
        // and not against themselves. Because of the caseless match, an alias that repeats its own
        // value's name in another case is refused as well.
        if (FindValue(oldName)) throw std::runtime_error("Enum alias name clashes with an existing item or alias name.");
      }
    }
  }
  if (target->Contains(kind)) throw std::runtime_error("Adding an attribute of the same type more than once");
  target->Append(kind, attribute);
}

void EnumTypeInfoImpl::ToJson(const void* value, JsonValue& out) const {
  const uint64_t number = GetValue(value);
  for (const Value& v : values) {
    if (v.value == number) {
      out = JsonValue(std::string(v.name));
      return;
    }
  }
  underlyingType->ToJson(value, out);  // a value without a name is written as its number
}

void EnumTypeInfoImpl::FromJson(const JsonValue& in, void* value, DeserializeFlags flags, int* errorCount) const {
  if (in.is<int64_t>()) {
    underlyingType->FromJson(in, value, flags, errorCount);  // a number written for a value without a name
    return;
  }
  const std::string& text = in.get<std::string>();
  // Empty text leaves the value unchanged and counts as no error.
  if (text.empty()) return;
  // Text such as "7" goes to the underlying type. C++ identifiers cannot start with a digit, so no
  // enumerator name is caught by this.
  if (text[0] >= '0' && text[0] <= '9') {
    underlyingType->FromJson(in, value, flags, errorCount);
    return;
  }
  if (const Value* v = FindValue(text)) {
    SetValue(value, v->value);
  } else {
    // The target is not written here, so "default" means whatever it held before the call.
    ReportMessage("Enum value '%s' not found, using default", text.c_str());
    ++*errorCount;
  }
}

void EnumTypeInfoImpl::DescribeToJson(JsonValue& out, JsonValue& dictionary) const {
  TypeInfo::DescribeToJson(out, dictionary);
  JsonObject& o = out.get<JsonObject>();
  if (!values.empty()) {
    JsonArray items;
    for (const Value& v : values) {
      JsonObject item;
      item["name"] = JsonValue(std::string(v.name ? v.name : ""));
      // Written as 16 hex digits, so 255 becomes "00000000000000ff". A JSON number stored as a
      // double could not hold every 64-bit value exactly.
      item["value"] = JsonValue(kelvo::FormatString("%016llx", static_cast<unsigned long long>(v.value)));
      if (!v.attributes.empty()) item["attributes"] = DescribeAttributes(v.attributes, dictionary);
      items.emplace_back(std::move(item));
    }
    o["items"] = JsonValue(std::move(items));
  }
  o["innerType"] = JsonValue(std::string(underlyingType->nameWithNamespace));
  underlyingType->AddTypeDescription(dictionary);
}

// ---- Optionals ---------------------------------------------------------------------------

void InitOptionalInfo(OptionalTypeInfoImpl* info, const TypeInfo* inner, const std::type_info& type, size_t size,
                      size_t alignment) {
  info->coreType = CT_optional;
  info->sizeInBytes = size;
  info->alignment = alignment;
  info->innerType = inner;
  // The name is composed from the inner one, for example std::optional<float> for float, so the
  // inner description must have its names already.
  const char* full = ConcatTypeName("std::optional<", inner->nameWithNamespace, ">", "", "", "");
  const char* shortName = ConcatTypeName("optional<", inner->name, ">", "", "", "");
  SetNames(info, full, shortName);
  info->DeclareType(type);
}

void OptionalTypeInfoImpl::Copy(const void* source, void* destination) const {
  // An empty source yields a null pointer, which empties the destination.
  SetValue(GetValue(source), destination);
}

bool OptionalTypeInfoImpl::Validate(const void* value, const AttributeList& attrs) const {
  const void* inner = GetValue(value);
  // An empty optional is valid, whatever attributes its field has.
  return !inner || innerType->Validate(inner, attrs);
}

void OptionalTypeInfoImpl::ToJson(const void* value, JsonValue& out) const {
  const void* inner = GetValue(value);
  if (!inner) {
    // Null stands for empty. A record field turns it into a left-out member, while an optional
    // inside an array keeps the null and so its position.
    out = JsonValue();
    return;
  }
  innerType->ToJson(inner, out);
}

void OptionalTypeInfoImpl::FromJson(const JsonValue& in, void* value, DeserializeFlags flags, int* errorCount) const {
  if (in.is<picojson::null>()) {
    SetValue(nullptr, value);
    return;
  }
  // Needed for the cleanup below. That cleanup covers exceptions only: errors that are merely
  // counted leave the optional filled.
  const bool wasEmpty = GetValue(static_cast<const void*>(value)) == nullptr;
  try {
    innerType->FromJson(in, GetOrEmplaceValue(value), flags, errorCount);
  } catch (...) {
    // An optional that was empty stays empty when its value cannot be read.
    if (wasEmpty) SetValue(nullptr, value);
    throw;
  }
}

void OptionalTypeInfoImpl::DescribeToJson(JsonValue& out, JsonValue& dictionary) const {
  TypeInfo::DescribeToJson(out, dictionary);
  out.get<JsonObject>()["innerType"] = JsonValue(std::string(innerType->nameWithNamespace));
  innerType->AddTypeDescription(dictionary);
}

// ---- Arrays ------------------------------------------------------------------------------

void ArrayTypeInfo::Init(ArrayTypeInfo* info, const char* containerName, bool composeName, const TypeInfo* element,
                         const std::type_info& type, size_t size, size_t alignment) {
  info->coreType = CT_array;
  info->elementType = element;
  info->sizeInBytes = size;
  info->alignment = alignment;
  // With composeName the container name is a bare template name, completed with the element's
  // name; otherwise it is already the full name.
  if (composeName) {
    SetNames(info, MakeTemplateTypeName(containerName, element->nameWithNamespace, 0),
             MakeTemplateTypeName(ShortTypeName(containerName), element->name, 0));
  } else {
    SetNames(info, containerName, ShortTypeName(containerName));
  }
  info->DeclareType(type);
}

FixedArrayTypeInfo* MakeFixedArrayInfo(const char* name, bool composeName, const TypeInfo* element,
                                       const std::type_info& type, size_t size, size_t alignment, size_t count,
                                       bool checkMemCopy) {
  auto info = std::make_unique<FixedArrayTypeInfo>();
  info->coreType = CT_array;
  info->elementType = element;
  info->sizeInBytes = size;
  info->alignment = alignment;
  info->numElements = count;
  // The element's flag is read once, here, so an element record must be finalized before its array
  // is described.
  info->isMemCopySafe = checkMemCopy && element->IsMemCopySafe();
  if (!name) {
    // Without a name it is described as a plain C array: a float element and a count of 3 give
    // float[3].
    SetNames(info.get(), ConcatTypeName(element->nameWithNamespace, "[", std::to_string(count).c_str(), "]", "", ""),
             ConcatTypeName(element->name, "[", std::to_string(count).c_str(), "]", "", ""));
  } else if (composeName) {
    SetNames(info.get(), MakeTemplateTypeName(name, element->nameWithNamespace, count),
             MakeTemplateTypeName(ShortTypeName(name), element->name, count));
  } else {
    SetNames(info.get(), name, StripNamespaces(name));
  }
  info->DeclareType(type);
  return info.release();
}

void ArrayTypeInfo::Copy(const void* source, void* destination) const {
  const uint64_t n = GetNumElements(source);
  // Gives a resizable destination the source's length first, so that each index below exists on
  // both sides.
  if (!SetNumElements(destination, n)) {
    throw std::runtime_error(
        "SetNumElements should always succeed in this context. They are either both dynamic vectors or both equal "
        "sized arrays.");
  }
  for (uint64_t i = 0; i < n; ++i) elementType->CopyValue(GetElement(source, i), GetElement(destination, i));
}

bool ArrayTypeInfo::Validate(const void* value, const AttributeList& attrs) const {
  const uint64_t n = GetNumElements(value);
  for (uint64_t i = 0; i < n; ++i) {
    // Elements are checked against the attributes of the field that holds the array. An empty
    // array passes.
    if (!elementType->Validate(GetElement(value, i), attrs)) return false;
  }
  return true;
}

void ArrayTypeInfo::ToJson(const void* value, JsonValue& out) const {
  const uint64_t n = GetNumElements(value);
  // Sized up front so that each element writes into its own slot; an empty array gives [].
  JsonArray items(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) elementType->ToJson(GetElement(value, i), items[static_cast<size_t>(i)]);
  out = JsonValue(std::move(items));
}

void ArrayTypeInfo::FromJson(const JsonValue& in, void* value, DeserializeFlags flags, int* errorCount) const {
  const JsonArray& items = in.get<JsonArray>();  // a non-array throws the type-mismatch text
  // Sets a resizable array to the JSON length. When a fixed array refuses the length, no element
  // is read and one error is counted.
  if (!SetNumElements(value, items.size())) {
    ReportMessage("Array is the wrong size (got:%zu, expected:%zu)", items.size(),
                  static_cast<size_t>(GetNumElements(value)));
    ++*errorCount;
    return;
  }
  // An element of the wrong JSON type throws out of this loop, so the elements after it are not
  // read. A resizable array keeps its new length by then.
  for (size_t i = 0; i < items.size(); ++i) elementType->FromJson(items[i], GetElement(value, i), flags, errorCount);
}

void ArrayTypeInfo::DescribeToJson(JsonValue& out, JsonValue& dictionary) const {
  TypeInfo::DescribeToJson(out, dictionary);
  JsonObject& o = out.get<JsonObject>();
  o["innerType"] = JsonValue(std::string(elementType->nameWithNamespace));
  elementType->AddTypeDescription(dictionary);
  o["canResize"] = JsonValue(CanResize());
  // Asked without a value, which works only for fixed arrays, whose count is part of the type.
  if (!CanResize()) o["numElements"] = JsonValue(static_cast<double>(GetNumElements(nullptr)));
}

}  // namespace SReflect
