#pragma once
// Reflection descriptions of the value types (JSON text of Quaternion, TransformRT, Simd,
// MatrixTransformRT, Aabb and Obb; NdArray<T, N> is described by the reflection library).
//
//   type                       JSON form
//   kelvo::Quaternion          [x, y, z, w]
//   kelvo::TransformRT         {"rotation": [4 numbers], "translation": [3 numbers]}
//   kelvo::Simd<double,4>      [4 numbers]
//   kelvo::MatrixTransformRT   {"rotation": [3 rows of 4 numbers], "translation": [4 numbers]}
//   kelvo::Aabb                {"max": [3 numbers], "min": [3 numbers]}  (fourth lanes hidden)
//   kelvo::Obb                 {"halfExtents": [4 numbers], "transform": MatrixTransformRT}

#include "kelvo_core/math/value_types.h"
#include "kelvo_core/reflect/reflect.h"

namespace SReflect {

template <>
struct TypeInfoMaker<kelvo::Quaternion> {
  static const TypeInfo* Make();
};
template <>
struct TypeInfoMaker<kelvo::Simd> {
  static const TypeInfo* Make();
};
template <>
struct TypeInfoMaker<kelvo::MatrixTransformRT> {
  static const TypeInfo* Make();
};
template <>
struct TypeInfoMaker<kelvo::Aabb> {
  static const TypeInfo* Make();
};

template <>
struct RecordTable<kelvo::TransformRT> {
  static constexpr const char* name = "kelvo::TransformRT";
  static constexpr auto fields =
      Fields(Field(&kelvo::TransformRT::rotation, "rotation", "rotation", "Rotation quaternion (x, y, z, w)."),
             Field(&kelvo::TransformRT::translation, "translation", "translation", "Translation."));
};

template <>
struct RecordTable<kelvo::Obb> {
  static constexpr const char* name = "kelvo::Obb";
  static constexpr auto fields =
      Fields(Field(&kelvo::Obb::transform, "transform", "transform", "Rotation and translation of the box."),
             Field(&kelvo::Obb::halfExtents, "halfExtents", "half_extents", "Half extents along the box axes."));
};

}  // namespace SReflect
