#pragma once

// Values for the round-trip tests of reflected records: Perturb sets every serialized member
// of a value to something other than its default, walking the record's field table, so that a
// round trip has something to carry in every member. Fields marked do-not-serialize are left
// alone (no form carries them).

#include <gtest/gtest.h>

#include <concepts>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "kelvo_core/math/value_types_reflect.h"
#include "kelvo_core/reflect/reflect.h"

namespace reflect_test {

template <typename M>
void Perturb(M& value, int seed);

template <typename Attributes>
struct HasDoNotSerialize;
template <typename... A>
struct HasDoNotSerialize<SReflect::List<A...>>
    : std::bool_constant<(std::is_same_v<A, SReflect::DoNotSerialize> || ...)> {};

template <typename T>
void PerturbRecord(T& record, int seed) {
  using R = SReflect::RecordTable<T>;
  if constexpr (requires { typename R::Base; }) PerturbRecord(static_cast<typename R::Base&>(record), seed + 11);
  auto field = [&](const auto& entry) {
    if constexpr (!HasDoNotSerialize<std::remove_cvref_t<decltype(entry.attributes)>>::value) {
      Perturb(record.*entry.member, seed);
    }
    ++seed;
  };
  SReflect::Apply([&](const auto&... entry) { (field(entry), ...); }, R::fields);
}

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
  } else if constexpr (std::is_same_v<M, kelvo::Quaternion>) {
    value = kelvo::Quaternion{0.5, -0.5, 0.5 + seed, -0.5};
  } else if constexpr (requires { M::Size; }) {
    for (size_t i = 0; i < M::Size; ++i) value[i] = static_cast<typename M::value_type>(value[i] + 2 + i + seed);
  } else if constexpr (std::is_same_v<M, kelvo::Simd>) {
    for (int i = 0; i < 3; ++i) value[i] += 1.5 + i + seed;  // the fourth lane keeps its meaning
  } else if constexpr (std::is_same_v<M, kelvo::MatrixTransformRT>) {
    for (int r = 0; r < 3; ++r) Perturb(value.rotation[r], seed + r);
    Perturb(value.translation, seed + 3);
  } else if constexpr (std::is_same_v<M, kelvo::Aabb>) {
    Perturb(value.min, seed);
    Perturb(value.max, seed + 1);
  } else if constexpr (std::is_same_v<M, kelvo::DynamicString> || std::is_same_v<M, std::string>) {
    // Odd seeds give text too long for the inline buffer.
    const std::string text = "text " + std::to_string(seed) + std::string(seed % 2 ? 20 : 0, 'x');
    value.assign(text.data(), text.size());
  } else if constexpr (requires { value.Resize(2); } || requires { value.resize(2); }) {
    if constexpr (requires { value.Resize(2); }) {
      value.Resize(2);
    } else {
      value.resize(2);
    }
    for (size_t i = 0; i < 2; ++i) Perturb(value[i], seed + static_cast<int>(i));
  } else if constexpr (requires { value.emplace(); }) {
    value.emplace();
    Perturb(*value, seed);
  } else {
    PerturbRecord(value, seed);
  }
}

// Every member of a value survives its binary form: the default value and one with every
// member changed, each read back into a value that differs from it in every member. Every
// shorter prefix of a form, and a form followed by one more byte, is refused. (Kept out of
// line: one test runs it for many types.)
template <typename T>
[[gnu::noinline]] void ExpectBinaryRoundTrips() {
  SCOPED_TRACE(SReflect::GetTypeInfo<T>()->nameWithNamespace);
  T changed{};
  Perturb(changed, 0);
  T other{};
  Perturb(other, 7);
  const SReflect::TypeInfo* info = SReflect::GetTypeInfo<T>();
  for (const T* original : {static_cast<const T*>(&changed), static_cast<const T*>(&other)}) {
    for (bool fromDefault : {true, false}) {
      const T source = fromDefault ? T{} : *original;
      const std::vector<uint8_t> bytes = SReflect::ToBinary(source);
      T read = fromDefault ? *original : T{};  // reading must overwrite every member
      ASSERT_TRUE(SReflect::FromBinary(bytes, read));
      if constexpr (std::equality_comparable<T>) {
        EXPECT_TRUE(read == source);
      }
      EXPECT_EQ(SReflect::ToJsonString(read, false), SReflect::ToJsonString(source, false));

      for (size_t n = 0; n < bytes.size(); ++n) {
        T truncated{};
        EXPECT_FALSE(SReflect::FromBinary(bytes.data(), n, info, &truncated)) << "prefix " << n;
      }
      std::vector<uint8_t> longer = bytes;
      longer.push_back(0);
      T extra{};
      EXPECT_FALSE(SReflect::FromBinary(longer, extra));
    }
  }
}

// Runs ExpectBinaryRoundTrips for every type of a list (RecordList<...>, EnumList<...>, ...).
// One plain test per list rather than a typed suite: typed suites of this size are costly to
// compile with the sanitizers.
template <template <typename...> class L, typename... T>
void ExpectBinaryRoundTripsOfAll(L<T...>) {
  (ExpectBinaryRoundTrips<T>(), ...);
}

}  // namespace reflect_test
