#pragma once
// Managed state shared by the set-up step, the readiness waits, the watcher, the manual
// restart, the commands and the quit paths, and the records that describe one backend.
//
// Lock rules:
// - `child`, `info` and `launch` are each taken alone and released before the next is
//   taken; nobody holds `child` and `info` together.
// - The only nesting is `restart_lock` first, then `child` or `info` (one at a time).
//   `launch` is read and released before `restart_lock` is taken.
// - A process taken out of `child` to be stopped is killed and waited for while `child`
//   is still held, so whoever locks `child` next finds it fully gone.
// - The watcher takes `restart_lock` around each automatic restart attempt (see
//   supervisor.cpp): an automatic and a manual restart never run at the same time, so no
//   backend is ever started by one of them and then orphaned by the other.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "diagnostics/rotating_log.hpp"
#include "platform/app_handle.hpp"
#include "platform/process.hpp"

namespace tessavo::backend {

// A value that is only reached through its mutex: `auto slot = state.child.lock();`
// then `*slot` is the guarded value until `slot` goes out of scope.
template <class T>
class Guarded {
 public:
  class Access {
   public:
    Access(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Access lock() { return Access(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_{};
};

// Start the backend executable (the "sidecar") found at `path`.
struct SidecarPlan {
  std::filesystem::path path;
  bool operator==(const SidecarPlan&) const = default;
};

// Run the backend module with `interpreter`: a command name looked up on PATH, or a path.
struct PythonPlan {
  std::string interpreter;
  bool operator==(const PythonPlan&) const = default;
};

using LaunchPlan = std::variant<SidecarPlan, PythonPlan>;

// Fixed by the set-up step; every later start (automatic or manual) uses it.
struct LaunchConfig {
  std::filesystem::path runtime_file;  // backend-runtime.json in the data directory
  std::filesystem::path data_dir;
  LaunchPlan plan;
};

// Where the backend listens and the bearer token every request must carry.
struct BackendInfo {
  std::string host;
  std::uint16_t port = 0;
  std::string token;
  std::optional<std::uint32_t> pid;
  bool operator==(const BackendInfo&) const = default;
};

// {"host","port","token","pid"} in that order; "pid" is left out when absent.
nlohmann::ordered_json to_json(const BackendInfo& info);
// The compact reply form of to_json.
std::string serialize_backend_info(const BackendInfo& info);

// The waits and pauses of the readiness wait, the watcher and the restarts. The defaults
// are the shell's; tests shorten them and move the clock that ages the restart budget.
struct BackendTimings {
  std::chrono::milliseconds watch_interval{2000};
  std::chrono::milliseconds spawn_retry_pause{3000};
  std::chrono::milliseconds runtime_wait{30000};
  std::chrono::seconds budget_window{3600};
  std::size_t budget_attempts = 3;
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

struct BackendState {
  // True while a watcher thread runs; the cell is shared with that thread.
  std::shared_ptr<std::atomic<bool>> supervisor_running =
      std::make_shared<std::atomic<bool>>(false);
  Guarded<std::optional<platform::ChildProcess>> child;
  Guarded<std::optional<BackendInfo>> info;
  Guarded<std::optional<LaunchConfig>> launch;
  // Held for a whole manual restart, and by the watcher while it starts a backend and
  // while it settles that backend's outcome (not while it waits for its address).
  std::mutex restart_lock;
  // Set while a manual restart runs, so that the watcher waits through the empty slot.
  std::atomic<bool> restarting{false};
  BackendTimings timings;
};

// ---- Launch plan and spawn ----

// TESSAVO_PROJECT_ROOT when set, else two folders above the current one, canonical; "."
// when that cannot be resolved.
std::filesystem::path project_root();

// TESSAVO_BACKEND, TESSAVO_PYTHON, tessavo-backend beside the executable, the project's
// .venv/bin/python, then "python3"; first hit wins.
LaunchPlan resolve_launch_plan();

// "sidecar:{path}" or "python:{interpreter}".
std::string launch_label(const LaunchPlan& plan);

// Starts one backend with "--token-file runtime_file", its working folder and
// environment, and two detached pumps copying its output into backend.log. The caller
// stores the child in `BackendState::child`.
Result<platform::ChildProcess> spawn_backend(const LaunchPlan& plan,
                                             const std::filesystem::path& runtime_file,
                                             const std::filesystem::path& data_dir);

// Body of each of the two output threads: reads `pipe` to its end, appending every line
// (lossy UTF-8) to `log_path`, which it rotates when a line would take it past `limit`
// bytes (diagnostics::RotatingLog).
void pump_backend_output(const platform::Fd& pipe, const std::filesystem::path& log_path,
                         std::uintmax_t limit = diagnostics::kRotatingLogLimit);

// ---- Runtime information and readiness ----

// The runtime file's record: an object with host/port/token (and optional pid) in any
// order, or an array [host, port, token(, pid)].
Result<BackendInfo> parse_backend_info(std::string_view bytes);

// Polls the file every 150 ms until it holds a valid record or `timeout` has passed, or
// until `abandon` (asked after each look, when given) says that no record will come.
std::optional<BackendInfo> wait_for_runtime_info(const std::filesystem::path& runtime_file,
                                                 std::chrono::milliseconds timeout,
                                                 const std::function<bool()>& abandon = {});

// Body of the first start's readiness thread: stores the record, or logs the help text
// and stops the backend when none comes. Only the process it waits for (`first_start`,
// its serial) is stopped: a manual restart may have replaced it meanwhile.
void await_backend_ready(platform::AppHandle app, std::filesystem::path runtime_file,
                         std::string label, std::string help, std::uint64_t first_start);

std::string startup_help_text(const LaunchPlan& plan);

// Waits up to 35 s for `BackendState::info`; "backend not ready" when it stays empty.
Result<BackendInfo> wait_for_backend_info(const platform::AppHandle& app);

// Logs "startup_failed", marks the quit, shows the "Tessavo could not start" box and ends
// the process with exit code 1.
[[noreturn]] void report_startup_failure(const platform::AppHandle& app,
                                         const std::string& message);

// ---- Watcher, manual restart and stop ----

// Marks the watcher as running and starts its detached thread.
void start_backend_supervisor(const platform::AppHandle& app, LaunchPlan plan,
                              std::filesystem::path runtime_file, std::filesystem::path data_dir);

// Body of the watcher thread.
void supervise_backend(platform::AppHandle app, LaunchPlan plan, std::filesystem::path runtime_file,
                       std::filesystem::path data_dir, std::shared_ptr<std::atomic<bool>> running);

// Stops the backend, starts a new one and waits for its runtime information; makes sure
// a watcher runs afterwards.
Status perform_backend_restart(const platform::AppHandle& app);

// Takes the backend out of its slot, kills it and waits for it; `info` and the runtime
// file are left alone.
void stop_backend(const platform::AppHandle& app);

}  // namespace tessavo::backend
