// One application per user session, through GApplication's uniqueness on the session
// bus: the first launch owns the name, a later one calls the first one's Activate and
// ends. Each session bus (each test's private one too) has its own instance.
#include "platform/gtk/single_instance.hpp"

#include <gio/gio.h>

#include <string>

#include "common/app_identity.hpp"
#include "platform/gtk/glib_error.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "platform/gtk/main_loop.hpp"

namespace tessavo::platform::gtk {
namespace {

std::function<void()>& reopen_handler() {
  static std::function<void()> handler;
  return handler;
}

// Emitted on the main loop when a later launch activates the application.
void on_activate(GApplication*, gpointer) {
  run_guarded([] {
    if (reopen_handler()) reopen_handler()();
  });
}

}  // namespace

void on_reopen_request(std::function<void()> handler) { reopen_handler() = std::move(handler); }

InstanceRole claim_single_instance() {
  GApplication* application =
      g_application_new(std::string(kAppIdentifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), nullptr);
  GError* raw_error = nullptr;
  const bool registered = g_application_register(application, nullptr, &raw_error);
  ErrorPtr error(raw_error);
  if (!registered) {
    // No session bus to hold the name on: nothing can tell two launches apart.
    g_object_unref(application);
    return InstanceRole::First;
  }
  // The first launch keeps the object for the life of the process: it holds the name
  // and answers Activate.
  if (!g_application_get_is_remote(application)) return InstanceRole::First;
  g_application_activate(application);
  // The call is sent without waiting for an answer; make sure it left before the exit.
  if (GDBusConnection* bus = g_application_get_dbus_connection(application))
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(application);
  return InstanceRole::Forwarded;
}

}  // namespace tessavo::platform::gtk
