#pragma once
// Where the shell and the backend keep their files; the environment is read afresh on
// every call.
#include <filesystem>
#include <optional>

namespace tessavo::diagnostics {

std::filesystem::path config_dir();
std::filesystem::path log_dir();
std::filesystem::path crash_dir();
std::optional<std::filesystem::path> native_log_dir();
void copy_dir_files(const std::filesystem::path& from, const std::filesystem::path& to);
// First start-up step: picks the folders, migrates legacy files once, exports
// TESSAVO_CONFIG and TESSAVO_LOG_DIR and logs what it decided.
void resolve_app_paths();

}  // namespace tessavo::diagnostics
