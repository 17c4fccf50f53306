#pragma once
// Small file helpers shared by the configuration reset and the diagnostics bundle.
#include <filesystem>
#include <optional>
#include <string>

namespace tessavo::diagnostics {

// The system's text for an errno value: "No such file or directory (os error 2)".
std::string os_error_text(int err);

// The whole file as it is at this moment, or nothing when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// HOME, else USERPROFILE (both read raw), else the current directory; nothing when even
// the current directory cannot be read.
std::optional<std::filesystem::path> home_base();

// The folder that holds the file named by `text`: the empty path (the current directory)
// for a bare name, nothing for the empty text or a bare root.
std::optional<std::filesystem::path> parent_folder(const std::string& text);

// `path` made absolute against the current directory (the empty path meaning that
// directory); unchanged when the current directory cannot be read.
std::filesystem::path full_path(const std::filesystem::path& path);

}  // namespace tessavo::diagnostics
