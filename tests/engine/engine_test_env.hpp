#pragma once
// A scratch folder with the shell's log, crash and configuration locations redirected
// into it, an application handle over a fake window shell, and readers for what the
// engine code leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/crash.hpp"
#include "engine/engine_control.hpp"
#include "engine/engine_state.hpp"
#include "support/fake_shell.hpp"
#include "support/files.hpp"
#include "support/log_lines.hpp"
#include "support/scratch_env.hpp"

namespace tessavo::testing {

namespace fs = std::filesystem;

inline const fs::path kStandinEngine = TESSAVO_STANDIN_ENGINE;

// A link to the stand-in engine at `where`, its folders created.
inline void place_engine(const fs::path& where) {
  fs::create_directories(where.parent_path());
  fs::create_symlink(kStandinEngine, where);
}

// False once the process has ended: gone, or a zombie whose threads have all exited (only
// then can its parent collect it).
inline bool process_alive(pid_t pid) {
  fs::path proc = "/proc/" + std::to_string(pid);
  std::string stat = read_file(proc / "stat");
  if (stat.empty()) return false;
  auto close = stat.rfind(')');
  bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  if (!zombie) return true;
  std::error_code ec;
  auto tasks = std::distance(fs::directory_iterator(proc / "task", ec), fs::directory_iterator());
  return tasks > 1;
}

class EngineEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data);
    env.set("TESSAVO_LOG_DIR", logs.string());
    env.set("TESSAVO_CONFIG", (root / "config" / "config.json").string());
    // The search path keeps the system folders (the stand-in needs python3) but never a
    // real engine: tests add their own bin folder in front when they need one.
    env.set("PATH", "/usr/bin:/bin");
    for (const char* name :
         {"TESSAVO_ENGINE_BIN", "STANDIN_ENGINE_VERSION_EXIT", "STANDIN_ENGINE_EXIT_AT_LAUNCH",
          "STANDIN_ENGINE_LOG_LINES", "STANDIN_ENGINE_NEVER_LISTEN",
          "STANDIN_ENGINE_LISTEN_AFTER_MS", "STANDIN_ENGINE_DIE_AFTER_MS",
          "STANDIN_ENGINE_DIE_CODE", "STANDIN_ENGINE_INVALID_UTF8", "STANDIN_ENGINE_RECORD",
          "STANDIN_ENGINE_CONTROL_LINES"})
      env.unset(name);
    diagnostics::APP_QUITTING.store(false);
    app.shell->data_dir = data;
    app.states->manage(std::make_shared<engine::EngineState>());
  }

  void TearDown() override {
    engine::stop_engine_process(app.handle);
    diagnostics::APP_QUITTING.store(false);
  }

  engine::EngineState& state() { return app.states->get<engine::EngineState>(); }

  std::optional<pid_t> engine_pid() {
    std::scoped_lock lock(state().child_mutex);
    if (!state().child) return std::nullopt;
    return state().child->pid();
  }
  // The engine of a start still waiting for it to listen.
  std::optional<pid_t> starting_pid() {
    std::scoped_lock lock(state().child_mutex);
    if (!state().starting) return std::nullopt;
    return state().starting->pid();
  }

  // The shell log's lines, parsed.
  std::vector<nlohmann::json> log_lines() const { return json_lines(logs / "rust-shell.jsonl"); }
  std::vector<nlohmann::json> events_named(const std::string& event) const {
    return testing::events_named(log_lines(), event);
  }

  std::vector<nlohmann::json> crash_reports() const {
    std::vector<nlohmann::json> out;
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(logs / "crash", ec))
      if (entry.path().extension() == ".json")
        out.push_back(nlohmann::json::parse(read_file(entry.path())));
    return out;
  }

  ScratchDir scratch{"tessavo-engine-test-"};
  EnvGuard env;
  fs::path root = scratch.path(), logs = root / "logs", data = root / "data";
  FakeApp app;
};

}  // namespace tessavo::testing
