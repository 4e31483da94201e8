/*
 * Checks the core parameter records: JSON round trips, reflected descriptions, enum tables and the
 * validation of coordinate spaces. The typed suite takes its types from the library's own record
 * list, so a record added there gets both typed tests without a change here. The plain tests that
 * follow pin exact texts, accepted earlier names, enum numbers and error messages.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>

#include "../record_test_support.h"
#include "kelvo_core/records/core_records.h"

namespace test_core_records {

namespace {

using record_test::PerturbRecord;
using record_test::RecordName;

template <typename T>
class CoreRecordJson : public ::testing::Test {};

// Only declared, so that a type other than a RecordList fails to compile. The specialization below
// unpacks the list and passes its types on to googletest.
template <typename List>
struct ToTestTypes;
template <typename... T>
struct ToTestTypes<kelvo::RecordList<T...>> {
  using type = ::testing::Types<T...>;
};
using CoreRecordTypes = ToTestTypes<kelvo::CoreParameterRecords>::type;

// The third argument makes the test names show a name for each record instead of an index.
TYPED_TEST_SUITE(CoreRecordJson, CoreRecordTypes, RecordName);

// Every member of every record survives writing and reading back, and the text read back writes
// the same text again.
TYPED_TEST(CoreRecordJson, RoundTripsUnchanged) {
  using T = TypeParam;
  T changed{};
  PerturbRecord(changed, 0);
  // If the perturbed record still equalled the default, the second pass of the loop would repeat
  // the first and prove nothing.
  ASSERT_FALSE(changed == T{});
  for (const T& original : {T{}, changed}) {
    T read{};
    // A skipped member would go unnoticed if the target already held the right value. For the
    // changed original, the default target serves the same purpose.
    if (original == T{}) PerturbRecord(read, 7);  // reading must overwrite every member
    record_test::ExpectJsonRoundTrip(original, read, SReflect::ReportMissingFields | SReflect::ReportUnknownFields);
  }
}

// The description lists the table's fields in order, under their JSON names.
TYPED_TEST(CoreRecordJson, DescriptionFollowsTheTable) {
  EXPECT_TRUE(record_test::ExpectDescriptionFollowsTable<TypeParam>()->IsMemCopySafe());
}

TEST(CoreRecords, DefaultJsonText) {
  // Doubles are written with up to 17 significant digits, so 0.005 shows its binary rounding while
  // 0.25, which is exact, stays short.
  EXPECT_EQ(SReflect::ToJsonString(kelvo::GridSdfParams{}, false),
            R"({"boundaryPaddingDist":0.0050000000000000001,"minGridResolution":[6,6,6],"resolutionDelta":[0.25,0.25,0.25],)"
            R"("resolutionMode":"MeanEdge"})");
  EXPECT_EQ(SReflect::ToJsonString(kelvo::RoutingElement{}, false),
            R"({"coefficient":0,"index":0,"localPosition":[0,0,0],"type":"Waypoint"})");
  EXPECT_EQ(SReflect::ToJsonString(kelvo::ArticulatedDofInfo{}, false), R"({"offset":-1,"rotSize":0,"transSize":0})");
}

TEST(CoreRecords, SoftMaterialReadsEarlierNames) {
  SReflect::JsonValue json;
  // The earlier names appear as two member keys and as an enum value. ParseJson returns an empty
  // text on success.
  ASSERT_EQ(SReflect::ParseJson(R"({"type":"StableNeoHookean","stableNeoHookean":{"youngsModulus":5},)"
                                R"("activeStableNeoHookean":{"passiveIsotropic":{"poissonRatio":0.25}}})",
                                json),
            "");
  kelvo::SoftMaterialParams material;
  // Starting from another type proves that the earlier enum name was really read and that the
  // result is not a leftover.
  material.type = kelvo::SoftMaterialType::ARAP;
  EXPECT_EQ(SReflect::Deserialize(json, material), 0);
  EXPECT_EQ(material.type, kelvo::SoftMaterialType::NEO_HOOKEAN);
  EXPECT_EQ(material.neoHookean.youngsModulus, 5.0);
  EXPECT_EQ(material.activeNeoHookean.passiveIsotropic.poissonRatio, 0.25);
  const std::string text = SReflect::ToJsonString(material, false);
  // Earlier names are accepted on reading only; writing uses the current ones.
  EXPECT_NE(text.find(R"("neoHookean":)"), std::string::npos);
  EXPECT_NE(text.find(R"("type":"NeoHookean")"), std::string::npos);
  EXPECT_EQ(text.find("stable"), std::string::npos);
}

// Python-only values (a count, a DEFAULT alias) have no reflected name: a count is written as a
// number, an alias as the first name of its value.
TEST(CoreRecords, PythonOnlyValuesAreNotReflected) {
  auto count = kelvo::SoftMaterialType::COUNT;
  EXPECT_EQ(SReflect::ToJsonString(count, false), "6");
  auto invalid = kelvo::ArticulatedJointType::INVALID;
  // Unlike a count, this value has a reflected name and is written as text.
  EXPECT_EQ(SReflect::ToJsonString(invalid, false), R"("Invalid")");
  auto solver = kelvo::LinearSolverType::DEFAULT;
  EXPECT_EQ(SReflect::ToJsonString(solver, false), R"("Auto")");
}

TEST(CoreRecords, CoordinateSpaceAxesFollowTheirNumbering) {
  const auto& values = SReflect::EnumTable<kelvo::CoordinateSpaceAxes>::values;
  // Three axes can take different orthogonal directions in 6 * 4 * 2 = 48 ways, and the DEFAULT
  // alias at the end makes 49.
  ASSERT_EQ(values.size(), 49u);
  EXPECT_STREQ(values[0].pyName, "RUF");
  // The number holds one base-8 digit for each axis, X lowest: right 0, left 1, up 2, down 3,
  // forward 4, backward 5. RUF is 0 + 8 * 2 + 64 * 4 = 272, and BDL below is 5 + 8 * 3 + 64 * 1 =
  // 93.
  EXPECT_EQ(static_cast<int>(values[0].value), 272);
  EXPECT_STREQ(values[0].doc, "X-right, Y-up, Z-forward (Unity).");
  EXPECT_STREQ(values[47].pyName, "BDL");
  EXPECT_EQ(static_cast<int>(values[47].value), 93);
  EXPECT_STREQ(values[47].doc, "X-backward, Y-down, Z-left.");
  EXPECT_STREQ(values[48].pyName, "DEFAULT");
  EXPECT_EQ(values[48].value, kelvo::CoordinateSpaceAxes::FLU);
}

TEST(CoreRecords, CoordinateSpaceValidation) {
  struct Case {
    int axes;
    double unitsPerMeter;
    const char* message;  // null: valid
  };
  const char* kAxes = "CoordinateSpaceAxes must map X, Y, and Z to three different orthogonal directions.";
  const char* kUnits = "CoordinateSpace::unitsPerMeter must be finite and greater than zero.";
  // The rejected axes are right with left, which share one line, all three to the right, a valid
  // 140 with a higher bit set, and the digit 6, which is no direction. The entry with 0 axes and
  // 0.0 units shows that the axes are checked first. The smallest positive double, 5e-324, is
  // still a valid scale.
  const Case cases[] = {
      {140, 1.0, nullptr},      {132, 100.0, nullptr},  {336, 5e-324, nullptr}, {0 + 8 * 1 + 64 * 4, 1.0, kAxes},
      {0, 0.0, kAxes},          {512 + 140, 1.0, kAxes}, {6 + 8 * 2 + 64 * 4, 1.0, kAxes}, {140, 0.0, kUnits},
      {140, -0.0, kUnits},      {140, -1.0, kUnits},     {140, INFINITY, kUnits}, {140, NAN, kUnits},
  };
  for (const Case& c : cases) {
    kelvo::Error error;
    kelvo::CoordinateSpace::Validate({static_cast<kelvo::CoordinateSpaceAxes>(c.axes), c.unitsPerMeter}, error);
    if (c.message) {
      ASSERT_FALSE(error.IsOK()) << c.axes << " " << c.unitsPerMeter;
      EXPECT_STREQ(error.message, c.message);
    } else {
      EXPECT_TRUE(error.IsOK()) << c.axes << " " << c.unitsPerMeter;
    }
  }
  kelvo::Error earlier;
  earlier.Set("earlier", "file", 1);
  // Both fields are invalid, yet an error that is already set keeps its first message.
  kelvo::CoordinateSpace::Validate({static_cast<kelvo::CoordinateSpaceAxes>(0), 0.0}, earlier);
  EXPECT_STREQ(earlier.message, "earlier");
}

}  // namespace

}  // namespace test_core_records
