#pragma once

// The attribute kinds. Each kind is described by a record description of its own; its TypeId
// (the CityHash64 of "SReflect::Attribute_<Kind>") tells the kinds apart in attribute lists.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_core/reflect/type_info.h"

// Declares the statics and overrides that identify an attribute kind.
#define SREFLECT_ATTRIBUTE_KIND()                                                 \
  static const SReflect::TypeInfo* StaticTypeInfo();                              \
  static SReflect::TypeId StaticTypeId();                                         \
  const SReflect::TypeInfo* GetTypeInfo() const override { return StaticTypeInfo(); } \
  SReflect::TypeId GetTypeId() const override { return StaticTypeId(); }

namespace SReflect {

// The type is not serialized (top level: null text, {} file, nothing read); on a field the
// field is skipped by the record's JSON writer and reader.
class Attribute_DoNotSerialize : public Attribute {
 public:
  SREFLECT_ATTRIBUTE_KIND()
};

// Fields equal to a default-constructed record's are left out of the record's JSON.
class Attribute_DoNotSerializeDefaults : public Attribute {
 public:
  Attribute_DoNotSerializeDefaults() = default;
  explicit Attribute_DoNotSerializeDefaults(bool isRecursive) : recursive(isRecursive) {}
  SREFLECT_ATTRIBUTE_KIND()
  bool recursive = true;
};

// A string field whose text is written as the JSON array or object it parses to.
class Attribute_JsonString : public Attribute {
 public:
  SREFLECT_ATTRIBUTE_KIND()
};

// The record reader reports no unknown JSON members.
class Attribute_IgnoreExtraneousFields : public Attribute {
 public:
  SREFLECT_ATTRIBUTE_KIND()
};

// Called after every copy made through the description (or into the field) that carries it.
class Attribute_OnChanged : public Attribute {
 public:
  explicit Attribute_OnChanged(std::function<void()> cb) : callback(std::move(cb)) {}
  SREFLECT_ATTRIBUTE_KIND()
  std::function<void()> callback;
};

class Attribute_UIntRange : public Attribute {
 public:
  Attribute_UIntRange(uint64_t lo, uint64_t hi) : min(lo), max(hi) {}
  SREFLECT_ATTRIBUTE_KIND()
  uint64_t min;
  uint64_t max;
};

class Attribute_IntRange : public Attribute {
 public:
  Attribute_IntRange(int64_t lo, int64_t hi) : min(lo), max(hi) {}
  SREFLECT_ATTRIBUTE_KIND()
  int64_t min;
  int64_t max;
};

class Attribute_FloatRange : public Attribute {
 public:
  Attribute_FloatRange(double lo, double hi) : min(lo), max(hi) {}
  SREFLECT_ATTRIBUTE_KIND()
  double min;
  double max;
};

// The unit of a field ("kg", "m", ...); informative only.
class Attribute_Units : public Attribute {
 public:
  explicit Attribute_Units(std::string text) : units(std::move(text)) {}
  SREFLECT_ATTRIBUTE_KIND()
  std::string units;
};

// Older names under which a field (JSON member) or an enumeration value is still accepted.
class Attribute_PreviouslyKnownAs : public Attribute {
 public:
  explicit Attribute_PreviouslyKnownAs(std::string previousName) : previousNames{std::move(previousName)} {}
  explicit Attribute_PreviouslyKnownAs(std::vector<std::string> names) : previousNames(std::move(names)) {}
  SREFLECT_ATTRIBUTE_KIND()
  std::vector<std::string> previousNames;
};

}  // namespace SReflect
