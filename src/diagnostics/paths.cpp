/*
 * Works out where configuration, logs and crash reports live, recomputed from the environment on
 * every call. An explicit TESSAVO_CONFIG names a config file whose folder is used; otherwise the
 * platform's roaming folder is used, and failing that a .config/tessavo folder under the home
 * base. resolve_app_paths runs at start-up. When the native folder has no config.json and the
 * legacy folder has one, it copies the backend's files, logs and crash reports across. It then
 * exports TESSAVO_CONFIG and TESSAVO_LOG_DIR, so later calls of config_dir, log_dir and crash_dir
 * resolve to the native folders.
 */
#include "diagnostics/paths.hpp"

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>

#include "common/file_io.hpp"
#include "common/text.hpp"
#include "diagnostics/shell_log.hpp"
#include "platform/os_paths.hpp"

namespace tessavo::diagnostics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The files moved by a migration; any that is missing from the legacy folder is skipped and not
// counted.
constexpr const char* kBackendFiles[] = {"config.json", "mcp-tokens.json", "mcp-tools-cache.json",
                                         "field-options-decisions.json", "usage-stats.json"};

// An unreadable current directory still leaves a usable relative path.
fs::path fallback_config_dir() {
  return home_base().value_or(fs::path(".")) / ".config" / "tessavo";
}

fs::path legacy_folder() {
  // The legacy folder is XDG_CONFIG_HOME/tessavo when that variable is set, else the same fallback
  // that config_dir ends on.
  if (auto xdg = env_raw("XDG_CONFIG_HOME")) return fs::path(*xdg) / "tessavo";
  return fallback_config_dir();
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  // symlink_status makes a dangling symlink count as present, so it is never copied over.
  return fs::exists(fs::symlink_status(path, ec));
}

bool copy_file_replacing(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // copy_file reports failure through `ec` as well as its result, so both are checked.
  return fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec) && !ec;
}

json path_or_null(const std::optional<fs::path>& path) {
  return path ? json(path_text(*path)) : json(nullptr);
}

}  // namespace

std::optional<fs::path> home_base() {
  if (auto home = env_raw("HOME")) return fs::path(*home);
  if (auto profile = env_raw("USERPROFILE")) return fs::path(*profile);
  std::error_code ec;
  auto current = fs::current_path(ec);
  if (ec) return std::nullopt;
  return current;
}

std::optional<fs::path> parent_folder(std::string_view text) {
  // "a/." and "a/./" name "a" itself: a "." after the first component adds nothing.
  for (;;) {
    const auto last = text.find_last_not_of('/');
    // last == 0 keeps a lone "." and guards text[last - 1]; for "a/./" the loop trims to "a/",
    // whose parent is the empty path.
    if (last == std::string_view::npos || last == 0 || text[last] != '.') break;
    if (text[last - 1] != '/') break;
    text = text.substr(0, last);
  }
  const auto end = text.find_last_not_of('/');
  if (end == std::string_view::npos) return std::nullopt;  // empty, or only separators
  const auto slash = text.find_last_of('/', end);
  // Traces: "/etc/tessavo/config.json" gives "/etc/tessavo", "/config.json" gives "/", and "x//y"
  // gives "x" because the separators before the slash are skipped.
  if (slash == std::string_view::npos) return fs::path();
  const auto parent_end = text.find_last_not_of('/', slash);
  if (parent_end == std::string_view::npos) return fs::path("/");
  return fs::path(std::string(text.substr(0, parent_end + 1)));
}

fs::path config_dir() {
  if (auto config = env_text("TESSAVO_CONFIG")) {
    if (auto parent = parent_folder(*config)) return *parent;
  }
  if (auto roaming = platform::roaming_app_folder()) return *roaming;
  return fallback_config_dir();
}

fs::path log_dir() {
  if (auto dir = env_text("TESSAVO_LOG_DIR")) return fs::path(*dir);
  return config_dir() / "logs";
}

fs::path crash_dir() {
  // With TESSAVO_LOG_DIR set, crash reports go into a crash folder inside it; otherwise they sit
  // beside logs under the config folder.
  if (auto dir = env_text("TESSAVO_LOG_DIR")) return fs::path(*dir) / "crash";
  return config_dir() / "crash";
}

std::optional<fs::path> native_log_dir() {
  if (auto local = platform::local_app_folder()) return *local / "logs";
  return std::nullopt;
}

void copy_dir_files(const fs::path& from, const fs::path& to) {
  const auto entries = list_folder(from);
  if (!entries) return;
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return;
  for (const fs::path& path : *entries) {
    std::error_code type_ec;
    // Only regular files at the top level are copied; subfolders and their contents stay behind.
    if (!fs::is_regular_file(path, type_ec) || !path.has_filename()) continue;
    copy_file_replacing(path, to / path.filename());
  }
}

void resolve_app_paths() {
  // With an explicit config, nothing is migrated or exported; only the decision is logged.
  if (auto explicit_config = env_raw("TESSAVO_CONFIG")) {
    log_rust("info", "app_paths_resolved",
             {{"config_dir", path_or_null(parent_folder(*explicit_config))},
              {"log_dir", path_text(log_dir())},
              {"migrated_files", nullptr},
              {"source", "explicit_env"}});
    return;
  }
  const auto roaming = platform::roaming_app_folder();
  if (!roaming) {
    log_rust("warn", "app_paths_unresolved", {{"reason", "no_home_dir"}});
    return;
  }
  const fs::path native_config = *roaming;
  const fs::path legacy = legacy_folder();
  const auto native_logs = native_log_dir();

  std::optional<std::uint32_t> migrated;
  std::error_code ec;
  // create_directories returns false for a folder that already exists, so only `ec` decides
  // whether the folder is usable.
  const bool migrate = !entry_exists(native_config / "config.json") &&
                       fs::exists(legacy / "config.json", ec) &&
                       (fs::create_directories(native_config, ec), !ec);
  if (migrate) {
    // Counts only copies that succeeded; `migrated` is set even at 0, which still logs the source
    // as native_migrated.
    std::uint32_t copied = 0;
    for (const char* name : kBackendFiles) {
      std::error_code file_ec;
      if (!fs::exists(legacy / name, file_ec)) continue;
      if (copy_file_replacing(legacy / name, native_config / name)) ++copied;
    }
    if (native_logs) {
      copy_dir_files(legacy / "logs", *native_logs);
      copy_dir_files(legacy / "crash", *native_logs / "crash");
    }
    migrated = copied;
    log_rust("info", "config_migrated",
             {{"files", copied}, {"from", path_text(legacy)}, {"to", path_text(native_config)}});
  }

  ::setenv("TESSAVO_CONFIG", (native_config / "config.json").c_str(), 1);
  // Without a native log folder, log_dir falls back to the parent of the exported config file,
  // which is native_config/logs.
  if (native_logs) ::setenv("TESSAVO_LOG_DIR", native_logs->c_str(), 1);

  log_rust("info", "app_paths_resolved",
           {{"config_dir", path_text(native_config)},
            {"log_dir", path_text(log_dir())},
            {"migrated_files", migrated ? json(*migrated) : json(nullptr)},
            {"source", migrated ? "native_migrated" : "native"}});
}

}  // namespace tessavo::diagnostics
