/*
 * Checks text formatting, the log channels with their callbacks and deferred delivery, the error
 * object that keeps its first failure, and the assertion report. Most tests install a capturing
 * callback, send a message through a function or macro, then compare the text, channel and
 * position that arrived; tests of the default output capture stdout instead. The log callback, the
 * assertion callback, the output hook and the channel switches are shared by the whole process, so
 * a test that changes one puts it back before it ends.
 */
#include <gtest/gtest.h>
#include <stdio_ext.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_core/utils/debug.h"
#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/format.h"
#include "kelvo_core/utils/log.h"

namespace test_format_log_assert {

namespace {

// The texts are copied into strings, so a test can compare them after the callback has returned
// and its pointers may no longer be valid.
struct Captured {
  kelvo::LogChannel channel;
  std::string message;
  std::string file;
  int line;
};

// Installs a capturing log callback for the test's lifetime and restores the default after.
class LogCapture {
 public:
  // The callback holds this object's address, so the capture must outlive the messages sent while
  // it is installed. A copy would receive nothing, and destroying it would remove the callback
  // early.
  LogCapture() {
    kelvo::SetLogCallback([this](kelvo::LogChannel c, const char* m, const char* f, int l) {
      messages.push_back({c, m, f, l});
    });
  }
  ~LogCapture() { kelvo::SetLogCallback(nullptr); }
  // Appended without a lock: a test that logs from another thread has to join it before this
  // thread logs or reads, as the deferred scope test does.
  std::vector<Captured> messages;
};

// Restores a channel's state after a test changes it.
class ChannelGuard {
 public:
  // The old state is read here, so the guard has to be built before the channel is switched.
  explicit ChannelGuard(kelvo::LogChannel c) : _channel(c), _enabled(kelvo::IsLogChannelEnabled(c)) {}
  ~ChannelGuard() { kelvo::EnableLogChannel(_channel, _enabled); }

 private:
  kelvo::LogChannel _channel;
  bool _enabled;
};

}  // namespace

TEST(FormatString, FormatsAndTerminates) {
  EXPECT_EQ(kelvo::FormatString("%d", 7), "7");
  EXPECT_EQ(kelvo::FormatString("%s", ""), "");
  // Each length must come back whole, with the terminator right behind the text: for 300
  // characters, at index 300.
  for (int length : {15, 16, 300}) {
    const std::string text = kelvo::FormatString("%s", std::string(length, 'x').c_str());
    EXPECT_EQ(text.size(), size_t(length));
    EXPECT_EQ(text.c_str()[length], '\0');
    EXPECT_EQ(text, std::string(length, 'x'));
  }
}

TEST(Log, DefaultLineLayoutAndTags) {
  struct Case {
    kelvo::LogChannel channel;
    const char* expected;
  };
  // The text holds a %s with no argument for it and must come out unchanged, so the default
  // callback may not use the message as a format. Values without a tag of their own, such as 9,
  // print like INFO.
  const Case cases[] = {
      {kelvo::LogChannel::VERBOSE, "f.cpp(12): [Kelvo] 50%s done\n"},
      {kelvo::LogChannel::INFO, "f.cpp(12): [Kelvo] 50%s done\n"},
      {kelvo::LogChannel::WARNING, "f.cpp(12): [Kelvo] [WARNING] 50%s done\n"},
      {kelvo::LogChannel::ERROR, "f.cpp(12): [Kelvo] [ERROR] 50%s done\n"},
      {static_cast<kelvo::LogChannel>(9), "f.cpp(12): [Kelvo] 50%s done\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    kelvo::DefaultLogCallback(c.channel, "50%s done\n", "f.cpp", 12);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
  }
}

// The hook runs before the line is written (an embedding flushes its own buffered output there), and
// the line leaves nothing in the stream's buffer: it is out before the next output of the process.
static std::atomic<int> g_hookCalls{0};
// Writes its mark without a newline or a flush, so the mark's place in the captured output shows
// when the hook ran.
static void MarkHook() {
  ++g_hookCalls;
  std::fputs("<hook>", stdout);
}

TEST(Log, DefaultCallbackRunsItsHookFirstAndFlushesTheLine) {
  kelvo::SetBeforeDefaultLogOutput(&MarkHook);
  testing::internal::CaptureStdout();
  kelvo::DefaultLogCallback(kelvo::LogChannel::WARNING, "whole\n", "f.cpp", 3);
  // Read before the capture ends: ending it flushes the stream, which would hide bytes still
  // waiting in the buffer.
  const size_t pending = __fpending(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  kelvo::SetBeforeDefaultLogOutput(nullptr);
  EXPECT_EQ(out, "<hook>f.cpp(3): [Kelvo] [WARNING] whole\n");
  EXPECT_EQ(pending, 0u);
  EXPECT_EQ(g_hookCalls.load(), 1);
  // With the hook cleared the line stands alone, and the counter keeps the 1 from the first call.
  testing::internal::CaptureStdout();
  kelvo::DefaultLogCallback(kelvo::LogChannel::INFO, "no hook\n", "f.cpp", 4);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "f.cpp(4): [Kelvo] no hook\n");
  EXPECT_EQ(g_hookCalls.load(), 1);
}

TEST(Error, ComposedTextsCountsAndTheFirstFailure) {
  kelvo::Error error;
  EXPECT_TRUE(KELVO_CHECK_COUNT(error, size_t(3), size_t(3), "The array must hold 3 values"));
  EXPECT_TRUE(error.IsOK());
  // The given count comes before the expected one in the arguments, while the text names the
  // expected one first.
  EXPECT_FALSE(KELVO_CHECK_COUNT(error, size_t(2), size_t(5), "The array must hold 5 values"));
  EXPECT_STREQ(error.message, "The array must hold 5 values: expected 5, given 2.");
  // The source file is named from the project root.
  EXPECT_STREQ(error.file, "tests/cpp/core/test_format_log_assert.cpp");
  KELVO_SET_ERROR_TEXT(error, "later %d", 1);  // the first failure wins
  EXPECT_STREQ(error.message, "The array must hold 5 values: expected 5, given 2.");
  // A composed text outlives its caller's string and is kept once.
  kelvo::Error a, b;
  KELVO_SET_ERROR_TEXT(a, "File '%s' is %s.", "x.h5", "odd");
  KELVO_SET_ERROR_TEXT(b, "File '%s' is %s.", "x.h5", "odd");
  EXPECT_STREQ(a.message, "File 'x.h5' is odd.");
  // Compares addresses, not characters: equal composed texts have to share one stored string.
  EXPECT_EQ(a.message, b.message);
}

TEST(Log, LogMessageAppendsExactlyOneNewlineWhenAsked) {
  LogCapture capture;
  // The last argument asks for the newline, which is added even behind an existing one: "a\n"
  // arrives as "a\n\n", while "b" with false stays as it is.
  kelvo::LogMessage(kelvo::LogChannel::INFO, "a\n", "x", 1, true);
  kelvo::LogMessage(kelvo::LogChannel::INFO, "b", "x", 2, false);
  ASSERT_EQ(capture.messages.size(), 2u);
  EXPECT_EQ(capture.messages[0].message, "a\n\n");
  EXPECT_EQ(capture.messages[1].message, "b");
}

TEST(Log, ChannelTableDefaultsAndInvalidChannels) {
  // These defaults hold only if earlier tests restored the channels they switched.
  EXPECT_FALSE(kelvo::IsLogChannelEnabled(kelvo::LogChannel::VERBOSE));
  EXPECT_TRUE(kelvo::IsLogChannelEnabled(kelvo::LogChannel::INFO));
  EXPECT_TRUE(kelvo::IsLogChannelEnabled(kelvo::LogChannel::WARNING));
  EXPECT_TRUE(kelvo::IsLogChannelEnabled(kelvo::LogChannel::ERROR));
  EXPECT_FALSE(kelvo::IsLogChannelEnabled(kelvo::LogChannel::COUNT));
  EXPECT_FALSE(kelvo::IsLogChannelEnabled(static_cast<kelvo::LogChannel>(-1)));

  LogCapture capture;
  // An invalid channel changes nothing and is reported as a warning. COUNT is itself outside the
  // valid range and shows up as 4 in the text.
  kelvo::EnableLogChannel(kelvo::LogChannel::COUNT, true);
  kelvo::EnableLogChannel(static_cast<kelvo::LogChannel>(-1), true);
  ASSERT_EQ(capture.messages.size(), 2u);
  EXPECT_EQ(capture.messages[0].channel, kelvo::LogChannel::WARNING);
  EXPECT_EQ(capture.messages[0].message, "Requested LogChannel (4) is invalid and will be ignored.\n");
  EXPECT_EQ(capture.messages[1].message, "Requested LogChannel (-1) is invalid and will be ignored.\n");
  EXPECT_FALSE(kelvo::IsLogChannelEnabled(kelvo::LogChannel::COUNT));

  // With WARNING switched off, the complaint about an invalid channel is dropped too, so the count
  // stays at 2.
  ChannelGuard warning(kelvo::LogChannel::WARNING);
  kelvo::EnableLogChannel(kelvo::LogChannel::WARNING, false);
  kelvo::EnableLogChannel(kelvo::LogChannel::COUNT, true);
  EXPECT_EQ(capture.messages.size(), 2u);
}

TEST(Log, MacroHonoursDisabledChannels) {
  LogCapture capture;
  KELVO_LOG_VERBOSE("hidden %d", 1);
  KELVO_LOG_INFO("shown %d", 2);
  ASSERT_EQ(capture.messages.size(), 1u);
  EXPECT_EQ(capture.messages[0].message, "shown 2\n");
  EXPECT_EQ(capture.messages[0].channel, kelvo::LogChannel::INFO);
}

TEST(Log, CallbackMayLogItself) {
  int depth = 0;
  std::vector<std::string> seen;
  kelvo::SetLogCallback([&](kelvo::LogChannel, const char* m, const char*, int) {
    seen.push_back(m);
    // Only the first call logs again; without the counter the callback would recurse without end.
    // The outer text is stored before the nested one arrives, and a logger holding a plain lock
    // during the call would hang here.
    if (depth++ == 0) KELVO_LOG_INFO("nested");
  });
  KELVO_LOG_INFO("outer");
  kelvo::SetLogCallback(nullptr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], "nested\n");
}

TEST(Log, DeferredScopeDeliversWhenTheOutermostScopeOfItsThreadEnds) {
  LogCapture capture;
  {
    kelvo::DeferredLogScope outer;
    KELVO_LOG_INFO("a");
    {
      // The end of this inner scope delivers nothing, which the empty list just after it shows.
      kelvo::DeferredLogScope inner;
      KELVO_LOG_WARNING("b");
    }
    EXPECT_TRUE(capture.messages.empty());
    std::thread([] { KELVO_LOG_INFO("other thread"); }).join();  // another thread's messages are not held
    ASSERT_EQ(capture.messages.size(), 1u);
    EXPECT_EQ(capture.messages[0].message, "other thread\n");
  }
  // The held messages follow the other thread's, in the order they were logged and with their own
  // channels.
  ASSERT_EQ(capture.messages.size(), 3u);
  EXPECT_EQ(capture.messages[1].message, "a\n");
  EXPECT_EQ(capture.messages[1].channel, kelvo::LogChannel::INFO);
  EXPECT_EQ(capture.messages[2].message, "b\n");
  EXPECT_EQ(capture.messages[2].channel, kelvo::LogChannel::WARNING);
}

TEST(Log, DeferredDeliveryRethrowsTheFirstFailureAfterDeliveringEverything) {
  std::vector<std::string> seen;
  kelvo::SetLogCallback([&](kelvo::LogChannel, const char* m, const char*, int) {
    seen.push_back(m);
    throw std::runtime_error("failed: " + std::string(m));
  });
  try {
    // Both messages are held, so the callback first runs, and throws, when this scope closes.
    kelvo::DeferredLogScope scope;
    KELVO_LOG_INFO("one");
    KELVO_LOG_INFO("two");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed: one\n");
  }
  // The second message arrived although the callback had already thrown on the first.
  EXPECT_EQ(seen, (std::vector<std::string>{"one\n", "two\n"}));
  // A scope left by an exception calls no callback: its messages go to the default output.
  seen.clear();
  testing::internal::CaptureStdout();
  try {
    kelvo::DeferredLogScope scope;
    KELVO_LOG_INFO("held while unwinding");
    // The callback installed above would throw again during unwinding, and an exception leaving a
    // destructor at that point ends the process.
    throw std::logic_error("leaving");
  } catch (const std::logic_error&) {
  }
  const std::string printed = testing::internal::GetCapturedStdout();
  kelvo::SetLogCallback(nullptr);
  EXPECT_TRUE(seen.empty());
  EXPECT_NE(printed.find("[Kelvo] held while unwinding"), std::string::npos) << printed;
}

TEST(Assert, TheReportReachesTheLogCallbackWithoutTheAssertionMutex) {
  // The callback asks another thread to take the assertion mutex (GetAssertCallback) and waits for it.
  bool mutexFree = false;
  std::thread probe;
  kelvo::SetLogCallback([&](kelvo::LogChannel, const char*, const char*, int) {
    // Shared with the probe thread, so the promise still exists if the callback stops waiting
    // before the probe gets through.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    probe = std::thread([done] {
      kelvo::GetAssertCallback();
      done->set_value();
    });
    // If the report held the mutex during this call, the probe would block, the wait would run out
    // after ten seconds and the flag would stay false: a failed test instead of a deadlock.
    mutexFree = finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  });
  EXPECT_TRUE(kelvo::ReportAssertionFailure("src.cpp", 7, "x"));
  probe.join();
  kelvo::SetLogCallback(nullptr);
  EXPECT_TRUE(mutexFree);
}

TEST(Assert, BoxedReportGoesToErrorChannel) {
  LogCapture capture;
  const std::string stars(77, '*');
  struct Case {
    const char* message;
    std::string messageLine;
  };
  // An empty message keeps its line in the box, with nothing behind the label.
  const Case cases[] = {{"", "    Message:   \n"}, {"Array size mismatch", "    Message:   Array size mismatch\n"}};
  for (const Case& c : cases) {
    capture.messages.clear();
    EXPECT_TRUE(kelvo::ReportAssertionFailure("src.cpp", 42, "a == b", c.message));
    ASSERT_EQ(capture.messages.size(), 1u);
    const Captured& got = capture.messages[0];
    EXPECT_EQ(got.channel, kelvo::LogChannel::ERROR);
    // Under the assertion header's path, not the failed check's. Units compiled in other folders may spell
    // the path differently (ccache with CCACHE_BASEDIR makes it relative to the compiling folder).
    EXPECT_TRUE(got.file.ends_with("kelvo_core/utils/debug.h")) << got.file;
    EXPECT_EQ(got.line, kelvo::AssertReportLine());
    EXPECT_EQ(got.message, "\n" + stars + "\nKELVO ASSERTION FAILURE:\n" + c.messageLine +
                               "    Expected:  (a == b)\n    Location:  src.cpp(42)\n" + stars + "\n\n");
  }
}

TEST(Assert, DisabledErrorChannelWritesNothingButStillAnswersTrue) {
  // Built before the switch below, so that it saves the enabled state.
  ChannelGuard guard(kelvo::LogChannel::ERROR);
  kelvo::EnableLogChannel(kelvo::LogChannel::ERROR, false);
  LogCapture capture;
  EXPECT_TRUE(kelvo::ReportAssertionFailure("src.cpp", 1, "false"));
  EXPECT_TRUE(capture.messages.empty());
}

TEST(Assert, FailedCheckNeverKillsTheProcessAndNestedChecksReturn) {
  LogCapture capture;
  int calls = 0;
  kelvo::SetAssertCallback([&](const char* e, const char* m, const char* f, int l) {
    ++calls;
    // The outer check enters with calls at 1 and fails a second check here; that one enters with
    // calls at 2, skips this line, is reported and returns. The outer report follows, giving two
    // calls and two messages.
    if (calls == 1) KELVO_ASSERT_MSG(false, "inner");  // a check failing inside the callback
    return kelvo::DefaultAssertCallback(e, m, f, l);
  });
  int after = 0;
  KELVO_ASSERT(1 + 1 == 3);
  after = 1;
  // Removed while calls still exists, since the callback refers to it.
  kelvo::SetAssertCallback(nullptr);
  EXPECT_EQ(after, 1);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(capture.messages.size(), 2u);
  // The depth went back to zero: a later report runs normally.
  EXPECT_TRUE(kelvo::ReportAssertionFailure("f", 1, "x"));
  EXPECT_EQ(capture.messages.size(), 3u);
}

TEST(Error, ExceptionText) {
  kelvo::Error ok;
  EXPECT_STREQ(KelvoErrorException(ok).what(), "OK");

  kelvo::Error error;
  // Set stores the text as given: %d stays in the message, unlike with the macro that composes its
  // text.
  error.Set("bad %d", "f", 12);
  error.Set("second failure is ignored", "g", 1);
  KelvoErrorException e(error);
  EXPECT_STREQ(e.what(), "f(12): bad %d");
  KelvoErrorException copy = e;
  EXPECT_STREQ(copy.what(), "f(12): bad %d");
  EXPECT_THROW(kelvo::ThrowIfError(error), KelvoErrorException);
  EXPECT_NO_THROW(kelvo::ThrowIfError(ok));
}

}  // namespace test_format_log_assert
