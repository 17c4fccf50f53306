// Tray handlers, window events and the quit sequence over a fake window shell.
#include <thread>

#include "app/handlers.hpp"
#include "app/page_crashes.hpp"
#include "backend/backend_state.hpp"
#include "engine/engine_start.hpp"
#include "engine_test_env.hpp"

namespace tessavo::testing {
namespace {

using platform::ButtonState;
using platform::MouseButton;
using platform::TrayIconEvent;

// Adds the backend and page-crash state that the handlers reach, and points TESSAVO_ENGINE_BIN at
// kStandinEngine.
class QuitEnv : public EngineEnv {
 protected:
  void SetUp() override {
    EngineEnv::SetUp();
    app.states->manage(std::make_shared<backend::BackendState>());
    app.states->manage(std::make_shared<app::PageCrashes>());
    ::setenv("TESSAVO_ENGINE_BIN", kStandinEngine.c_str(), 1);
  }
  // Kills and collects any backend child still in the slot before the base TearDown stops the
  // engine, so no test leaves its sleep process behind.
  void TearDown() override {
    auto slot = app.states->get<backend::BackendState>().child.lock();
    if (*slot) {
      (void)(*slot)->kill();
      (void)(*slot)->wait();
    }
    slot->reset();
    EngineEnv::TearDown();
  }
  // A stand-in backend child: a process that would run for a minute.
  pid_t give_backend_child() {
    platform::SpawnOptions options;
    options.program = "/bin/sleep";
    options.args = {"60"};
    auto child = platform::spawn_process(options);
    EXPECT_TRUE(child) << child.error();
    pid_t pid = child->pid();
    *app.states->get<backend::BackendState>().child.lock() = std::move(*child);
    return pid;
  }
  bool backend_slot_empty() {
    return !app.states->get<backend::BackendState>().child.lock()->has_value();
  }
  // Counts app_quit lines, so a tally above 1 would show a quit logged more than once.
  std::size_t quit_lines() { return events_named("app_quit").size(); }
};

TEST_F(QuitEnv, ShowMenuItemShowsThenFocuses) {
  app::on_tray_menu_event(app.handle, "show");
  // Show comes before focus, and the application does not exit.
  EXPECT_EQ(app.shell->main_window->actions(), (std::vector<std::string>{"show", "focus"}));
  EXPECT_TRUE(app.shell->exit_codes().empty());
}

TEST_F(QuitEnv, UnknownMenuItemsAreIgnored) {
  // Both an unknown id and an empty id are ignored, and neither sets the quitting flag.
  app::on_tray_menu_event(app.handle, "settings");
  app::on_tray_menu_event(app.handle, "");
  EXPECT_TRUE(app.shell->main_window->actions().empty());
  EXPECT_TRUE(app.shell->exit_codes().empty());
  EXPECT_FALSE(diagnostics::APP_QUITTING.load());
}

struct IconCase {
  const char* name;
  TrayIconEvent event;
  bool shows;
};

class TrayIconClicks : public QuitEnv, public ::testing::WithParamInterface<IconCase> {};

// Every case with a different kind, button or state leaves the window alone.
TEST_P(TrayIconClicks, OnlyALeftButtonReleaseShowsTheWindow) {
  app::on_tray_icon_event(app.handle, GetParam().event);
  auto expected =
      GetParam().shows ? std::vector<std::string>{"show", "focus"} : std::vector<std::string>{};
  EXPECT_EQ(app.shell->main_window->actions(), expected);
}

// The non-click cases keep the left button and up state, so only the event kind tells them apart.
INSTANTIATE_TEST_SUITE_P(
    Events, TrayIconClicks,
    ::testing::Values(
        IconCase{"left_up", {TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Up}, true},
        IconCase{
            "left_down", {TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Down}, false},
        IconCase{
            "right_up", {TrayIconEvent::Kind::Click, MouseButton::Right, ButtonState::Up}, false},
        IconCase{
            "middle_up", {TrayIconEvent::Kind::Click, MouseButton::Middle, ButtonState::Up}, false},
        IconCase{"double_click",
                 {TrayIconEvent::Kind::DoubleClick, MouseButton::Left, ButtonState::Up},
                 false},
        IconCase{"enter", {TrayIconEvent::Kind::Enter, MouseButton::Left, ButtonState::Up}, false},
        IconCase{"move", {TrayIconEvent::Kind::Move, MouseButton::Left, ButtonState::Up}, false},
        IconCase{"leave", {TrayIconEvent::Kind::Leave, MouseButton::Left, ButtonState::Up}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuitEnv, ShowWithoutAMainWindowDoesNothing) {
  // With no main window, the show paths have nothing to act on and must simply return.
  app.shell->main_window = nullptr;
  app::on_tray_menu_event(app.handle, "show");
  app::on_tray_icon_event(app.handle, {});
  SUCCEED();
}

TEST_F(QuitEnv, CloseRequestIsRefusedAndHides) {
  bool refused = false;
  // The callback records whether the handler refused the close.
  platform::WindowEvent close{platform::WindowEventKind::CloseRequested, [&] { refused = true; }};
  app::on_window_event(app.handle, *app.shell->main_window, close);
  EXPECT_TRUE(refused);
  // A refused close only hides the window; the application keeps running.
  EXPECT_EQ(app.shell->main_window->actions(), std::vector<std::string>{"hide"});
  EXPECT_FALSE(diagnostics::APP_QUITTING.load());
}

TEST_F(QuitEnv, CloseRequestWithoutATrayHostQuits) {
  // Without a tray host, a hidden window could not be shown again, so closing must quit instead.
  app.shell->tray_host = false;
  pid_t backend_process = give_backend_child();
  bool refused = false;
  platform::WindowEvent close{platform::WindowEventKind::CloseRequested, [&] { refused = true; }};

  app::on_window_event(app.handle, *app.shell->main_window, close);

  // Nothing could show a hidden window again: the normal quit runs instead.
  EXPECT_TRUE(refused);
  EXPECT_TRUE(diagnostics::APP_QUITTING.load());
  EXPECT_EQ(quit_lines(), 1u);
  EXPECT_FALSE(process_alive(backend_process));
  EXPECT_EQ(app.shell->exit_codes(), std::vector<int>{0});
}

struct RunEventCase {
  const char* name;
  platform::RunEvent event;
  std::vector<std::string> window_actions;
  std::vector<int> exit_codes;
  std::size_t quit_lines;
  bool backend_stopped;
};

class RunEvents : public QuitEnv, public ::testing::WithParamInterface<RunEventCase> {};

// Each run event must produce exactly its own window actions, exit codes, quit lines and backend
// stop.
TEST_P(RunEvents, EachEventDoesItsOwnPart) {
  const auto& expected = GetParam();
  pid_t backend_process = give_backend_child();

  app::on_run_event(app.handle, expected.event);

  EXPECT_EQ(app.shell->main_window->actions(), expected.window_actions);
  EXPECT_EQ(app.shell->exit_codes(), expected.exit_codes);
  EXPECT_EQ(quit_lines(), expected.quit_lines);
  EXPECT_EQ(!process_alive(backend_process), expected.backend_stopped);
}

INSTANTIATE_TEST_SUITE_P(
    Events, RunEvents,
    ::testing::Values(
        // Another launch asked for the window.
        RunEventCase{"reopen", platform::RunEvent::Reopen, {"show", "focus"}, {}, 0, false},
        // SIGTERM, SIGINT or SIGHUP: the same quit as the tray's.
        RunEventCase{"termination", platform::RunEvent::TerminationRequested, {}, {0}, 1, true},
        // The loop ends: the quit is marked once more, nobody is stopped here.
        RunEventCase{"exit", platform::RunEvent::Exit, {}, {}, 1, false},
        RunEventCase{"ready", platform::RunEvent::Ready, {}, {}, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The quit sets the flag, logs once, kills and forgets both children, deletes the runtime file and
// exits with 0.
TEST_F(QuitEnv, QuitStopsBothChildrenQuietlyAndExitsWithZero) {
  auto engine = engine::start_engine_process(app.handle);
  ASSERT_TRUE(engine) << engine.error();
  pid_t engine_process = *engine_pid();
  pid_t backend_process = give_backend_child();

  app::on_tray_menu_event(app.handle, "quit");

  EXPECT_TRUE(diagnostics::APP_QUITTING.load());
  EXPECT_EQ(quit_lines(), 1u);
  EXPECT_EQ(app.shell->exit_codes(), std::vector<int>{0});
  EXPECT_FALSE(process_alive(engine_process));
  EXPECT_FALSE(process_alive(backend_process));
  EXPECT_FALSE(engine_pid());
  EXPECT_TRUE(backend_slot_empty());
  EXPECT_FALSE(fs::exists(data / "engine-runtime.json"));
  // The watcher's next pass sees the quitting flag and reports nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(events_named("engine_died").empty());
  // No page event of any kind may be emitted, engine-died included.
  EXPECT_TRUE(app.shell->emitted().empty());
}

TEST_F(QuitEnv, QuitDuringAnEngineStartEndsTheStartingEngine) {
  // The engine listens only after 3s, which keeps the start waiting long enough for a quit to land
  // in the middle.
  env.set("STANDIN_ENGINE_LISTEN_AFTER_MS", "3000");
  std::optional<Result<engine::EngineInfo>> started;
  std::jthread start([&] { started = engine::start_engine_process(app.handle); });
  pid_t starting = 0;
  // Polls for up to 200 × 25ms = 5s until the start has spawned its engine.
  for (int i = 0; i < 200 && !starting; ++i) {
    if (auto pid = starting_pid()) starting = *pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_NE(starting, 0) << "the start never spawned its engine";

  app::on_tray_menu_event(app.handle, "quit");

  EXPECT_FALSE(process_alive(starting));
  start.join();
  ASSERT_TRUE(started);
  // The start ended by the quit returns an error instead of an engine.
  EXPECT_FALSE(*started);
  EXPECT_FALSE(engine_pid());
  EXPECT_FALSE(starting_pid());
  EXPECT_FALSE(fs::exists(data / "engine-runtime.json"));
  // The start ended by the quit is no failure to report.
  EXPECT_TRUE(events_named("engine_spawn_failed").empty());
  EXPECT_EQ(app.shell->exit_codes(), std::vector<int>{0});
}

TEST_F(QuitEnv, QuitWithoutAnEngineStillStopsTheBackend) {
  pid_t backend_process = give_backend_child();
  app::on_tray_menu_event(app.handle, "quit");
  EXPECT_FALSE(process_alive(backend_process));
  EXPECT_EQ(app.shell->exit_codes(), std::vector<int>{0});
}

// The backend pid is kept so the test can check afterwards that the process was killed.
TEST_F(QuitEnv, DestroyedWindowStopsBothChildrenWithoutAskingToExit) {
  ASSERT_TRUE(engine::start_engine_process(app.handle));
  pid_t engine_process = *engine_pid();
  pid_t backend_process = give_backend_child();

  // A destroyed window stops both children and marks the quit, but asks for no exit code.
  app::on_window_event(app.handle, *app.shell->main_window,
                       {platform::WindowEventKind::Destroyed, {}});

  EXPECT_TRUE(diagnostics::APP_QUITTING.load());
  EXPECT_EQ(quit_lines(), 1u);
  EXPECT_FALSE(process_alive(engine_process));
  EXPECT_FALSE(process_alive(backend_process));
  EXPECT_TRUE(backend_slot_empty());
  EXPECT_TRUE(app.shell->exit_codes().empty());
}

// After a quit, the destroyed window finds empty slots and logs no second quit.
TEST_F(QuitEnv, QuitThenDestroyedLogsTheQuitOnceAndFindsEmptySlots) {
  give_backend_child();
  app::on_tray_menu_event(app.handle, "quit");
  app::on_window_event(app.handle, *app.shell->main_window,
                       {platform::WindowEventKind::Destroyed, {}});
  EXPECT_EQ(quit_lines(), 1u);
  EXPECT_EQ(app.shell->exit_codes(), std::vector<int>{0});
}

TEST_F(QuitEnv, APageThatEndsIsReloadedUntilItsThirdEndWithinAMinuteQuits) {
  pid_t backend_process = give_backend_child();
  const platform::WindowEvent ended{platform::WindowEventKind::PageTerminated, {}, "crashed"};

  // The first two ends only reload the page: no dialog, and the backend keeps running.
  app::on_window_event(app.handle, *app.shell->main_window, ended);
  app::on_window_event(app.handle, *app.shell->main_window, ended);
  EXPECT_EQ(app.shell->main_window->actions(), (std::vector<std::string>{"reload", "reload"}));
  EXPECT_TRUE(app.shell->dialogs().empty());
  EXPECT_TRUE(process_alive(backend_process));

  // The third end within a minute shows one dialog naming the last reason, exits with 0 and stops
  // the backend.
  app::on_window_event(app.handle, *app.shell->main_window, ended);
  EXPECT_EQ(app.shell->main_window->actions().size(), 2u) << "no third reload";
  ASSERT_EQ(app.shell->dialogs().size(), 1u);
  EXPECT_EQ(app.shell->dialogs()[0].first, "Tessavo stopped working");
  EXPECT_NE(app.shell->dialogs()[0].second.find("(last reason: crashed)"), std::string::npos);
  EXPECT_EQ(app.shell->exit_codes(), std::vector<int>{0});
  EXPECT_FALSE(process_alive(backend_process));

  std::vector<std::string> actions;
  for (const auto& line : events_named("web_process_terminated")) {
    EXPECT_EQ(line["level"], "error");
    EXPECT_EQ(line["fields"]["reason"], "crashed");
    EXPECT_EQ(line["fields"]["window"], "main");
    actions.push_back(line["fields"]["action"]);
  }
  // Each end is logged with the action taken: reload, reload, then quit.
  EXPECT_EQ(actions, (std::vector<std::string>{"reload", "reload", "quit"}));
}

// note() returns how many ends fall in the minute up to the time it is given.
TEST(PageCrashes, CountsTheEndsOfTheLastMinute) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::vector<std::chrono::seconds> at;
    std::size_t counted;  // by the last one
  };
  // In "the first aged out", at 60s the end at 0s is a full minute old and is no longer counted,
  // which leaves 2. In "far apart", the 70s gaps mean each end counts only itself.
  const Case cases[] = {
      {"the first", {0s}, 1},
      {"three within a minute", {0s, 20s, 59s}, 3},
      {"the first aged out", {0s, 20s, 60s}, 2},
      {"far apart", {0s, 70s, 140s, 210s}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::PageCrashes crashes;
    std::size_t counted = 0;
    for (auto at : c.at) counted = crashes.note(app::PageCrashes::Clock::time_point(at));
    EXPECT_EQ(counted, c.counted);
  }
}

}  // namespace
}  // namespace tessavo::testing
