// Round trips through the binary form of the engine's reflected records.

#include <gtest/gtest.h>

#include "../core/reflect/reflect_test_values.h"
#include "kelvo/scene_records.h"

namespace test_binary_scene_records {

namespace {

template <typename... T>
struct List {};

// Every scene record but StepInfo, whose scene pointer has no reflected form, and the handles.
TEST(EngineBinary, SceneRecords) {
  reflect_test::ExpectBinaryRoundTripsOfAll(
      List<kelvo::Handle, kelvo::ShapeHandle, kelvo::BoundarySubsamplingParams, kelvo::SolverParams,
           kelvo::RecenteringParams, kelvo::RigidActorParams, kelvo::PerformanceStats, kelvo::SolverStats,
           kelvo::RecordingParams>{});
}

TEST(EngineBinary, Enumerations) { reflect_test::ExpectBinaryRoundTripsOfAll(kelvo::ActorEnums{}); }

// A record of bools is one block; a byte other than 0 or 1 in a bool is refused.
TEST(EngineBinary, BoolBlockRefusesOtherBytes) {
  const SReflect::TypeInfo* info = SReflect::GetTypeInfo<kelvo::RecordingParams>();
  ASSERT_TRUE(info->IsMemCopySafe());
  std::vector<uint8_t> bytes = SReflect::ToBinary(kelvo::RecordingParams::All(true));
  ASSERT_EQ(bytes, std::vector<uint8_t>(9, 1));
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::vector<uint8_t> bad = bytes;
    bad[i] = 2;
    kelvo::RecordingParams read = kelvo::RecordingParams::All(false);
    EXPECT_FALSE(SReflect::FromBinary(bad, read)) << i;
    EXPECT_EQ(SReflect::ToBinary(read), std::vector<uint8_t>(9, 0));
  }
}

}  // namespace

}  // namespace test_binary_scene_records
