// The installed hook: every panic leaves one crash report and one "panic" log line, then
// the hook that was there before still runs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

#include "common/panic.hpp"
#include "diagnostics/crash.hpp"
#include "scratch.hpp"
#include "support/utf8_length.hpp"

namespace {

using tessavo::testing::char_count;

namespace fs = std::filesystem;
using nlohmann::json;
using tessavo::testing::read_file;
using tessavo::testing::read_lines;
using tessavo::testing::ScopedEnv;
using tessavo::testing::ScratchDir;

// Counts runs of the hook that was in place before install_panic_hook; it is atomic because the
// panic_in_a_thread case raises on a spawned thread, and SetUp zeroes it so every case can expect
// exactly 1.
std::atomic<int> g_previous_hook_calls{0};

class PanicHook : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // SetUpTestSuite runs once for each suite built on this fixture, PanicHook and PanicHookCases
    // alike, so the flag keeps the hook chain from being built a second time.
    static std::once_flag installed;
    std::call_once(installed, [] {
      // Stands for the default hook that the shell's hook chains to.
      tessavo::set_panic_hook([](const tessavo::PanicInfo&) { ++g_previous_hook_calls; });
      // Must come after set_panic_hook, so that the counting hook is already in place for
      // install_panic_hook to chain to.
      tessavo::diagnostics::install_panic_hook();
    });
  }
  void SetUp() override {
    // A fresh scratch folder for each test, so the log and the crash reports read below hold only
    // what this test raised.
    env.set("TESSAVO_LOG_DIR", (scratch / "logs").string());
    g_previous_hook_calls = 0;
  }
  // json::parse throws on a report that is not valid JSON, so a malformed report fails the test
  // instead of being skipped.
  std::vector<json> reports() const {
    std::vector<json> out;
    for (const auto& path : tessavo::diagnostics::list_crash_reports())
      out.push_back(json::parse(read_file(path)));
    return out;
  }
  std::vector<json> panic_lines() const {
    std::vector<json> out;
    // Other events share this log, so only the "panic" lines are kept.
    for (const auto& line : read_lines(scratch / "logs/rust-shell.jsonl")) {
      auto parsed = json::parse(line);
      if (parsed["event"] == "panic") out.push_back(parsed);
    }
    return out;
  }
  ScopedEnv env;
  ScratchDir scratch;
};

struct HookCase {
  const char* name;
  std::function<void()> body;
  std::string message;
};

class PanicHookCases : public PanicHook, public ::testing::WithParamInterface<HookCase> {};

TEST_P(PanicHookCases, WritesOneReportAndOneLogLineThenChains) {
  auto result = tessavo::catch_panic(GetParam().body);
  ASSERT_FALSE(result);

  const auto written = reports();
  // Exactly one report, including in the thread case, whose panic is thrown again on the calling
  // thread.
  ASSERT_EQ(written.size(), 1u);
  const json& report = written[0];
  EXPECT_EQ(report["kind"], "panic");
  EXPECT_EQ(report["detail"]["message"], GetParam().message);
  const std::string backtrace = report["detail"]["backtrace"];
  EXPECT_FALSE(backtrace.empty());
  EXPECT_LE(char_count(backtrace), 8000u);
  // The three keys are message, backtrace and location, and the log line below repeats location
  // and message.
  EXPECT_EQ(report["detail"].size(), 3u);

  const auto lines = panic_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["source"], "rust");
  // The log line carries only the location and the message, never the backtrace.
  EXPECT_EQ(lines[0]["fields"],
            (json{{"location", report["detail"]["location"]}, {"message", GetParam().message}}));
  EXPECT_EQ(g_previous_hook_calls.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PanicHookCases,
    ::testing::Values(
        HookCase{"panic_call", [] { tessavo::panic("lock poisoned"); }, "lock poisoned"},
        HookCase{"escaped_exception", [] { throw std::logic_error("escaped"); }, "escaped"},
        HookCase{"payload_not_text", [] { throw 3.5; }, "unknown panic payload"},
        HookCase{"panic_in_a_thread",
                 [] {
                   auto thread =
                       tessavo::spawn_thread("worker", [] { tessavo::panic("in worker"); });
                   // If the thread could not start, or join reports no panic, the body returns
                   // normally and ASSERT_FALSE in the test fails the case.
                   if (!thread || thread->join()) return;
                   // Carries the worker's message to catch_panic on this thread; the single
                   // expected report shows that this throw is not reported a second time.
                   throw tessavo::PanicError({"in worker", "seen"});  // already reported
                 },
                 "in worker"}),
    [](const auto& info) { return std::string(info.param.name); });

// Reached through a pointer so the compiler cannot tell that the recursion below never
// returns and fold it into a loop.
void (*volatile g_raise)() = [] { tessavo::panic("deep"); };

int panic_at_depth(int depth) {
  if (depth == 0) {
    // Never returns; the return below only satisfies the int signature.
    g_raise();
    return 0;
  }
  const int below = panic_at_depth(depth - 1);
  asm volatile("" ::: "memory");  // work after the call keeps every frame on the stack
  return below + 1;
}

// Three hundred frames give a backtrace far over 8000 characters, as panic_test asserts for the
// same depth, so the cut always happens.
TEST_F(PanicHook, LongBacktraceIsCutToExactlyEightThousandCharacters) {
  (void)tessavo::catch_panic([] { panic_at_depth(300); });
  const auto written = reports();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(char_count(written[0]["detail"]["backtrace"]), 8000u);
}

TEST_F(PanicHook, LocationNamesTheRaisingLine) {
  // The lambda on the next line raises the panic, so the two lines must stay adjacent.
  const int line = __LINE__ + 1;
  (void)tessavo::catch_panic([] { tessavo::panic("here"); });
  const auto written = reports();
  ASSERT_EQ(written.size(), 1u);
  const std::string location = written[0]["detail"]["location"];
  EXPECT_NE(location.find("panic_hook_test.cpp:" + std::to_string(line) + ":"), std::string::npos)
      << location;
}

}  // namespace
