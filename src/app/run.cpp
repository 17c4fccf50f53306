#include "app/run.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/handlers.hpp"
#include "app/page_crashes.hpp"
#include "backend/backend_state.hpp"
#include "common/app_identity.hpp"
#include "diagnostics/crash.hpp"
#include "diagnostics/paths.hpp"
#include "diagnostics/rotating_log.hpp"
#include "diagnostics/shell_log.hpp"
#include "engine/engine_state.hpp"

namespace tessavo::app {
namespace {

void on_file_size_limit(int) {}

// A write past a file-size limit (ulimit -f) raises SIGXFSZ, whose default ends the process
// at once, leaving no report. Caught by a handler that does nothing, the write fails
// instead (EFBIG), as it would on a full disk, and the shell goes on. Unlike an ignored
// signal, a caught one is back at its default in every program the shell starts.
void let_writes_past_the_file_size_limit_fail() {
  struct sigaction action {};
  action.sa_handler = on_file_size_limit;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGXFSZ, &action, nullptr);
}

}  // namespace

void run(const EventLoop& event_loop) {
  let_writes_past_the_file_size_limit_fail();
  diagnostics::resolve_app_paths();
  diagnostics::install_panic_hook();
  auto crash_state = diagnostics::check_previous_session();
  diagnostics::log_rust("info", "app_start", {{"version", std::string(kAppVersion)}});

  AppBuilder builder;
  builder.manage(std::make_shared<backend::BackendState>())
      .manage(std::make_shared<engine::EngineState>())
      .manage(std::make_shared<diagnostics::CrashStateHolder>(
          diagnostics::CrashStateHolder{crash_state}))
      .manage(std::make_shared<PageCrashes>());
  // route_call applies the permission set and hands the shell's own commands to
  // invoke_handler.
  builder.command_handler = route_call;
  builder.setup = setup_app;
  builder.window_listeners.push_back(on_window_event);

  AppContext context = build_context_on_thread(embedded_asset_set());

  const int code = event_loop(std::move(builder), std::move(context), on_run_event);
  // The quit's lines ("app_quit", the children's last output) are in their logs, or wait
  // for a lock another program holds: they get one last, short try.
  diagnostics::write_pending_log_lines();
  // Worker, pump and watcher threads may still be running: end without running static
  // destructors under them.
  std::fflush(nullptr);
  std::_Exit(code);
}

void on_run_event(const platform::AppHandle& app, platform::RunEvent event) {
  switch (event) {
    case platform::RunEvent::Exit:
      diagnostics::mark_app_quit();
      break;
    case platform::RunEvent::Reopen:
      show_main_window(app);
      break;
    case platform::RunEvent::TerminationRequested:
      quit_application(app);
      break;
    case platform::RunEvent::Ready:
    case platform::RunEvent::ExitRequested:
      break;
  }
}

}  // namespace tessavo::app
