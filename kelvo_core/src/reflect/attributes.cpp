/*
 * Builds the reflection descriptions of the attribute classes, so that attributes can be handled
 * through the same record descriptions as other structs. NewAttributeInfo fills in the lifetime
 * functions, and the macro then adds a kind's fields and finalizes the result. Each description is
 * made on first use inside a function-local static and kept from then on. A kind's description
 * asks for that of the Attribute base while it is being built, so the definitions need no start-up
 * order.
 */
#include "kelvo_core/reflect/attributes.h"

#include <cstddef>
#include <new>

#include "kelvo_core/reflect/descriptions.h"
#include "kelvo_core/reflect/reflect.h"

// Attribute classes are polymorphic; their member offsets come from offsetof, which g++
// supports for classes without virtual bases.
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace SReflect {
namespace {

// Record description of an attribute class: not mem-copy-safe, base SReflect::Attribute.
template <typename A>
StructTypeInfoImpl* NewAttributeInfo(const char* fullName, const StructTypeInfoImpl* base) {
  // The final false rules out raw byte copies: these classes hold a virtual table pointer, and
  // some hold strings or vectors. Finalize can clear that flag but cannot set it.
  StructTypeInfoImpl* info = MakeStructInfo(fullName, typeid(A), sizeof(A), alignof(A), false);
  // A kind without a default constructor leaves construct unset, and code that wants a default
  // value has to cope with that, as DefaultValue in descriptions.cpp does.
  if constexpr (std::is_default_constructible_v<A>) {
    info->construct = [](void* p) { ::new (p) A(); };
  }
  info->copyConstruct = [](void* d, const void* s) { ::new (d) A(*static_cast<const A*>(s)); };
  info->destroy = [](void* p) { static_cast<A*>(p)->~A(); };
  // The base sits at offset 0, the one offset AddBaseClass accepts, because inherited fields keep
  // their offsets unchanged. Attribute itself passes null and skips this step.
  if (base) info->AddBaseClass(base, 0);
  return info;
}

const StructTypeInfoImpl* AttributeBaseInfo() {
  // The initializer runs once even when threads race to it, and the description is never freed, so
  // pointers to it stay valid until the process ends.
  static const StructTypeInfoImpl* info = [] {
    StructTypeInfoImpl* i = NewAttributeInfo<Attribute>("SReflect::Attribute", nullptr);
    i->Finalize();
    return i;
  }();
  return info;
}

}  // namespace

const TypeInfo* Attribute::GetTypeInfo() const { return AttributeBaseInfo(); }
TypeId Attribute::GetTypeId() const {
  static const TypeId id = AttributeBaseInfo()->typeId;
  return id;
}

// Defines StaticTypeInfo/StaticTypeId of a kind; BODY adds the kind's fields to `info`.
#define SREFLECT_DEFINE_ATTRIBUTE_KIND(KIND, BODY)                                    \
  const TypeInfo* KIND::StaticTypeInfo() {                                            \
    static const TypeInfo* const description = [] {                                   \
      StructTypeInfoImpl* info = NewAttributeInfo<KIND>("SReflect::" #KIND, AttributeBaseInfo()); \
      BODY;                                                                           \
      info->Finalize();                                                               \
      return info;                                                                    \
    }();                                                                              \
    return description;                                                               \
  }                                                                                   \
  TypeId KIND::StaticTypeId() {                                                       \
    static const TypeId id = StaticTypeInfo()->typeId;                                \
    return id;                                                                        \
  }

// Kinds without fields pass (void)info as the body, which also keeps the expansion a valid
// statement. The others add their fields there, because Finalize follows the body directly and has
// to see them.
SREFLECT_DEFINE_ATTRIBUTE_KIND(Attribute_DoNotSerialize, (void)info)
SREFLECT_DEFINE_ATTRIBUTE_KIND(Attribute_DoNotSerializeDefaults,
                               info->AddField("recursive", offsetof(Attribute_DoNotSerializeDefaults, recursive),
                                              SReflect::GetTypeInfo<bool>()))
SREFLECT_DEFINE_ATTRIBUTE_KIND(Attribute_JsonString, (void)info)
SREFLECT_DEFINE_ATTRIBUTE_KIND(Attribute_IgnoreExtraneousFields, (void)info)
SREFLECT_DEFINE_ATTRIBUTE_KIND(Attribute_OnChanged, (void)info)
SREFLECT_DEFINE_ATTRIBUTE_KIND(Attribute_UIntRange,
                               info->AddField("min", offsetof(Attribute_UIntRange, min), SReflect::GetTypeInfo<uint64_t>());
                               info->AddField("max", offsetof(Attribute_UIntRange, max), SReflect::GetTypeInfo<uint64_t>()))
SREFLECT_DEFINE_ATTRIBUTE_KIND(Attribute_IntRange,
                               info->AddField("min", offsetof(Attribute_IntRange, min), SReflect::GetTypeInfo<int64_t>());
                               info->AddField("max", offsetof(Attribute_IntRange, max), SReflect::GetTypeInfo<int64_t>()))
SREFLECT_DEFINE_ATTRIBUTE_KIND(Attribute_FloatRange,
                               info->AddField("min", offsetof(Attribute_FloatRange, min), SReflect::GetTypeInfo<double>());
                               info->AddField("max", offsetof(Attribute_FloatRange, max), SReflect::GetTypeInfo<double>()))
SREFLECT_DEFINE_ATTRIBUTE_KIND(Attribute_Units,
                               info->AddField("units", offsetof(Attribute_Units, units), SReflect::GetTypeInfo<std::string>()))
SREFLECT_DEFINE_ATTRIBUTE_KIND(Attribute_PreviouslyKnownAs,
                               info->AddField("previousNames", offsetof(Attribute_PreviouslyKnownAs, previousNames),
                                              SReflect::GetTypeInfo<std::vector<std::string>>()))

}  // namespace SReflect
