/*
 * Counts how often a window's page process ended within a sliding minute kept in managed state,
 * and uses that count to choose between reloading and quitting. Under its mutex, note first drops
 * times a minute or more old, then adds the new one. For example, ends at 0 s, 30 s and 50 s count
 * 1, 2 and 3, so the third end quits. Ends at 0 s, 30 s and 70 s count 1, 2 and 2, because the
 * first has aged out.
 */
#include "app/page_crashes.hpp"

#include <fmt/format.h>

#include "app/handlers.hpp"
#include "common/text.hpp"
#include "diagnostics/paths.hpp"
#include "diagnostics/shell_log.hpp"

namespace tessavo::app {

std::size_t PageCrashes::note(Clock::time_point now) {
  std::scoped_lock lock(mutex_);
  while (!recent_.empty() && now - recent_.front() >= kWindow) recent_.pop_front();
  recent_.push_back(now);
  return recent_.size();
}

void on_page_terminated(const platform::AppHandle& app, platform::Window& window,
                        const std::string& reason, PageCrashes::Clock::time_point now) {
  const bool give_up = app.state<PageCrashes>().note(now) >= PageCrashes::kLimit;
  diagnostics::log_rust(
      "error", "web_process_terminated",
      {{"reason", reason}, {"window", window.label()}, {"action", give_up ? "quit" : "reload"}});
  if (!give_up) {
    (void)window.reload();
    return;
  }
  app.shell().show_error_dialog(
      "Tessavo stopped working",
      fmt::format("The window stopped working three times within a minute (last reason: {}), so "
                  "Tessavo will close. The log folder holds the details:\n{}",
                  reason, path_text(diagnostics::log_dir())));
  quit_application(app);
}

}  // namespace tessavo::app
