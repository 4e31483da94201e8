/*
 * Checks the reflected descriptions of small math value types: both names, the memory-copy flag,
 * the exact JSON text and default construction. One test walks a table of descriptions and then
 * writes single values, so a changed default or a changed number of stored components shows up as
 * a difference in text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kelvo_core/math/value_types_reflect.h"

namespace test_reflect_value_types {

namespace {

using namespace SReflect;

TEST(ReflectValueTypes, NamesAndJsonText) {
  struct Case {
    const TypeInfo* info;
    const char* shortName;
    const char* fullName;
  };
  const Case cases[] = {
      {GetTypeInfo<kelvo::Int3>(), "NdArray<int32,3>", "kelvo::NdArray<int32,3>"},
      {GetTypeInfo<kelvo::Real2>(), "NdArray<double,2>", "kelvo::NdArray<double,2>"},
      {GetTypeInfo<kelvo::Real6>(), "NdArray<double,6>", "kelvo::NdArray<double,6>"},
      {GetTypeInfo<kelvo::Color>(), "NdArray<uint8,4>", "kelvo::NdArray<uint8,4>"},
      {GetTypeInfo<kelvo::Quaternion>(), "Quaternion", "kelvo::Quaternion"},
      {GetTypeInfo<kelvo::TransformRT>(), "TransformRT", "kelvo::TransformRT"},
      {GetTypeInfo<kelvo::Simd>(), "Simd<double,4>", "kelvo::Simd<double,4>"},
      {GetTypeInfo<kelvo::Aabb>(), "Aabb", "kelvo::Aabb"},
      {GetTypeInfo<kelvo::Obb>(), "Obb", "kelvo::Obb"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(c.info->name, c.shortName);
    EXPECT_STREQ(c.info->nameWithNamespace, c.fullName);
    EXPECT_TRUE(c.info->IsMemCopySafe()) << c.fullName;
  }

  // Without a second argument the writer puts each number on its own line and ends with a newline;
  // passing false gives one line with neither.
  EXPECT_EQ(ToJsonString(kelvo::Quaternion{}), "[\n  0,\n  0,\n  0,\n  1\n]\n");
  EXPECT_EQ(ToJsonString(kelvo::TransformRT{}, false), "{\"rotation\":[0,0,0,1],\"translation\":[0,0,0]}");
  EXPECT_EQ(ToJsonString(kelvo::Aabb{}, false), "{\"max\":[0,0,0],\"min\":[0,0,0]}");
  kelvo::Obb obb;
  obb.transform.rotation[1].v[1] = 2.0;  // rows start as the identity
  // Each rotation row, the translation and the half extents print four numbers here, while the
  // bounds of Aabb print three.
  EXPECT_EQ(ToJsonString(obb, false),
            "{\"halfExtents\":[0,0,0,0],\"transform\":{\"rotation\":[[1,0,0,0],[0,2,0,0],[0,0,1,0]],"
            "\"translation\":[0,0,0,1]}}");
  kelvo::Color color{{1, 2, 3, 255}};
  EXPECT_EQ(ToJsonString(color, false), "[1,2,3,255]");

  kelvo::Quaternion q;
  // JSON has no form for NaN, so the writer must throw instead of producing text that cannot be
  // read back.
  q.y = NAN;
  EXPECT_THROW(ToJsonString(q), std::overflow_error);

  // Default construction through the description gives the identity.
  alignas(32) unsigned char storage[sizeof(kelvo::TransformRT)];
  // construct builds the object in raw memory, so the buffer needs the full size and alignment of
  // the type.
  GetTypeInfo<kelvo::TransformRT>()->construct(storage);
  EXPECT_EQ(*reinterpret_cast<kelvo::TransformRT*>(storage), kelvo::TransformRT{});
}

}  // namespace

}  // namespace test_reflect_value_types
