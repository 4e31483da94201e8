#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "kelvo/context.h"
#include "kelvo_core/utils/error.h"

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

TEST(Context, WorkerCountResolution) {
  const int processors = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  const struct {
    int requested;
    int expected;
  } cases[] = {{0, 0}, {1, 1}, {-1, processors - 1}, {-100, processors - 1}, {processors + 50, processors}};
  for (const auto& c : cases) EXPECT_EQ(kelvo::ResolveWorkerThreadCount(c.requested), c.expected) << c.requested;
}

}  // namespace
