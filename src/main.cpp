// The process entry: start-up runs on the main thread and ends inside the GTK event loop.
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/run.hpp"
#include "common/app_identity.hpp"
#include "common/panic.hpp"
#include "diagnostics/rotating_log.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "platform/large_blocks.hpp"

namespace gtk = tessavo::platform::gtk;

int main(int argc, char** argv) {
  tessavo::platform::map_large_blocks_alone();
  const auto options = gtk::parse_shell_options(argc, argv);
  if (options.help) {
    std::fputs(gtk::usage_text().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    fmt::print("{} {}\n", tessavo::kProductName, tessavo::kAppVersion);
    return 0;
  }
  // Nothing has been written yet: a missing display is a usage error, not a crash.
  if (!gtk::open_display()) {
    std::fputs(
        "Tessavo needs a graphical session: neither DISPLAY nor WAYLAND_DISPLAY names a display "
        "that can be opened.\n",
        stderr);
    return 1;
  }
  // A second launch only brings the running one's window forward and touches no file.
  if (gtk::claim_single_instance() == gtk::InstanceRole::Forwarded) return 0;
  gtk::catch_termination_signals();

  // run() never returns; a panic on the main thread ends the process with code 101 once
  // the hook has reported it.
  (void)tessavo::catch_panic([&] {
    tessavo::app::run([&options](tessavo::app::AppBuilder builder, tessavo::app::AppContext context,
                                 tessavo::app::RunEventCallback on_run) {
      return gtk::run_event_loop(options, std::move(builder), std::move(context),
                                 std::move(on_run));
    });
  });
  // The panic's log line may wait for a lock another program holds: a last, short try.
  tessavo::diagnostics::write_pending_log_lines();
  std::fflush(nullptr);
  std::_Exit(101);
}
