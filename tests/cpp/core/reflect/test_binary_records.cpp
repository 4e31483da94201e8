// Round trips through the binary form of every reflected record, value type, enumeration and
// container kind of the core library.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_core/math/value_types_reflect.h"
#include "kelvo_core/records/core_records.h"
#include "reflect_test_values.h"

namespace test_binary_records {

namespace {

// Carries a pack of types and no data, so an object of it can pass the types to a function as an
// ordinary argument.
template <typename... T>
struct List {};

// Covers bool, the signed and unsigned integers of 8 to 64 bits, and both floating-point kinds.
TEST(CoreBinary, Primitives) {
  reflect_test::ExpectBinaryRoundTripsOfAll(
      List<bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t, float, double>{});
}

// Pairs plain elements with record elements, since an optional or an array has to hand the work on
// to the element's own description.
TEST(CoreBinary, StringsOptionalsAndContainers) {
  reflect_test::ExpectBinaryRoundTripsOfAll(
      List<kelvo::DynamicString, std::string, std::optional<double>, std::optional<kelvo::SkinningData>,
           kelvo::DynamicArray<kelvo::DynamicString>, std::vector<std::string>, kelvo::DynamicArray<kelvo::BlendingData>,
           kelvo::DynamicArray<kelvo::Real3>>{});
}

TEST(CoreBinary, ValueTypes) {
  reflect_test::ExpectBinaryRoundTripsOfAll(
      List<kelvo::Int3, kelvo::Real2, kelvo::Real3, kelvo::Real6, kelvo::Color, kelvo::Quaternion, kelvo::TransformRT,
           kelvo::Simd, kelvo::MatrixTransformRT, kelvo::Aabb, kelvo::Obb>{});
}

// The types come from a list in the library headers, so this test names no record itself.
TEST(CoreBinary, ParameterRecords) { reflect_test::ExpectBinaryRoundTripsOfAll(kelvo::CoreParameterRecords{}); }

TEST(CoreBinary, DataRecords) { reflect_test::ExpectBinaryRoundTripsOfAll(kelvo::DataRecords{}); }

// Takes its types from a library list too.
TEST(CoreBinary, Enumerations) { reflect_test::ExpectBinaryRoundTripsOfAll(kelvo::CoreEnums{}); }

}  // namespace

}  // namespace test_binary_records
