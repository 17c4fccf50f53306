#pragma once
// Small file helpers shared by the configuration reset and the diagnostics bundle.
#include <filesystem>

namespace tessavo::diagnostics {

// `path` made absolute against the current directory (the empty path meaning that
// directory); unchanged when the current directory cannot be read.
std::filesystem::path full_path(const std::filesystem::path& path);

}  // namespace tessavo::diagnostics
