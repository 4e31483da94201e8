/*
 * Checks the records that own model data against their views. MakeView gives spans that point into
 * the record, MakeData copies a view into a new record, and equality compares contents in both
 * forms. A view is therefore usable only while its record lives and keeps its storage. SampleModel
 * fills one model that the view and JSON tests share, and the last tests cover counts derived from
 * array sizes, with huge, negative and unknown input.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "kelvo_core/records/data_records.h"
#include "kelvo_core/utils/debug.h"

namespace test_data_records {

namespace {

using namespace kelvo;

ModelData SampleModel() {
  ModelData model;
  MeshData& mesh = model.mesh.emplace();
  mesh.nodesPerElement = 3;
  mesh.coordinates = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  mesh.connectivity = {0, 1, 2};
  mesh.skinning = SkinningData{1, {0, 1, 2}, {1.0, 1.0, 1.0}};
  // Copied after the skinning is set and then stripped of it, so the sample has one mesh with
  // skinning and one without.
  model.visualMesh = mesh;
  model.visualMesh->skinning.reset();
  auto& blending = model.blending.emplace();
  blending.PushBack(BlendingData{DynamicString("short"), {0, 1}, {0.5, 0.5}});
  // Forty characters are too long for the string's inline storage, so the sample holds both an
  // inline text and one on the heap.
  blending.PushBack(BlendingData{DynamicString(40, 'x'), {2, 3}, {0.25, 0.75}});
  model.constrainedNodes = DynamicArray<int32_t>{1, 2};
  model.elementFrameAxes = DynamicArray<double>{0, 0, 1};
  model.sphere = Sphere{Real3{{1, 2, 3}}, 0.5};
  GridSdfData& sdf = model.sdf.emplace();
  sdf.dims = Int3{{2, 1, 1}};
  sdf.values = {-1.0, 1.0};
  sdf.rotation = QuaternionIdentity();
  PerElementSoftMaterialData& material = model.material.emplace();
  material.type = SoftMaterialType::ARAP;
  material.arapStiffness = {1.0, 2.0};
  // Differs from the default, so a copy through a view must carry it, while the JSON text leaves
  // it out.
  model.experimentalDataDetected = true;
  return model;
}

TEST(DataRecords, ViewPointsIntoTheRecordAndCopiesBack) {
  const ModelData model = SampleModel();
  const ModelDataView view = MakeView(model);
  EXPECT_EQ(view.mesh->coordinates.data, model.mesh->coordinates.data());
  EXPECT_EQ(view.mesh->skinning->indices.data, model.mesh->skinning->indices.data());
  EXPECT_FALSE(view.visualMesh->skinning.has_value());
  // The view's entry shares the characters of the long text instead of copying them.
  EXPECT_EQ((*view.blending)[1].sourceShape.data(), (*model.blending)[1].sourceShape.data());
  // The view needs an array of its own, with a view for each entry. It is sized exactly to 2,
  // while appending gave the model's array room for 8.
  EXPECT_EQ(view.blending->capacity(), 2u);
  EXPECT_EQ(view.sdf->values.data, model.sdf->values.data());
  EXPECT_TRUE(view.experimentalDataDetected);

  const ModelData copy = MakeData(view);
  EXPECT_EQ(copy, model);
  EXPECT_NE(copy.mesh->coordinates.data(), model.mesh->coordinates.data());
  // Three nodes of three coordinates make 9, so the copy allocates no spare room.
  EXPECT_EQ(copy.mesh->coordinates.capacity(), 9u);
  EXPECT_EQ(MakeView(copy), view);  // contents, not addresses

  ModelData other = model;
  other.sdf->values[0] = 5.0;
  EXPECT_NE(MakeView(other), view);
  other = model;
  // Even an entry with only default values must make the records unequal, since the lengths are
  // now 3 and 2.
  other.blending->PushBack(BlendingData{});
  EXPECT_NE(MakeData(MakeView(other)), model);
}

TEST(DataRecords, EmptyOptionalsStayEmptyAndEmptyArraysStayPresent) {
  ModelData model;
  // Present but without entries, which is a different state from absent. The view has no storage
  // to show for it, so presence has to travel separately from the data pointer; the last check
  // would fail if it were lost.
  model.blending.emplace();
  const ModelDataView view = MakeView(model);
  EXPECT_FALSE(view.mesh.has_value());
  ASSERT_TRUE(view.blending.has_value());
  EXPECT_FALSE(view.blending->HasStorage());
  EXPECT_EQ(MakeData(view), model);
  EXPECT_NE(MakeData(view), ModelData{});
}

TEST(DataRecords, JsonRoundTripAndMemberNames) {
  const ModelData model = SampleModel();
  const std::string text = SReflect::ToJsonString(model, false);
  EXPECT_EQ(text.find("experimentalDataDetected"), std::string::npos);
  EXPECT_NE(text.find("\"visualMesh\""), std::string::npos);
  EXPECT_NE(text.find("\"negativeValueBounds\""), std::string::npos);
  SReflect::JsonValue json;
  ASSERT_EQ(SReflect::ParseJson(text, json), "");
  ModelData back;
  EXPECT_EQ(SReflect::Deserialize(json, back, SReflect::ReportMissingFields | SReflect::ReportUnknownFields), 0);
  ModelData expected = model;
  expected.experimentalDataDetected = false;  // never written
  EXPECT_EQ(back, expected);
  // Absent optional parts write no key at all, whereas the plain arrays and the string of a record
  // are written even when empty.
  EXPECT_EQ(SReflect::ToJsonString(ModelData{}, false), "{}");
  EXPECT_EQ(SReflect::ToJsonString(BlendingData{}, false), R"({"indices":[],"sourceShape":"","weights":[]})");
}

TEST(DataRecords, CountsNeverOverflowNorRead) {
  MeshDataView view;
  // Counts come from the element counts alone: a null span with a huge count is never read.
  view.coordinates = PySpan<const double>(nullptr, size_t(INT32_MAX) * 3 + 7);
  view.connectivity = PySpan<const int32_t>(nullptr, size_t(1) << 40);
  view.nodesPerElement = 1;
  // The division gives INT32_MAX + 2 nodes, since 7 extra coordinates hold two whole nodes, and
  // the result is clamped to what an int32 can hold. The element count, 2^40 / 1, is clamped in
  // the same way.
  EXPECT_EQ(view.GetNumNodes(), INT32_MAX);
  EXPECT_EQ(view.GetNumElements(), INT32_MAX);
  // A negative node count per element must give zero elements, not a negative count.
  view.nodesPerElement = INT32_MIN;
  EXPECT_EQ(view.GetNumElements(), 0);
  view.nodesPerElement = 3;
  view.connectivity.size = 7;
  // 7 / 3 leaves two whole elements; the odd index at the end is not counted.
  EXPECT_EQ(view.GetNumElements(), 2);
  EXPECT_FALSE(view.IsEmpty());
  // Two coordinates do not make one node, so the mesh counts as empty although its connectivity
  // still gives two elements.
  view.coordinates.size = 2;
  EXPECT_TRUE(view.IsEmpty());
}

TEST(DataRecords, MaterialCountOfAnUnknownTypeIsReportedAndZero) {
  PerElementSoftMaterialData material;
  material.poissonRatio = {0.3, 0.3};
  material.arapStiffness = {1.0};
  // The material type selects which array is counted: the default type uses the two Poisson
  // ratios, the type set below the single stiffness.
  EXPECT_EQ(material.GetNumElements(), 2);
  material.type = SoftMaterialType::ACTIVE_SHAPE_TARGETING_ARAP;
  EXPECT_EQ(material.GetNumElements(), 1);
  std::string reported;
  // The callback writes to a local string by reference, so it must be replaced before this test
  // returns.
  SetAssertCallback([&](const char*, const char* message, const char*, int) {
    reported = message;
    return false;
  });
  material.type = static_cast<SoftMaterialType>(-1);
  EXPECT_EQ(material.GetNumElements(), 0);
  SetAssertCallback({});
  EXPECT_EQ(reported, "Unexpected soft material type.");
}

}  // namespace

}  // namespace test_data_records
