#pragma once
// The diagnostics bundle: one zip archive with the shell's view of the installation for
// the user to send to support.
#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "diagnostics/zip_writer.hpp"

namespace tessavo::diagnostics {

// Writes "tessavo-logs-<UTC stamp>.zip" into ~/Downloads when that folder exists, else
// into the configuration directory, and returns its full path. Entries, in order:
// manifest.json, system.json, the redacted config.json, usage-stats.json, logs/…,
// crash/…, audit.log, audit.log.1. Fails only with "create zip: {}" or "finish zip: {}".
Result<std::filesystem::path> build_diagnostics_bundle();

// Every regular file directly in `dir` (links followed, subfolders skipped), sorted by
// path, as "<prefix>/<file name>"; names that are not UTF-8 are left out.
void zip_add_dir(ZipWriter& zip, const std::filesystem::path& dir, const std::string& prefix);

// One file read whole as it is now; an unreadable file adds nothing.
void zip_add_file(ZipWriter& zip, const std::filesystem::path& path, const std::string& name);

}  // namespace tessavo::diagnostics
