// The set-up step: the tray, the data directory, the engine's locations in the
// environment, and the first backend start.
#include <stdlib.h>

#include <fmt/format.h>

#include "app/app_context.hpp"
#include "app/handlers.hpp"
#include "backend/backend_state.hpp"
#include "common/panic.hpp"
#include "diagnostics/shell_log.hpp"
#include "engine/engine_setup.hpp"

namespace tessavo::app {

namespace fs = std::filesystem;

namespace {

Status create_tray(const platform::AppHandle& app) {
  platform::TraySpec tray_spec;
  tray_spec.menu = {
      {.id = "show", .text = "Show Tessavo"},
      {.separator = true},
      {.id = "quit", .text = "Quit"},
  };
  tray_spec.menu_on_left_click = false;  // a left click shows the window instead
  tray_spec.on_menu = [app](const std::string& id) { on_tray_menu_event(app, id); };
  tray_spec.on_icon = [app](const platform::TrayIconEvent& event) {
    on_tray_icon_event(app, event);
  };
  // An icon is set only when both its sides are non-zero; otherwise tray_spec.icon keeps its
  // default value.
  if (auto icon = default_window_icon(); icon.width > 0 && icon.height > 0)
    tray_spec.icon = std::move(icon);
  return app.shell().create_tray(std::move(tray_spec));
}

fs::path settle_data_dir(const platform::AppHandle& app) {
  auto resolved = app.shell().app_data_dir();
  // Without an app data directory, the system temp directory is used instead. Creation errors are
  // ignored, so the returned path may not exist.
  fs::path dir = resolved ? *resolved : fs::temp_directory_path();
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  return dir;
}

}  // namespace

Status setup_app(const platform::AppHandle& app) {
  // A tray failure ends set-up before anything is written, exported or started.
  if (auto tray = create_tray(app); !tray) return tray;

  fs::path data_dir = settle_data_dir(app);
  fs::path runtime_file = data_dir / "backend-runtime.json";
  // Stale engine runtime is cleared before the engine's locations are exported. setenv's final
  // argument of 1 replaces any value inherited from the parent environment.
  engine::clear_stale_engine_runtime(app);
  ::setenv("TESSAVO_ENGINE_DIR", (data_dir / "engine").c_str(), 1);
  if (auto engine_bin = engine::find_resource_engine(app))
    ::setenv("TESSAVO_ENGINE_BIN", engine_bin->c_str(), 1);
  // An address and token are only ever read from a file written after this start.
  std::error_code ignored;
  // A missing file is fine here; the removal error is ignored.
  fs::remove(runtime_file, ignored);

  auto plan = backend::resolve_launch_plan();
  auto& state = app.state<backend::BackendState>();
  *state.launch.lock() = backend::LaunchConfig{runtime_file, data_dir, plan};
  std::string label = backend::launch_label(plan);

  auto child = backend::spawn_backend(plan, runtime_file, data_dir);
  if (!child) {
    diagnostics::log_rust("error", "sidecar_spawn_failed",
                          {{"error", child.error()}, {"backend", label}});
    backend::report_startup_failure(
        app, fmt::format("Failed to start the backend ({}): {}", label, child.error()));
  }
  diagnostics::log_rust("info", "sidecar_spawned", {{"backend", label}});
  // The first child's serial goes to the readiness thread, so that the thread waits on this start
  // in particular.
  const std::uint64_t first_start = child->serial();
  *state.child.lock() = std::move(*child);
  backend::start_backend_supervisor(app, plan, runtime_file, data_dir);
  auto readiness = spawn_thread("backend-ready", [app, runtime_file, label, first_start,
                                                  help = backend::startup_help_text(plan)] {
    backend::await_backend_ready(app, runtime_file, label, help, first_start);
  });
  // The readiness wait runs on its own detached thread, so set-up returns without waiting for the
  // backend. Failing to start that thread is fatal.
  if (!readiness) panic("failed to start the backend readiness thread: " + readiness.error());
  readiness->detach();
  return {};
}

}  // namespace tessavo::app
