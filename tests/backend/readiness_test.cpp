// The wait for the runtime file, the first start's readiness thread, the command-side
// wait, the help texts and the start-up failure report.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "backend/backend_state.hpp"
#include "backend_test_env.hpp"
#include "diagnostics/crash.hpp"
#include "support/fake_shell.hpp"

namespace tessavo::backend {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using testing::fixture;
using testing::TempEnv;
using testing::write_file;

const char* kGood = R"({"host":"127.0.0.1","port":8765,"token":"tok","pid":7})";

class ReadinessTest : public TempEnv {
 protected:
  void SetUp() override {
    TempEnv::SetUp();
    // The quitting flag is shared by the whole test process, so it is cleared before each test
    // instead of keeping whatever an earlier test left in it.
    diagnostics::APP_QUITTING = false;
    // state() below only resolves once a BackendState is managed, so this has to run before any
    // test touches state().
    app.states->manage(std::make_shared<BackendState>());
    runtime = data / "backend-runtime.json";
  }
  BackendState& state() { return app.handle.state<BackendState>(); }

  testing::FakeApp app;
  fs::path runtime;
};

TEST_F(ReadinessTest, WaitForRuntimeInfo) {
  struct Step {
    std::chrono::milliseconds at;
    std::string content;
  };
  struct Case {
    const char* name;
    std::vector<Step> writes;
    std::chrono::milliseconds timeout;
    bool found;
  };
  // Each row sets when the file appears relative to the time-out. In the bad-files row the port
  // 70000 is past the 16-bit port range, the second file repeats "host", and the third has a
  // trailing "x". So only the write at 600 ms should be accepted. In the last row the wait gives
  // up at about 300 ms while the writer still writes at 1500 ms.
  const std::vector<Case> cases = {
      {"already there", {{0ms, kGood}}, 2s, true},
      {"written while waiting", {{300ms, kGood}}, 5s, true},
      {"bad files are passed over until a good one comes",
       {{0ms, R"({"host":"h","port":70000,"token":"t"})"},
        {200ms, R"({"host":"h","host":"h","port":1,"token":"t"})"},
        {400ms, std::string(kGood) + "x"},
        {600ms, kGood}},
       5s,
       true},
      {"never written", {}, 400ms, false},
      {"written only after the time-out", {{1500ms, kGood}}, 300ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Left over from the previous row, the file would satisfy the wait at once and hide the case
    // under test.
    fs::remove(runtime);
    // The writer's step times and the wait share this starting point, so "at 300ms" means 300 ms
    // after the wait began.
    auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
      for (const auto& step : c.writes) {
        std::this_thread::sleep_until(start + step.at);
        // Each step writes a temporary file and renames it over the runtime path, so the waiter
        // sees either the whole new content or the old one, never a half-written file.
        write_file(runtime.string() + ".tmp", step.content);
        fs::rename(runtime.string() + ".tmp", runtime);
      }
    });
    auto info = wait_for_runtime_info(runtime, c.timeout);
    // Joined before the checks. In the time-out row this holds the row until the 1500 ms write is
    // done, so the next row's remove cannot race it.
    writer.join();
    EXPECT_EQ(info.has_value(), c.found);
    if (info) {
      EXPECT_EQ(*info, (BackendInfo{"127.0.0.1", 8765, "tok", 7}));
    }
  }
}

TEST_F(ReadinessTest, ReadyBackendIsStoredAndLogged) {
  write_file(runtime, kGood);
  // The file is already in place, so the wait succeeds at once. The state then holds the parsed
  // info, and exactly one info-level backend_ready event carries the label passed here.
  await_backend_ready(app.handle, runtime, "python:python3", "help", 0);
  EXPECT_EQ(*state().info.lock(), (BackendInfo{"127.0.0.1", 8765, "tok", 7}));
  auto ready = events_named("backend_ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]["fields"], (nlohmann::json{{"backend", "python:python3"}}));
  EXPECT_EQ(ready[0]["level"], "info");
}

TEST_F(ReadinessTest, SilentFirstStartIsLoggedWithHelpAndKilled) {
  // Shortened so the silent child's wait ends after half a second instead of the default.
  state().timings.runtime_wait = 500ms;
  ::setenv("FAKE_BACKEND_SILENT", "1", 1);
  auto child = spawn_backend(SidecarPlan{fixture("fake-backend")}, runtime, data);
  ASSERT_TRUE(child.has_value()) << child.error();
  // Pid and serial are read before the child is moved into the state's slot, because the
  // moved-from object is not used again.
  pid_t pid = child->pid();
  const auto serial = child->serial();
  *state().child.lock() = std::move(*child);

  // Given the serial of the child in the slot, a wait that finds no runtime file empties the slot
  // and info. It also stops that process and logs an error with the label and help text.
  await_backend_ready(app.handle, runtime, "sidecar:/x", "the help", serial);
  EXPECT_FALSE(state().child.lock()->has_value());
  EXPECT_FALSE(state().info.lock()->has_value());
  // Signal 0 only checks whether the process exists, so a nonzero result means the child is gone.
  EXPECT_NE(::kill(pid, 0), 0) << "the silent backend is still running";
  auto lines = events_named("sidecar_no_runtime_info");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["fields"], (nlohmann::json{{"backend", "sidecar:/x"}, {"help", "the help"}}));
  EXPECT_EQ(lines[0]["level"], "error");
}

TEST_F(ReadinessTest, SilentFirstStartLeavesTheBackendOfALaterRestartAlone) {
  state().timings.runtime_wait = 500ms;
  ::setenv("FAKE_BACKEND_SILENT", "1", 1);
  auto first = spawn_backend(SidecarPlan{fixture("fake-backend")}, runtime, data);
  ASSERT_TRUE(first.has_value()) << first.error();
  const auto first_start = first->serial();
  // A manual restart within the wait stopped the first process and stored its own one,
  // which has not reported either.
  (void)first->kill();
  (void)first->wait();
  auto restarted = spawn_backend(SidecarPlan{fixture("fake-backend")}, runtime, data);
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  const pid_t restarted_pid = restarted->pid();
  *state().child.lock() = std::move(*restarted);

  // The serial belongs to the first spawn while the slot holds the restart's process. The failure
  // is still logged once, but the slot's child must stay stored and running.
  await_backend_ready(app.handle, runtime, "sidecar:/x", "the help", first_start);

  EXPECT_EQ(events_named("sidecar_no_runtime_info").size(), 1u);
  {
    auto slot = state().child.lock();
    ASSERT_TRUE(slot->has_value());
    EXPECT_EQ((*slot)->pid(), restarted_pid);
  }
  EXPECT_EQ(::kill(restarted_pid, 0), 0) << "the restart's backend was stopped";
  // The restart's process was left running on purpose, so it is stopped here rather than outliving
  // the test.
  stop_backend(app.handle);
}

TEST_F(ReadinessTest, HelpTextsByteForByte) {
  ::setenv("TESSAVO_PROJECT_ROOT", "/home/u/tessavo", 1);
  const std::vector<std::pair<LaunchPlan, std::string>> cases = {
      {SidecarPlan{"/opt/Tessavo/tessavo-backend"},
       "The backend bundled with the app did not start in time.\n\nTry launching the app again. If "
       "this keeps "
       "happening, run the backend by hand to see the error:\n  "
       "/opt/Tessavo/tessavo-backend\n\nLogs: " +
           logs.string()},
      {PythonPlan{"python3"},
       "The backend did not report its port/token in time. Usually this means Python deps are "
       "missing \xE2\x80\x94 "
       "run:\n  python3 -m venv .venv && .venv/bin/pip install -e '.[backend]'\nin the project "
       "root "
       "(/home/u/tessavo). Python used: python3"},
  };
  for (const auto& [plan, text] : cases) EXPECT_EQ(startup_help_text(plan), text);
}

TEST_F(ReadinessTest, BackendInfoWaitReturnsOnceStored) {
  // The info is stored only after 300 ms, so an immediate empty return would fail the assertion.
  // The wait has to block until the slot is filled.
  std::thread store([&] {
    std::this_thread::sleep_for(300ms);
    *state().info.lock() = BackendInfo{"127.0.0.1", 1, "t", std::nullopt};
  });
  auto info = wait_for_backend_info(app.handle);
  store.join();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->port, 1);
}

TEST_F(ReadinessTest, StartupFailureLogsMarksTheQuitAndExitsWithOne) {
  fs::create_directories(logs / "crash");
  // A session lock is planted so the test can show that the failure path removes it.
  write_file(logs / "crash" / "session.lock", "{}");
  // EXPECT_EXIT runs the report in a forked death-test child that must exit with code 1. The
  // events checked next are those that child wrote to the log files.
  EXPECT_EXIT(report_startup_failure(app.handle, "Failed to start the backend (sidecar:/x): boom"),
              ::testing::ExitedWithCode(1), "");
  auto names = log_event_names();
  auto failed = std::find(names.begin(), names.end(), "startup_failed");
  ASSERT_NE(failed, names.end());
  EXPECT_NE(std::find(failed, names.end(), "app_quit"), names.end())
      << "the quit is marked after the failure";
  EXPECT_EQ(events_named("startup_failed")[0]["fields"],
            (nlohmann::json{{"message", "Failed to start the backend (sidecar:/x): boom"}}));
  EXPECT_FALSE(fs::exists(logs / "crash" / "session.lock"));
}

}  // namespace
}  // namespace tessavo::backend
