/*
 * Waits for the backend's runtime record and handles a start that fails. wait_for_runtime_info
 * polls the runtime file until it parses as BackendInfo, the timeout passes or the caller abandons
 * the wait. await_backend_ready uses it for the backend with serial first_start: it stores the
 * info in the shared BackendState, or else kills that child. wait_for_backend_info lets other
 * callers block up to 35 seconds until the info is present. startup_help_text and
 * report_startup_failure build the message for a failed start and end the process.
 */
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "backend/backend_state.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "diagnostics/crash.hpp"
#include "diagnostics/paths.hpp"
#include "diagnostics/rotating_log.hpp"
#include "diagnostics/shell_log.hpp"

namespace tessavo::backend {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kPollInterval = 150ms;
constexpr auto kBackendInfoWait = 35s;

}  // namespace

std::optional<BackendInfo> wait_for_runtime_info(const fs::path& runtime_file,
                                                 std::chrono::milliseconds timeout,
                                                 const std::function<bool()>& abandon) {
  // Each round reads the file first and checks `abandon` only after a failed read, so a record
  // already written wins over an abandon. Rounds are 150 ms apart.
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < timeout) {
    if (auto bytes = read_file_bytes(runtime_file, kMaxRecordFileBytes)) {
      if (auto info = parse_backend_info(*bytes)) return *info;
    }
    if (abandon && abandon()) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
  return std::nullopt;
}

void await_backend_ready(platform::AppHandle app, fs::path runtime_file, std::string label,
                         std::string help, std::uint64_t first_start) {
  auto& state = app.state<BackendState>();
  if (auto info = wait_for_runtime_info(runtime_file, state.timings.runtime_wait)) {
    *state.info.lock() = std::move(*info);
    diagnostics::log_rust("info", "backend_ready", {{"backend", label}});
    return;
  }
  diagnostics::log_rust("error", "sidecar_no_runtime_info", {{"backend", label}, {"help", help}});
  auto slot = state.child.lock();
  // The child is killed only while it still carries the serial of the start this wait belongs to,
  // so a backend that a restart put in the slot meanwhile is left running.
  if (*slot && (*slot)->serial() == first_start) {
    (void)(*slot)->kill();
    (void)(*slot)->wait();
    slot->reset();
  }
}

std::string startup_help_text(const LaunchPlan& plan) {
  if (const auto* sidecar = std::get_if<SidecarPlan>(&plan)) {
    return fmt::format(
        "The backend bundled with the app did not start in time.\n\nTry launching the app again. "
        "If this keeps happening, run the backend by hand to see the error:\n  {}\n\nLogs: {}",
        path_text(sidecar->path), path_text(diagnostics::log_dir()));
  }
  return fmt::format(
      "The backend did not report its port/token in time. Usually this means Python deps are "
      "missing \u2014 run:\n  python3 -m venv .venv && .venv/bin/pip install -e '.[backend]'\nin "
      "the project root ({}). Python used: {}",
      path_text(project_root()), std::get<PythonPlan>(plan).interpreter);
}

Result<BackendInfo> wait_for_backend_info(const platform::AppHandle& app) {
  auto& state = app.state<BackendState>();
  auto deadline = std::chrono::steady_clock::now() + kBackendInfoWait;
  for (;;) {
    {
      // The lock is held only for the check and released before the sleep, so the writer of the
      // info is never kept waiting. The deadline is checked after the info, so info that arrives
      // just as the 35 seconds pass is still returned.
      auto info = state.info.lock();
      if (*info) return **info;
    }
    if (std::chrono::steady_clock::now() >= deadline) return fail("backend not ready");
    std::this_thread::sleep_for(kPollInterval);
  }
}

void report_startup_failure(const platform::AppHandle& app, const std::string& message) {
  diagnostics::log_rust("error", "startup_failed", {{"message", message}});
  diagnostics::mark_app_quit();
  app.shell().show_error_dialog("Tessavo could not start", message);
  // Log lines a held lock kept back get one last, short try. Other threads (pumps, pool)
  // must not run static destructors under our feet, so the process ends without them.
  diagnostics::write_pending_log_lines();
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace tessavo::backend
