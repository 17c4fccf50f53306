// The panic mechanism itself: guards, the hook chain, named threads and backtraces.
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/panic.hpp"
#include "support/utf8_length.hpp"

namespace {

using tessavo::testing::char_count;

using tessavo::PanicInfo;

// Records every report while a test runs; the hook in place before is put back after.
class RecordingHook {
 public:
  // Saves the hook in place and installs one that records every report; the lambda captures this,
  // so the object must not move and must outlive any panic raised while it is installed.
  RecordingHook() : previous_(tessavo::take_panic_hook()) {
    tessavo::set_panic_hook([this](const PanicInfo& info) {
      // A panic on a spawned thread runs the hook on that thread, so appends are serialised
      // against seen() on the test thread.
      std::scoped_lock lock(mutex_);
      // The name is read inside the hook, so it tells which thread raised, such as "watcher" in
      // the SpawnThread test.
      seen_.push_back({info, tessavo::current_thread_name()});
    });
  }
  // Puts the saved hook back, so each test leaves the hook as it found it.
  ~RecordingHook() { tessavo::set_panic_hook(previous_); }
  struct Seen {
    PanicInfo info;
    std::string thread;
  };
  // Returns a copy taken under the lock, so callers can read it while the hook may still append.
  std::vector<Seen> seen() const {
    std::scoped_lock lock(mutex_);
    return seen_;
  }

 private:
  tessavo::PanicHook previous_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

struct GuardCase {
  const char* name;
  std::function<void()> body;
  std::string message;
  bool location_is_source;  // raised by panic(): file:line:column of the call
};

class CatchPanic : public ::testing::TestWithParam<GuardCase> {};

TEST_P(CatchPanic, TurnsEveryPayloadIntoItsMessageAndReportsItOnce) {
  RecordingHook hook;
  auto result = tessavo::catch_panic(GetParam().body);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), GetParam().message);
  const auto seen = hook.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].info.message, GetParam().message);
  // catch_panic runs the body on the calling thread, and the test's own thread reports as "main".
  EXPECT_EQ(seen[0].thread, "main");
  // Only panic() supplies a source location; any other thrown value is reported with "<unknown>".
  if (GetParam().location_is_source) {
    EXPECT_TRUE(seen[0].info.location.find("panic_test.cpp:") != std::string::npos)
        << seen[0].info.location;
  } else {
    EXPECT_EQ(seen[0].info.location, "<unknown>");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CatchPanic,
    ::testing::Values(GuardCase{"panic_call", [] { tessavo::panic("state was poisoned"); },
                                "state was poisoned", true},
                      GuardCase{"std_exception", [] { throw std::runtime_error("bad input"); },
                                "bad input", false},
                      GuardCase{"text_payload", [] { throw std::string("plain text"); },
                                "plain text", false},
                      GuardCase{"c_text_payload", [] { throw "c text"; }, "c text", false},
                      GuardCase{"number_payload", [] { throw 42; }, "unknown panic payload", false},
                      GuardCase{"panic_rethrown_by_the_body",
                                [] {
                                  try {
                                    tessavo::panic("raised once");
                                  } catch (...) {
                                    // Throwing the panic again still yields one report, with the
                                    // source location of the panic() call.
                                    throw;
                                  }
                                },
                                "raised once", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CatchPanicValue, PassesTheValueOrTheMessage) {
  RecordingHook hook;
  // A value-returning body yields its value, and the void body below yields a result that still
  // has_value.
  EXPECT_EQ(tessavo::catch_panic([] { return 7; }), 7);
  // The int return type gives this result the same value type as the call above, even though the
  // body never returns.
  auto failed = tessavo::catch_panic([]() -> int { tessavo::panic("no value"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no value");
  EXPECT_TRUE(tessavo::catch_panic([] {}).has_value());
  // Only the panicking call reaches the hook.
  EXPECT_EQ(hook.seen().size(), 1u);
}

TEST(PanicHookChain, NewHookCanCallThePreviousOne) {
  std::vector<std::string> calls;
  tessavo::PanicHook original = tessavo::take_panic_hook();
  tessavo::set_panic_hook([&](const PanicInfo&) { calls.push_back("first"); });
  // first is captured by value in the next hook, so the chain still works after set_panic_hook
  // replaces it.
  tessavo::PanicHook first = tessavo::take_panic_hook();
  tessavo::set_panic_hook([&, first](const PanicInfo& info) {
    calls.push_back("second");
    first(info);
  });
  (void)tessavo::catch_panic([] { tessavo::panic("x"); });
  // Restored before the expectation because both hooks capture calls by reference, and calls dies
  // at the end of the test.
  tessavo::set_panic_hook(original);
  EXPECT_EQ(calls, (std::vector<std::string>{"second", "first"}));
}

TEST(PanicHookChain, HookThatPanicsDoesNotRecurse) {
  tessavo::PanicHook original = tessavo::take_panic_hook();
  int calls = 0;
  tessavo::set_panic_hook([&](const PanicInfo&) {
    ++calls;
    // The hook panics during its own report; the expectations show that it is not entered again
    // and that the original message is still the result.
    tessavo::panic("hook failed");
  });
  auto result = tessavo::catch_panic([] { tessavo::panic("original"); });
  // Restored before ASSERT_FALSE, which would return early and leave installed a hook that refers
  // to the local calls.
  tessavo::set_panic_hook(original);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "original");
  EXPECT_EQ(calls, 1);
}

TEST(SpawnThread, RunsTheBodyUnderItsNameAndStackSize) {
  std::string name;
  std::size_t stack = 0;
  auto thread = tessavo::spawn_thread(
      "context-builder",
      [&] {
        name = tessavo::current_thread_name();
        pthread_attr_t attr;
        // pthread_getattr_np reads the attributes of the running thread, including the stack size
        // it actually got; the attributes must then be destroyed.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
      },
      8 * 1024 * 1024);
  ASSERT_TRUE(thread) << thread.error();
  // join returns true when the body finished without a panic; the next test sees false after one.
  EXPECT_TRUE(thread->join());
  EXPECT_EQ(name, "context-builder");
  // At least, not equal, because the system may round the size up.
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(SpawnThread, PanicEndsOnlyThatThreadAndIsReportedUnderItsName) {
  RecordingHook hook;
  auto thread = tessavo::spawn_thread("watcher", [] { tessavo::panic("watcher failed"); });
  ASSERT_TRUE(thread);
  // Only the worker ends: join returns false and the test goes on.
  EXPECT_FALSE(thread->join());
  const auto seen = hook.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].thread, "watcher");
  EXPECT_EQ(seen[0].info.message, "watcher failed");
}

TEST(SpawnThread, DroppedHandleLetsTheThreadFinish) {
  std::promise<void> done;
  auto finished = done.get_future();
  {
    // The handle is dropped at the closing brace, and the body must still run to completion.
    auto thread = tessavo::spawn_thread("detached", [&done] { done.set_value(); });
    ASSERT_TRUE(thread);
  }
  // Waits up to ten seconds for the dropped thread to set the promise.
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(SpawnThread, ImpossibleStackIsAnError) {
  auto thread = tessavo::spawn_thread(
      "huge", [] {}, std::size_t{1} << 52);
  ASSERT_FALSE(thread);
  EXPECT_FALSE(thread.error().empty());
}

TEST(ThreadName, MainThreadIsMain) { EXPECT_EQ(tessavo::current_thread_name(), "main"); }

std::string backtrace_at_depth(int depth, std::size_t max_chars) {
  // max_chars of npos asks for the whole backtrace, as the first call below does.
  if (depth == 0) return tessavo::capture_backtrace(max_chars);
  std::string text = backtrace_at_depth(depth - 1, max_chars);
  asm volatile("" ::: "memory");  // keeps the recursion from becoming a loop
  return text;
}

TEST(CaptureBacktrace, LongStackIsCutToExactlyTheLimit) {
  const std::string full = backtrace_at_depth(300, std::string::npos);
  // If 300 frames were not enough to pass 8000 characters, the cut below would prove nothing.
  ASSERT_GT(char_count(full), 8000u) << "the stack should be deep enough to need a cut";
  const std::string cut = backtrace_at_depth(300, 8000);
  EXPECT_EQ(char_count(cut), 8000u);
  // The cut text still holds frames of this recursion.
  EXPECT_NE(cut.find("backtrace_at_depth"), std::string::npos);
}

TEST(CaptureBacktrace, ShortStackIsKeptWhole) {
  // The default limit leaves this short stack whole; the search needs symbol names, and gtest's
  // generated test class name contains "CaptureBacktrace".
  const std::string text = tessavo::capture_backtrace();
  EXPECT_LT(char_count(text), 8000u);
  EXPECT_NE(text.find("CaptureBacktrace"), std::string::npos) << text;
}

}  // namespace
