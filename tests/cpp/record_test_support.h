#pragma once
// Shared by the record tests: values that differ from a record's defaults in every member (walking
// its field table), and the name of a record type for typed tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>

#include "kelvo_core/math/value_types.h"
#include "kelvo_core/reflect/reflect.h"
#include "kelvo_core/utils/allocator.h"
#include "kelvo_core/utils/type_traits.h"

namespace record_test {

template <typename M>
void Perturb(M& value, int seed);

template <typename T>
void PerturbRecord(T& record, int seed) {
  std::apply([&](const auto&... entry) { (Perturb(record.*entry.member, seed++), ...); },
             SReflect::RecordTable<T>::fields);
}

// Sets a value to something other than its default, so that a JSON round trip carries it.
template <typename M>
void Perturb(M& value, int seed) {
  if constexpr (std::is_same_v<M, bool>) {
    value = !value;
  } else if constexpr (std::is_enum_v<M>) {
    // The next named value (wrapping), so that the JSON carries a name, not a number.
    using U = std::underlying_type_t<M>;
    value = static_cast<M>(static_cast<U>((static_cast<U>(value) + 1) % 2));
  } else if constexpr (std::is_arithmetic_v<M>) {
    value = static_cast<M>(value + 3 + seed);
  } else if constexpr (std::is_same_v<M, kelvo::DynamicString>) {
    value = kelvo::DynamicString("text " + std::to_string(seed));
  } else if constexpr (std::is_same_v<M, kelvo::Quaternion>) {
    value = kelvo::Quaternion{0.5, -0.5, 0.5 + seed, -0.5};
  } else if constexpr (kelvo::IsOptional<M>::value) {
    typename M::value_type inner{};
    Perturb(inner, seed);
    value = std::move(inner);
  } else if constexpr (kelvo::IsDynamicArray<M>::value) {
    for (int i = 0; i < 2; ++i) {
      typename M::value_type element{};
      Perturb(element, seed + i);
      value.PushBack(element);
    }
  } else if constexpr (requires { M::Size; }) {
    for (size_t i = 0; i < M::Size; ++i) value[i] = static_cast<typename M::value_type>(value[i] + 2 + i + seed);
  } else if constexpr (requires { value.value = uint64_t{}; }) {
    value.value += 42 + seed;  // a handle: its value is its JSON form
  } else {
    PerturbRecord(value, seed);
  }
}

// Writes `original` as JSON, reads the text into `read` (with the given report flags) and expects
// the original back, and the same text from it.
template <typename T>
void ExpectJsonRoundTrip(const T& original, T read, int flags) {
  const std::string text = SReflect::ToJsonString(original, true);
  SReflect::JsonValue json;
  ASSERT_EQ(SReflect::ParseJson(text, json), "") << text;
  EXPECT_EQ(SReflect::Deserialize(json, read, flags), 0) << text;
  EXPECT_TRUE(read == original) << text;
  EXPECT_EQ(SReflect::ToJsonString(read, true), text);
}

// The description carries the table's name and lists its fields in order, under their JSON names.
template <typename T>
const SReflect::StructTypeInfoImpl* ExpectDescriptionFollowsTable() {
  const auto* info = static_cast<const SReflect::StructTypeInfoImpl*>(SReflect::GetTypeInfo<T>());
  EXPECT_STREQ(info->nameWithNamespace, SReflect::RecordTable<T>::name);
  size_t i = 0;
  auto check = [&](const auto& entry) { EXPECT_STREQ(info->fields.at(i++)->name, entry.jsonName); };
  std::apply([&](const auto&... entry) { (check(entry), ...); }, SReflect::RecordTable<T>::fields);
  EXPECT_EQ(info->fields.size(), i);
  return info;
}

struct RecordName {
  template <typename T>
  static std::string GetName(int) {
    return SReflect::GetTypeInfo<T>()->name;
  }
};

}  // namespace record_test
