#pragma once

// Composite descriptions (records, fields, enumerations, optionals, fixed arrays, growable
// containers) and the builder that creates them.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "kelvo_core/reflect/type_info.h"

namespace SReflect {

// ---- Records and fields ------------------------------------------------------------------

class FieldTypeInfo : public TypeInfo {};

// One field of a record: name (the JSON member name), offset, type and its own attributes.
// Every operation takes the address of the field's value.
class FieldTypeInfoImpl final : public FieldTypeInfo {
 public:
  const TypeInfo* type = nullptr;
  uint64_t offset = 0;

  bool IsMemCopySafe() const override { return type->IsMemCopySafe(); }
  void Copy(const void* source, void* destination) const override;
  bool Validate(const void* value, const AttributeList& unused) const override;
  // Writes the member named after the field into the record's JSON object `out`.
  void ToJson(const void* value, JsonValue& out) const override;
  void FromJson(const JsonValue& in, void* value, DeserializeFlags flags, int* errorCount) const override;
  bool Write(const void* value, BinaryWriter& writer) const override { return type->Write(value, writer); }
  bool Read(BinaryReader& reader, void* value) const override { return type->Read(reader, value); }
};

class StructTypeInfo : public TypeInfo {
 public:
  void DescribeToJson(JsonValue& out, JsonValue& dictionary) const override;
};

class StructTypeInfoImpl final : public StructTypeInfo {
 public:
  std::vector<FieldTypeInfoImpl*> fields;              // inherited fields first
  std::vector<const StructTypeInfoImpl*> baseClasses;  // nearest first
  const std::type_info* type = nullptr;
  bool isMemCopySafe = false;
  // Offsets of every bool inside a mem-copy-safe record (nested records and fixed arrays
  // included), set by Finalize: a block read checks that each holds 0 or 1.
  std::vector<uint64_t> boolOffsets;

  ~StructTypeInfoImpl() override;

  // Builder steps (see ARCHITECTURE.md); failures throw std::runtime_error and change nothing.
  void AddBaseClass(const StructTypeInfoImpl* base, size_t offset);
  void RemoveField(const char* name);  // by identity of the name text
  void AddField(const char* name, size_t offset, const TypeInfo* fieldType);
  void AddAttribute(Attribute* attribute);  // to the record until a field exists, then to the last field
  void Finalize();

  const FieldTypeInfoImpl* FindField(std::string_view name) const;

  bool IsMemCopySafe() const override { return isMemCopySafe; }
  void Copy(const void* source, void* destination) const override;
  bool Validate(const void* value, const AttributeList& attributes) const override;
  void ToJson(const void* value, JsonValue& out) const override;
  void FromJson(const JsonValue& in, void* value, DeserializeFlags flags, int* errorCount) const override;
  bool Write(const void* value, BinaryWriter& writer) const override;
  bool Read(BinaryReader& reader, void* value) const override;
  void DescribeToJson(JsonValue& out, JsonValue& dictionary) const override;

 private:
  std::vector<FieldTypeInfoImpl*> _ownedFields;
};

StructTypeInfoImpl* MakeStructInfo(const char* fullName, const std::type_info& type, size_t size, size_t alignment,
                                   bool isMemCopySafe);

// Removes from `actual` the parts equal to `defaults`, recursively, as the record writer does.
void StripDefaultValues(const TypeInfo* type, const JsonValue& defaults, JsonValue& actual);

// ---- Enumerations ------------------------------------------------------------------------

class EnumTypeInfo : public TypeInfo {
 public:
  virtual uint64_t GetValue(const void* value) const = 0;
  virtual void SetValue(void* value, uint64_t number) const = 0;
  virtual std::type_index GetTypeIndex() const = 0;
};

class EnumTypeInfoImpl final : public EnumTypeInfo {
 public:
  struct Value {
    const char* name;
    uint64_t value;
    AttributeList attributes;
  };
  std::vector<Value> values;
  const TypeInfo* underlyingType = nullptr;
  const std::type_info* type = nullptr;

  void AddValue(const char* valueName, uint64_t number);
  void AddAttribute(Attribute* attribute);  // to the enumeration until a value exists, then to the last value
  // Exact name, then the same ignoring ASCII case, then exact previous names; else null.
  const Value* FindValue(std::string_view valueName) const;
  // Name of the first value with the number, or "".
  const char* GetValueName(uint64_t number) const;

  bool IsMemCopySafe() const override { return underlyingType->IsMemCopySafe(); }
  void Copy(const void* source, void* destination) const override { underlyingType->Copy(source, destination); }
  bool Validate(const void* value, const AttributeList& attrs) const override {
    return underlyingType->Validate(value, attrs);
  }
  void ToJson(const void* value, JsonValue& out) const override;
  void FromJson(const JsonValue& in, void* value, DeserializeFlags flags, int* errorCount) const override;
  bool Write(const void* value, BinaryWriter& writer) const override { return underlyingType->Write(value, writer); }
  bool Read(BinaryReader& reader, void* value) const override { return underlyingType->Read(reader, value); }
  void DescribeToJson(JsonValue& out, JsonValue& dictionary) const override;
  uint64_t GetValue(const void* value) const override { return underlyingType->ToUInt64(value); }
  void SetValue(void* value, uint64_t number) const override { underlyingType->FromUInt64(number, value); }
  std::type_index GetTypeIndex() const override { return std::type_index(*type); }
};

EnumTypeInfoImpl* MakeEnumInfo(const char* fullName, const std::type_info& type, const TypeInfo* underlying);

// ---- Optionals ---------------------------------------------------------------------------

class OptionalTypeInfo : public TypeInfo {
 public:
  const TypeInfo* innerType = nullptr;
  virtual void* GetOrEmplaceValue(void* optional) const = 0;
  virtual const void* GetValue(const void* optional) const = 0;
  virtual void* GetValue(void* optional) const = 0;
  virtual void SetValue(const void* value, void* optional) const = 0;  // null value empties
};

class OptionalTypeInfoImpl final : public OptionalTypeInfo {
 public:
  void* (*getOrEmplace)(void* optional) = nullptr;
  const void* (*get)(const void* optional) = nullptr;
  void (*set)(const void* value, void* optional, const TypeInfo* inner) = nullptr;

  void* GetOrEmplaceValue(void* optional) const override { return getOrEmplace(optional); }
  const void* GetValue(const void* optional) const override { return get(optional); }
  void* GetValue(void* optional) const override { return const_cast<void*>(get(optional)); }
  void SetValue(const void* value, void* optional) const override { set(value, optional, innerType); }

  void Copy(const void* source, void* destination) const override;
  bool Validate(const void* value, const AttributeList& attributes) const override;
  void ToJson(const void* value, JsonValue& out) const override;
  void FromJson(const JsonValue& in, void* value, DeserializeFlags flags, int* errorCount) const override;
  bool Write(const void* value, BinaryWriter& writer) const override;
  bool Read(BinaryReader& reader, void* value) const override;
  void DescribeToJson(JsonValue& out, JsonValue& dictionary) const override;
};

// Sets kind, names ("std::optional<inner>", "optional<inner short>"), TypeId and declares it.
void InitOptionalInfo(OptionalTypeInfoImpl* info, const TypeInfo* inner, const std::type_info& type, size_t size,
                      size_t alignment);

// ---- Arrays ------------------------------------------------------------------------------

class ArrayTypeInfo : public TypeInfo {
 public:
  const TypeInfo* elementType = nullptr;

  virtual bool CanResize() const = 0;
  virtual uint64_t GetNumElements(const void* array) const = 0;
  virtual bool SetNumElements(void* array, uint64_t count) const = 0;
  virtual const void* GetElement(const void* array, uint64_t index) const = 0;
  virtual void* GetElement(void* array, uint64_t index) const = 0;

  void Copy(const void* source, void* destination) const override;
  bool Validate(const void* value, const AttributeList& attributes) const override;
  void ToJson(const void* value, JsonValue& out) const override;
  void FromJson(const JsonValue& in, void* value, DeserializeFlags flags, int* errorCount) const override;
  bool Write(const void* value, BinaryWriter& writer) const override;
  bool Read(BinaryReader& reader, void* value) const override;
  void DescribeToJson(JsonValue& out, JsonValue& dictionary) const override;

  // Names a growable container "%s<%s>" from the container name and the element's names
  // (composeName) or takes `containerName` as the complete name; sets kind, size, TypeId and
  // declares it.
  static void Init(ArrayTypeInfo* info, const char* containerName, bool composeName, const TypeInfo* element,
                   const std::type_info& type, size_t size, size_t alignment);
};

// N elements lying contiguously at the element type's size apart.
class FixedArrayTypeInfo final : public ArrayTypeInfo {
 public:
  uint64_t numElements = 0;
  bool isMemCopySafe = false;

  bool IsMemCopySafe() const override { return isMemCopySafe; }
  bool CanResize() const override { return false; }
  uint64_t GetNumElements(const void*) const override { return numElements; }
  bool SetNumElements(void*, uint64_t count) const override { return count == numElements; }
  const void* GetElement(const void* array, uint64_t index) const override {
    return static_cast<const char*>(array) + index * elementType->sizeInBytes;
  }
  void* GetElement(void* array, uint64_t index) const override {
    return static_cast<char*>(array) + index * elementType->sizeInBytes;
  }
};

// name null: "%s[%zu]"; name with composeName: MakeTemplateTypeName(name, element, count);
// otherwise the complete name given.
FixedArrayTypeInfo* MakeFixedArrayInfo(const char* name, bool composeName, const TypeInfo* element,
                                       const std::type_info& type, size_t size, size_t alignment, size_t count,
                                       bool checkMemCopy);

// How a growable container type C is sized and indexed.
template <typename C>
struct VectorTraits {
  static size_t Size(const C& c) { return c.size(); }
  static void Resize(C& c, size_t n) { c.resize(n); }
  static auto* Data(C& c) { return c.data(); }
  static const auto* Data(const C& c) { return c.data(); }
};

// One class per container type: the per-container operations know C's layout.
template <typename C>
class VectorTypeInfo final : public ArrayTypeInfo {
 public:
  bool CanResize() const override { return true; }
  uint64_t GetNumElements(const void* array) const override {
    return VectorTraits<C>::Size(*static_cast<const C*>(array));
  }
  bool SetNumElements(void* array, uint64_t count) const override {
    VectorTraits<C>::Resize(*static_cast<C*>(array), static_cast<size_t>(count));
    return true;
  }
  const void* GetElement(const void* array, uint64_t index) const override {
    return VectorTraits<C>::Data(*static_cast<const C*>(array)) + index;
  }
  void* GetElement(void* array, uint64_t index) const override {
    return VectorTraits<C>::Data(*static_cast<C*>(array)) + index;
  }
};

}  // namespace SReflect
