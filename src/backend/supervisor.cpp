// The backend watcher, the manual restart and the stop of the quit path.
//
// How the automatic and the manual restart exclude each other: both start a backend only
// while holding `restart_lock` (the manual restart for its whole run, the watcher from
// its budget check until its new process is in the slot, and again once that process
// reported or not). After taking the lock the watcher first looks at the `child` slot: a
// process there means a manual restart has already replaced the dead backend, and the
// watcher goes back to watching instead of starting a second one. So at most one start
// is ever in flight and every started backend ends up in the slot, where the next stop
// finds it. The watcher waits for its new backend's runtime information without the
// lock, so a manual restart asked for meanwhile runs at once instead of queueing for up
// to the whole wait; it replaces the watcher's process, and the watcher, finding another
// process in the slot when its wait ends, leaves the outcome to the manual restart. While
// a manual restart runs, the watcher does not look at the slot at all.
//
// Every wait for a new backend's runtime record also watches that backend: one that
// exits (or is stopped) before it reports ends the wait at once.
#include <fmt/format.h>

#include <deque>
#include <thread>

#include "backend/backend_state.hpp"
#include "common/panic.hpp"
#include "diagnostics/crash.hpp"
#include "diagnostics/shell_log.hpp"

namespace tessavo::backend {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool quitting() { return diagnostics::APP_QUITTING.load(); }

// Kills and reaps the process in the slot, if any. The caller holds the slot's lock.
void stop_in_slot(std::optional<platform::ChildProcess>& slot) {
  if (!slot) return;
  (void)slot->kill();
  (void)slot->wait();
  slot.reset();
}

// Puts a freshly started backend into the slot. The slot is empty here (every start runs
// under `restart_lock`); should it ever hold a process, that one is stopped rather than
// left running with nobody owning it.
void store_child(BackendState& state, platform::ChildProcess child) {
  auto slot = state.child.lock();
  stop_in_slot(*slot);
  *slot = std::move(child);
}

bool slot_occupied(BackendState& state) { return state.child.lock()->has_value(); }

bool slot_holds(BackendState& state, std::uint64_t serial) {
  auto slot = state.child.lock();
  return *slot && (*slot)->serial() == serial;
}

// One started backend while its runtime record is awaited: ended() is true once it has
// left the slot (stopped or replaced) or exited, so the wait need not run to its end.
struct StartedBackend {
  BackendState& state;
  std::uint64_t serial;
  std::optional<platform::ExitCode> exit_code;

  bool ended() {
    auto slot = state.child.lock();
    if (!*slot || (*slot)->serial() != serial) return true;
    auto status = (*slot)->try_wait();
    if (!status || !*status) return false;
    exit_code = **status;
    return true;
  }

  // Waits up to `timeout` for its record; nothing when it did not come.
  std::optional<BackendInfo> wait_for_record(const fs::path& runtime_file) {
    return wait_for_runtime_info(runtime_file, state.timings.runtime_wait,
                                 [this] { return ended(); });
  }

  // The fields of the line that says no record came.
  nlohmann::json no_record_fields(nlohmann::json fields) const {
    if (exit_code) fields["exit_code"] = *exit_code;
    return fields;
  }
};

enum class AfterDeath { Watching, Ended, GaveUp };

struct Watcher {
  platform::AppHandle app;
  LaunchPlan plan;
  fs::path runtime_file;
  fs::path data_dir;
  std::shared_ptr<std::atomic<bool>> running;
  BackendState& state;
  std::string label = launch_label(plan);
  std::deque<Clock::time_point> restart_times;

  // Marks the watcher as gone; called once, at the point where it decides to end.
  void end() { running->exchange(false); }

  void run() {
    for (;;) {
      std::this_thread::sleep_for(state.timings.watch_interval);
      if (quitting()) return end();
      platform::ExitCode code = 0;
      {
        auto slot = state.child.lock();
        // A manual restart owns the slot while it runs, and with it the outcome of the
        // backend it started (it notices that one's death itself).
        if (state.restarting.load()) continue;
        // Ended while the slot is locked, so a manual restart that stores a process
        // afterwards sees the flag down and starts a new watcher.
        if (!*slot) return end();
        auto status = (*slot)->try_wait();
        if (!status || !*status) continue;
        code = **status;
        slot->reset();
      }
      if (quitting()) return end();
      diagnostics::log_rust("error", "sidecar_died", {{"exit_code", code}});
      switch (restart_after_death(code)) {
        case AfterDeath::Watching:
          continue;
        case AfterDeath::Ended:
          return end();
        case AfterDeath::GaveUp:
          return give_up(code);
      }
    }
  }

  AfterDeath restart_after_death(platform::ExitCode) {
    {
      std::scoped_lock guard(state.restart_lock);
      if (slot_occupied(state)) return AfterDeath::Watching;
      state.info.lock()->reset();
    }
    for (;;) {
      if (quitting()) return AfterDeath::Ended;
      std::unique_lock guard(state.restart_lock);
      if (slot_occupied(state)) return AfterDeath::Watching;  // a manual restart took over
      auto now = state.timings.now();
      std::erase_if(restart_times, [&](Clock::time_point at) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - at) >=
               state.timings.budget_window;
      });
      if (restart_times.size() >= state.timings.budget_attempts) {
        running->exchange(false);  // under the lock: a manual restart after this starts a watcher
        return AfterDeath::GaveUp;
      }
      restart_times.push_back(now);
      std::error_code ignored;
      fs::remove(runtime_file, ignored);
      auto child = spawn_backend(plan, runtime_file, data_dir);
      if (!child) {
        diagnostics::log_rust("error", "sidecar_spawn_failed",
                              {{"error", child.error()}, {"restarted", true}});
        guard.unlock();
        std::this_thread::sleep_for(state.timings.spawn_retry_pause);
        continue;
      }
      const std::uint64_t started = child->serial();
      store_child(state, std::move(*child));
      diagnostics::log_rust("warn", "sidecar_restarted", {{"attempt", restart_times.size()}});
      guard.unlock();
      StartedBackend waited{state, started, std::nullopt};
      auto info = waited.wait_for_record(runtime_file);
      guard.lock();
      // A manual restart (or the quit path) replaced or stopped this process meanwhile.
      if (!slot_holds(state, started)) return AfterDeath::Watching;
      if (!info) {
        diagnostics::log_rust("error", "sidecar_no_runtime_info",
                              waited.no_record_fields({{"backend", label}, {"restarted", true}}));
        stop_in_slot(*state.child.lock());
        continue;
      }
      *state.info.lock() = std::move(*info);
      diagnostics::log_rust("info", "backend_ready", {{"backend", label}, {"restarted", true}});
      guard.unlock();
      app.emit("backend-restored", nullptr);
      return AfterDeath::Watching;
    }
  }

  // The flag is already down (set under `restart_lock` when the budget ran out).
  void give_up(platform::ExitCode code) {
    if (quitting()) return;
    diagnostics::write_crash_report("sidecar_died",
                                    {{"exit_code", code}, {"restarts_exhausted", true}});
    diagnostics::log_rust("error", "sidecar_restart_giveup", nlohmann::json::object());
    app.emit("sidecar-died", code);
  }
};

Status restart_holding_lock(const platform::AppHandle& app, BackendState& state,
                            const LaunchConfig& config) {
  std::string label = launch_label(config.plan);
  stop_in_slot(*state.child.lock());
  state.info.lock()->reset();
  std::error_code ignored;
  fs::remove(config.runtime_file, ignored);
  auto child = spawn_backend(config.plan, config.runtime_file, config.data_dir);
  if (!child) {
    diagnostics::log_rust("error", "sidecar_spawn_failed",
                          {{"error", child.error()}, {"manual", true}});
    return fail("couldn't start the backend: " + child.error());
  }
  StartedBackend waited{state, child->serial(), std::nullopt};
  store_child(state, std::move(*child));
  diagnostics::log_rust("warn", "sidecar_restart_manual", {{"backend", label}});
  auto info = waited.wait_for_record(config.runtime_file);
  if (!info) {
    // Whatever the slot holds is this restart's backend (or nothing, after a stop).
    auto slot = state.child.lock();
    const bool stopped = !*slot;
    stop_in_slot(*slot);
    diagnostics::log_rust("error", "sidecar_no_runtime_info",
                          waited.no_record_fields({{"backend", label}, {"manual", true}}));
    if (waited.exit_code)
      return fail(fmt::format(
          "The backend exited with code {} before it reported its port. Check backend.log below.",
          *waited.exit_code));
    if (stopped) return fail("The backend was stopped before it reported its port.");
    return fail("The backend started but never reported its port. Check backend.log below.");
  }
  *state.info.lock() = std::move(*info);
  diagnostics::log_rust("info", "backend_ready", {{"backend", label}, {"manual_restart", true}});
  if (!state.supervisor_running->load())
    start_backend_supervisor(app, config.plan, config.runtime_file, config.data_dir);
  return {};
}

}  // namespace

void start_backend_supervisor(const platform::AppHandle& app, LaunchPlan plan,
                              fs::path runtime_file, fs::path data_dir) {
  auto running = app.state<BackendState>().supervisor_running;
  running->exchange(true);
  auto thread = spawn_thread(
      "backend-watcher", [app, plan = std::move(plan), runtime_file = std::move(runtime_file),
                          data_dir = std::move(data_dir), running]() mutable {
        supervise_backend(std::move(app), std::move(plan), std::move(runtime_file),
                          std::move(data_dir), running);
      });
  if (!thread) panic("failed to start the backend watcher: " + thread.error());
  thread->detach();
}

void supervise_backend(platform::AppHandle app, LaunchPlan plan, fs::path runtime_file,
                       fs::path data_dir, std::shared_ptr<std::atomic<bool>> running) {
  auto& state = app.state<BackendState>();
  Watcher watcher{std::move(app),      std::move(plan),    std::move(runtime_file),
                  std::move(data_dir), std::move(running), state};
  watcher.run();
}

Status perform_backend_restart(const platform::AppHandle& app) {
  auto& state = app.state<BackendState>();
  std::optional<LaunchConfig> config = *state.launch.lock();
  if (!config) return fail("the backend was never started, so there is nothing to restart");
  std::scoped_lock guard(state.restart_lock);
  state.restarting.exchange(true);
  auto result = restart_holding_lock(app, state, *config);
  state.restarting.exchange(false);
  return result;
}

void stop_backend(const platform::AppHandle& app) {
  auto& state = app.state<BackendState>();
  stop_in_slot(*state.child.lock());
}

}  // namespace tessavo::backend
