#pragma once
// The GTK 3 / WebKitGTK 4.1 event loop that start-up hands the application to. This
// header includes no GTK or WebKit header.
#include "app/run.hpp"

namespace tessavo::platform::gtk {

struct ShellOptions {
  // Accept a WebDriver session (WebKitWebDriver) that drives window "main".
  bool automation = false;
};

// Recognises "--automation"; other arguments are ignored.
ShellOptions parse_shell_options(int argc, char** argv);

// app::EventLoop on GTK: must be called on the thread that will own the main loop.
int run_event_loop(const ShellOptions& options, app::AppBuilder builder, app::AppContext context,
                   app::RunEventCallback on_run);

}  // namespace tessavo::platform::gtk
