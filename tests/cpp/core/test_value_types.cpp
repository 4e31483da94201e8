/*
 * Checks the small math value types against results worked out by hand or reached by a second
 * route. Integer arrays are compared exactly, rotations and normalized vectors mostly within
 * tolerances near rounding error, and type descriptions by their exact text. The tests share no
 * state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>

#include "kelvo_core/math/value_types.h"
#include "kelvo_core/math/value_types_reflect.h"

namespace test_value_types {

namespace {

using kelvo::Int3;
using kelvo::Quaternion;
using kelvo::Real3;

TEST(ValueTypes, IntegerArithmeticWrapsAndNeverFaults) {
  // Plain int arithmetic is undefined for INT_MAX + 1, -INT_MIN and INT_MIN / -1; these rows pin
  // the results to two's complement wrapping. 65536 * 65536 is 2^32, which leaves 0 in 32 bits.
  const struct {
    Int3 result;
    Int3 expected;
  } cases[] = {
      {Int3{{INT_MAX, 0, 0}} + 1, Int3{{INT_MIN, 1, 1}}},
      {-Int3{{INT_MIN, 1, 0}}, Int3{{INT_MIN, -1, 0}}},
      {Int3{{INT_MIN, 7, -7}} / -1, Int3{{INT_MIN, -7, 7}}},
      {Int3{{7, -7, 8}} / 2, Int3{{3, -3, 4}}},
      {Int3{{65536, 1, 0}} * Int3{{65536, 1, 0}}, Int3{{0, 1, 0}}},
      {Int3{{5, 5, 5}} / Int3{{0, 1, 2}}, Int3{{0, 5, 2}}},  // a zero divisor yields 0 here
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected);
  // Channels are 8 bits wide, so 200 + 100 = 300 wraps to 300 - 256 = 44 rather than saturating at
  // 255.
  EXPECT_EQ((kelvo::Color{{200, 3, 0, 1}} + kelvo::Color{{100, 5, 0, 0}}), (kelvo::Color{{44, 8, 0, 1}}));
  EXPECT_TRUE(kelvo::HasZeroElement(Int3{{1, 0, 1}}));
}

TEST(ValueTypes, NormalizeKeepsUnitLengthAtEveryScale) {
  // Squaring 1e-320 underflows to 0 and squaring DBL_MAX overflows to infinity, so dividing by a
  // directly computed length would fail at both ends of this range.
  for (double scale : {1e-320, 1e-300, 1e-160, 1.0, 1e160, 1e300, DBL_MAX}) {
    const Real3 n = kelvo::Normalize(Real3{{scale, -scale, 0.0}});
    EXPECT_NEAR(n[0], std::sqrt(0.5), 1e-15) << scale;
    EXPECT_NEAR(n[1], -std::sqrt(0.5), 1e-15) << scale;
    // A 3-4-5 triangle: the length is 1.25 * scale, so z = 0.75 / 1.25 = 0.6 and w = 1 / 1.25 =
    // 0.8.
    const Quaternion q = kelvo::Normalize(Quaternion{0.0, 0.0, 0.75 * scale, scale});
    EXPECT_NEAR(q.z, 0.6, 1e-15) << scale;
    EXPECT_NEAR(q.w, 0.8, 1e-15) << scale;
  }
  EXPECT_EQ(kelvo::Normalize(Real3{{0.0, 0.0, 0.0}}), (Real3{{0.0, 0.0, 0.0}}));
  EXPECT_TRUE(std::isnan(kelvo::Normalize(Real3{{NAN, 1.0, 0.0}})[1]));
}

TEST(ValueTypes, RotationsComposeAndInvert) {
  const kelvo::TransformRT a{kelvo::FromAxisAngle(Real3{{1.0, 2.0, 3.0}}, 0.7), Real3{{1.0, -2.0, 0.5}}};
  const kelvo::TransformRT b{kelvo::RotationY(2.0), Real3{{0.0, 4.0, -1.0}}};
  const Real3 p{{0.3, -0.2, 5.0}};
  // The product a * b applies b first, then a.
  const Real3 viaComposition = kelvo::TransformPoint(a * b, p);
  const Real3 stepByStep = kelvo::TransformPoint(a, kelvo::TransformPoint(b, p));
  const Real3 back = kelvo::TransformPointInverse(a, kelvo::TransformPoint(a, p));
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(viaComposition[i], stepByStep[i], 1e-14);
    EXPECT_NEAR(back[i], p[i], 1e-14);
  }
  // The angle is about 2 * 1e-12. Since w is exactly 1, acos(w) would give 0; the vector part must
  // carry the angle.
  const Real3 tiny = kelvo::ToRotationVector(Quaternion{0.0, 1e-12, 0.0, 1.0});
  EXPECT_EQ(tiny[0], 0.0);
  EXPECT_NEAR(tiny[1], 2e-12, 1e-27);
}

TEST(ValueTypes, DescriptionNames) {
  const struct {
    const SReflect::TypeInfo* info;
    const char* fullName;
    const char* shortName;
  } cases[] = {
      {SReflect::GetTypeInfo<kelvo::Real3>(), "kelvo::NdArray<double,3>", "NdArray<double,3>"},
      {SReflect::GetTypeInfo<kelvo::Color>(), "kelvo::NdArray<uint8,4>", "NdArray<uint8,4>"},
      {SReflect::GetTypeInfo<Quaternion>(), "kelvo::Quaternion", "Quaternion"},
      {SReflect::GetTypeInfo<kelvo::TransformRT>(), "kelvo::TransformRT", "TransformRT"},
      {SReflect::GetTypeInfo<kelvo::Simd>(), "kelvo::Simd<double,4>", "Simd<double,4>"},
      {SReflect::GetTypeInfo<kelvo::MatrixTransformRT>(), "kelvo::MatrixTransformRT", "MatrixTransformRT"},
      {SReflect::GetTypeInfo<kelvo::Aabb>(), "kelvo::Aabb", "Aabb"},
      {SReflect::GetTypeInfo<kelvo::Obb>(), "kelvo::Obb", "Obb"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.info->nameWithNamespace, c.fullName);
    EXPECT_STREQ(c.info->name, c.shortName);
  }
  // A default quaternion is the identity, written in the order x, y, z, w.
  EXPECT_EQ(SReflect::ToJsonString(Quaternion{}, false), "[0,0,0,1]");
  EXPECT_EQ(SReflect::ToJsonString(kelvo::MakeAabb(Real3{{1.0, 2.0, 3.0}}, Real3{{4.0, 5.0, 6.0}}), false),
            "{\"max\":[4,5,6],\"min\":[1,2,3]}");
}

}  // namespace

}  // namespace test_value_types
