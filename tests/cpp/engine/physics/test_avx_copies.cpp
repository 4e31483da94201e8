// The AVX copies (base/avx_target.h) do the baseline's operations in the same order, none fused: a contact scene
// stepped with them gives the baseline's state bit for bit. The rigid contacts' and stage's copies, and the
// articulated bodies' (a body's evaluation, its link contacts' search, kinematics and Hessian) with the dense LDLT of
// its joint-space system.

#include <cstring>

#include "base/avx_target.h"
#include "bodies/articulated/articulated_body.h"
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

// A free-floating body of five boxes (a torso, two legs on ball and hinge joints, an arm that folds onto the torso),
// its joints held by the pose controller's springs, dropped tilted onto the ground: feet on the ground and links
// against each other. Stepped 40 times; its captured state.
kelvo::DynamicArray<uint8_t> SteppedArticulatedScene() {
  PhysicsWorld world;
  AddGround(world);
  using kelvo::ArticulatedJointType;
  struct LinkCase {
    ArticulatedJointType type;
    int parent;
    Real3 at, half, axis;
  };
  const LinkCase links[] = {
      {ArticulatedJointType::FREE, -1, Real3{{0.0, 0.0, 0.0}}, Real3{{0.15, 0.25, 0.1}}, Real3{{0, 0, 1}}},
      {ArticulatedJointType::SPHERICAL, 0, Real3{{-0.1, -0.3, 0.0}}, Real3{{0.06, 0.2, 0.06}}, Real3{{0, 0, 1}}},
      {ArticulatedJointType::REVOLUTE, 1, Real3{{0.0, -0.42, 0.0}}, Real3{{0.05, 0.2, 0.05}}, Real3{{1, 0, 0}}},
      {ArticulatedJointType::SPHERICAL, 0, Real3{{0.1, -0.3, 0.0}}, Real3{{0.06, 0.2, 0.06}}, Real3{{0, 0, 1}}},
      {ArticulatedJointType::REVOLUTE, 0, Real3{{0.2, 0.2, 0.0}}, Real3{{0.2, 0.04, 0.04}}, Real3{{0, 0, 1}}},
  };
  ArticulatedBodyDesc desc;
  desc.worldFromRoot = At(0.0, 0.75, 0.0, kelvo::RotationZ(0.3));
  for (const LinkCase& c : links) {
    ArticulatedLinkDesc link;
    link.mass = 8.0 * c.half[0] * c.half[1] * c.half[2] * 1000.0;
    const Real3 com{{0.0, c.parent < 0 ? 0.0 : -c.half[1], 0.0}};
    link.comLocal = com;
    const double a = c.half[0] * c.half[0], b = c.half[1] * c.half[1], d = c.half[2] * c.half[2];
    link.inertia = kelvo::Real6{{link.mass * (b + d) / 3, 0.0, 0.0, link.mass * (a + d) / 3, 0.0, link.mass * (a + b) / 3}};
    link.shape = Box(c.half[0], c.half[1], c.half[2]);
    link.linkFromShape.translation = com;
    desc.links.push_back(link);
    desc.joints.push_back(Joint(c.type, c.parent, c.at, c.axis));
  }
  kelvo::Error e;
  const ArticulatedBodyId id = world.CreateArticulatedBody(desc, e);
  EXPECT_TRUE(e.IsOK());
  ArticulatedBody* body = world.Bodies().FindArticulated(id, e);
  if (body == nullptr) return {};
  ArticulatedController c;
  c.joint.assign(desc.links.size(), TrackingGains{1e3, 1e1, -1.0});
  c.linkPos.assign(desc.links.size(), TrackingGains{});
  c.linkRot.assign(desc.links.size(), TrackingGains{});
  c.target = c.previousTarget = body->pose;
  c.target.back() = 1.2;  // (the arm folds onto the torso)
  c.targetVelocity.assign(body->pose.size(), 0.0);
  body->controller = c;
  StepN(world, 40, 0.01);
  return CaptureOrFail(world);
}

struct CopiesCase {
  const char* name;
  int workers;  // 0: no scheduler
  kelvo::DynamicArray<uint8_t> (*scene)();
};

class AvxCopies : public ::testing::TestWithParam<CopiesCase> {};

TEST_P(AvxCopies, StepTheBaselinesBits) {
  if (!kelvo::kAvxRuns) GTEST_SKIP() << "the processor has no AVX";
  kelvo::TaskScheduler scheduler(GetParam().workers);
  kelvo::ScopedTaskScheduler scope(GetParam().workers > 0 ? &scheduler : nullptr);
  const kelvo::DynamicArray<uint8_t> avx = GetParam().scene();
  kelvo::DynamicArray<uint8_t> baseline;
  {
    kelvo::BaselineCopiesOnly only;
    baseline = GetParam().scene();
  }
  ASSERT_GT(avx.size(), 0u);
  ASSERT_EQ(avx.size(), baseline.size());
  EXPECT_EQ(std::memcmp(avx.data(), baseline.data(), avx.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Contacts, AvxCopies,
                         ::testing::Values(CopiesCase{"NoScheduler", 0, SteppedScene},
                                           CopiesCase{"TwoWorkers", 2, SteppedScene},
                                           CopiesCase{"ArticulatedNoScheduler", 0, SteppedArticulatedScene},
                                           CopiesCase{"ArticulatedTwoWorkers", 2, SteppedArticulatedScene}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace test_avx_copies
