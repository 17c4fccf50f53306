#pragma once
// The handlers that start-up gives the window shell, and the tray handlers that the
// set-up step attaches to the tray icon. Each is defined in its own file of src/app.
#include "common/result.hpp"
#include "platform/app_handle.hpp"
#include "platform/window_shell.hpp"

namespace tessavo::app {

// Every call of the page enters here (from the window shell's command channel). A call
// from a page outside the application's own assets is refused, whatever its name; for the
// application's page the shell's own commands go to invoke_handler, window-shell and
// plugin operations are checked against the permission set. False: nobody handled the
// name, and the window shell answers "Command {name} not found".
bool route_call(const platform::AppHandle& app, platform::CommandCall& call);

// The command dispatcher for the shell's own commands. True when the call has been
// answered, or will be by a task it started.
bool invoke_handler(const platform::AppHandle& app, platform::CommandCall& call);

// The set-up hook, run once on the event loop's first event after window "main" exists.
Status setup_app(const platform::AppHandle& app);

// Window events of every window.
void on_window_event(const platform::AppHandle& app, platform::Window& window,
                     const platform::WindowEvent& event);

// Called after the window shell has processed each run event.
void on_run_event(const platform::AppHandle& app, platform::RunEvent event);

void on_tray_menu_event(const platform::AppHandle& app, const std::string& menu_id);
void on_tray_icon_event(const platform::AppHandle& app, const platform::TrayIconEvent& event);

// Shows window "main" and gives it the focus (both asked for even when one fails).
void show_main_window(const platform::AppHandle& app);

// The orderly quit: quitting marked, the engine stopped, the backend stopped, then the
// event loop asked to end with exit code 0.
void quit_application(const platform::AppHandle& app);

}  // namespace tessavo::app
