/*
 * Reads the launch flags into ShellOptions and builds the usage text printed for --help.
 */
#include <fmt/format.h>

#include <string_view>

#include "common/app_identity.hpp"
#include "platform/gtk/gtk_shell.hpp"

namespace tessavo::platform::gtk {

ShellOptions parse_shell_options(int argc, char** argv) {
  ShellOptions options;
  // argv[0] is skipped. Unknown arguments are ignored rather than refused, and a repeated flag
  // only sets the same field again.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--automation")
      options.automation = true;
    else if (arg == "--help" || arg == "-h")
      options.help = true;
    else if (arg == "--version")
      options.version = true;
  }
  return options;
}

std::string usage_text() {
  // The product name and the version fill the two placeholders on the third line of the text.
  return fmt::format(
      "Usage: tessavo [--automation] [--help] [--version]\n"
      "\n"
      "{} {}: the desktop shell of the meeting application. It opens the main window,\n"
      "starts the backend and lives in the system tray; a second launch shows the window\n"
      "of the one already running.\n"
      "\n"
      "  --automation  accept a WebDriver session (WebKitWebDriver) on the main window\n"
      "  -h, --help    print this text and exit\n"
      "  --version     print the version and exit\n",
      kProductName, kAppVersion);
}

}  // namespace tessavo::platform::gtk
