#pragma once
// The diagnostics bundle: one zip archive with the shell's view of the installation for
// the user to send to support.
#include <filesystem>

#include "common/result.hpp"

namespace tessavo::diagnostics {

// Writes "tessavo-logs-<UTC stamp>.zip" into ~/Downloads when that folder exists, else
// into the configuration directory, and returns its full path; when that name is taken
// (another export in the same second) the archive is "tessavo-logs-<UTC stamp>-2.zip", and
// so on: an existing file is never replaced. Entries, in order:
// manifest.json, system.json, the redacted config.json, usage-stats.json, logs/…,
// crash/…, audit.log, audit.log.1. Fails only with "create zip: {}" or "finish zip: {}".
Result<std::filesystem::path> build_diagnostics_bundle();

}  // namespace tessavo::diagnostics
