#pragma once
// Reading a whole file in one go.
#include <filesystem>
#include <optional>
#include <string>

namespace tessavo {

// The whole file as it is at this moment, or nothing when it cannot be opened or is a
// directory.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace tessavo
