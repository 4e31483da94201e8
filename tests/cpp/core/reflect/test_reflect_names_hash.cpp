/*
 * Pins the hash, naming and lookup rules on which type descriptions rest. Type ids are hashes of
 * type names, so the tests compare against literal 64-bit values and a changed hash or spelling
 * shows up at once. Further tests register types by hand, query the table of primitives, and
 * validate values against range attributes. The attribute lists hold plain pointers, and the tests
 * that allocate attributes also delete them.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "kelvo_core/reflect/reflect.h"

namespace test_reflect_names_hash {

namespace {

using namespace SReflect;

// Text of n bytes cut from a repeating 64-character alphabet.
std::string Sample(size_t n) {
  // 26 + 10 + 26 + 2 = 64 distinct characters, so two positions hold the same character when they
  // are a multiple of 64 apart.
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
  // Whole alphabets are appended until there is enough text, then the excess is cut. For n = 65
  // the loop runs twice, giving 128 characters, and the cut leaves 65, the last an 'a'. For n = 0
  // it does not run and the result is empty.
  std::string s;
  while (s.size() < n) s += alphabet;
  return s.substr(0, n);
}

TEST(ReflectHash, CityHash64MatchesVectorsOfEveryLengthClass) {
  // The empty text hashes to k2; the others cover 1-3, 4-7, 8-16, 17-32, 33-64 bytes and the
  // 64-byte block loop (one, two and more blocks, with and without a partial tail).
  struct Case {
    size_t length;
    uint64_t hash;
  };
  // The lengths sit on both sides of the class limits, for example 16 and 17, 32 and 33, 64 and
  // 65, so an off-by-one in choosing a branch changes a result.
  const Case cases[] = {
      {0, 0x9ae16a3b2f90404fULL},   {1, 0xb3454265b6df75e3ULL},   {2, 0xaa8d6e5242ada51eULL},
      {3, 0x24a5b3a074e7f369ULL},   {4, 0x1a5502de4a1f8101ULL},   {7, 0x3c40c92b1ccb7355ULL},
      {8, 0xfee9d22990c82909ULL},   {15, 0x687dfc2653bb2c1dULL},  {16, 0x54630bad7705cebdULL},
      {17, 0x9e2106c72d7793a8ULL},  {31, 0x06e388c9af6bb4dcULL},  {32, 0x0cf7d548b260f41aULL},
      {33, 0xc28e9ca56b951ebfULL},  {63, 0xe5eb4feae4be9f07ULL},  {64, 0x65e16c024f23e9faULL},
      {65, 0x6e91543c2ef1a59eULL},  {127, 0x540813038ca8a60fULL}, {128, 0x2cf993603cb082f3ULL},
      {129, 0x52c0f48b48c8dc8fULL}, {200, 0x6aab8228bfded3e1ULL},
  };
  for (const Case& c : cases) {
    const std::string s = Sample(c.length);
    EXPECT_EQ(CityHash64(s.data(), s.size()), c.hash) << "length " << c.length;
  }
  EXPECT_EQ(HashTypeName("double").value, 0x4cef1f8661c38fb1ULL);
  // Equal to the zero-length row above, so the terminating null is not among the hashed bytes.
  EXPECT_EQ(HashTypeName("").value, 0x9ae16a3b2f90404fULL);
  // Lowercase hex with leading zeros and no 0x prefix.
  EXPECT_EQ(FormatTypeId(TypeId{0xabcULL}), "0000000000000abc");
}

TEST(ReflectNames, ShortNamesAndNamespaceStripping) {
  struct Case {
    const char* input;
    const char* stripped;
  };
  // Qualifiers are dropped inside template arguments as well as at the front, while commas, spaces
  // and brackets stay. A leading "::" with no name before it is kept.
  const Case strip[] = {
      {"kelvo::DynamicArray<kelvo::prefab::ActorContactEntry>", "DynamicArray<ActorContactEntry>"},
      {"kelvo::NdArray<kelvo::Simd<double,4>,3>", "NdArray<Simd<double,4>,3>"},
      {"std::vector<std::string>", "vector<string>"},
      {"::x", "::x"},
      {"a::b", "b"},
      {"x<a::b, c::d>", "x<b, d>"},
      {"a:::b", "a:b"},
  };
  for (const Case& c : strip) EXPECT_STREQ(StripNamespaces(c.input), c.stripped) << c.input;

  EXPECT_STREQ(ShortTypeName("kelvo::Aabb"), "Aabb");
  EXPECT_STREQ(ShortTypeName("unsigned int"), "unsigned int");
  EXPECT_STREQ(ShortTypeName("kelvo::NdArray<double,2>"), "NdArray<double,2>");

  // A count of 0 means that the name has no count argument, so it gives "a<b>" rather than
  // "a<b,0>".
  EXPECT_STREQ(MakeTemplateTypeName("a", "b", 0), "a<b>");
  EXPECT_STREQ(MakeTemplateTypeName("a", "b", 3), "a<b,3>");
}

// 255 characters is the longest name accepted and 256 the first refused.
TEST(ReflectNames, ComposedNamesAreLimitedTo255Characters) {
  const std::string n255(255, 'x');
  EXPECT_EQ(std::string(ConcatTypeName(n255.c_str(), "", "", "", "", "")), n255);
  const std::string n256(256, 'x');
  // EXPECT_THROW checks just the type of an exception, so the text is compared in a catch block.
  // FAIL leaves the test if nothing was thrown.
  try {
    ConcatTypeName(n256.c_str(), "", "", "", "", "");
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Type name is too long");
  }
  // Six empty parts make an empty name, which is refused as well.
  EXPECT_THROW(ConcatTypeName("", "", "", "", "", ""), std::runtime_error);
}

// Two distinct C++ types to register under one name, and so under one id.
struct ClashA {};
struct ClashB {};

TEST(ReflectRegistry, ReportsTwoTypesUnderOneTypeId) {
  std::unique_ptr<StructTypeInfoImpl> first(MakeStructInfo("test::Clash", typeid(ClashA), 1, 1, true));
  testing::internal::CaptureStdout();
  // Declaring the same C++ type again under the same name is accepted silently. A report needs the
  // same id with a different typeid.
  std::unique_ptr<StructTypeInfoImpl> again(MakeStructInfo("test::Clash", typeid(ClashA), 1, 1, true));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  testing::internal::CaptureStdout();
  std::unique_ptr<StructTypeInfoImpl> other(MakeStructInfo("test::Clash", typeid(ClashB), 1, 1, true));
  const std::string out = testing::internal::GetCapturedStdout();
  // typeid names differ between compilers and the id is a hash, so the expected text is put
  // together at run time.
  const std::string expected = "[Simple Reflection] Attempting to declare type \"test::Clash\" with TypeId " +
                               std::to_string(HashTypeName("test::Clash").value) + ", but type \"" +
                               typeid(ClashA).name() + "\" is already declared with the same TypeId.";
  // rfind with position 0 can match at the start alone, so this is a prefix test. Whatever follows
  // the prefix on that line is left unchecked.
  EXPECT_EQ(out.rfind(expected, 0), 0u) << out;
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST(ReflectPrimitives, TableAndConversions) {
  EXPECT_STREQ(GetPrimitiveInfo(CT_double)->name, "double");
  EXPECT_STREQ(GetTypeInfo<uint8_t>()->nameWithNamespace, "uint8");
  // Pointers are compared here: the lookup by C++ type gives the same description object as the
  // table.
  EXPECT_EQ(GetTypeInfo<int64_t>(), GetPrimitiveInfo(CT_int64));
  // Where uint64_t is unsigned long, unsigned long long is a separate type of the same size, and
  // it must still map to the uint64 entry.
  EXPECT_EQ(GetTypeInfo<unsigned long long>(), GetPrimitiveInfo(CT_uint64));
  // A struct kind yields null here, whereas a string kind throws further down, so callers meet two
  // forms of refusal.
  EXPECT_EQ(MakePrimitiveInfo(CT_struct, "struct"), nullptr);
  struct Case {
    // Held as an int and cast at the call, so that the out-of-range 22 can stand beside real
    // enumerators.
    int kind;
    const char* message;
  };
  const Case failures[] = {{CT_string, "Not a primitive type"},
                           {CT_enum, "Not a primitive type"},
                           {22, "Invalid CoreType for GetPrimitiveInfo"}};
  for (const Case& c : failures) {
    try {
      GetPrimitiveInfo(static_cast<CoreType>(c.kind));
      FAIL() << c.kind;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_THROW(MakePrimitiveInfo(CT_string, "string"), std::runtime_error);

  const double d = 3.9;
  // The fraction is cut off, not rounded: 3.9 gives 3.
  EXPECT_EQ(GetTypeInfo<double>()->ToUInt64(&d), 3u);
  bool b = false;
  // 2 becomes true; taking just the lowest bit would give false.
  GetTypeInfo<bool>()->FromUInt64(2, &b);
  EXPECT_TRUE(b);
  const int8_t m1 = -1;
  // The sign is extended to 64 bits, so -1 in an int8 becomes 64 one bits, not 255.
  EXPECT_EQ(GetTypeInfo<int8_t>()->ToUInt64(&m1), ~0ULL);
  EXPECT_THROW(GetTypeInfo<std::string>()->ToUInt64(&d), std::runtime_error);
}

TEST(ReflectPrimitives, RangeAttributesValidate) {
  AttributeList ints;
  ints.Append(Attribute_IntRange::StaticTypeId(), new Attribute_IntRange(0, 10));
  // Both ends belong to the range: 0 and 10 pass, -1 and 11 fail.
  for (int32_t v : {0, 10}) EXPECT_TRUE(GetTypeInfo<int32_t>()->Validate(&v, ints)) << v;
  for (int32_t v : {11, -1}) EXPECT_FALSE(GetTypeInfo<int32_t>()->Validate(&v, ints)) << v;

  AttributeList bytes;
  bytes.Append(Attribute_UIntRange::StaticTypeId(), new Attribute_UIntRange(0, 300));  // 300 -> 44 as uint8
  // 44 passes and 45 fails, which shows that the bound is converted to the field's type before
  // comparing. Against an unconverted 300 any uint8 would pass.
  uint8_t u = 44;
  EXPECT_TRUE(GetTypeInfo<uint8_t>()->Validate(&u, bytes));
  u = 45;
  EXPECT_FALSE(GetTypeInfo<uint8_t>()->Validate(&u, bytes));

  AttributeList reals;
  reals.Append(Attribute_FloatRange::StaticTypeId(), new Attribute_FloatRange(0.0, 1.0));
  // NaN passes, which fits a check that rejects on v < min or v > max, as both comparisons are
  // false for NaN.
  const double nan = std::nan("");
  EXPECT_TRUE(GetTypeInfo<double>()->Validate(&nan, reals));
  const double two = 2.0;
  EXPECT_FALSE(GetTypeInfo<double>()->Validate(&two, reals));

  // A null attribute counts as absent.
  AttributeList nulls;
  nulls.Append(Attribute_DoNotSerialize::StaticTypeId(), nullptr);
  EXPECT_EQ(FindAttribute<Attribute_DoNotSerialize>(nulls), nullptr);
  // The test deletes what it allocated. "nulls" is left out because its entry holds no object.
  for (const AttributeList* list : {&ints, &bytes, &reals}) delete list->Entries()[0].attribute;
}

TEST(ReflectAttributes, KindIdsAreHashesOfTheirNames) {
  Attribute_Units a("kg"), b("m");
  // The id belongs to the kind of attribute, not its value, so "kg" and "m" share one.
  EXPECT_EQ(a.GetTypeId(), b.GetTypeId());
  EXPECT_EQ(a.GetTypeId(), HashTypeName("SReflect::Attribute_Units"));
  EXPECT_NE(a.GetTypeId(), Attribute_DoNotSerialize().GetTypeId());

  Attribute_IntRange range(1, 5);
  JsonValue json(JsonObject{});
  range.GetTypeInfo()->ToJson(&range, json);
  // Keys come out sorted, "max" before "min", although the constructor takes the minimum first.
  EXPECT_EQ(SerializeJson(json, false), "{\"max\":5,\"min\":1}");
}

}  // namespace

}  // namespace test_reflect_names_hash
