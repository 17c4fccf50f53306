// The set-up step: tray, data directory, engine locations, launch record, first start.
#include <gtest/gtest.h>

#include "app/handlers.hpp"
#include "backend/backend_state.hpp"
#include "backend_test_env.hpp"
#include "common/text.hpp"
#include "diagnostics/crash.hpp"
#include "engine/engine_state.hpp"
#include "support/fake_shell.hpp"

namespace tessavo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using backend::BackendState;
using tessavo::testing::eventually;
using tessavo::testing::fixture;

// Set-up tests with both backend and engine state managed, a private temporary directory, and
// backend and engine paths taken from the environment.
class SetupTest : public tessavo::testing::TempEnv {
 protected:
  void SetUp() override {
    TempEnv::SetUp();
    diagnostics::APP_QUITTING = false;
    app.states->manage(std::make_shared<BackendState>());
    app.states->manage(std::make_shared<engine::EngineState>());
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    fs::create_directories(root / "tmp");
    ::setenv("TESSAVO_BACKEND", fixture("fake-backend").c_str(), 1);
    ::setenv("TESSAVO_ENGINE_BIN", "/inherited/ollama", 1);
  }
  void TearDown() override {
    // The quitting flag is set before the stop, as the supervisor tests do, so the watcher ends
    // without reporting the stop as a death. The wait of up to 5 s lets it finish before the app
    // is torn down.
    diagnostics::APP_QUITTING = true;
    backend::stop_backend(app.handle);
    eventually([&] { return !state().supervisor_running->load(); }, 5s);
    app.shell->drop_tray();
    TempEnv::TearDown();
  }
  BackendState& state() { return app.handle.state<BackendState>(); }

  tessavo::testing::FakeApp app;
};

TEST_F(SetupTest, TrayMenuAndHandlers) {
  app.shell->data_dir = data;
  ASSERT_TRUE(setup_app(app.handle).has_value());
  auto tray = app.shell->tray();
  ASSERT_TRUE(tray.has_value());
  ASSERT_EQ(tray->menu.size(), 3u);
  EXPECT_EQ(tray->menu[0].id, "show");
  EXPECT_EQ(tray->menu[0].text, "Show Tessavo");
  EXPECT_TRUE(tray->menu[1].separator);
  EXPECT_EQ(tray->menu[2].id, "quit");
  EXPECT_EQ(tray->menu[2].text, "Quit");
  EXPECT_FALSE(tray->menu_on_left_click);
  ASSERT_TRUE(tray->on_menu && tray->on_icon);
  tray->on_menu("show");
  // A released left click, with menu_on_left_click false, acts like "show". Both calls therefore
  // leave show then focus on the main window.
  tray->on_icon({});  // a left click, released
  EXPECT_EQ(app.shell->main_window->actions(),
            (std::vector<std::string>{"show", "focus", "show", "focus"}));
}

TEST_F(SetupTest, StartsTheBackendFromAFreshRuntimeFile) {
  struct Case {
    const char* name;
    bool data_dir_known;
  };
  const std::vector<Case> cases = {
      {"the shell's data directory", true},
      {"no data directory: the temporary directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows after the first rebuild the fixture, so the first row's backend and watcher are stopped
    // before a fresh FakeApp starts another.
    if (&c != &cases.front()) {
      TearDown();
      app = tessavo::testing::FakeApp{};
      SetUp();
    }
    fs::path dir = c.data_dir_known ? data / "nested" : root / "tmp";
    if (c.data_dir_known) app.shell->data_dir = dir;
    fs::create_directories(dir);
    // A leftover of a crashed run must never be taken for this start's address.
    tessavo::testing::write_file(dir / "backend-runtime.json",
                                 R"({"host":"127.0.0.1","port":1,"token":"old"})");

    ASSERT_TRUE(setup_app(app.handle).has_value());
    // The engine directory is derived from the chosen data directory, e.g. data/nested/engine in
    // the first row.
    EXPECT_EQ(tessavo::env_text("TESSAVO_ENGINE_DIR"), (dir / "engine").string());
    EXPECT_EQ(tessavo::env_text("TESSAVO_ENGINE_BIN"), "/inherited/ollama")
        << "no bundled engine: left alone";
    {
      auto launch = state().launch.lock();
      ASSERT_TRUE(launch->has_value());
      EXPECT_EQ((*launch)->runtime_file, dir / "backend-runtime.json");
      EXPECT_EQ((*launch)->data_dir, dir);
      EXPECT_EQ((*launch)->plan,
                backend::LaunchPlan{backend::SidecarPlan{fixture("fake-backend")}});
    }
    EXPECT_TRUE(state().supervisor_running->load());
    pid_t pid = 0;
    {
      auto child = state().child.lock();
      ASSERT_TRUE(child->has_value());
      pid = (*child)->pid();
    }
    ASSERT_TRUE(eventually([&] { return state().info.lock()->has_value(); }));
    auto info = *state().info.lock();
    // The stored info's pid must equal the spawned child's pid, so the address came from this
    // child and not from a leftover file.
    EXPECT_EQ(info->pid, static_cast<std::uint32_t>(pid));
    EXPECT_NE(info->token, "old");
    // Exactly one spawn is logged per set-up, labelled "sidecar:" followed by the fixture path.
    auto spawned = events_named("sidecar_spawned");
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(spawned[0]["fields"],
              (nlohmann::json{{"backend", "sidecar:" + fixture("fake-backend").string()}}));
    ASSERT_TRUE(eventually([&] { return !events_named("backend_ready").empty(); }));
  }
}

}  // namespace
}  // namespace tessavo::app
