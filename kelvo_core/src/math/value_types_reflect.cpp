/*
 * Builds the reflection descriptors of four math value types: two as fixed arrays of four doubles
 * and two as structs. Each Make fills in name, size, alignment and callbacks. The struct versions
 * also take the descriptors of their members, add them as fields at their offsets, and call
 * Finalize after the last field.
 */
#include "kelvo_core/math/value_types_reflect.h"

#include <cstddef>
#include <cstring>

namespace SReflect {

const TypeInfo* TypeInfoMaker<kelvo::Quaternion>::Make() {
  using Q = kelvo::Quaternion;
  FixedArrayTypeInfo* info =
      MakeFixedArrayInfo("kelvo::Quaternion", false, GetTypeInfo<double>(), typeid(Q), sizeof(Q), alignof(Q), 4, true);
  SetCallbacks<Q>(info);  // default value: the identity
  return info;
}

const TypeInfo* TypeInfoMaker<kelvo::Simd>::Make() {
  using S = kelvo::Simd;
  FixedArrayTypeInfo* info =
      MakeFixedArrayInfo("kelvo::Simd", true, GetTypeInfo<double>(), typeid(S), sizeof(S), alignof(S), 4, true);
  SetCallbacks<S>(info);
  return info;
}

const TypeInfo* TypeInfoMaker<kelvo::MatrixTransformRT>::Make() {
  using M = kelvo::MatrixTransformRT;
  using Rows = kelvo::Simd[3];
  // One Simd descriptor serves as the element type of the rows, as part of their name and as the
  // type of the translation.
  const TypeInfo* simd = GetTypeInfo<kelvo::Simd>();
  // The three rows as one array named "kelvo::NdArray<kelvo::Simd<double,4>,3>", zero by default.
  FixedArrayTypeInfo* rows =
      MakeFixedArrayInfo(ConcatTypeName("kelvo::NdArray<", simd->nameWithNamespace, ",3", ">", "", ""), false, simd,
                         typeid(Rows), sizeof(Rows), alignof(Rows), 3, true);
  // The array's callbacks are written out by hand. Copying bytes and destroying nothing is right
  // only while Simd stays trivially copyable and destructible.
  rows->construct = [](void* p) {
    for (int i = 0; i < 3; ++i) ::new (static_cast<kelvo::Simd*>(p) + i) kelvo::Simd();
  };
  rows->copyConstruct = [](void* d, const void* s) { std::memcpy(d, s, sizeof(Rows)); };
  rows->destroy = [](void*) {};

  StructTypeInfoImpl* info = MakeStructInfo("kelvo::MatrixTransformRT", typeid(M), sizeof(M), alignof(M), true);
  SetCallbacks<M>(info);
  info->AddField("rotation", offsetof(M, rotation), rows);
  info->AddField("translation", offsetof(M, translation), simd);
  info->Finalize();
  return info;
}

const TypeInfo* TypeInfoMaker<kelvo::Aabb>::Make() {
  using A = kelvo::Aabb;
  // The corners are described as three-number arrays: their fourth lanes stay out of the JSON.
  StructTypeInfoImpl* info = MakeStructInfo("kelvo::Aabb", typeid(A), sizeof(A), alignof(A), true);
  SetCallbacks<A>(info);
  // A Real3 descriptor at the corner's own offset covers just its first three doubles.
  info->AddField("min", offsetof(A, min), GetTypeInfo<kelvo::Real3>());
  info->AddField("max", offsetof(A, max), GetTypeInfo<kelvo::Real3>());
  info->Finalize();
  return info;
}

}  // namespace SReflect
