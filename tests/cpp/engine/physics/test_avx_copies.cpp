// The rigid contacts' and stage's AVX copies (base/avx_target.h) do the baseline's operations in the same order, none
// fused: a contact scene stepped with them gives the baseline's state bit for bit.

#include <cstring>

#include "base/avx_target.h"
#include "physics_test_util.h"
#include "kelvo_core/utils/task_scheduler.h"

namespace test_avx_copies {

namespace {

using namespace physics_test;

// Three boxes resting on the ground (one on another) and a box tumbling onto them, stepped 60 times; its captured
// state.
kelvo::DynamicArray<uint8_t> SteppedScene() {
  PhysicsWorld world;
  AddGround(world);
  AddDynamic(world, Box(0.5, 0.5, 0.5), At(0.0, 0.5, 0.0));
  AddDynamic(world, Box(0.3, 0.3, 0.3), At(0.05, 1.3, 0.0));
  AddDynamic(world, Box(0.4, 0.2, 0.3), At(1.5, 0.2, 0.2));
  const BodyId tumbling = AddDynamic(world, Box(0.2, 0.3, 0.25), At(0.7, 1.8, 0.1, kelvo::RotationZ(0.6)));
  kelvo::Error e;
  world.SetVelocity(tumbling, Real3{{-0.5, -1.0, 0.2}}, Real3{{2.0, 1.0, -3.0}}, e);
  EXPECT_TRUE(e.IsOK());
  StepN(world, 60, 1.0 / 60);
  return CaptureOrFail(world);
}

struct CopiesCase {
  const char* name;
  int workers;  // 0: no scheduler
};

class AvxCopies : public ::testing::TestWithParam<CopiesCase> {};

TEST_P(AvxCopies, StepTheBaselinesBits) {
  if (!kelvo::kAvxRuns) GTEST_SKIP() << "the processor has no AVX";
  kelvo::TaskScheduler scheduler(GetParam().workers);
  kelvo::ScopedTaskScheduler scope(GetParam().workers > 0 ? &scheduler : nullptr);
  const kelvo::DynamicArray<uint8_t> avx = SteppedScene();
  kelvo::DynamicArray<uint8_t> baseline;
  {
    kelvo::BaselineCopiesOnly only;
    baseline = SteppedScene();
  }
  ASSERT_GT(avx.size(), 0u);
  ASSERT_EQ(avx.size(), baseline.size());
  EXPECT_EQ(std::memcmp(avx.data(), baseline.data(), avx.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Contacts, AvxCopies,
                         ::testing::Values(CopiesCase{"NoScheduler", 0}, CopiesCase{"TwoWorkers", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace test_avx_copies
