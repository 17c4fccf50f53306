#pragma once
// Reading a whole file in one go, and writing all of a text to a descriptor.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessavo {

// The whole file as it is at this moment, or nothing when it cannot be opened or is a
// directory.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

// Writes all of `bytes` to `fd`, retrying interrupted and short writes, and stops at the
// first error. Async-signal-safe, so the fatal-signal report uses it too.
void write_all(int fd, std::string_view bytes);

}  // namespace tessavo
