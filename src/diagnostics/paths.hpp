#pragma once
// Where the shell and the backend keep their files; the environment is read afresh on
// every call.
#include <filesystem>
#include <optional>
#include <string_view>

namespace tessavo::diagnostics {

// HOME, else USERPROFILE (both read raw), else the current directory; nothing when even
// the current directory cannot be read.
std::optional<std::filesystem::path> home_base();

// The folder that holds the file named by `text`: the empty path (the current directory)
// for a bare name, nothing for the empty text or a bare root.
std::optional<std::filesystem::path> parent_folder(std::string_view text);

std::filesystem::path config_dir();
std::filesystem::path log_dir();
std::filesystem::path crash_dir();
std::optional<std::filesystem::path> native_log_dir();
void copy_dir_files(const std::filesystem::path& from, const std::filesystem::path& to);
// First start-up step: picks the folders, migrates legacy files once, exports
// TESSAVO_CONFIG and TESSAVO_LOG_DIR and logs what it decided.
void resolve_app_paths();

}  // namespace tessavo::diagnostics
