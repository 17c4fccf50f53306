#include "engine/engine_control.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

#include "diagnostics/crash.hpp"
#include "diagnostics/shell_log.hpp"
#include "engine/engine_paths.hpp"

namespace tessavo::engine {

void stop_engine_process(const platform::AppHandle& app) {
  auto& state = app.state<EngineState>();
  std::optional<platform::ChildProcess> child;
  std::optional<platform::ChildProcess> starting;
  {
    std::scoped_lock lock(state.child_mutex);
    child.swap(state.child);
    starting.swap(state.starting);
  }
  // Killed and waited for outside the lock, so a slow exit never blocks the watcher.
  for (auto* process : {&child, &starting}) {
    if (!*process) continue;
    (void)(*process)->kill();
    (void)(*process)->wait();
  }
  {
    std::scoped_lock lock(state.info_mutex);
    state.info.reset();
  }
  std::error_code ec;
  std::filesystem::remove(engine_paths(app).runtime_file, ec);
}

Result<EngineInfo> current_engine_info(const platform::AppHandle& app) {
  auto& state = app.state<EngineState>();
  std::scoped_lock lock(state.info_mutex);
  if (!state.info) return fail("engine not running");
  return *state.info;
}

namespace {

// The exit code of the engine in the slot when it has exited (taking it out of the slot);
// nothing while it runs. Sets `slot_empty` when there is nothing left to watch.
std::optional<platform::ExitCode> take_exited_engine(EngineState& state, bool& slot_empty) {
  std::scoped_lock lock(state.child_mutex);
  if (!state.child) {
    slot_empty = true;
    return std::nullopt;
  }
  auto status = state.child->try_wait();
  if (!status || !*status) return std::nullopt;
  // Exited: released without a kill.
  state.child.reset();
  return **status;
}

}  // namespace

void watch_engine(platform::AppHandle app) {
  auto& state = app.state<EngineState>();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (diagnostics::APP_QUITTING.load()) return;
    bool slot_empty = false;
    auto exit_code = take_exited_engine(state, slot_empty);
    if (slot_empty) return;
    if (!exit_code) continue;
    // A kill during quit is expected, not a death to report.
    if (diagnostics::APP_QUITTING.load()) return;
    {
      std::scoped_lock lock(state.info_mutex);
      state.info.reset();
    }
    diagnostics::write_crash_report("engine_died", {{"exit_code", *exit_code}});
    diagnostics::log_rust("error", "engine_died", {{"exit_code", *exit_code}});
    app.emit("engine-died", platform::Json(*exit_code));
    return;
  }
}

}  // namespace tessavo::engine
