#include "platform/gtk/main_loop.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/panic.hpp"
#include "diagnostics/rotating_log.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "platform/gtk/services.hpp"

namespace tessavo::platform::gtk {

namespace {

std::function<void()>& termination_handler() {
  static std::function<void()> handler;
  return handler;
}

gboolean on_termination_signal(gpointer) {
  run_guarded([] {
    if (!termination_handler()) return;
    // A modal box runs a nested loop that would hold the quit until someone closes it:
    // close it, and quit once its caller has gone on (a caller that ends the process
    // itself, like the start-up failure report, ends it there).
    if (dismiss_modal_boxes())
      post_to_main_loop([] { termination_handler()(); });
    else
      termination_handler()();
  });
  return G_SOURCE_CONTINUE;
}

}  // namespace

void catch_termination_signals() {
  // GLib's handler only notes the signal; the callback runs on the main loop, where the
  // quit sequence may take locks and stop the children.
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(signal_number, on_termination_signal, nullptr);
}

void on_termination_request(std::function<void()> handler) {
  termination_handler() = std::move(handler);
}

void run_guarded(const std::function<void()>& body) {
  if (!catch_panic(body)) {
    // The panic's log line may wait for a lock another program holds: a last, short try.
    diagnostics::write_pending_log_lines();
    std::fflush(nullptr);
    std::_Exit(101);
  }
}

void post_to_main_loop(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(data));
        run_guarded(*owned);
        return G_SOURCE_REMOVE;
      },
      heap, nullptr);
}

}  // namespace tessavo::platform::gtk
