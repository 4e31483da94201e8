/*
 * Checks how records described by field tables become type descriptions, JSON text and values
 * again. The sample records come first, followed by their table specializations, which must be
 * visible before a test asks for a description. Most tests fill a value, write it with
 * ToJsonString, or pass text through Read, which parses, deserializes and returns the error count
 * with the printed messages. The rest work on descriptions directly: building them by hand,
 * copying, validating, growing arrays and writing files. Descriptions are shared across tests, so
 * a test that alters one has to restore it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "kelvo_core/reflect/reflect.h"

// Test records described by their field tables, as every record of the system is.
namespace reflect_test {

// The numbers matter as well as the names: tests read a bare 1 as Box and ask for the name of 2.
enum class Shape : int32_t { Sphere = 0, Box = 1, NeoHookean = 2 };

// The defaults appear literally in the expected texts, and the count of 3 lies inside the range 0
// to 10 set in its table.
struct Inner {
  double stiffness = 1.0;
  int32_t count = 3;
};

// Mixes scalars, a string, an enumeration, optionals, a nested record, and growable and fixed
// arrays. A changed default also changes kDefaultBody below.
struct Body {
  double mass = 1.0;
  kelvo::DynamicString name;
  Shape shape = Shape::Sphere;
  std::optional<double> radius;
  Inner inner;
  kelvo::DynamicArray<double> weights;
  kelvo::NdArray<double, 3> offset{{0.0, 0.0, 0.0}};
  int32_t legacy = 0;
  // Kept out of the JSON by its table entry. The non-zero default lets tests see whether a read
  // touched it.
  int32_t secret = 5;
  std::optional<Inner> extra;
  kelvo::DynamicString payload;
};

// Holds two members of the same record type so that stripping defaults inside a record can be
// compared with keeping the record whole.
struct Flagged {
  bool include = true;
  Inner nested;
  Inner whole;
  double plain = 2.0;
};

struct Base {
  double stiffness = 1e6;
  int32_t actor = 0;
};
struct Derived : Base {
  // Hides Base::actor and has another type. Both members exist in the object, but the description
  // of Derived lists this one alone.
  kelvo::DynamicString actor;
  int32_t extra = 1;
};

// The edge case of a record with no fields, written as {}.
struct Empty {};

}  // namespace reflect_test

using reflect_test::Base;
using reflect_test::Body;
using reflect_test::Derived;
using reflect_test::Empty;
using reflect_test::Flagged;
using reflect_test::Inner;
using reflect_test::Shape;

// JSON carries the mixed-case name, such as "NeoHookean". The earlier name is accepted when
// reading, and a value read through it is written back under the current name.
template <>
struct SReflect::EnumTable<Shape> {
  static constexpr const char* name = "reflect_test::Shape";
  static constexpr auto values = SReflect::Fields(
      SReflect::Value(Shape::Sphere, "Sphere", "SPHERE", "A sphere."),
      SReflect::Value(Shape::Box, "Box", "BOX", "A box."),
      SReflect::Value(Shape::NeoHookean, "NeoHookean", "NEO_HOOKEAN", "Neo-Hookean.",
                      SReflect::PreviouslyKnownAs{"StableNeoHookean"}));
};

template <>
struct SReflect::RecordTable<Inner> {
  static constexpr const char* name = "reflect_test::Inner";
  // The range does not change what is written; Validate enforces it, also when Inner is nested in
  // another record.
  static constexpr auto fields = SReflect::Fields(
      SReflect::Field(&Inner::stiffness, "stiffness", "stiffness", "Stiffness.", SReflect::Units{"N/m"}),
      SReflect::Field(&Inner::count, "count", "count", "Count.", SReflect::IntRange{0, 10}));
};

template <>
struct SReflect::RecordTable<Body> {
  static constexpr const char* name = "reflect_test::Body";
  static constexpr const char* doc = "A body.";
  // Tests address these entries by position (2 is shape, 3 radius, 5 weights, 6 offset, 7 legacy)
  // and expect 11 of them, so inserting or moving one means updating those tests. The JSON text
  // does not depend on this order, because its keys are sorted.
  static constexpr auto fields = SReflect::Fields(
      SReflect::Field(&Body::mass, "mass", "mass", "Mass.", SReflect::Units{"kg"}),
      SReflect::Field(&Body::name, "name", "name", "Name."),
      SReflect::Field(&Body::shape, "shape", "shape", "Shape."),
      SReflect::Field(&Body::radius, "radius", "radius", "Optional radius."),
      SReflect::Field(&Body::inner, "inner", "inner", "Nested record."),
      SReflect::Field(&Body::weights, "weights", "weights", "Weights."),
      SReflect::Field(&Body::offset, "offset", "offset", "Offset.", SReflect::Units{"m"}),
      SReflect::Field(&Body::legacy, "legacy", "legacy", "Renamed.", SReflect::PreviouslyKnownAs{"oldLegacy"}),
      SReflect::Field(&Body::secret, "secret", "secret", "Never serialized.", SReflect::DoNotSerialize{}),
      SReflect::Field(&Body::extra, "extra", "extra", "Optional record."),
      SReflect::Field(&Body::payload, "payload", "payload", "Embedded JSON.", SReflect::JsonString{}));
};

template <>
struct SReflect::RecordTable<Flagged> {
  static constexpr const char* name = "reflect_test::Flagged";
  // Covers the attribute on a plain value and, on two records of one type, with true and with
  // false. "plain" has no attribute and is written even at its default.
  static constexpr auto fields = SReflect::Fields(
      SReflect::Field(&Flagged::include, "include", "include", "", SReflect::DoNotSerializeDefaults{}),
      SReflect::Field(&Flagged::nested, "nested", "nested", "", SReflect::DoNotSerializeDefaults{true}),
      SReflect::Field(&Flagged::whole, "whole", "whole", "", SReflect::DoNotSerializeDefaults{false}),
      SReflect::Field(&Flagged::plain, "plain", "plain", ""));
};

template <>
struct SReflect::RecordTable<Base> {
  static constexpr const char* name = "reflect_test::Base";
  static constexpr auto fields =
      SReflect::Fields(SReflect::Field(&Base::stiffness, "stiffness", "stiffness", ""),
                       SReflect::Field(&Base::actor, "actor", "actor", ""));
};

template <>
struct SReflect::RecordTable<Derived> {
  static constexpr const char* name = "reflect_test::Derived";
  using Base = reflect_test::Base;
  // The base's fields come first in the description, then these. ReplacesBaseField takes the
  // inherited "actor" out, leaving stiffness, extra, actor; two fields of one name are otherwise
  // refused.
  static constexpr auto fields =
      SReflect::Fields(SReflect::Field(&Derived::extra, "extra", "extra", ""),
                       SReflect::Field(&Derived::actor, "actor", "actor", "", SReflect::ReplacesBaseField{}));
};

template <>
struct SReflect::RecordTable<Empty> {
  static constexpr const char* name = "reflect_test::Empty";
  // An empty table still makes a valid record, whose description simply has no fields.
  static constexpr auto fields = SReflect::Fields();
};

namespace {

using namespace SReflect;

// ParseJson reports failure through a non-empty text. The check here marks the test as failed but
// does not stop it, so the value is returned either way.
JsonValue Parse(const std::string& text) {
  JsonValue v;
  const std::string error = ParseJson(text, v);
  EXPECT_EQ(error, "") << text;
  return v;
}

// Deserializes text into value; returns (error count, captured standard output).
template <typename T>
std::pair<int, std::string> Read(const std::string& text, T& value, DeserializeFlags flags = 0) {
  // Parsing comes before the capture, so the captured text holds what Deserialize prints. The
  // value keeps its earlier contents where the text says nothing, and several tests rely on that
  // by reading twice into one object.
  const JsonValue json = Parse(text);
  testing::internal::CaptureStdout();
  const int errors = SReflect::Deserialize(json, value, flags);
  return {errors, testing::internal::GetCapturedStdout()};
}

// The indented text of a default Body. Keys are sorted rather than in table order, whole doubles
// have no fraction, and a newline ends the text. The empty optionals radius and extra are absent,
// and so is secret, which is not serialized.
const char* const kDefaultBody =
    "{\n"
    "  \"inner\": {\n"
    "    \"count\": 3,\n"
    "    \"stiffness\": 1\n"
    "  },\n"
    "  \"legacy\": 0,\n"
    "  \"mass\": 1,\n"
    "  \"name\": \"\",\n"
    "  \"offset\": [\n"
    "    0,\n"
    "    0,\n"
    "    0\n"
    "  ],\n"
    "  \"payload\": \"\",\n"
    "  \"shape\": \"Sphere\",\n"
    "  \"weights\": []\n"
    "}\n";

TEST(ReflectRecords, TableBuildsTheDescription) {
  // The cast holds because Body has a RecordTable and so is described as a struct; the next line
  // checks the kind.
  const auto* info = static_cast<const StructTypeInfoImpl*>(GetTypeInfo<Body>());
  EXPECT_EQ(info->coreType, CT_struct);
  EXPECT_STREQ(info->name, "Body");
  EXPECT_EQ(info->sizeInBytes, sizeof(Body));
  ASSERT_EQ(info->fields.size(), 11u);
  EXPECT_STREQ(info->fields[2]->type->name, "Shape");
  // Ties the offset in the description to the real layout of Body, through which fields are
  // reached at run time.
  EXPECT_EQ(info->fields[2]->offset, MemberOffset<Body>(&Body::shape));
  EXPECT_STREQ(info->fields[3]->type->nameWithNamespace, "std::optional<double>");
  EXPECT_STREQ(info->fields[3]->type->name, "optional<double>");
  EXPECT_STREQ(info->fields[5]->type->nameWithNamespace, "kelvo::DynamicArray<double>");
  EXPECT_STREQ(info->fields[6]->type->nameWithNamespace, "kelvo::NdArray<double,3>");
  EXPECT_STREQ(info->fields[6]->type->name, "NdArray<double,3>");
  EXPECT_STREQ(FindAttribute<Attribute_Units>(info->fields[0]->attributes)->units.c_str(), "kg");
  // Body owns strings and arrays, so copying its bytes would leave two objects sharing storage.
  // Inner holds just a double and an int32 and can be copied that way.
  EXPECT_FALSE(info->IsMemCopySafe());
  EXPECT_TRUE(GetTypeInfo<Inner>()->IsMemCopySafe());
  EXPECT_STREQ(GetTypeInfo<kelvo::DynamicArray<kelvo::DynamicString>>()->name, "DynamicArray<DynamicString>");
  EXPECT_STREQ(GetTypeInfo<std::vector<std::string>>()->name, "vector<string>");
  // The table also serves the Python binder: member pointers, names and docstrings.
  constexpr auto& legacy = Get<7>(RecordTable<Body>::fields);
  // Evaluated by the compiler, so the table has to stay constexpr for this to build.
  static_assert(legacy.member == &Body::legacy);
  EXPECT_STREQ(legacy.pyName, "legacy");
  EXPECT_STREQ(legacy.doc, "Renamed.");
}

TEST(ReflectRecords, ExactJsonText) {
  Body body;
  EXPECT_EQ(ToJsonString(body), kDefaultBody);

  body.mass = 0.1;
  body.radius = 2.5;
  body.shape = Shape::NeoHookean;
  body.weights.PushBack(1e300);
  body.name = "a\"b\\c/d\n\x01";
  // The compact form has neither spaces nor a final newline.
  const std::string compact = ToJsonString(body, false);
  EXPECT_EQ(compact,
            "{\"inner\":{\"count\":3,\"stiffness\":1},\"legacy\":0,\"mass\":0.10000000000000001,"
            "\"name\":\"a\\\"b\\\\c/d\\n\\u0001\",\"offset\":[0,0,0],\"payload\":\"\",\"radius\":2.5,"
            "\"shape\":\"NeoHookean\",\"weights\":[1.0000000000000001e+300]}");

  struct Case {
    double value;
    const char* text;
  };
  // Whole values print without a fraction, others with 17 significant digits, enough to restore
  // the exact double. The last two rows are 2^53 - 1 and 2^53, the end of the range in which a
  // double holds each integer exactly.
  const Case numbers[] = {{1.0, "1\n"},
                          {0.1, "0.10000000000000001\n"},
                          {-3.0, "-3\n"},
                          {9007199254740991.0, "9007199254740991\n"},
                          {9007199254740992.0, "9007199254740992\n"}};
  for (const Case& c : numbers) EXPECT_EQ(ToJsonString(c.value), c.text);
  EXPECT_EQ(ToJsonString(int32_t{-5}), "-5\n");
  EXPECT_EQ(ToJsonString(Empty{}), "{}\n");
  // The largest uint64 appears as -1, since its bits are written as a signed 64-bit integer.
  EXPECT_EQ(ToJsonString(uint64_t{~0ULL}, false), "-1");
}

TEST(ReflectRecords, NonFiniteNumbersRaiseOverflow) {
  for (double bad : {INFINITY, -INFINITY, NAN}) {
    Body body;
    // The bad number sits inside an array inside the record, so the exception must travel out
    // through both. JSON has no form for infinity or NaN.
    body.offset[1] = bad;
    try {
      ToJsonString(body);
      FAIL();
    } catch (const std::overflow_error& e) {
      EXPECT_STREQ(e.what(), "json: !finite");
    }
  }
}

TEST(ReflectRecords, RoundTripAndPreviousValues) {
  Body body;
  body.mass = 7.25;
  body.name = "box";
  body.shape = Shape::Box;
  body.radius = 0.5;
  body.inner.count = 9;
  body.weights = {1.0, 2.0, 3.0};
  body.offset = {{1.0, -2.0, 3.5}};
  body.extra = Inner{4.0, 2};
  const std::string text = ToJsonString(body);

  Body back;
  // Differs from the default 5 that body holds, so a read that touched the field would show.
  back.secret = 11;
  // With both report flags set, zero errors means that the written text names exactly the fields
  // the reader expects.
  auto [errors, out] = Read(text, back, ReportMissingFields | ReportUnknownFields);
  EXPECT_EQ(errors, 0) << out;
  EXPECT_EQ(out, "");
  EXPECT_EQ(ToJsonString(back), text);
  EXPECT_EQ(back.secret, 11);  // not serialized, not read

  // Null empties an optional; a missing optional keeps its value.
  std::tie(errors, out) = Read("{\"radius\": null}", back);
  // The first read gave both optionals a value. Null cleared radius, while extra, not mentioned in
  // the text, kept its own.
  EXPECT_FALSE(back.radius.has_value());
  EXPECT_TRUE(back.extra.has_value());
  // A value read into an empty optional record starts from the record's defaults.
  back.extra.reset();
  std::tie(errors, out) = Read("{\"extra\": {\"count\": 6}}", back);
  // Must stop the test on failure, because the lines below dereference the optional.
  ASSERT_TRUE(back.extra.has_value());
  EXPECT_EQ(back.extra->count, 6);
  EXPECT_EQ(back.extra->stiffness, 1.0);
}

TEST(ReflectRecords, MissingAndUnknownFieldMessages) {
  Body body;
  auto [errors, out] = Read("{\"mass\": 2, \"bogus\": 1, \"secret\": 3}", body, ReportMissingFields | ReportUnknownFields);
  // Every field but mass, secret (not serialized) and the three optionals is reported missing.
  EXPECT_EQ(errors, 7 + 2) << out;
  EXPECT_NE(out.find("[Simple Reflection] Missing json field 'name' in reflect_test::Body object\n"), std::string::npos);
  EXPECT_EQ(out.find("Missing json field 'radius'"), std::string::npos);
  EXPECT_EQ(out.find("Missing json field 'secret'"), std::string::npos);
  EXPECT_NE(out.find("[Simple Reflection] JSON data for object [reflect_test::Body] contains unknown field name "
                     "[bogus]. It may be a typo or it may be a field that was removed from the code. Please correct "
                     "the JSON file or resave it. When resaved, any unsupported fields will be lost.\n"),
            std::string::npos);
  // A field that exists but is not serialized gets its own message, distinct from that for an
  // unknown name.
  EXPECT_NE(out.find("[Simple Reflection] JSON data for object [reflect_test::Body] contains field [secret], which "
                     "is marked as 'do not serialize'. Please correct the JSON file or resave it. When resaved, any "
                     "unsupported fields will be lost.\n"),
            std::string::npos);
  EXPECT_EQ(body.mass, 2.0);
  // The 3 in the text was reported and not stored.
  EXPECT_EQ(body.secret, 5);

  // Without flags nothing is reported.
  std::tie(errors, out) = Read("{\"bogus\": 1}", body);
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(out, "");

  Empty empty;
  std::tie(errors, out) = Read("{\"a\": 1, \"b\": 2}", empty, ReportUnknownFields);
  // One error for each unknown member, not one for the whole object.
  EXPECT_EQ(errors, 2);
}

TEST(ReflectRecords, WrongKindsAreCountedAndLeaveFieldsUnchanged) {
  Body body;
  // Moved off the default 3, so the later comparison can tell a field left alone from one reset to
  // its default.
  body.inner.count = 4;
  auto [errors, out] = Read(
      "{\"mass\": \"heavy\", \"inner\": [1], \"weights\": {\"a\": 1}, \"offset\": [1, 2], \"shape\": 3.5,"
      " \"legacy\": 3.0, \"name\": 17, \"radius\": true}",
      body);
  // One error for each of the eight members. "legacy" fails although 3.0 is whole: a number
  // written with a decimal point does not count as an integer.
  EXPECT_EQ(errors, 8) << out;
  // The message quotes the JSON library's own text, in which is<...>() names the kind the field
  // wanted.
  EXPECT_NE(out.find("[Simple Reflection] Failure while getting json field 'mass': '\"type mismatch! call "
                     "is<type>() before get<type>()\" && is<double>()'. Is the field type correct? Is there an extra "
                     "comma in the json?\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[Simple Reflection] Array is the wrong size (got:2, expected:3)\n"), std::string::npos);
  // This kind comes from legacy, the object kind below from inner, and the array kind from
  // weights.
  EXPECT_NE(out.find("is<int64_t>()"), std::string::npos);
  EXPECT_NE(out.find("is<object>()"), std::string::npos);
  EXPECT_NE(out.find("is<array>()"), std::string::npos);
  // The expected text is the default one with its 10 characters "count": 3 replaced by "count": 4,
  // the value set before the failed read.
  EXPECT_EQ(ToJsonString(body), std::string(kDefaultBody).replace(std::string(kDefaultBody).find("\"count\": 3"), 10,
                                                                    "\"count\": 4"));
  // The value had the wrong kind, and the optional stays empty rather than holding a default.
  EXPECT_FALSE(body.radius.has_value());

  // The wrong kind at the top level is one failure of the whole read.
  int32_t number = 9;
  std::tie(errors, out) = Read("\"text\"", number);
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(number, 9);
  // At the top level there is no field to name, so the message names the type instead.
  EXPECT_EQ(out,
            "[Simple Reflection] Failure while deserializing type 'int32': \"type mismatch! call is<type>() before "
            "get<type>()\" && is<int64_t>()\n");
  // Later fields are still read after a failed one.
  std::tie(errors, out) = Read("{\"mass\": \"x\", \"name\": \"kept\"}", body);
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(std::string(body.name.c_str()), "kept");
}

TEST(ReflectRecords, UntrustedInputNeverCrashes) {
  // 100000 levels of nesting are refused by the parser with an error text.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  JsonValue v;
  EXPECT_NE(ParseJson(deep, v), "");
  std::string deepObject;
  for (int i = 0; i < 100000; ++i) deepObject += "{\"inner\":";
  deepObject += "1" + std::string(100000, '}');
  EXPECT_NE(ParseJson(deepObject, v), "");
  EXPECT_NE(ParseJson("[1e999]", v), "");  // overflows to infinity
  // Text after a complete value is an error, not ignored.
  EXPECT_NE(ParseJson("{} x", v), "");

  // Nested records as deep as the parser allows are read by their types' depth only.
  std::string nested;
  // 90 levels are within the parser's limit, which Read confirms by expecting an empty error text.
  for (int i = 0; i < 90; ++i) nested += "{\"inner\":";
  nested += "1" + std::string(90, '}');
  Body body;
  auto [errors, out] = Read(nested, body, ReportUnknownFields);  // "inner" is unknown inside Inner
  // The first "inner" is Body's field and the second is unknown to Inner. Reading stops there, so
  // the 88 levels below add no errors.
  EXPECT_EQ(errors, 1);

  // A long array resizes a growable container to exactly its length; a fixed one refuses it.
  std::string longArray = "[0";
  // Starts at 1 because the text already holds "[0", giving 100000 elements in total.
  for (int i = 1; i < 100000; ++i) longArray += ",1";
  longArray += "]";
  std::tie(errors, out) = Read("{\"weights\": " + longArray + ", \"offset\": " + longArray + "}", body);
  EXPECT_EQ(body.weights.size(), 100000u);
  // The single error comes from offset, whose three elements cannot grow; weights takes the same
  // text without complaint.
  EXPECT_EQ(errors, 1);
  EXPECT_NE(out.find("Array is the wrong size (got:100000, expected:3)"), std::string::npos);
}

TEST(ReflectRecords, PreviouslyKnownAsForFields) {
  Body body;
  auto [errors, out] = Read("{\"oldLegacy\": 4}", body, ReportUnknownFields);
  EXPECT_EQ(body.legacy, 4);
  // One member in the text and one field found: the counts agree, so the old name is not reported.
  EXPECT_EQ(errors, 0);
  // With more members than fields found, the old name counts as unknown too.
  std::tie(errors, out) = Read("{\"oldLegacy\": 5, \"bogus\": 1}", body, ReportUnknownFields);
  EXPECT_EQ(body.legacy, 5);
  // Two members but one field found, so both names are reported, although the value under the old
  // name was still taken.
  EXPECT_EQ(errors, 2);
  std::tie(errors, out) = Read("{\"oldLegacy\": 4, \"legacy\": 8}", body);
  EXPECT_EQ(body.legacy, 8);  // the current name wins
}

TEST(ReflectEnums, LookupRulesAndNumbers) {
  const auto* info = static_cast<const EnumTypeInfoImpl*>(GetTypeInfo<Shape>());
  struct Case {
    const char* text;
    Shape expected;
    int errors;
  };
  // Current names match in any letter case, earlier names exactly. An empty text is no error. A
  // number must be unquoted and whole: 1 gives Box, while "1" and 1.5 are errors.
  const Case cases[] = {
      {"\"Box\"", Shape::Box, 0},
      {"\"neohookean\"", Shape::NeoHookean, 0},
      {"\"BOX\"", Shape::Box, 0},
      {"\"StableNeoHookean\"", Shape::NeoHookean, 0},
      {"\"stableneohookean\"", Shape::Sphere, 1},  // old names never ignore case
      {"\"\"", Shape::Sphere, 0},
      {"\"Cone\"", Shape::Sphere, 1},
      {"\"1\"", Shape::Sphere, 1},
      {"1", Shape::Box, 0},
      {"1.5", Shape::Sphere, 1},
  };
  for (const Case& c : cases) {
    Shape s = Shape::Sphere;
    auto [errors, out] = Read(c.text, s);
    EXPECT_EQ(s, c.expected) << c.text;
    EXPECT_EQ(errors, c.errors) << c.text << out;
  }
  Shape s = Shape::Sphere;
  auto [errors, out] = Read("\"Cone\"", s);
  EXPECT_EQ(out, "[Simple Reflection] Enum value 'Cone' not found, using default\n");

  // A value without a name is written as its number and reads back as that number.
  Shape unnamed = static_cast<Shape>(7);
  EXPECT_EQ(ToJsonString(unnamed, false), "7");
  Shape back = Shape::Sphere;
  std::tie(errors, out) = Read(ToJsonString(unnamed, false), back);
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(back, unnamed);

  EXPECT_STREQ(info->GetValueName(2), "NeoHookean");
  // An unknown number gives an empty string, not null.
  EXPECT_STREQ(info->GetValueName(9), "");
  EXPECT_EQ(info->FindValue("PRISMATIC"), nullptr);
  // Finds no entry, yet reading an empty text above counts no error, so the reader treats the
  // empty text apart from a failed lookup.
  EXPECT_EQ(info->FindValue(""), nullptr);
}

TEST(ReflectEnums, BuilderRefusesDuplicatesAndClashingAliases) {
  // Built by hand under its own name, so the refusals can be tried without touching the
  // description of Shape.
  std::unique_ptr<EnumTypeInfoImpl> e(MakeEnumInfo("reflect_test::Joint", typeid(Shape), GetPrimitiveInfo(CT_int32)));
  e->AddValue("Free", 0);
  e->AddValue("Prismatic", 1);
  // Runs the callable and returns the text of its exception, or "no exception", so that a missing
  // throw shows up as a plain mismatch.
  auto message = [](auto&& f) {
    try {
      f();
    } catch (const std::runtime_error& ex) {
      return std::string(ex.what());
    }
    return std::string("no exception");
  };
  // "free" clashes with "Free" because names are compared without regard to case; the different
  // number does not help.
  EXPECT_EQ(message([&] { e->AddValue("free", 2); }), "Attempting to add the same enum value more than once!");
  EXPECT_EQ(e->FindValue("PRISMATIC")->value, 1u);
  // These two can live on the stack because both are refused and the description keeps no pointer
  // to them.
  Attribute_PreviouslyKnownAs emptyName(std::string(""));
  Attribute_PreviouslyKnownAs clash(std::string("FREE"));
  EXPECT_EQ(message([&] { e->AddAttribute(&emptyName); }), "Empty string not allowed for attribute PreviouslyKnownAs.");
  EXPECT_EQ(message([&] { e->AddAttribute(&clash); }), "Enum alias name clashes with an existing item or alias name.");
  EXPECT_EQ(message([&] { e->AddAttribute(nullptr); }), "Attribute must not be null.");
  // An attribute belongs to the value added last, here Prismatic, which is why "Slider" then finds
  // 1.
  auto* alias = new Attribute_PreviouslyKnownAs(std::string("Slider"));
  e->AddAttribute(alias);
  EXPECT_EQ(e->FindValue("Slider")->value, 1u);
  auto* units = new Attribute_Units("m");
  auto* units2 = new Attribute_Units("m");
  e->AddAttribute(units);
  // A second attribute is refused for its kind, even though it is a separate object.
  EXPECT_EQ(message([&] { e->AddAttribute(units2); }), "Adding an attribute of the same type more than once");
  // The test allocated these and deletes them itself, including the refused one.
  delete alias;
  delete units;
  delete units2;
}

TEST(ReflectRecords, DoNotSerializeDefaults) {
  Flagged f;
  // include, nested and whole equal their defaults and drop out, so even the record marked false
  // is omitted while nothing in it differs.
  EXPECT_EQ(ToJsonString(f, false), "{\"plain\":2}");
  f.include = false;
  f.nested.count = 5;
  f.whole.count = 6;
  // "nested" strips recursively: only its differing member stays; "whole" stays whole.
  EXPECT_EQ(ToJsonString(f, false),
            "{\"include\":false,\"nested\":{\"count\":5},\"plain\":2,\"whole\":{\"count\":6,\"stiffness\":1}}");
  Flagged back;
  back.include = false;
  auto [errors, out] = Read("{\"plain\": 3}", back);
  // The default is true, so this shows that nothing was reset. Text written without defaults
  // therefore restores a record just when it is read into a fresh one.
  EXPECT_FALSE(back.include);  // absent members keep the value the record had
}

TEST(ReflectRecords, JsonStringFields) {
  Body body;
  // Text that holds a JSON object is embedded as JSON and loses its spaces.
  body.payload = "{\"k\": [1, 2]}";
  EXPECT_NE(ToJsonString(body, false).find("\"payload\":{\"k\":[1,2]}"), std::string::npos);
  // Valid JSON too, but a bare number stays an ordinary string in quotes.
  body.payload = "42";
  EXPECT_NE(ToJsonString(body, false).find("\"payload\":\"42\""), std::string::npos);
  Body back;
  auto [errors, out] = Read("{\"payload\": {\"z\": 1, \"a\": [true]}}", back);
  EXPECT_EQ(errors, 0);
  // Reading turns the object back into compact text with sorted keys, so the original spacing and
  // key order are not kept.
  EXPECT_EQ(std::string(back.payload.c_str()), "{\"a\":[true],\"z\":1}");
}

TEST(ReflectRecords, DerivedRecordReplacesInheritedField) {
  const auto* info = static_cast<const StructTypeInfoImpl*>(GetTypeInfo<Derived>());
  // Two fields from Base minus the replaced actor, plus two of its own, make three.
  ASSERT_EQ(info->fields.size(), 3u);
  EXPECT_STREQ(info->fields[0]->name, "stiffness");
  EXPECT_STREQ(info->fields[2]->name, "actor");
  // Tells the string member of Derived from the int32 of the same name in Base.
  EXPECT_EQ(info->fields[2]->type, GetTypeInfo<kelvo::DynamicString>());
  ASSERT_EQ(info->baseClasses.size(), 1u);
  Derived d;
  d.actor = "arm";
  EXPECT_EQ(ToJsonString(d, false), "{\"actor\":\"arm\",\"extra\":1,\"stiffness\":1000000}");

  // Builder refusals.
  auto* base = static_cast<const StructTypeInfoImpl*>(GetTypeInfo<Base>());
  std::unique_ptr<StructTypeInfoImpl> s(MakeStructInfo("reflect_test::Other", typeid(Derived), 8, 8, true));
  // The base is refused at offset 8 and accepted at offset 0 on the next line.
  EXPECT_THROW(s->AddBaseClass(base, 8), std::runtime_error);
  s->AddBaseClass(base, 0);
  // The name already came in with the base, and a second field of that name is refused.
  EXPECT_THROW(s->AddField("actor", 0, GetTypeInfo<int32_t>()), std::runtime_error);
  // Holds the same characters as the inherited field's name but at another address. RemoveField
  // refuses it, so equal text alone is not enough.
  const std::string sameChars = "actor";
  EXPECT_THROW(s->RemoveField(sameChars.c_str()), std::runtime_error);
  auto* units = new Attribute_Units("x");
  // No field has been added yet, so the last one is inherited, and its object is shared with the
  // description of Base. That is why the attribute must be taken out again below.
  s->AddAttribute(units);  // goes to the last inherited field
  EXPECT_EQ(s->fields.back()->attributes.Entries().size(), 1u);
  EXPECT_TRUE(s->attributes.empty());
  // Refused although the names differ, since both descriptions were made for the C++ type Derived.
  EXPECT_THROW(s->AddBaseClass(static_cast<const StructTypeInfoImpl*>(GetTypeInfo<Derived>()), 0),
               std::runtime_error);  // the same type as itself
  // Remove the attribute again before the base's shared field outlives this test.
  const_cast<AttributeList&>(s->fields.back()->attributes) = AttributeList();
  // Deleted after the shared list was emptied, so no description is left pointing at freed memory.
  delete units;
}

TEST(ReflectVectors, GrowthFollowsTheArrayRule) {
  const auto* info = static_cast<const ArrayTypeInfo*>(GetTypeInfo<kelvo::DynamicArray<double>>());
  kelvo::DynamicArray<double> a;
  info->SetNumElements(&a, 3);
  // Growing from nothing allocates exactly what is asked for.
  EXPECT_EQ(a.capacity(), 3u);
  kelvo::DynamicArray<double> b;
  // Reallocate and Resize to the same number leave no spare room, so the next request has to grow
  // the array.
  b.Reallocate(5);
  b.Resize(5);
  info->SetNumElements(&b, 6);
  // One element past a full capacity of 5 gives 8, leaving room for further growth.
  EXPECT_EQ(b.capacity(), 8u);
  kelvo::DynamicArray<double> c;
  c.Reallocate(5);
  c.Resize(5);
  info->SetNumElements(&c, 20);
  // A request far beyond the old capacity is met exactly: 20, not more.
  EXPECT_EQ(c.capacity(), 20u);

  // Reading a shorter array shortens; a longer one appends defaults and reads them.
  kelvo::DynamicArray<Inner> items;
  items.Resize(3);
  auto [errors, out] = Read("[{\"count\": 1}]", items);
  // Three elements shrink to the one in the text.
  EXPECT_EQ(items.size(), 1u);
  std::tie(errors, out) = Read("[{}, {\"count\": 2}]", items);
  ASSERT_EQ(items.size(), 2u);
  // The array grows from one to two. The new element takes its count from the text and its
  // stiffness from the defaults of Inner.
  EXPECT_EQ(items[1].count, 2);
  EXPECT_EQ(items[1].stiffness, 1.0);

  std::vector<std::string> names;
  std::tie(errors, out) = Read("[\"a\", \"b\"]", names);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

TEST(ReflectRecords, CopyAndValidateThroughDescriptions) {
  Body a, b;
  a.name = "copied";
  a.weights = {1.0, 2.0};
  a.radius = 3.0;
  // Source first, then destination.
  GetTypeInfo<Body>()->CopyValue(&a, &b);
  EXPECT_EQ(ToJsonString(a), ToJsonString(b));
  // The list passed in is empty; the ranges come from the attributes on the fields themselves.
  EXPECT_TRUE(GetTypeInfo<Body>()->Validate(&b, AttributeList()));
  b.inner.count = 11;  // IntRange{0, 10} on the field
  // 11 is one above the maximum, and the failure of a nested field makes the outer record invalid.
  EXPECT_FALSE(GetTypeInfo<Body>()->Validate(&b, AttributeList()));
}

TEST(ReflectJsonFiles, WriteIsAtomicAndFailuresAreReported) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test runs at the same time apart.
  const fs::path dir = fs::temp_directory_path() / ("sreflect_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "body.json").string();
  Body body;
  ASSERT_TRUE(WriteJsonFile(&body, GetTypeInfo<Body>(), path.c_str(), true));
  // Binary mode avoids newline translation, so the bytes can be compared exactly.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), kDefaultBody);

  // A writer that throws leaves the existing file as it was and no temporary behind.
  body.mass = NAN;
  EXPECT_THROW(WriteJsonFile(&body, GetTypeInfo<Body>(), path.c_str(), true), std::overflow_error);
  std::ifstream again(path, std::ios::binary);
  std::stringstream kept;
  kept << again.rdbuf();
  EXPECT_EQ(kept.str(), kDefaultBody);
  // One entry, body.json, so the failed write left no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // Made finite again, so that the failures below come from the path and not from the value.
  body.mass = 1.0;
  const std::string missing = (dir / "no" / "such" / "dir.json").string();
  testing::internal::CaptureStdout();
  // Missing parent directories are not created; the result is false and a message.
  EXPECT_FALSE(WriteJsonFile(&body, GetTypeInfo<Body>(), missing.c_str(), true));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Simple Reflection] Failed to open JSON file for writing: " + missing + "\n");
  // A path that is a directory cannot be replaced: reported, nothing left behind.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(WriteJsonFile(&body, GetTypeInfo<Body>(), dir.string().c_str(), false));
  // Here the failure shows in the return value, and standard output stays empty.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  fs::remove_all(dir);
}

TEST(ReflectDescribe, TypeDescriptionsAsJson) {
  JsonValue dictionary;
  // Turns the default JsonValue into an object and adds an entry under the type's full name.
  GetTypeInfo<double>()->AddTypeDescription(dictionary);
  const std::string id = FormatTypeId(GetTypeInfo<double>()->typeId);
  EXPECT_EQ(SerializeJson(dictionary, false),
            "{\"double\":{\"alignment\":8,\"attributes\":{},\"coreType\":\"CT_double\",\"name\":\"double\","
            "\"nameWithNamespace\":\"double\",\"sizeInBytes\":8,\"typeId\":\"" +
                id + "\"}}");
  JsonValue all;
  // Describing a record also adds the types it uses, both those of its fields and those of their
  // attributes, as the two lookups below show.
  GetTypeInfo<Body>()->AddTypeDescription(all);
  const JsonObject& types = all.get<JsonObject>();
  EXPECT_TRUE(types.count("reflect_test::Shape"));
  EXPECT_TRUE(types.count("SReflect::Attribute_Units"));
  EXPECT_EQ(types.at("kelvo::NdArray<double,3>").get<JsonObject>().at("numElements").get<double>(), 3.0);
  // The key is present for the fixed array and absent for the growable one, whose length is not
  // part of the type.
  EXPECT_FALSE(types.at("kelvo::DynamicArray<double>").get<JsonObject>().count("numElements"));
  // Includes secret: leaving a field out of the data does not leave it out of the description.
  EXPECT_EQ(types.at("reflect_test::Body").get<JsonObject>().at("fields").get<JsonArray>().size(), 11u);
}

}  // namespace
