/*
 * Builds the diagnostics zip. It creates the archive, writes the manifest and system description
 * as compact JSON, adds the redacted configuration, then streams the usage stats, the log and
 * crash folders and the queue's audit logs from disk, and finishes the archive. The configuration
 * is parsed once and serves both the redaction and finding the queue folder. When config.json is
 * missing or does not parse, neither the config entry nor the audit logs appear. Only creating and
 * finishing the archive end in an error; any other source that is missing or unreadable just adds
 * nothing.
 */
#include "diagnostics/bundle.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/app_identity.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "diagnostics/config_redaction.hpp"
#include "diagnostics/paths.hpp"
#include "diagnostics/shell_log.hpp"
#include "diagnostics/support_files.hpp"
#include "diagnostics/zip_writer.hpp"

namespace tessavo::diagnostics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json manifest() {
  // nlohmann::json keeps object keys sorted, so these entries are written in alphabetical order
  // whatever the initializer order.
  return {{"created_at", rfc3339_millis()}, {"produced_by", "rust-shell"}, {"schema", 1}};
}

json system_info() {
  return {{"app_version", std::string(kAppVersion)},
          {"created_at", rfc3339_millis()},
          {"machine", kArch},
          {"platform", kOs}};
}

// Downloads is used only when is_directory reports a directory, with symlinks followed. An error
// counts as absent and falls back to the configuration directory.
fs::path bundle_folder() {
  if (const auto home = home_base()) {
    const auto downloads = *home / "Downloads";
    std::error_code ec;
    if (fs::is_directory(downloads, ec)) return downloads;
  }
  return config_dir();
}

std::optional<json> read_config(const fs::path& path) {
  // The read is capped at kMaxSettingsFileBytes. When the read returns nothing, the bundle has no
  // config entry and no audit logs.
  const auto bytes = read_file_bytes(path, kMaxSettingsFileBytes);
  if (!bytes) return std::nullopt;
  return parse_config(*bytes);
}

// One file as it is now, streamed from disk; an unreadable file adds nothing.
void zip_add_file(ZipWriter& zip, const fs::path& path, const std::string& name) {
  (void)zip.add_file(name, path);
}

// Every regular file directly in `dir` (links followed, subfolders skipped), sorted by
// path, as "<prefix>/<file name>"; names that are not UTF-8 and entries that cannot be
// read are left out.
void zip_add_dir(ZipWriter& zip, const fs::path& dir, const std::string& prefix) {
  auto paths = list_folder(dir);
  if (!paths) return;
  // Sorting gives the archive a stable entry order from one export to the next.
  std::sort(paths->begin(), paths->end());
  for (const auto& path : *paths) {
    const std::string name = path.filename().string();
    std::error_code ec;
    // The error_code form of is_regular_file yields false on failure, so entries whose status
    // cannot be read are skipped the same way as folders.
    if (!fs::is_regular_file(path, ec) || !is_valid_utf8(name)) continue;
    zip_add_file(zip, path, prefix + "/" + name);
  }
}

}  // namespace

Result<fs::path> build_diagnostics_bundle() {
  // The stamp has one-second resolution, so two exports in the same second share a base name.
  auto zip = ZipWriter::create_new(full_path(bundle_folder()), "tessavo-logs-" + file_stamp());
  if (!zip) return fail(zip.error());
  const fs::path path = zip->path();

  zip->add("manifest.json", compact_json(manifest()));
  zip->add("system.json", compact_json(system_info()));
  const fs::path config_folder = config_dir();
  const auto config = read_config(config_folder / "config.json");
  // Redaction happens before writing, so the values of tool-server env and headers objects never
  // reach the archive.
  if (config) zip->add("config.json", compact_json(redact_config(*config)));
  zip_add_file(*zip, config_folder / "usage-stats.json", "usage-stats.json");
  zip_add_dir(*zip, log_dir(), "logs");
  zip_add_dir(*zip, crash_dir(), "crash");
  // The audit logs are located only through a parsed config's "queue_path". Without it, both files
  // are left out.
  if (const auto queue = config ? queue_folder(*config) : std::nullopt) {
    zip_add_file(*zip, *queue / "audit.log", "audit.log");
    zip_add_file(*zip, *queue / "audit.log.1", "audit.log.1");
  }

  if (auto finished = zip->finish(); !finished) return fail(finished.error());
  // Logged only after finish succeeded, so a failed export leaves no "bundle_exported" line.
  log_rust("info", "bundle_exported", {{"by", "rust-shell"}});
  return path;
}

}  // namespace tessavo::diagnostics
