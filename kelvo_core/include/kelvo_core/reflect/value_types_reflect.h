#pragma once

// Reflection descriptions of the core value types whose JSON text __repr__ and __str__ show.
// kelvo::NdArray<T,N> (Int3, Real2, Real3, Real6, Color) is covered generically in reflect.h.

#include "kelvo_core/math/value_types.h"
#include "kelvo_core/reflect/reflect.h"

namespace SReflect {

// Fixed array of four doubles "kelvo::Quaternion" (x, y, z, w), default (0, 0, 0, 1).
template <>
const TypeInfo* GetTypeInfo<kelvo::Quaternion>();
// Record "kelvo::TransformRT": "rotation" (the quaternion) and "translation" (three doubles).
template <>
const TypeInfo* GetTypeInfo<kelvo::TransformRT>();
// Fixed array of four doubles named "kelvo::Simd<double,4>".
template <>
const TypeInfo* GetTypeInfo<kelvo::Simd>();
// Record "kelvo::MatrixTransformRT": "rotation" (three Simd rows), "translation" (Simd).
template <>
const TypeInfo* GetTypeInfo<kelvo::MatrixTransformRT>();
// Record "kelvo::Aabb": "min" and "max", each written as three doubles.
template <>
const TypeInfo* GetTypeInfo<kelvo::Aabb>();
// Record "kelvo::Obb": "transform" (MatrixTransformRT) and "halfExtents" (Simd).
template <>
const TypeInfo* GetTypeInfo<kelvo::Obb>();

}  // namespace SReflect
