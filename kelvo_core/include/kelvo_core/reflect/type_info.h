#pragma once

// The reflection library SReflect: type identifiers, type names, the type-description base
// class, attribute lists and the descriptions of primitives and strings.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "kelvo_core/reflect/json.h"

namespace SReflect {

// 64-bit identifier of a described type: the CityHash64 of its full name.
struct TypeId {
  uint64_t value = 0;
  friend bool operator==(TypeId a, TypeId b) { return a.value == b.value; }
  friend bool operator!=(TypeId a, TypeId b) { return a.value != b.value; }
};

// The kind of a description.
enum CoreType : int32_t {
  X_Invalid = 0,
  CT_string,
  CT_bool,
  CT_uint8,
  CT_int8,
  CT_uint16,
  CT_int16,
  CT_uint32,
  CT_int32,
  CT_uint64,
  CT_int64,
  CT_float,
  CT_double,
  CT_enum,
  CT_array,
  CT_matrix,
  CT_struct,
  CT_field,
  CT_map,
  CT_optional,
  CT_variant,
  CT_other,
  X_Count
};

// Bits passed unchanged through every JSON read.
using DeserializeFlags = uint32_t;
enum : DeserializeFlags { ReportMissingFields = 1, ReportUnknownFields = 2 };

// ---- Hashing and names -------------------------------------------------------------------

// CityHash64 (version 1.1, no seed) of `length` bytes.
uint64_t CityHash64(const char* data, size_t length);
TypeId HashTypeName(const char* data, size_t length);
TypeId HashTypeName(const char* text);  // NUL-terminated, terminator excluded

// "%016llx" of the TypeId.
std::string FormatTypeId(TypeId id);

// The readable name: namespaces stripped when the name holds '<', else the text after the
// last ':'. The result is a pointer into `fullName` or a text that lives for the process.
const char* ShortTypeName(const char* fullName);
// Removes every namespace qualifier ("a::b<c::d>" gives "b<d>"). New text, never freed.
const char* StripNamespaces(const char* name);
// "%s%s%s%s%s%s" of six texts. New text, never freed. Throws std::runtime_error
// "Type name is too long" when the result is empty or longer than 255 characters.
const char* ConcatTypeName(const char* a, const char* b, const char* c, const char* d, const char* e,
                           const char* f);
// "%s<%s>" (count 0) or "%s<%s,%zu>". Same limits as ConcatTypeName.
const char* MakeTemplateTypeName(const char* templateName, const char* argumentName, size_t count);
// Keeps a copy of `text` for the life of the process (the storage of composed names).
const char* InternName(std::string_view text);

// Writes "[Simple Reflection] " + the formatted message + a line feed to standard output and
// flushes. Every message of the library goes through here, never through the log hook.
void ReportMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Attributes --------------------------------------------------------------------------

class TypeInfo;
class BinaryWriter;  // binary.h
class BinaryReader;

class BaseObject {};

// Base of every attribute kind. A kind is told apart by the TypeId of its own description.
class Attribute : public BaseObject {
 public:
  virtual ~Attribute() = default;
  virtual const TypeInfo* GetTypeInfo() const;
  virtual TypeId GetTypeId() const;
};

struct AttributeEntry {
  TypeId kind;
  Attribute* attribute = nullptr;  // owned by the description for the life of the process
};

// Ordered list of (kind, attribute). At most one attribute of each kind.
class AttributeList {
 public:
  const Attribute* Find(TypeId kind) const {
    for (const AttributeEntry& e : _entries) {
      if (e.kind == kind) return e.attribute;  // a null attribute counts as absent
    }
    return nullptr;
  }
  bool Contains(TypeId kind) const {
    for (const AttributeEntry& e : _entries) {
      if (e.kind == kind) return true;
    }
    return false;
  }
  void Append(TypeId kind, Attribute* attribute) { _entries.push_back({kind, attribute}); }
  const std::vector<AttributeEntry>& Entries() const { return _entries; }
  bool empty() const { return _entries.empty(); }

 private:
  std::vector<AttributeEntry> _entries;
};

// The attribute of kind A in the list, or null. A::StaticTypeId() is cached per kind.
template <typename A>
const A* FindAttribute(const AttributeList& list) {
  return static_cast<const A*>(list.Find(A::StaticTypeId()));
}

// JSON form of an attribute list: one member per attribute, keyed by the kind's full name.
JsonValue DescribeAttributes(const AttributeList& attributes, JsonValue& dictionary);

// ---- Type descriptions -------------------------------------------------------------------

// Everything needed to handle a value of some type through an untyped pointer. Descriptions
// are created once, never freed, and immutable once their getter has returned them.
class TypeInfo {
 public:
  CoreType coreType = X_Invalid;
  size_t alignment = 0;
  size_t sizeInBytes = 0;
  AttributeList attributes;
  void (*construct)(void* storage) = nullptr;
  void (*copyConstruct)(void* destination, const void* source) = nullptr;
  void (*destroy)(void* value) = nullptr;
  const char* name = nullptr;               // short name
  const char* nameWithNamespace = nullptr;  // full name
  TypeId typeId;

  virtual ~TypeInfo() = default;
  virtual bool IsMemCopySafe() const { return false; }
  virtual uint64_t ToUInt64(const void* value) const;
  virtual void FromUInt64(uint64_t number, void* value) const;
  // Assignment between two existing values (source first).
  virtual void Copy(const void* source, void* destination) const = 0;
  virtual bool Validate(const void* value, const AttributeList& attributes) const = 0;
  // Replaces `out` with the JSON of the value.
  virtual void ToJson(const void* value, JsonValue& out) const = 0;
  // Reads the value; problems it survives are printed and counted in *errorCount; problems
  // it cannot survive throw std::runtime_error (SReflect::Deserialize counts those).
  virtual void FromJson(const JsonValue& in, void* value, DeserializeFlags flags, int* errorCount) const = 0;
  // The binary form of the value (binary.h); false as soon as the writer refuses bytes.
  virtual bool Write(const void* value, BinaryWriter& writer) const = 0;
  // Reads the binary form into the value; false for input that is truncated or malformed.
  // Never throws for bad input and never allocates more than the input can justify.
  virtual bool Read(BinaryReader& reader, void* value) const = 0;
  // Writes the common members of a type description into the JSON object `out`.
  virtual void DescribeToJson(JsonValue& out, JsonValue& dictionary) const;

  // Copy, then the callback of this description's Attribute_OnChanged, if any.
  void CopyValue(const void* source, void* destination) const;
  // Makes sure `dictionary` (a JSON object) holds this type's description under its full name.
  void AddTypeDescription(JsonValue& dictionary) const;
  // Records the TypeId in the process-wide registry; reports a clash with another type.
  void DeclareType(const std::type_info& type) const;

  template <typename A>
  bool HasAttribute() const {
    return FindAttribute<A>(attributes) != nullptr;
  }
  const char* FullNameOrUnknown() const { return nameWithNamespace ? nameWithNamespace : "(unknown)"; }
};

// String descriptions (kelvo::DynamicString and std::string).
class StringTypeInfo : public TypeInfo {
 public:
  bool isNullTerminated = true;
  bool isReadOnly = false;
  virtual std::string_view GetString(const void* value) const = 0;
  virtual bool SetString(void* value, std::string_view text) const = 0;
  void DescribeToJson(JsonValue& out, JsonValue& dictionary) const override;
};

// Primitive descriptions of the kinds CT_bool .. CT_double, made while the library loads.
// Throws "Not a primitive type" for kinds without one and "Invalid CoreType for
// GetPrimitiveInfo" for kinds above 21.
const TypeInfo* GetPrimitiveInfo(CoreType kind);
// New primitive description of the kind (CT_bool .. CT_double), null for other kinds;
// CT_string throws "Expected a primitive CoreType for MakePrimitiveInfo".
TypeInfo* MakePrimitiveInfo(CoreType kind, const char* name);
// The short name of a kind ("double", "struct", ...), or null for X_Count and above.
const char* CoreTypeName(CoreType kind);

const StringTypeInfo* GetDynamicStringTypeInfo();
const StringTypeInfo* GetStdStringTypeInfo();

}  // namespace SReflect
