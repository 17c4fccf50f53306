#pragma once
// A scratch folder with the shell's log, crash and configuration locations redirected
// into it, an application handle over a fake window shell, and readers for what the
// engine code leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/crash.hpp"
#include "engine/engine_control.hpp"
#include "engine/engine_state.hpp"
#include "support/fake_shell.hpp"

namespace tessavo::testing {

namespace fs = std::filesystem;

inline const fs::path kStandinEngine = TESSAVO_STANDIN_ENGINE;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A link to the stand-in engine at `where`, its folders created.
inline void place_engine(const fs::path& where) {
  fs::create_directories(where.parent_path());
  fs::create_symlink(kStandinEngine, where);
}

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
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
    char pattern[] = "/tmp/tessavo-engine-test-XXXXXX";
    root = mkdtemp(pattern);
    logs = root / "logs";
    data = root / "data";
    fs::create_directories(data);
    ::setenv("TESSAVO_LOG_DIR", logs.c_str(), 1);
    ::setenv("TESSAVO_CONFIG", (root / "config" / "config.json").c_str(), 1);
    saved_path = getenv("PATH") ? getenv("PATH") : "";
    // The search path keeps the system folders (the stand-in needs python3) but never a
    // real engine: tests add their own bin folder in front when they need one.
    ::setenv("PATH", "/usr/bin:/bin", 1);
    for (const char* name :
         {"TESSAVO_ENGINE_BIN", "STANDIN_ENGINE_VERSION_EXIT", "STANDIN_ENGINE_EXIT_AT_LAUNCH",
          "STANDIN_ENGINE_LOG_LINES", "STANDIN_ENGINE_NEVER_LISTEN", "STANDIN_ENGINE_DIE_AFTER_MS",
          "STANDIN_ENGINE_DIE_CODE", "STANDIN_ENGINE_INVALID_UTF8", "STANDIN_ENGINE_RECORD"})
      ::unsetenv(name);
    diagnostics::APP_QUITTING.store(false);
    app.shell->data_dir = data;
    app.states->manage(std::make_shared<engine::EngineState>());
  }

  void TearDown() override {
    engine::stop_engine_process(app.handle);
    ::setenv("PATH", saved_path.c_str(), 1);
    diagnostics::APP_QUITTING.store(false);
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  engine::EngineState& state() { return app.states->get<engine::EngineState>(); }

  std::optional<pid_t> engine_pid() {
    std::scoped_lock lock(state().child_mutex);
    if (!state().child) return std::nullopt;
    return state().child->pid();
  }

  // The shell log's lines, parsed.
  std::vector<nlohmann::json> log_lines() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(logs / "rust-shell.jsonl"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<nlohmann::json> events_named(const std::string& event) const {
    std::vector<nlohmann::json> out;
    for (auto& line : log_lines())
      if (line["event"] == event) out.push_back(line);
    return out;
  }

  std::vector<nlohmann::json> crash_reports() const {
    std::vector<nlohmann::json> out;
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(logs / "crash", ec))
      if (entry.path().extension() == ".json")
        out.push_back(nlohmann::json::parse(read_file(entry.path())));
    return out;
  }

  fs::path root, logs, data;
  std::string saved_path;
  FakeApp app;
};

}  // namespace tessavo::testing
