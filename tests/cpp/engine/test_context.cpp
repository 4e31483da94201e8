#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/context.h"
#include "kelvo_core/utils/error.h"

namespace test_context {

namespace {

// Runs `f` and returns the text of the KelvoErrorException it throws ("" when none).
template <typename F>
std::string ErrorTextOf(F f) {
  try {
    f();
  } catch (const KelvoErrorException& e) {
    return e.what();
  }
  return "";
}

TEST(Context, LifecycleAndMisuse) {
  ASSERT_EQ(kelvo::GetContext(), nullptr);
  EXPECT_NE(ErrorTextOf([] { kelvo::CheckContext(); }).find("context.cpp("), std::string::npos);
  EXPECT_NE(ErrorTextOf([] { kelvo::CheckContext(); }).find("): Ranvilor Physics is not initialized."),
            std::string::npos);
  EXPECT_NE(ErrorTextOf([] { kelvo::ShutdownGlobalContext(); }), "");

  kelvo::InitGlobalContext(2);
  kelvo::Context* context = kelvo::GetContext();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(ErrorTextOf([] { kelvo::CheckContext(); }), "");
  EXPECT_EQ(context->GetTaskScheduler().GetNumWorkerThreads(), kelvo::ResolveWorkerThreadCount(2));
  EXPECT_NE(ErrorTextOf([] { kelvo::InitGlobalContext(0); }).find("already initialized"), std::string::npos);
  EXPECT_EQ(kelvo::GetContext(), context);  // the failed second call left the first context alone

  context->ReleaseShape(kelvo::ShapeHandle{});  // an invalid handle is ignored
  kelvo::ShutdownGlobalContext();
  EXPECT_EQ(kelvo::GetContext(), nullptr);
  EXPECT_NE(ErrorTextOf([] { kelvo::ShutdownGlobalContext(); }).find("not initialized"), std::string::npos);
}

// A loop running when the context goes (a step on another thread, or a callback of the loop's own
// thread that shuts down) keeps the scheduler: its tasks still run on the workers.
TEST(Context, SharedSchedulerOutlivesShutdown) {
  EXPECT_EQ(kelvo::ShareGlobalTaskScheduler(), nullptr);
  kelvo::InitGlobalContext(2);
  std::shared_ptr<kelvo::TaskScheduler> kept = kelvo::ShareGlobalTaskScheduler();
  ASSERT_EQ(kept.get(), &kelvo::GetContext()->GetTaskScheduler());
  {
    kelvo::ScopedTaskScheduler scope(std::move(kept));
    std::unique_ptr<kelvo::Context> detached = kelvo::DetachGlobalContext();
    EXPECT_EQ(kelvo::GetContext(), nullptr);
    EXPECT_EQ(kelvo::ShareGlobalTaskScheduler(), nullptr);
    detached.reset();
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    std::atomic<int64_t> sum{0};
    std::atomic<bool> workerRan{false};
    const std::thread::id caller = std::this_thread::get_id();
    kelvo::ParallelForN("after shutdown", 1000, 1, [&](int i) {
      sum += i;
      if (std::this_thread::get_id() != caller) workerRan = true;
      {
        std::lock_guard<std::mutex> lock(mutex);
        threads.push_back(std::this_thread::get_id());
      }
      // The calling thread runs the last chunk first and then takes every chunk no worker has
      // started: it waits here (for 10 s at most) so that a live worker has the time to start one.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (i == 999 && !workerRan && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    });
    EXPECT_EQ(sum.load(), 999 * 1000 / 2);
    EXPECT_TRUE(std::any_of(threads.begin(), threads.end(),
                            [](std::thread::id id) { return id != std::this_thread::get_id(); }));
  }  // the last reference: the workers are joined here
  kelvo::InitGlobalContext(1);  // nothing of the old context is left in the way
  kelvo::ShutdownGlobalContext();
}

TEST(Context, WorkerCountResolution) {
  const int processors = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  const struct {
    int requested;
    int expected;
  } cases[] = {{0, 0}, {1, 1}, {-1, processors - 1}, {-100, processors - 1}, {processors + 50, processors}};
  for (const auto& c : cases) EXPECT_EQ(kelvo::ResolveWorkerThreadCount(c.requested), c.expected) << c.requested;
}

}  // namespace

namespace {

struct ContextScope {
  explicit ContextScope(int workers = 0) { kelvo::InitGlobalContext(workers); }
  ~ContextScope() { kelvo::ShutdownGlobalContext(); }
  kelvo::Context& operator*() const { return *kelvo::GetContext(); }
  kelvo::Context* operator->() const { return kelvo::GetContext(); }
};

TEST(Context, ShapeHandlesAreCountedExactly) {
  ContextScope context;
  kelvo::Error error;
  kelvo::ShapeHandle a = context->CreateSphereShape(kelvo::Real3{{0, 0, 0}}, 1.0, error);
  ASSERT_TRUE(error.IsOK());
  EXPECT_TRUE(a.IsValid());
  EXPECT_EQ(context->GetNumShapes(), 1);
  {
    kelvo::ShapeHandle b = context->CreatePlaneShape(kelvo::Real3{{0, 2, 0}}, 1.0, error);
    kelvo::ShapeHandle copy = b;
    EXPECT_NE(a.value, b.value);
    EXPECT_EQ(context->GetNumShapes(), 2);
  }  // the last copy of b is gone: counted out
  EXPECT_EQ(context->GetNumShapes(), 1);

  kelvo::ShapeHandle copy = a;
  context->ReleaseShape(a);
  EXPECT_EQ(context->GetNumShapes(), 0);
  context->ReleaseShape(a);                    // again: ignored
  context->ReleaseShape(kelvo::ShapeHandle(a.value));  // same value, no reference: foreign, ignored
  EXPECT_EQ(context->GetNumShapes(), 0);
  // The released handle still reaches its data through its own reference.
  const kelvo::Aabb box = context->GetShapeAabb(copy, error);
  EXPECT_TRUE(error.IsOK());
  EXPECT_EQ(box.max[0], 1.0);

  // A foreign handle after its context is gone does nothing harmful in a new context.
  kelvo::Error missing;
  context->GetShapeAabb(kelvo::ShapeHandle(12345), missing);
  EXPECT_FALSE(missing.IsOK());
}

TEST(Context, MeshShapesValidateTheirData) {
  ContextScope context;
  const double tet[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
  const int tetIndices[] = {0, 1, 2, 3};
  const int badIndices[] = {0, 1, 2, 4};
  const double nan[] = {0, 0, 0, 1, 0, 0, 0, std::nan(""), 0, 0, 0, 1};
  struct Case {
    kelvo::Span<const double> coordinates;
    kelvo::Span<const int> connectivity;
    bool tetrahedral;
    const char* message;  // null: accepted
  } cases[] = {
      {{tet, 12}, {tetIndices, 4}, true, nullptr},
      {{tet, 12}, {tetIndices, 3}, false, nullptr},  // one open triangle: a shape, but no rigid collider
      {{}, {}, true, "The mesh is empty"},
      {{tet, 11}, {tetIndices, 4}, true, "three values"},
      {{tet, 12}, {tetIndices, 3}, true, "four node indices"},
      {{tet, 12}, {badIndices, 4}, true, "existing node"},
      {{nan, 12}, {tetIndices, 4}, true, "not finite"},
  };
  for (const Case& c : cases) {
    kelvo::Error error;
    kelvo::ShapeHandle shape = c.tetrahedral ? context->CreateTetMeshShape(c.coordinates, c.connectivity, error)
                                             : context->CreateTriMeshShape(c.coordinates, c.connectivity, error);
    if (c.message == nullptr) {
      EXPECT_TRUE(error.IsOK()) << error.message;
      EXPECT_TRUE(shape.IsValid());
    } else {
      ASSERT_FALSE(error.IsOK());
      EXPECT_NE(std::string(error.message).find(c.message), std::string::npos) << error.message;
      EXPECT_FALSE(shape.IsValid());
    }
  }
}

TEST(Context, ScenesBecomeTombstones) {
  kelvo::CountedRef<kelvo::Scene> stale;
  {
    ContextScope context;
    kelvo::Scene* a = context->CreateScene("first");
    const kelvo::CountedRef<kelvo::Scene> held(a);  // keeps the tombstone past its destruction
    kelvo::Scene* b = context->CreateScene("");
    EXPECT_STREQ(a->GetName(), "first");
    EXPECT_STREQ(b->GetName(), "");
    EXPECT_NE(a->GetHandle(), b->GetHandle());
    EXPECT_EQ(context->GetScene(a->GetHandle()), a);
    EXPECT_EQ(context->GetNumScenes(), 2);
    context->DestroyScene(a);
    context->DestroyScene(a);        // again: ignored
    context->DestroyScene(nullptr);  // ignored
    EXPECT_FALSE(context->IsValidScene(a));
    EXPECT_EQ(context->GetScene(a->GetHandle()), nullptr);
    EXPECT_EQ(context->GetNumScenes(), 1);
    // The tombstone still answers, inertly.
    EXPECT_STREQ(a->GetName(), "first");
    a->GetDebugDraw().Enable(true);
    EXPECT_FALSE(a->GetDebugDraw().IsEnabled());
    kelvo::Error error;
    a->GetDebugDraw().EnableActor(kelvo::ActorHandle{{1}}, true, error);
    EXPECT_STREQ(error.message, "The scene has been destroyed.");
    stale = kelvo::CountedRef<kelvo::Scene>(b);
  }
  // Shutdown destroyed b; the reference keeps its tombstone.
  EXPECT_EQ(stale->GetDebugDraw().GatherData().lineVertices.positions.size, 0u);
}

TEST(Context, DebugDrawFeatures) {
  ContextScope context;
  kelvo::DebugDraw& draw = context->CreateScene("s")->GetDebugDraw();
  EXPECT_FALSE(draw.IsEnabled());
  const int axes = draw.FindFeature("WorldAxes");
  ASSERT_GE(axes, 0);
  EXPECT_EQ(draw.FindFeature("worldaxes"), -1);
  EXPECT_EQ(draw.GetFeatureName(axes), "WorldAxes");
  EXPECT_EQ(draw.GetFeatureName(-1), "");
  EXPECT_FALSE(draw.IsFeatureEnabled(draw.GetNumFeatures()));
  draw.EnableFeature(axes, true);  // remembered while the master switch is off
  EXPECT_EQ(draw.GatherData().lineVertices.positions.size, 0u);
  draw.Enable(true);
  const kelvo::DebugDrawData data = draw.GatherData();
  EXPECT_EQ(data.lineVertices.positions.size, 6u);
  EXPECT_EQ(data.lineVertices.colors.size, 6u);
  EXPECT_EQ(data.lineVertices.positions[1][0], 1.0);
  EXPECT_TRUE(data == data);
  EXPECT_FALSE(data == kelvo::DebugDrawData{});
}

TEST(Context, ThreadsAndEngineLogChannels) {
  {
    ContextScope context(2);
    const int workers = kelvo::ResolveWorkerThreadCount(2);
    EXPECT_EQ(context->GetNumThreads(), workers);
    EXPECT_EQ(context->IsSingleThreaded(), workers == 0);
    context->SetIsSingleThreaded(true);
    EXPECT_TRUE(context->IsSingleThreaded());
    EXPECT_EQ(context->GetNumThreads(), 0);
  }
  using kelvo::LogChannel;
  EXPECT_FALSE(kelvo::Context::IsLogChannelEnabled(LogChannel::VERBOSE));
  EXPECT_TRUE(kelvo::Context::IsLogChannelEnabled(LogChannel::WARNING));
  EXPECT_FALSE(kelvo::Context::IsLogChannelEnabled(LogChannel::COUNT));
  std::vector<std::string> messages;
  kelvo::Context::SetLogCallbackInternal([&](LogChannel, const char* message, const char*, int) {
    messages.push_back(message);
    throw std::runtime_error("a failing callback is reported, never propagated");
  });
  kelvo::Context::EnableLogChannelInternal(LogChannel::COUNT, true);
  kelvo::Context::EnableLogChannelInternal(static_cast<LogChannel>(-1), true);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Requested LogChannel (4) is invalid and will be ignored.\n");
  EXPECT_EQ(messages[1], "Requested LogChannel (-1) is invalid and will be ignored.\n");
  kelvo::Context::SetLogCallbackInternal({});
}

}  // namespace

}  // namespace test_context
