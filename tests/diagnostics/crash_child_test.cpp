// Whole processes: a shell that panics or faults leaves exactly one report and one log
// line, a killed one leaves its session lock, and the next start tells which.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "diagnostics/rotating_log.hpp"
#include "scratch.hpp"
#include "support/lock_holder.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessavo::testing::ChildProcess;
using tessavo::testing::LockHolder;
using tessavo::testing::names_in;
using tessavo::testing::read_file;
using tessavo::testing::read_lines;
using tessavo::testing::ScratchDir;

class CrashChild : public ::testing::Test {
 protected:
  fs::path logs() const { return scratch / "logs"; }
  std::vector<std::string> env() const { return {"TESSAVO_LOG_DIR=" + logs().string()}; }
  // Starts the helper in `mode`; returns the crash state it found and its wait status.
  std::pair<std::string, int> run(const std::string& mode) {
    ChildProcess child(CRASH_CHILD, {mode}, env());
    std::string state = child.read_line();
    return {state, child.wait()};
  }
  std::vector<std::string> reports() const {
    std::vector<std::string> out;
    for (const auto& name : names_in(logs() / "crash"))
      if (name.starts_with("crash-") && name.ends_with(".json")) out.push_back(name);
    return out;
  }
  std::vector<json> log_events(const std::string& event) const {
    std::vector<json> out;
    for (const auto& line : read_lines(logs() / "rust-shell.jsonl")) {
      auto parsed = json::parse(line);
      if (parsed["event"] == event) out.push_back(parsed);
    }
    return out;
  }
  ScratchDir scratch;
};

struct EndCase {
  const char* mode;
  int signal;     // the signal that ends the process, or 0
  int exit_code;  // when it exits normally
  const char* message_prefix;
};

class CrashChildEnds : public CrashChild, public ::testing::WithParamInterface<EndCase> {};

TEST_P(CrashChildEnds, LeavesOnePanicReportAndTheNextStartSeesIt) {
  const auto [state, status] = run(GetParam().mode);
  EXPECT_EQ(state, R"({"crashed":false,"reports":0,"last_kind":null})");
  if (GetParam().signal != 0) {
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), GetParam().signal);
  } else {
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), GetParam().exit_code);
  }

  const auto names = reports();
  ASSERT_EQ(names.size(), 1u);
  const json report = json::parse(read_file(logs() / "crash" / names[0]));
  EXPECT_EQ(report["kind"], "panic");
  EXPECT_EQ(report["os"], "linux");
  const std::string message = report["detail"]["message"];
  EXPECT_TRUE(message.starts_with(GetParam().message_prefix)) << message;
  const std::string backtrace = report["detail"]["backtrace"];
  EXPECT_FALSE(backtrace.empty());
  if (message.starts_with("fatal signal")) {
    // Raw addresses mean nothing once the process is gone: frames name their file.
    EXPECT_NE(backtrace.find(" diagnostics_crash_child+0x"), std::string::npos) << backtrace;
    EXPECT_NE(backtrace.find(" libc.so.6+0x"), std::string::npos) << backtrace;
  }

  const auto panics = log_events("panic");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0]["level"], "error");
  EXPECT_EQ(panics[0]["fields"]["message"], message);

  const auto [next_state, next_status] = run("check");
  EXPECT_EQ(next_state, R"({"crashed":true,"reports":1,"last_kind":"panic"})");
  EXPECT_EQ(next_status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrashChildEnds,
    ::testing::Values(EndCase{"panic", SIGABRT, 0, "child panicked on purpose"},
                      EndCase{"throw", SIGABRT, 0, "escaped exception"},
                      EndCase{"std-thread-throw", SIGABRT, 0, "thread exception"},
                      EndCase{"panic-thread", 0, 3, "worker gave up"},
                      EndCase{"null", SIGSEGV, 0, "fatal signal SIGSEGV"},
                      EndCase{"overflow", SIGSEGV, 0, "fatal signal SIGSEGV"},
                      EndCase{"overflow-thread", SIGSEGV, 0, "fatal signal SIGSEGV"},
                      EndCase{"abort", SIGABRT, 0, "fatal signal SIGABRT"},
                      EndCase{"trap", SIGTRAP, 0, "fatal signal SIGTRAP"},
                      // A library's handler installed later, ours put back in front.
                      EndCase{"overflow-behind-foreign", SIGSEGV, 0, "fatal signal SIGSEGV"},
                      EndCase{"null-behind-foreign", SIGSEGV, 0, "fatal signal SIGSEGV"}),
    [](const auto& info) {
      std::string name = info.param.mode;
      for (char& c : name)
        if (c == '-') c = '_';
      return name;
    });

struct CrashLineCase {
  const char* name;
  const char* mode;
  const char* log;  // what rust-shell.jsonl holds when the process ends
  bool lock_held;   // by another process, for longer than the process waits
};

class CrashLine : public CrashChild, public ::testing::WithParamInterface<CrashLineCase> {};

// The panic's line, whether the panic hook or the fatal-signal handler writes it, stands on
// a line of its own: after a line a full disk cut short, and, when another process holds
// the log's lock, without an empty line before it.
TEST_P(CrashLine, StandsOnALineOfItsOwn) {
  const auto& c = GetParam();
  tessavo::testing::write_file(logs() / "rust-shell.jsonl", c.log);
  std::optional<LockHolder> holder;
  if (c.lock_held) holder.emplace(logs() / "rust-shell.jsonl");
  (void)run(c.mode);
  if (holder) EXPECT_TRUE(holder->holding());

  const auto lines = read_lines(logs() / "rust-shell.jsonl");
  ASSERT_EQ(lines.size(), 2u) << read_file(logs() / "rust-shell.jsonl");
  EXPECT_EQ(lines[0] + (std::string_view(c.log).ends_with('\n') ? "\n" : ""), c.log);
  EXPECT_EQ(json::parse(lines[1])["event"], "panic");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrashLine,
    ::testing::Values(CrashLineCase{"hook_after_a_cut_line", "panic", "{\"event\":\"cu", false},
                      CrashLineCase{"signal_after_a_cut_line", "null", "{\"event\":\"cu", false},
                      CrashLineCase{"signal_while_held", "null", "{\"event\":\"whole\"}\n", true},
                      CrashLineCase{"signal_after_a_cut_line_while_held", "null", "{\"event\":\"cu",
                                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// A log that the fatal-signal handler's line would take past its limit is rotated first.
TEST_F(CrashChild, TheFatalSignalLineKeepsTheLogWithinItsLimit) {
  const std::string full(tessavo::diagnostics::kRotatingLogLimit - 100, 'x');
  tessavo::testing::write_file(logs() / "rust-shell.jsonl", full.substr(1) + "\n");
  (void)run("null");
  EXPECT_EQ(fs::file_size(logs() / "rust-shell.jsonl.1"), full.size());
  const auto lines = read_lines(logs() / "rust-shell.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0])["event"], "panic");
}

TEST_F(CrashChild, KilledProcessLeavesAStaleLockReportedAsUncleanShutdown) {
  {
    ChildProcess child(CRASH_CHILD, {"hang"}, env());
    ASSERT_EQ(child.read_line(), R"({"crashed":false,"reports":0,"last_kind":null})");
    ASSERT_TRUE(fs::exists(logs() / "crash/session.lock"));
    child.kill(SIGKILL);
    const int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  EXPECT_TRUE(reports().empty());

  const auto [state, status] = run("check");
  EXPECT_EQ(state, R"({"crashed":true,"reports":0,"last_kind":"unclean_shutdown"})");
  const auto warnings = log_events("previous_crash_detected");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["fields"], (json{{"reports", 0}, {"stale_lock", true}}));
}

TEST_F(CrashChild, FaultsOfAHandlerBehindOursStayItsOwn) {
  const auto [state, status] = run("foreign-fault");
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(log_events("panic").empty());
}

TEST_F(CrashChild, OrderlyQuitLeavesNothingToReport) {
  EXPECT_EQ(run("quit").second, 0);
  EXPECT_FALSE(fs::exists(logs() / "crash/session.lock"));
  EXPECT_EQ(run("check").first, R"({"crashed":false,"reports":0,"last_kind":null})");
}

}  // namespace
