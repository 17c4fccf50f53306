#pragma once
// The one place where the per-user folders of the original Windows layout map onto this
// system. APPDATA and LOCALAPPDATA win when set (raw reading); otherwise, on Linux:
//   roaming folder = $XDG_DATA_HOME/<id>, else $HOME/.local/share/<id>
//   local folder   = $XDG_STATE_HOME/<id>, else $HOME/.local/state/<id>
// Each is absent only when none of its variables is set. The window shell's application
// data directory is the roaming folder.
#include <filesystem>
#include <optional>

namespace tessavo::platform {

std::optional<std::filesystem::path> roaming_app_folder();
std::optional<std::filesystem::path> local_app_folder();

}  // namespace tessavo::platform
