/*
 * Resets the backend's settings. It first renames config.json to a time-stamped backup name that
 * never overwrites an earlier backup, then deletes the tool cache and token files and logs the
 * outcome. rename_no_replace is atomic where the kernel and file system support the no-replace
 * flag, and otherwise checks and then renames. The backup must succeed before anything is deleted.
 * Deletions are best effort, and only successful unlinks are reported.
 */
#include "diagnostics/config_reset.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/os_error.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "diagnostics/paths.hpp"
#include "diagnostics/shell_log.hpp"
#include "diagnostics/support_files.hpp"

namespace tessavo::diagnostics {
namespace {

namespace fs = std::filesystem;

// Far more resets than anyone makes in one second; past it the error is reported.
constexpr int kMaxBackupsPerSecond = 1000;

// Renames without ever replacing `to`; errno on failure (EEXIST when `to` exists).
int rename_no_replace(const fs::path& from, const fs::path& to) {
  // AT_FDCWD makes both paths resolve as with plain rename.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL and ENOSYS mean the flag or the call is unsupported. Any other errno, EEXIST included,
  // goes back to the caller unchanged.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the no-replace flag: check first, accepting the small race.
  std::error_code ec;
  // symlink_status counts even a dangling symlink at `to` as taken.
  if (fs::exists(fs::symlink_status(to, ec))) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

Result<fs::path> back_up(const fs::path& config, const std::string& stamp) {
  const std::string base = "config.json.bak-" + stamp;
  // For stamp 20261211-124241, the names tried are "config.json.bak-20261211-124241", then
  // "config.json.bak-20261211-124241-2", up to "-1000".
  for (int attempt = 1; attempt <= kMaxBackupsPerSecond; ++attempt) {
    const auto name = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    const auto target = config.parent_path() / name;
    const int err = rename_no_replace(config, target);
    if (err == 0) return target;
    // Only a taken name moves on to the next suffix; any other error ends the reset before
    // anything is deleted.
    if (err != EEXIST) return fail("back up config.json: " + os_error_text(err));
  }
  return fail("back up config.json: " + os_error_text(EEXIST));
}

}  // namespace

nlohmann::ordered_json to_json(const ConfigResetResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["backup"] = result.backup ? nlohmann::ordered_json(*result.backup) : nullptr;
  out["removed"] = result.removed;
  return out;
}

Result<ConfigResetResult> reset_config() {
  // Taken once, so every backup name tried in this reset uses the same second.
  const std::string stamp = file_stamp();
  std::error_code ec;
  const fs::path dir = full_path(config_dir());

  ConfigResetResult result;
  const auto config = dir / "config.json";
  // An error from exists counts as "no config", so no backup is made and result.backup stays
  // empty.
  if (fs::exists(config, ec)) {
    auto backup = back_up(config, stamp);
    if (!backup) return fail(backup.error());
    result.backup = path_text(*backup);
  }
  for (const char* name : {"mcp-tools-cache.json", "mcp-tokens.json"}) {
    // A failed unlink, such as for a file that is already gone, is simply not listed. Bare file
    // names are recorded, not paths.
    if (::unlink((dir / name).c_str()) == 0) result.removed.emplace_back(name);
  }

  // Logged even when no backup was made and nothing was removed.
  log_rust("warn", "config_reset",
           {{"backup", result.backup ? nlohmann::json(*result.backup) : nlohmann::json(nullptr)},
            {"removed", result.removed}});
  return result;
}

}  // namespace tessavo::diagnostics
