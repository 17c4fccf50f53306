#pragma once
// Desktop services of the GTK window shell, each in its own file: the tray icon (our own
// StatusNotifierItem on D-Bus, its menu exported through libdbusmenu-glib), the modal
// error box, the system opener, desktop notifications and global shortcuts. Called on the main thread by the
// GTK WindowShell.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/window_shell.hpp"

namespace tessavo::platform::gtk {

Status create_tray(TraySpec tray_spec);
// Whether a StatusNotifierWatcher owns its name on the session bus right now.
bool tray_host_present();
void show_error_dialog(std::string_view title, std::string_view message);
Status open_url(std::string_view url);
Status reveal_path(const std::filesystem::path& path);

// Freedesktop notifications through libnotify, answered on the notifications thread.
void check_notification_server(std::function<void(bool answered)> done);
void show_notification(std::string title, std::string body, std::function<void(Status)> done);

// The global shortcuts of the display: X11 key grabs on the root window, delivered on the
// main loop; on Wayland every registration fails with a text that says why.
std::unique_ptr<GlobalShortcuts> make_global_shortcuts();

// The opener's page script, injected into the application's pages at document start:
// sends link clicks meant for a new window (target "_blank", or Ctrl/Shift held) with an
// http, https, mailto or tel URL to the system's handler.
std::string_view opener_page_script();

// The notification plugin's page script, injected into the application's pages at
// document start: a `Notification` object whose permission and notifications go to the
// plugin's operations.
std::string_view notification_page_script();

}  // namespace tessavo::platform::gtk
