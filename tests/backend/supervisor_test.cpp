// The watcher's restarts and budget, the manual restart and its hand-over with the
// watcher, and the stop. Real child processes (a shell script standing in for the
// backend), short intervals, and a clock the test moves to age the restart budget.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include "backend/backend_state.hpp"
#include "backend_test_env.hpp"
#include "diagnostics/crash.hpp"
#include "support/fake_shell.hpp"

namespace tessavo::backend {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using testing::eventually;
using testing::fixture;
using testing::TempEnv;

class SupervisorTest : public TempEnv {
 public:
  // Table cases run SetUp and TearDown once per row, each time with a fresh application.
  void SetUp() override {
    TempEnv::SetUp();
    // A fresh FakeApp per row drops the states, events and tray of the previous row, whose watcher
    // TearDown has already stopped.
    app = testing::FakeApp{};
    minute = 0;
    diagnostics::APP_QUITTING = false;
    app.states->manage(std::make_shared<BackendState>());
    runtime = data / "backend-runtime.json";
    script = root / "fake-backend";
    // The fixture is copied to a per-test path so break_backend can delete the copy without
    // touching the shared fixture.
    restore_backend();
    auto& timings = state().timings;
    // Short intervals keep each test to a few seconds, while the runtime wait still leaves the
    // fake backend room to report.
    timings.watch_interval = 40ms;
    timings.spawn_retry_pause = 150ms;
    timings.runtime_wait = 3s;
    // The watcher's clock reads the test's minute counter. For example, minute 61 yields a time
    // point 61 minutes past the clock's epoch, which lets the test age the restart budget without
    // waiting.
    timings.now = [this] {
      return std::chrono::steady_clock::time_point(std::chrono::minutes(minute.load()));
    };
  }
  void TearDown() override {
    diagnostics::APP_QUITTING = true;  // lets a running watcher end quietly
    stop_backend(app.handle);
    eventually([&] { return !state().supervisor_running->load(); }, 2s);
    TempEnv::TearDown();
  }

  BackendState& state() { return app.handle.state<BackendState>(); }
  LaunchPlan plan() const { return SidecarPlan{script}; }
  void restore_backend() {
    fs::copy_file(fixture("fake-backend"), script, fs::copy_options::overwrite_existing);
  }
  void break_backend() { fs::remove(script); }

  // What the set-up step does: record the launch, spawn, store, start the watcher.
  void start() {
    *state().launch.lock() = LaunchConfig{runtime, data, plan()};
    // Mirrors the set-up order: launch record, spawn, child stored, watcher started, then the
    // address is awaited and stored. A test therefore begins with a reported, watched backend.
    auto child = spawn_backend(plan(), runtime, data);
    ASSERT_TRUE(child.has_value()) << child.error();
    *state().child.lock() = std::move(*child);
    start_backend_supervisor(app.handle, plan(), runtime, data);
    auto info = wait_for_runtime_info(runtime, 5s);
    ASSERT_TRUE(info.has_value());
    *state().info.lock() = *info;
  }
  pid_t current_pid() {
    auto slot = state().child.lock();
    // Returns -1 for an empty slot, which kill_backend's assertion rejects.
    return *slot ? (*slot)->pid() : -1;
  }
  void kill_backend() {
    pid_t pid = current_pid();
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
  }
  std::size_t count_emitted(const std::string& name) const {
    std::size_t n = 0;
    // Each match adds the bool as 0 or 1.
    for (const auto& e : app.shell->emitted()) n += e.event == name;
    return n;
  }
  std::size_t count_logged(const std::string& name) const { return events_named(name).size(); }

  testing::FakeApp app;
  fs::path runtime;
  fs::path script;
  // Atomic because the watcher thread reads it through timings.now while the test thread writes
  // it.
  std::atomic<int> minute{0};
};

TEST_F(SupervisorTest, RestartBudgetAgesOverARollingHour) {
  struct Case {
    const char* name;
    std::vector<int> deaths;  // minutes at which the backend is killed
    bool fourth_restored;
  };
  // With deaths at 0, 10, 20 and 30, all four fall within one hour, so the fourth exhausts the
  // three restarts. In the second row, 61 minus 0 is more than 60, so the minute-0 restart no
  // longer counts and minutes 10, 20 and 61 make three.
  const std::vector<Case> cases = {
      {"a fourth death within the hour gives up", {0, 10, 20, 30}, false},
      {"a death at minute 61 is restarted: minute 0 has aged out", {0, 10, 20, 61}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases.front()) {
      TearDown();
      SetUp();
    }
    start();
    for (std::size_t i = 0; i < c.deaths.size(); ++i) {
      minute = c.deaths[i];
      pid_t before = current_pid();
      kill_backend();
      if (i < 3 || c.fourth_restored) {
        // Waiting for this death's restore before the next kill makes each kill hit the
        // replacement, not the process already dead.
        ASSERT_TRUE(eventually([&] { return count_emitted("backend-restored") == i + 1; }));
        EXPECT_NE(current_pid(), before);
        EXPECT_TRUE(state().info.lock()->has_value());
      }
    }
    if (c.fourth_restored) {
      EXPECT_EQ(count_emitted("sidecar-died"), 0u);
      EXPECT_TRUE(state().supervisor_running->load());
    } else {
      ASSERT_TRUE(eventually([&] { return count_emitted("sidecar-died") == 1; }));
      // The page's death event carries the negated signal number of the kill.
      EXPECT_EQ(app.shell->emitted().back().payload, -SIGKILL);
      EXPECT_TRUE(eventually([&] { return !state().supervisor_running->load(); }));
      EXPECT_FALSE(state().info.lock()->has_value());
      EXPECT_EQ(crash_reports().size(), 1u);
      auto giveup = events_named("sidecar_restart_giveup");
      ASSERT_EQ(giveup.size(), 1u);
      EXPECT_EQ(giveup[0]["fields"], nlohmann::json::object());
      EXPECT_EQ(count_emitted("backend-restored"), 3u);
    }
    // Every death is logged, including the one that is given up on and not restored.
    EXPECT_EQ(count_logged("sidecar_died"), 4u);
  }
}

TEST_F(SupervisorTest, ThreeFailedSpawnsGiveUpOnce) {
  start();
  break_backend();
  kill_backend();
  ASSERT_TRUE(eventually([&] { return count_emitted("sidecar-died") == 1; }));
  ASSERT_TRUE(eventually([&] { return !state().supervisor_running->load(); }));
  // 300 ms spans two retry pauses of 150 ms, so any further attempt or report would show within
  // it.
  std::this_thread::sleep_for(300ms);  // nothing more may follow
  EXPECT_EQ(count_emitted("sidecar-died"), 1u);
  EXPECT_EQ(count_emitted("backend-restored"), 0u);
  ASSERT_EQ(crash_reports().size(), 1u);
  auto report = nlohmann::json::parse(testing::read_file(crash_reports()[0]));
  EXPECT_EQ(report["kind"], "sidecar_died");
  auto failures = events_named("sidecar_spawn_failed");
  ASSERT_EQ(failures.size(), 3u);
  // The first failure is marked as part of a restart.
  EXPECT_EQ(
      failures[0]["fields"],
      (nlohmann::json{{"error", "No such file or directory (os error 2)"}, {"restarted", true}}));
  EXPECT_EQ(count_logged("sidecar_restart_giveup"), 1u);
}

TEST_F(SupervisorTest, AttemptCountsFailedSpawns) {
  // The 1500 ms pause gives the test time to restore the script after the second failure. The
  // third try then succeeds and is logged as attempt 3 at warn level.
  state().timings.spawn_retry_pause = 1500ms;  // time enough to repair between tries
  start();
  break_backend();
  kill_backend();
  ASSERT_TRUE(eventually([&] { return count_logged("sidecar_spawn_failed") == 2; }));
  restore_backend();
  ASSERT_TRUE(eventually([&] { return count_emitted("backend-restored") == 1; }));
  auto restarted = events_named("sidecar_restarted");
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_EQ(restarted[0]["fields"], (nlohmann::json{{"attempt", 3}}));
  EXPECT_EQ(restarted[0]["level"], "warn");
}

TEST_F(SupervisorTest, SilentAutomaticRestartIsKilledAndRetriedAtOnce) {
  state().timings.runtime_wait = 400ms;
  start();
  ::setenv("FAKE_BACKEND_SILENT", "1", 1);
  kill_backend();
  ASSERT_TRUE(eventually([&] { return count_emitted("sidecar-died") == 1; }));
  auto silent = events_named("sidecar_no_runtime_info");
  ASSERT_EQ(silent.size(), 3u);
  EXPECT_EQ(silent[0]["fields"],
            (nlohmann::json{{"backend", launch_label(plan())}, {"restarted", true}}));
  EXPECT_FALSE(state().child.lock()->has_value());
}

TEST_F(SupervisorTest, AutomaticRestartWhoseBackendDiesIsRetriedAtOnce) {
  // The long wait shows that a restarted backend's exit is noticed at once. Waiting the whole 20 s
  // three times would miss the 5 s limit below.
  state().timings.runtime_wait = 20s;
  start();
  ::setenv("FAKE_BACKEND_EXIT", "3", 1);
  kill_backend();
  // Three attempts whose backends each die at once: the budget is spent within seconds,
  // not after three whole waits.
  ASSERT_TRUE(eventually([&] { return count_emitted("sidecar-died") == 1; }, 5s));
  auto lines = events_named("sidecar_no_runtime_info");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(
      lines[0]["fields"],
      (nlohmann::json{{"backend", launch_label(plan())}, {"exit_code", 3}, {"restarted", true}}));
}

TEST_F(SupervisorTest, ManualRestartWhileWatchingIsNoDeath) {
  start();
  pid_t before = current_pid();
  // A manual restart replaces the backend: the old pid is gone, and over several watch cycles the
  // watcher logs no death and emits no restore. The ready event is marked manual and the info's
  // pid matches the new child.
  ASSERT_TRUE(perform_backend_restart(app.handle).has_value());
  pid_t after = current_pid();
  EXPECT_NE(after, before);
  EXPECT_NE(::kill(before, 0), 0) << "the old backend still runs";
  std::this_thread::sleep_for(400ms);  // several watch cycles
  EXPECT_EQ(count_logged("sidecar_died"), 0u);
  EXPECT_EQ(count_emitted("backend-restored"), 0u);
  EXPECT_EQ(current_pid(), after);
  EXPECT_TRUE(state().supervisor_running->load());
  auto manual = events_named("sidecar_restart_manual");
  ASSERT_EQ(manual.size(), 1u);
  EXPECT_EQ(manual[0]["fields"], (nlohmann::json{{"backend", launch_label(plan())}}));
  auto ready = events_named("backend_ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]["fields"],
            (nlohmann::json{{"backend", launch_label(plan())}, {"manual_restart", true}}));
  auto info = state().info.lock();
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->pid, static_cast<std::uint32_t>(after));
}

// Children of this process that are still running (zombies excluded).
std::vector<pid_t> live_children() {
  std::vector<pid_t> out;
  for (auto& entry : fs::directory_iterator("/proc")) {
    std::string stat = testing::read_file(entry.path() / "stat");
    // The command name in parentheses may itself contain spaces or ')', so the state and parent
    // fields are read after the last ')'. Entries without one, or whose fields don't parse, are
    // skipped.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    // A child that exited but is not yet reaped stays listed as a zombie with this process as
    // parent, so 'Z' is excluded.
    if (ppid == ::getpid() && state != 'Z')
      out.push_back(std::stoi(entry.path().filename().string()));
  }
  return out;
}

// The watcher has started a backend and waits for its address when the page asks for a
// restart: the manual restart runs at once, replaces that backend rather than starting a
// second one beside it, and the watcher leaves the outcome to it and keeps watching.
TEST_F(SupervisorTest, ManualRestartDuringAnAutomaticOneTakesOverAtOnce) {
  struct Case {
    const char* name;
    const char* variable;  // how the watcher's backend behaves
    const char* value;
  };
  const Case cases[] = {
      {"the watcher's backend is slow to report", "FAKE_BACKEND_DELAY", "3"},
      {"the watcher's backend never reports", "FAKE_BACKEND_SILENT", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases[0]) {
      TearDown();
      SetUp();
    }
    // Long enough that a manual restart queued behind the watcher's wait would show.
    state().timings.runtime_wait = 20s;
    start();
    ::setenv(c.variable, c.value, 1);
    kill_backend();
    ASSERT_TRUE(eventually([&] { return count_logged("sidecar_restarted") == 1; }));
    ::unsetenv(c.variable);

    ASSERT_TRUE(perform_backend_restart(app.handle).has_value());
    // With a 20 s wait, a manual restart queued behind the watcher would have let the watcher log
    // its failure first.
    EXPECT_EQ(count_logged("sidecar_no_runtime_info"), 0u) << "the manual restart waited";
    std::this_thread::sleep_for(300ms);  // several watch cycles
    // Exactly one live child, the stored one, shows the watcher's backend was replaced rather than
    // left running beside it.
    EXPECT_EQ(live_children(), std::vector<pid_t>{current_pid()});
    EXPECT_EQ(count_emitted("backend-restored"), 0u);
    EXPECT_EQ(count_logged("sidecar_no_runtime_info"), 0u);
    {
      auto info = state().info.lock();
      ASSERT_TRUE(info->has_value());
      EXPECT_EQ((*info)->pid, static_cast<std::uint32_t>(current_pid()));
    }
    // The same watcher still watches the manual restart's backend.
    EXPECT_TRUE(state().supervisor_running->load());
    // The same watcher must restore the manual restart's backend when it dies.
    kill_backend();
    EXPECT_TRUE(eventually([&] { return count_emitted("backend-restored") == 1; }));
  }
}

TEST_F(SupervisorTest, ManualRestartAfterGiveUpStartsAFreshWatcher) {
  start();
  break_backend();
  kill_backend();
  ASSERT_TRUE(eventually(
      [&] { return !state().supervisor_running->load() && count_emitted("sidecar-died") == 1; }));
  restore_backend();
  ASSERT_TRUE(perform_backend_restart(app.handle).has_value());
  EXPECT_TRUE(state().supervisor_running->load());
  // The fresh watcher starts with an unspent budget, so this first death is restored.
  kill_backend();  // the new watcher, with an empty budget, restarts it
  EXPECT_TRUE(eventually([&] { return count_emitted("backend-restored") == 1; }));
}

TEST_F(SupervisorTest, ManualRestartFailures) {
  struct Case {
    const char* name;
    std::function<void(SupervisorTest&)> arrange;
    std::string error;
    std::string logged;
    nlohmann::json fields;
  };
  const std::vector<Case> cases = {
      {"never started", [](SupervisorTest&) {},
       "the backend was never started, so there is nothing to restart", "", nullptr},
      {"spawn fails",
       [](SupervisorTest& t) {
         t.start();
         t.break_backend();
       },
       "couldn't start the backend: No such file or directory (os error 2)",
       "sidecar_spawn_failed",
       {{"error", "No such file or directory (os error 2)"}, {"manual", true}}},
      {"never reports",
       [](SupervisorTest& t) {
         t.start();
         t.state().timings.runtime_wait = 400ms;
         ::setenv("FAKE_BACKEND_SILENT", "1", 1);
       },
       "The backend started but never reported its port. Check backend.log below.",
       "sidecar_no_runtime_info",
       {{"backend", "sidecar:"}, {"manual", true}}},
      // Reported as soon as it is seen, not after the whole wait.
      {"dies before it reports",
       [](SupervisorTest& t) {
         t.start();
         t.state().timings.runtime_wait = 20s;
         ::setenv("FAKE_BACKEND_EXIT", "3", 1);
       },
       "The backend exited with code 3 before it reported its port. Check backend.log below.",
       "sidecar_no_runtime_info",
       {{"backend", "sidecar:"}, {"exit_code", 3}, {"manual", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases.front()) {
      TearDown();
      SetUp();
    }
    c.arrange(*this);
    const auto asked = std::chrono::steady_clock::now();
    // Each failure must return within 5 s, even in the 20 s-wait row, where the child's exit ends
    // the wait early. Each must leave the slot, info and restarting flag cleared.
    auto result = perform_backend_restart(app.handle);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_FALSE(state().child.lock()->has_value());
    EXPECT_FALSE(state().info.lock()->has_value());
    EXPECT_FALSE(state().restarting.load());
    if (!c.logged.empty()) {
      auto lines = events_named(c.logged);
      ASSERT_EQ(lines.size(), 1u);
      auto expected = c.fields;
      // The expected "backend" field holds a placeholder, because the label depends on this test's
      // script path.
      if (expected.contains("backend")) expected["backend"] = launch_label(plan());
      EXPECT_EQ(lines[0]["fields"], expected);
      // With the slot left empty, the watcher ends instead of restarting anything.
      EXPECT_TRUE(eventually([&] { return !state().supervisor_running->load(); }));
      EXPECT_EQ(count_logged("sidecar_died"), 0u);
    }
  }
}

TEST_F(SupervisorTest, QuittingWhileTheWatcherSleepsReportsNothing) {
  // The longer interval makes the quit and stop land while the watcher sleeps. The stop empties
  // the child slot but keeps the info, and nothing is logged, emitted or written as a crash
  // report.
  state().timings.watch_interval = 300ms;
  start();
  diagnostics::APP_QUITTING = true;
  stop_backend(app.handle);
  EXPECT_FALSE(state().child.lock()->has_value());
  EXPECT_TRUE(state().info.lock()->has_value()) << "the stop leaves the address alone";
  EXPECT_TRUE(eventually([&] { return !state().supervisor_running->load(); }));
  EXPECT_EQ(count_logged("sidecar_died"), 0u);
  EXPECT_TRUE(app.shell->emitted().empty());
  EXPECT_TRUE(crash_reports().empty());
}

TEST_F(SupervisorTest, ADeathFoundWhileQuittingIsNotReported) {
  state().timings.watch_interval = 300ms;
  start();
  diagnostics::APP_QUITTING = true;
  // With the flag already set, the watcher sees a real death but ends without reporting it.
  kill_backend();
  EXPECT_TRUE(eventually([&] { return !state().supervisor_running->load(); }));
  EXPECT_EQ(count_logged("sidecar_died"), 0u);
  EXPECT_TRUE(app.shell->emitted().empty());
  EXPECT_TRUE(crash_reports().empty());
}

}  // namespace
}  // namespace tessavo::backend
