#pragma once
// What the process entry needs from the GTK 3 / WebKitGTK 4.1 window shell: its command
// line, the display, the one instance per user session, the termination signals and the
// event loop that start-up hands the application to. This header includes no GTK or
// WebKit header.
#include <string>

#include "app/run.hpp"

namespace tessavo::platform::gtk {

struct ShellOptions {
  // Accept a WebDriver session (WebKitWebDriver) that drives window "main".
  bool automation = false;
  bool help = false;     // "--help" / "-h": print the usage and end
  bool version = false;  // "--version": print the version and end
};

// Recognises "--automation", "--help", "-h" and "--version"; other arguments are ignored.
ShellOptions parse_shell_options(int argc, char** argv);

// The text "--help" prints.
std::string usage_text();

// Initialises GTK on the display the environment names. False when there is none to open;
// nothing else has been done then.
bool open_display();

enum class InstanceRole {
  First,      // this process is the application; it goes on to start
  Forwarded,  // one already runs in this user session and was asked to show its window
};

// Claims the application's name on the session bus. A later launch finds it taken, asks
// the running one for its window and gets Forwarded; it must then end without touching
// anything. Without a session bus every launch is First.
InstanceRole claim_single_instance();

// From now on SIGTERM, SIGINT and SIGHUP no longer end the process on the spot: each is
// delivered on the main loop as RunEvent::TerminationRequested once the loop runs.
void catch_termination_signals();

// app::EventLoop on GTK: must be called on the thread that opened the display.
int run_event_loop(const ShellOptions& options, app::AppBuilder builder, app::AppContext context,
                   app::RunEventCallback on_run);

}  // namespace tessavo::platform::gtk
