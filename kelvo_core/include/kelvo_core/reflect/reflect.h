#pragma once

// The public face of SReflect: the getter GetTypeInfo<T>, the field and value tables from
// which record and enumeration descriptions are built, and the JSON entry points.
//
// A record is described by specialising RecordTable<T> with one line per field:
//
//   template <> struct SReflect::RecordTable<kelvo::Example> {
//     static constexpr const char* name = "kelvo::Example";
//     static constexpr const char* doc = "Python class docstring.";
//     static constexpr auto fields = SReflect::Fields(
//         SReflect::Field(&kelvo::Example::mass, "mass", "mass", "Mass of the body.", SReflect::Units{"kg"}),
//         SReflect::Field(&kelvo::Example::name, "name", "name", "Name of the body."));
//   };
//
// and an enumeration by specialising EnumTable<E> with one line per value. The same tables
// serve the Python binder (property names, docstrings, member pointers).

#include <array>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "kelvo_core/math/value_types.h"
#include "kelvo_core/reflect/attributes.h"
#include "kelvo_core/reflect/binary.h"
#include "kelvo_core/reflect/descriptions.h"
#include "kelvo_core/reflect/json.h"
#include "kelvo_core/reflect/type_info.h"
#include "kelvo_core/utils/allocator.h"
#include "kelvo_core/utils/dynamic_array.h"
#include "kelvo_core/utils/format.h"

namespace SReflect {

// ---- Getter ------------------------------------------------------------------------------

// Specialise (fully or partially) with `static const TypeInfo* Make();` to describe a type
// that no table or built-in rule covers.
template <typename T, typename Enable = void>
struct TypeInfoMaker;

template <typename T>
const TypeInfo* MakeTypeInfo() {
  return TypeInfoMaker<T>::Make();
}

// The one description of T, created on first use (thread-safe) and kept for the process. If
// creation throws, the exception reaches the caller and the next call tries again.
template <typename T>
const TypeInfo* GetTypeInfo() {
  static const TypeInfo* const info = MakeTypeInfo<std::remove_cv_t<T>>();
  return info;
}

// Descriptions defined once in the library.
template <>
const TypeInfo* GetTypeInfo<std::string>();
template <>
const TypeInfo* GetTypeInfo<kelvo::DynamicString>();
template <>
const TypeInfo* GetTypeInfo<CoreType>();

// Stores construct / copy / destroy callbacks for T.
template <typename T>
void SetCallbacks(TypeInfo* info) {
  if constexpr (std::is_default_constructible_v<T>) {
    info->construct = [](void* p) { ::new (p) T(); };
  }
  if constexpr (std::is_copy_constructible_v<T>) {
    info->copyConstruct = [](void* d, const void* s) { ::new (d) T(*static_cast<const T*>(s)); };
  }
  info->destroy = [](void* p) { static_cast<T*>(p)->~T(); };
}

// ---- Primitives --------------------------------------------------------------------------

template <typename T>
constexpr CoreType PrimitiveKindOf() {
  if constexpr (std::is_same_v<T, bool>) {
    return CT_bool;
  } else if constexpr (std::is_integral_v<T>) {
    constexpr bool s = std::is_signed_v<T>;
    if constexpr (sizeof(T) == 1) return s ? CT_int8 : CT_uint8;
    if constexpr (sizeof(T) == 2) return s ? CT_int16 : CT_uint16;
    if constexpr (sizeof(T) == 4) return s ? CT_int32 : CT_uint32;
    if constexpr (sizeof(T) == 8) return s ? CT_int64 : CT_uint64;
    return X_Invalid;
  } else if constexpr (std::is_same_v<T, float>) {
    return CT_float;
  } else if constexpr (std::is_same_v<T, double>) {
    return CT_double;
  } else {
    return X_Invalid;
  }
}

template <typename T>
concept Primitive = PrimitiveKindOf<T>() != X_Invalid;

template <Primitive T>
struct TypeInfoMaker<T> {
  static const TypeInfo* Make() { return GetPrimitiveInfo(PrimitiveKindOf<T>()); }
};

// ---- Attribute entries used in tables ---------------------------------------------------
// Literal values that make the attribute object when the description is built.

struct Units {
  const char* units;
  Attribute* Make() const { return new Attribute_Units(units); }
};
struct DoNotSerialize {
  Attribute* Make() const { return new Attribute_DoNotSerialize(); }
};
struct DoNotSerializeDefaults {
  bool recursive = true;
  Attribute* Make() const { return new Attribute_DoNotSerializeDefaults(recursive); }
};
struct JsonString {
  Attribute* Make() const { return new Attribute_JsonString(); }
};
struct IgnoreExtraneousFields {
  Attribute* Make() const { return new Attribute_IgnoreExtraneousFields(); }
};
struct IntRange {
  int64_t min;
  int64_t max;
  Attribute* Make() const { return new Attribute_IntRange(min, max); }
};
struct UIntRange {
  uint64_t min;
  uint64_t max;
  Attribute* Make() const { return new Attribute_UIntRange(min, max); }
};
struct FloatRange {
  double min;
  double max;
  Attribute* Make() const { return new Attribute_FloatRange(min, max); }
};
template <size_t N>
struct PreviouslyKnownAs {
  const char* names[N];
  Attribute* Make() const { return new Attribute_PreviouslyKnownAs(std::vector<std::string>(names, names + N)); }
};
template <typename... S>
PreviouslyKnownAs(S...) -> PreviouslyKnownAs<sizeof...(S)>;

// Marks a field of a derived record that replaces the inherited field of the same JSON name
// (it is removed from the inherited list and added again, with the new type, at the end).
struct ReplacesBaseField {};
// Marks a field of a derived record before which the inherited field `jsonName` is removed (a base
// field that the derived record's JSON form leaves out).
struct RemovesBaseField {
  const char* jsonName;
};

// ---- Record tables -----------------------------------------------------------------------

// A table's rows (fields, enumeration values, attributes): a plain list rather than std::tuple. The tables
// are built in every unit that includes a record header, and std::tuple's constrained constructors made
// that cost several times the tables' own parsing.
template <size_t I, typename T>
struct ListSlot {
  T item;
};
template <typename Indices, typename... T>
struct ListBase;
template <size_t... I, typename... T>
struct ListBase<std::index_sequence<I...>, T...> : ListSlot<I, T>... {
  constexpr explicit ListBase(const T&... items) : ListSlot<I, T>{items}... {}
};
template <typename... T>
struct List : ListBase<std::index_sequence_for<T...>, T...> {
  static constexpr size_t size = sizeof...(T);
  using ListBase<std::index_sequence_for<T...>, T...>::ListBase;
};

// Row I of a list.
template <size_t I, typename T>
constexpr const T& Get(const ListSlot<I, T>& slot) {
  return slot.item;
}

// Calls f(row...) with every row, as std::apply does with a tuple (a table of rows of one type may also be a
// std::array).
template <typename F, typename... T>
constexpr decltype(auto) Apply(F&& f, const List<T...>& list) {
  return [&]<size_t... I>(std::index_sequence<I...>) -> decltype(auto) {
    return f(Get<I>(list)...);
  }(std::index_sequence_for<T...>{});
}
template <typename F, typename T, size_t N>
constexpr decltype(auto) Apply(F&& f, const std::array<T, N>& rows) {
  return std::apply(std::forward<F>(f), rows);
}

// The rows of a, then those of b.
template <typename... A, typename... B>
constexpr List<A..., B...> Concat(const List<A...>& a, const List<B...>& b) {
  return Apply([&](const A&... x) { return Apply([&](const B&... y) { return List<A..., B...>(x..., y...); }, b); },
               a);
}

// One row of a record's field table.
template <typename C, typename M, typename... A>
struct FieldEntry {
  using Class = C;
  using Member = M;
  M C::*member;
  const char* jsonName;  // JSON member name (camelCase)
  const char* pyName;    // Python property name
  const char* doc;       // Python property docstring
  List<A...> attributes;
  static constexpr bool replacesBaseField = (std::is_same_v<A, ReplacesBaseField> || ...);
};
// A row whose JSON name is null is a Python property only: the description leaves it out.

template <typename C, typename M, typename... A>
constexpr FieldEntry<C, M, A...> Field(M C::*member, const char* jsonName, const char* pyName, const char* doc,
                                       A... attributes) {
  return FieldEntry<C, M, A...>{member, jsonName, pyName, doc, List<A...>(attributes...)};
}

template <typename... F>
constexpr List<F...> Fields(F... fields) {
  return List<F...>(fields...);
}

// Specialise for every reflected record. Members:
//   name       full name ("kelvo::Example")                                        required
//   fields     SReflect::Fields(SReflect::Field(...), ...)                          required
//   doc        Python class docstring                                              optional
//   Base       the base record (described by its own table), at offset 0          optional
//   attributes SReflect::Fields(...) of record attributes                         optional
template <typename T>
struct RecordTable;

template <typename T>
concept HasRecordTable = requires {
  RecordTable<T>::name;
  RecordTable<T>::fields;
};

// Byte offset of a member of T (or of one of its bases) inside T.
template <typename T, typename C, typename M>
size_t MemberOffset(M C::*member) {
  static_assert(std::is_base_of_v<C, T>, "the member must belong to the record or one of its bases");
  static_assert(!std::is_polymorphic_v<T>, "reflected records have no virtual functions");
  alignas(T) static unsigned char storage[sizeof(T)];
  const C* object = reinterpret_cast<const T*>(storage);
  return static_cast<size_t>(reinterpret_cast<const unsigned char*>(&(object->*member)) - storage);
}

namespace detail {

template <typename Entry>
void AddAttributeEntry(StructTypeInfoImpl* info, const Entry& entry) {
  if constexpr (!std::is_same_v<Entry, ReplacesBaseField> && !std::is_same_v<Entry, RemovesBaseField>) {
    info->AddAttribute(entry.Make());
  }
}

template <typename Entry>
void RemoveBaseFieldEntry(StructTypeInfoImpl* info, const Entry& entry) {
  if constexpr (std::is_same_v<Entry, RemovesBaseField>) {
    const FieldTypeInfoImpl* inherited = info->FindField(entry.jsonName);
    info->RemoveField(inherited ? inherited->name : entry.jsonName);
  }
}

template <typename T, typename F>
void AddTableField(StructTypeInfoImpl* info, const F& entry) {
  if (entry.jsonName == nullptr) return;
  Apply([&](const auto&... attribute) { (RemoveBaseFieldEntry(info, attribute), ...); }, entry.attributes);
  if constexpr (F::replacesBaseField) {
    const FieldTypeInfoImpl* inherited = info->FindField(entry.jsonName);
    info->RemoveField(inherited ? inherited->name : entry.jsonName);
  }
  info->AddField(entry.jsonName, MemberOffset<T>(entry.member), GetTypeInfo<typename F::Member>());
  Apply([&](const auto&... attribute) { (AddAttributeEntry(info, attribute), ...); }, entry.attributes);
}

template <typename R>
concept TableHasBase = requires { typename R::Base; };
template <typename R>
concept TableHasAttributes = requires { R::attributes; };

}  // namespace detail

// Builds the record description of T from RecordTable<T>.
template <typename T>
const TypeInfo* MakeRecordInfo() {
  using R = RecordTable<T>;
  StructTypeInfoImpl* info = MakeStructInfo(R::name, typeid(T), sizeof(T), alignof(T), std::is_trivially_copyable_v<T>);
  SetCallbacks<T>(info);
  if constexpr (detail::TableHasAttributes<R>) {
    Apply([&](const auto&... attribute) { (detail::AddAttributeEntry(info, attribute), ...); }, R::attributes);
  }
  if constexpr (detail::TableHasBase<R>) {
    using B = typename R::Base;
    static_assert(std::is_base_of_v<B, T>);
    info->AddBaseClass(static_cast<const StructTypeInfoImpl*>(GetTypeInfo<B>()), 0);
  }
  Apply([&](const auto&... entry) { (detail::AddTableField<T>(info, entry), ...); }, R::fields);
  info->Finalize();
  return info;
}

template <HasRecordTable T>
struct TypeInfoMaker<T> {
  static const TypeInfo* Make() { return MakeRecordInfo<T>(); }
};

// ---- Enumeration tables ------------------------------------------------------------------

template <typename E, typename... A>
struct EnumValueEntry {
  E value;
  const char* jsonName;  // reflected name (PascalCase); null for a value that only Python names
  const char* pyName;    // Python enumerator name
  const char* doc;       // Python enumerator docstring
  List<A...> attributes;
};

template <typename E, typename... A>
constexpr EnumValueEntry<E, A...> Value(E value, const char* jsonName, const char* pyName, const char* doc,
                                        A... attributes) {
  return EnumValueEntry<E, A...>{value, jsonName, pyName, doc, List<A...>(attributes...)};
}

// Specialise for every reflected enumeration: `name` (full name), `values`
// (SReflect::Fields(SReflect::Value(...), ...)), optional `doc`.
template <typename E>
struct EnumTable;

template <typename E>
concept HasEnumTable = std::is_enum_v<E> && requires {
  EnumTable<E>::name;
  EnumTable<E>::values;
};

template <typename E>
const TypeInfo* MakeEnumTableInfo() {
  using U = std::underlying_type_t<E>;
  EnumTypeInfoImpl* info = MakeEnumInfo(EnumTable<E>::name, typeid(E), GetPrimitiveInfo(PrimitiveKindOf<U>()));
  SetCallbacks<E>(info);
  // Values without a reflected name (a count, a Python-only alias) are left out.
  auto add = [&](const auto& entry) {
    if (entry.jsonName == nullptr) return;
    info->AddValue(entry.jsonName, static_cast<uint64_t>(static_cast<U>(entry.value)));
    Apply([&](const auto&... attribute) { (info->AddAttribute(attribute.Make()), ...); }, entry.attributes);
  };
  Apply([&](const auto&... entry) { (add(entry), ...); }, EnumTable<E>::values);
  return info;
}

template <HasEnumTable E>
struct TypeInfoMaker<E> {
  static const TypeInfo* Make() { return MakeEnumTableInfo<E>(); }
};

// ---- Optionals, arrays and containers ----------------------------------------------------

template <typename U>
struct TypeInfoMaker<std::optional<U>> {
  static const TypeInfo* Make() {
    using O = std::optional<U>;
    auto* info = new OptionalTypeInfoImpl();
    try {
      InitOptionalInfo(info, GetTypeInfo<U>(), typeid(O), sizeof(O), alignof(O));
    } catch (...) {
      delete info;
      throw;
    }
    SetCallbacks<O>(info);
    info->getOrEmplace = [](void* o) -> void* {
      O& opt = *static_cast<O*>(o);
      if (!opt) opt.emplace();
      return &*opt;
    };
    info->get = [](const void* o) -> const void* {
      const O& opt = *static_cast<const O*>(o);
      return opt ? &*opt : nullptr;
    };
    info->set = [](const void* v, void* o, const TypeInfo* inner) {
      O& opt = *static_cast<O*>(o);
      if (!v) {
        opt.reset();
        return;
      }
      if (!opt) opt.emplace();
      inner->CopyValue(v, &*opt);
    };
    return info;
  }
};

template <typename C>
const TypeInfo* MakeVectorInfo(const char* containerName, const TypeInfo* element) {
  auto* info = new VectorTypeInfo<C>();
  try {
    ArrayTypeInfo::Init(info, containerName, true, element, typeid(C), sizeof(C), alignof(C));
  } catch (...) {
    delete info;
    throw;
  }
  SetCallbacks<C>(info);
  return info;
}

template <typename T>
struct VectorTraits<kelvo::DynamicArray<T>> {
  static size_t Size(const kelvo::DynamicArray<T>& c) { return c.size(); }
  // The array's own growth rule: exactly n without storage, else max(n, c + c/2, 8).
  static void Resize(kelvo::DynamicArray<T>& c, size_t n) { c.Resize(n); }
  static T* Data(kelvo::DynamicArray<T>& c) { return c.data(); }
  static const T* Data(const kelvo::DynamicArray<T>& c) { return c.data(); }
};

template <typename T>
struct TypeInfoMaker<kelvo::DynamicArray<T>> {
  static const TypeInfo* Make() { return MakeVectorInfo<kelvo::DynamicArray<T>>("kelvo::DynamicArray", GetTypeInfo<T>()); }
};

template <typename T>
struct TypeInfoMaker<std::vector<T>> {
  static const TypeInfo* Make() { return MakeVectorInfo<std::vector<T>>("std::vector", GetTypeInfo<T>()); }
};

// kelvo::NdArray<T,N>: fixed array named "kelvo::NdArray<element,N>".
template <typename T, size_t N>
struct TypeInfoMaker<kelvo::NdArray<T, N>> {
  static const TypeInfo* Make() {
    using A = kelvo::NdArray<T, N>;
    const TypeInfo* element = GetTypeInfo<T>();
    const std::string count = kelvo::FormatString(",%zu", N);
    const char* name = ConcatTypeName("kelvo::NdArray<", element->nameWithNamespace, count.c_str(), ">", "", "");
    FixedArrayTypeInfo* info = MakeFixedArrayInfo(name, false, element, typeid(A), sizeof(A), alignof(A), N, true);
    SetCallbacks<A>(info);
    return info;
  }
};

// T[N]: fixed array named "element[N]".
template <typename T, size_t N>
struct TypeInfoMaker<T[N]> {
  static const TypeInfo* Make() {
    FixedArrayTypeInfo* info =
        MakeFixedArrayInfo(nullptr, false, GetTypeInfo<T>(), typeid(T[N]), sizeof(T[N]), alignof(T[N]), N, true);
    if constexpr (std::is_default_constructible_v<T>) {
      info->construct = [](void* p) {
        for (size_t i = 0; i < N; ++i) ::new (static_cast<T*>(p) + i) T();
      };
    }
    info->destroy = [](void* p) { std::destroy_n(static_cast<T*>(p), N); };
    return info;
  }
};

// ---- JSON entry points -------------------------------------------------------------------

// JSON text of a value: the text "null" for a type that carries Attribute_DoNotSerialize.
// Writer exceptions (std::overflow_error "json: !finite") reach the caller.
std::string ToJsonString(const void* value, const TypeInfo* type, bool prettify);

// Writes the prettified JSON of a value to a file: the text is made first, written to a
// temporary file in the same folder and renamed over `path`, so a failure never damages an
// existing file. Returns false (and prints "Failed to open JSON file for writing: %s" when
// logErrors) when the file cannot be written.
bool WriteJsonFile(const void* value, const TypeInfo* type, const char* path, bool logErrors);

// Reads a value from JSON. Sets *errorCount to 0 and counts every reported problem; never
// throws for bad JSON. Members that cannot be read keep their previous values.
void Deserialize(const TypeInfo* type, const JsonValue& json, void* value, DeserializeFlags flags, int* errorCount);

template <typename T>
std::string ToJsonString(const T& value, bool prettify = true) {
  return ToJsonString(&value, GetTypeInfo<T>(), prettify);
}

// Typed form of Deserialize; returns the error count.
template <typename T>
int Deserialize(const JsonValue& json, T& value, DeserializeFlags flags = 0) {
  int errors = 0;
  Deserialize(GetTypeInfo<T>(), json, &value, flags, &errors);
  return errors;
}

// Typed forms of the binary entry points (binary.h).
template <typename T>
std::vector<uint8_t> ToBinary(const T& value) {
  return ToBinary(&value, GetTypeInfo<T>());
}
template <typename T>
bool FromBinary(const std::vector<uint8_t>& bytes, T& value) {
  return FromBinary(bytes.data(), bytes.size(), GetTypeInfo<T>(), &value);
}

}  // namespace SReflect
