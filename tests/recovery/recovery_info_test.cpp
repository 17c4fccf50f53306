/*
 * Tests for recovery_info, which builds the recovery page's reply: the log and config folders, the
 * backend's state, the app version and the tails of backend.log and rust-shell.jsonl, in that
 * member order. The count of tail lines defaults to 30 and is held to at most 500. A log that
 * cannot be read leaves the other log unaffected. The second group tests read_backend_status on a
 * BackendState directly. It uses real /bin/sh children: a running child counts as alive, while a
 * child that has exited but is still held in the slot does not. The launch text comes from the
 * launch plan.
 */
#include "diagnostics/recovery.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "backend/backend_state.hpp"
#include "platform/process.hpp"
#include "recovery/recovery_fixture.hpp"
#include "support/numbered_lines.hpp"

namespace tessavo::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::joined_range;
using testing::numbered_lines;
using testing::RecoveryFixture;
using testing::write_file;

// `lines` is the count passed to recovery_info; nullopt means none was given.
struct LinesCase {
  const char* what;
  std::optional<std::uint64_t> lines;
  int expected_count;
};

class RecoveryLines : public RecoveryFixture, public ::testing::WithParamInterface<LinesCase> {};

// backend.log uses LF and rust-shell.jsonl uses CRLF, yet both must give the same tail.
TEST_P(RecoveryLines, BothLogsGiveTheAskedNumberOfLines) {
  const auto& c = GetParam();
  write_file(logs / "backend.log", numbered_lines(700));
  write_file(logs / "rust-shell.jsonl", numbered_lines(700, "\r\n"));
  const auto info = recovery_info({}, c.lines);
  ASSERT_EQ(info.logs.size(), 2u);
  // For the default of 30 the expected range starts at 671; a count of zero gives an empty tail.
  const std::string expected =
      c.expected_count == 0 ? "" : joined_range(701 - c.expected_count, 700);
  for (const auto& tail : info.logs) {
    EXPECT_TRUE(tail.present) << c.what << " " << tail.name;
    EXPECT_EQ(tail.tail, expected) << c.what << " " << tail.name;
  }
}

// The largest uint64 count is held to 500 like any other count above the cap.
INSTANTIATE_TEST_SUITE_P(Counts, RecoveryLines,
                         ::testing::Values(LinesCase{"absent", std::nullopt, 30},
                                           LinesCase{"zero", 0, 0}, LinesCase{"five", 5, 5},
                                           LinesCase{"at the cap", 500, 500},
                                           LinesCase{"above the cap", 1000, 500},
                                           LinesCase{"largest count", UINT64_MAX, 500}),
                         [](const auto& info) { return testing::case_name(info.param.what); });

// Keys are gathered by iterating the reply, so the test checks the order in which to_json writes
// them, not only their values.
TEST_F(RecoveryFixture, ReplyCarriesPathsStateAndLogsInItsMemberOrder) {
  write_file(logs / "backend.log", "--- backend start ---\nlistening\n");
  const auto info = recovery_info({.alive = true, .launch = "python:python3"}, std::nullopt);
  const auto reply = to_json(info);
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"log_dir", "config_dir", "backend_alive", "launch",
                                            "app_version", "logs"}));
  EXPECT_EQ(reply["log_dir"], logs.string());
  EXPECT_EQ(reply["config_dir"], config.string());
  EXPECT_EQ(reply["backend_alive"], true);
  EXPECT_EQ(reply["launch"], "python:python3");
  // The reply carries the fixed app version "3.0.3".
  EXPECT_EQ(reply["app_version"], "3.0.3");
  ASSERT_EQ(reply["logs"].size(), 2u);
  EXPECT_EQ(reply["logs"][0].dump(),
            R"({"name":"backend.log","path":")" + (logs / "backend.log").string() +
                R"(","tail":"--- backend start ---\nlistening","present":true})");
  EXPECT_EQ(reply["logs"][1].dump(), R"({"name":"rust-shell.jsonl","path":")" +
                                         (logs / "rust-shell.jsonl").string() +
                                         R"(","tail":"","present":false})");
  // A default status with no launch gives JSON null for "launch".
  EXPECT_EQ(to_json(recovery_info({}, 1))["launch"], nullptr);
}

TEST_F(RecoveryFixture, LogsFollowTheConfigurationDirectoryWithoutALogOverride) {
  // With TESSAVO_LOG_DIR unset, the logs are expected under config/logs.
  use_explicit_log_dir(false);
  write_file(logs / "rust-shell.jsonl", "{\"event\":\"app_start\"}\n");
  const auto info = recovery_info({}, std::nullopt);
  EXPECT_EQ(info.log_dir, (config / "logs").string());
  // logs[1] is always the shell log, whichever folder it is in.
  EXPECT_EQ(info.logs[1].path, (config / "logs" / "rust-shell.jsonl").string());
  EXPECT_EQ(info.logs[1].tail, "{\"event\":\"app_start\"}");
}

// backend.log holds bytes that tail_lines refuses. That log alone must report present false, while
// the shell log is still read.
TEST_F(RecoveryFixture, BinaryBackendLogDoesNotHideTheShellLog) {
  write_file(logs / "backend.log", "start\n\xC3\x28 broken\n");
  write_file(logs / "rust-shell.jsonl", "{\"a\":1}\n{\"b\":2}\n");
  const auto info = recovery_info({}, std::nullopt);
  EXPECT_EQ(info.logs[0].tail, "");
  EXPECT_FALSE(info.logs[0].present);
  EXPECT_EQ(info.logs[1].tail, "{\"a\":1}\n{\"b\":2}");
  EXPECT_TRUE(info.logs[1].present);
}

// ---- The backend's state as the command reads it ----

platform::ChildProcess spawn(std::vector<std::string> args) {
  // Neither stdout nor stderr is piped, and stdin is null, so the child needs no reading from this
  // side.
  platform::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = std::move(args);
  options.pipe_stdout = false;
  options.pipe_stderr = false;
  options.null_stdin = true;
  auto child = platform::spawn_process(options);
  if (!child) ADD_FAILURE() << child.error();
  return std::move(*child);
}

// Blocks until the child has ended while leaving it unreaped, as the watcher finds it
// between two checks.
void wait_until_exited_unreaped(pid_t pid) {
  // WNOWAIT leaves the exited child waitable, so it stays unreaped while it sits in the state's
  // slot.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

BackendStatus status_of(backend::BackendState& state) {
  // Uses the real launch_label, so the launch text checked below is the one the command produces.
  return read_backend_status(state, backend::launch_label);
}

TEST(BackendStatusTest, EmptySlotsMeanNotAliveAndNeverStarted) {
  backend::BackendState state;
  const auto status = status_of(state);
  EXPECT_FALSE(status.alive);
  EXPECT_EQ(status.launch, std::nullopt);
}

// A child running sleep 30 is still running when its status is read.
TEST(BackendStatusTest, RunningChildIsAlive) {
  backend::BackendState state;
  *state.child.lock() = spawn({"-c", "sleep 30"});
  EXPECT_TRUE(status_of(state).alive);
  // Kills and reaps the child so that no process is left after the test.
  auto child = state.child.lock();
  (void)(*child)->kill();
  (void)(*child)->wait();
}

TEST(BackendStatusTest, ChildThatExitedButIsStillHeldIsNotAlive) {
  backend::BackendState state;
  auto child = spawn({"-c", "exit 3"});
  // Waits until "exit 3" has finished, so the status is read from a child that has already ended.
  wait_until_exited_unreaped(child.pid());
  *state.child.lock() = std::move(child);
  EXPECT_FALSE(status_of(state).alive);
  // Reading the status must not clear or reap the held child.
  EXPECT_TRUE(state.child.lock()->has_value()) << "the watcher's slot is left as it was";
}

struct LaunchCase {
  backend::LaunchPlan plan;
  std::string expected;
};

// The launch text is "python:" or "sidecar:" followed by the plan's path as given.
TEST(BackendStatusTest, LaunchTextNamesHowTheBackendWasStarted) {
  const LaunchCase cases[] = {
      {backend::PythonPlan{"python3"}, "python:python3"},
      {backend::PythonPlan{"/work/.venv/bin/python"}, "python:/work/.venv/bin/python"},
      {backend::SidecarPlan{"/opt/tessavo/tessavo-backend"},
       "sidecar:/opt/tessavo/tessavo-backend"},
  };
  for (const auto& c : cases) {
    backend::BackendState state;
    *state.launch.lock() =
        backend::LaunchConfig{.runtime_file = "/tmp/rt.json", .data_dir = "/tmp", .plan = c.plan};
    EXPECT_EQ(status_of(state).launch, c.expected);
  }
}

}  // namespace
}  // namespace tessavo::diagnostics
