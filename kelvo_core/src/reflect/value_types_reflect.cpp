/*
 * Builds the runtime descriptions of the math value types: Quaternion and Simd as fixed arrays of
 * four doubles, the transforms and boxes as records whose fields are located with offsetof. Each
 * GetTypeInfo specialization builds its description on the first call and hands out the same
 * pointer afterwards. A record asks for its field types while it is being built, so descriptions
 * nest: Obb pulls in MatrixTransformRT, which pulls in the Simd rows. A record takes its fields
 * first and Finalize last.
 */
#include "kelvo_core/reflect/value_types_reflect.h"

#include <cstddef>

namespace SReflect {

template <>
const TypeInfo* GetTypeInfo<kelvo::Quaternion>() {
  // The lambda runs once even when several threads make the first call together, since
  // initialization of a local static is synchronized.
  static const TypeInfo* const info = [] {
    using Q = kelvo::Quaternion;
    FixedArrayTypeInfo* i =
        MakeFixedArrayInfo("kelvo::Quaternion", false, GetTypeInfo<double>(), typeid(Q), sizeof(Q), alignof(Q), 4, true);
    SetCallbacks<Q>(i);
    return i;
  }();
  return info;
}

template <>
const TypeInfo* GetTypeInfo<kelvo::Simd>() {
  static const TypeInfo* const info = [] {
    using S = kelvo::Simd;
    FixedArrayTypeInfo* i =
        MakeFixedArrayInfo("kelvo::Simd", true, GetTypeInfo<double>(), typeid(S), sizeof(S), alignof(S), 4, true);
    SetCallbacks<S>(i);
    return i;
  }();
  return info;
}

namespace {

// Gives the record T's size, alignment and callbacks but no fields; the caller must still add them
// and call Finalize.
template <typename T>
StructTypeInfoImpl* NewValueRecord(const char* name) {
  StructTypeInfoImpl* info = MakeStructInfo(name, typeid(T), sizeof(T), alignof(T), true);
  SetCallbacks<T>(info);
  return info;
}

// The three Simd rows of a rotation matrix: "kelvo::NdArray<kelvo::Simd<double,4>,3>".
const TypeInfo* SimdRowsInfo() {
  static const TypeInfo* const info = [] {
    using Rows = kelvo::Simd[3];
    const TypeInfo* row = GetTypeInfo<kelvo::Simd>();
    const char* name = ConcatTypeName("kelvo::NdArray<", row->nameWithNamespace, ",3", ">", "", "");
    FixedArrayTypeInfo* i = MakeFixedArrayInfo(name, false, row, typeid(Rows), sizeof(Rows), alignof(Rows), 3, true);
    // Constructs the rows one by one in the caller's memory, which must hold sizeof(Rows) bytes
    // aligned for Simd.
    i->construct = [](void* p) {
      for (int k = 0; k < 3; ++k) ::new (static_cast<kelvo::Simd*>(p) + k) kelvo::Simd();
    };
    // Doing nothing is right only as long as Simd needs no destructor.
    i->destroy = [](void*) {};
    return i;
  }();
  return info;
}

}  // namespace

template <>
const TypeInfo* GetTypeInfo<kelvo::TransformRT>() {
  static const TypeInfo* const info = [] {
    using T = kelvo::TransformRT;
    StructTypeInfoImpl* i = NewValueRecord<T>("kelvo::TransformRT");
    i->AddField("rotation", offsetof(T, rotation), GetTypeInfo<kelvo::Quaternion>());
    i->AddField("translation", offsetof(T, translation), GetTypeInfo<kelvo::Real3>());
    i->Finalize();
    return i;
  }();
  return info;
}

template <>
const TypeInfo* GetTypeInfo<kelvo::MatrixTransformRT>() {
  static const TypeInfo* const info = [] {
    using T = kelvo::MatrixTransformRT;
    StructTypeInfoImpl* i = NewValueRecord<T>("kelvo::MatrixTransformRT");
    // The field is described as kelvo::Simd[3], so the member must keep that layout.
    i->AddField("rotation", offsetof(T, rotation), SimdRowsInfo());
    i->AddField("translation", offsetof(T, translation), GetTypeInfo<kelvo::Simd>());
    i->Finalize();
    return i;
  }();
  return info;
}

template <>
const TypeInfo* GetTypeInfo<kelvo::Aabb>() {
  static const TypeInfo* const info = [] {
    using T = kelvo::Aabb;
    StructTypeInfoImpl* i = NewValueRecord<T>("kelvo::Aabb");
    // The corners are shown without their fourth lane.
    i->AddField("min", offsetof(T, min), GetTypeInfo<kelvo::Real3>());
    i->AddField("max", offsetof(T, max), GetTypeInfo<kelvo::Real3>());
    i->Finalize();
    return i;
  }();
  return info;
}

template <>
const TypeInfo* GetTypeInfo<kelvo::Obb>() {
  static const TypeInfo* const info = [] {
    using T = kelvo::Obb;
    StructTypeInfoImpl* i = NewValueRecord<T>("kelvo::Obb");
    i->AddField("transform", offsetof(T, transform), GetTypeInfo<kelvo::MatrixTransformRT>());
    i->AddField("halfExtents", offsetof(T, halfExtents), GetTypeInfo<kelvo::Simd>());
    i->Finalize();
    return i;
  }();
  return info;
}

}  // namespace SReflect
