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
#include "core/reflect/reflect_test_values.h"
#include "kelvo_core/utils/allocator.h"
#include "kelvo_core/utils/type_traits.h"

namespace record_test {

// Values that differ from the defaults in every member come from the reflection tests' helper.
using reflect_test::Perturb;
using reflect_test::PerturbRecord;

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
  SReflect::Apply([&](const auto&... entry) { (check(entry), ...); }, SReflect::RecordTable<T>::fields);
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
