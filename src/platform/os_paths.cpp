#include "platform/os_paths.hpp"

#include "common/app_identity.hpp"
#include "common/text.hpp"

namespace tessavo::platform {
namespace {

namespace fs = std::filesystem;

// An XDG base directory counts only when it is set to an absolute path; the XDG rules
// say an empty or relative value is to be ignored.
std::optional<fs::path> xdg_base(const char* variable) {
  auto value = env_raw(variable);
  if (!value || value->empty() || fs::path(*value).is_relative()) return std::nullopt;
  return fs::path(*value);
}

// The Windows folder variable when set (any value), else the XDG base, else the XDG
// default under HOME; joined with the application identifier.
std::optional<fs::path> app_folder(const char* windows_variable, const char* xdg_variable,
                                   const char* home_default) {
  if (auto value = env_raw(windows_variable)) return fs::path(*value) / kAppIdentifier;
  if (auto base = xdg_base(xdg_variable)) return *base / kAppIdentifier;
  if (auto home = env_raw("HOME")) return fs::path(*home) / home_default / kAppIdentifier;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> roaming_app_folder() {
  return app_folder("APPDATA", "XDG_DATA_HOME", ".local/share");
}

std::optional<fs::path> local_app_folder() {
  return app_folder("LOCALAPPDATA", "XDG_STATE_HOME", ".local/state");
}

}  // namespace tessavo::platform
