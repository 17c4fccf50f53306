// The watcher: an engine that dies is reported once (report, log line, page event) unless
// the application is quitting; the runtime record stays.
#include "engine/engine_start.hpp"
#include "engine_test_env.hpp"

namespace tessavo::testing {
namespace {

using namespace std::chrono_literals;

// Every test here starts kStandinEngine; the variable is set after the base SetUp, which clears
// it.
class EngineWatch : public EngineEnv {
 protected:
  void SetUp() override {
    EngineEnv::SetUp();
    ::setenv("TESSAVO_ENGINE_BIN", kStandinEngine.c_str(), 1);
  }
  // Only the page events named engine-died, in the order they were emitted.
  std::vector<FakeShell::Emitted> deaths() const {
    std::vector<FakeShell::Emitted> out;
    for (auto& e : app.shell->emitted())
      if (e.event == "engine-died") out.push_back(e);
    return out;
  }
  // Waits up to the limit (6s unless given) for an engine-died event; false means none came in
  // time.
  bool wait_for_death(std::chrono::milliseconds limit = 6s) {
    return app.shell->wait_for(
        [](const auto& emitted, const auto&) {
          return std::any_of(emitted.begin(), emitted.end(),
                             [](const auto& e) { return e.event == "engine-died"; });
        },
        limit);
  }
};

struct DeathCase {
  const char* name;
  const char* die_code;  // the stand-in exits by itself with this code, or null: killed
  int expected;
};

// Each DeathCase runs the same test below, with the engine either exiting by itself or being
// killed.
class EngineDeath : public EngineWatch, public ::testing::WithParamInterface<DeathCase> {};

TEST_P(EngineDeath, IsReportedOnceWithItsExitCode) {
  // With a code, the engine exits 300ms after it starts; without one, the test kills it below.
  if (GetParam().die_code) {
    ::setenv("STANDIN_ENGINE_DIE_AFTER_MS", "300", 1);
    ::setenv("STANDIN_ENGINE_DIE_CODE", GetParam().die_code, 1);
  }
  auto info = engine::start_engine_process(app.handle);
  ASSERT_TRUE(info) << info.error();
  if (!GetParam().die_code) ::kill(*engine_pid(), SIGKILL);

  ASSERT_TRUE(wait_for_death());
  auto events = deaths();
  ASSERT_EQ(events.size(), 1u);
  // A death by signal is reported as the negated signal number, so SIGKILL gives -SIGKILL.
  EXPECT_EQ(events[0].payload, GetParam().expected);
  EXPECT_EQ(engine::current_engine_info(app.handle).error(), "engine not running");
  EXPECT_FALSE(engine_pid());
  // Unlike a stop, a death leaves the runtime file in place.
  EXPECT_TRUE(fs::exists(data / "engine-runtime.json"));

  auto died = events_named("engine_died");
  ASSERT_EQ(died.size(), 1u);
  EXPECT_EQ(died[0]["source"], "rust");
  EXPECT_EQ(died[0]["level"], "error");
  EXPECT_EQ(died[0]["fields"]["exit_code"], GetParam().expected);
  auto reports = crash_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["kind"], "engine_died");
  // One death gives one page event, one log line and one crash report, all carrying the same exit
  // code.
  EXPECT_EQ(reports[0]["detail"]["exit_code"], GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Deaths, EngineDeath,
                         ::testing::Values(DeathCase{"exits_by_itself", "7", 7},
                                           DeathCase{"exits_with_zero", "0", 0},
                                           DeathCase{"killed_from_outside", nullptr, -SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineWatch, NothingIsReportedWhileQuitting) {
  ASSERT_TRUE(engine::start_engine_process(app.handle));
  // The quitting flag is set before the kill, so the watcher must treat the death as expected.
  diagnostics::APP_QUITTING.store(true);
  auto pid = *engine_pid();
  ::kill(pid, SIGKILL);
  EXPECT_FALSE(wait_for_death(3s));
  EXPECT_TRUE(events_named("engine_died").empty());
  EXPECT_TRUE(crash_reports().empty());
}

// A death caused by the stop itself is not reported.
TEST_F(EngineWatch, AStoppedEngineIsNotReported) {
  ASSERT_TRUE(engine::start_engine_process(app.handle));
  engine::stop_engine_process(app.handle);
  EXPECT_FALSE(wait_for_death(3s));
  EXPECT_TRUE(events_named("engine_died").empty());
}

TEST_F(EngineWatch, AfterAQuickRestartOnlyOneDeathIsReported) {
  ASSERT_TRUE(engine::start_engine_process(app.handle));
  engine::stop_engine_process(app.handle);
  auto second = engine::start_engine_process(app.handle);
  ASSERT_TRUE(second) << second.error();
  // Two watchers may now look at the same engine; only one may report it.
  ::kill(*engine_pid(), SIGKILL);
  ASSERT_TRUE(wait_for_death());
  // Leaves time for a second watcher pass, so that a duplicate report would show up in the counts
  // below.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(deaths().size(), 1u);
  EXPECT_EQ(events_named("engine_died").size(), 1u);
  EXPECT_EQ(crash_reports().size(), 1u);
}

}  // namespace
}  // namespace tessavo::testing
