#pragma once
// The last lines of the shell's and the backend's log files, for the recovery screen.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessavo::diagnostics {

struct LogTail {
  std::string name;
  std::string path;
  std::string tail;
  bool present = false;
};
// {"name":…,"path":…,"tail":…,"present":…} in that order.
nlohmann::ordered_json to_json(const LogTail& tail);

// The last `n` lines of a text file joined with "\n" ("\r" before a line feed dropped, no
// line feed at the end), or nothing when the file cannot be read, is not a regular file
// (a FIFO or a device in a log's place is never waited on nor read), or those lines are
// not valid UTF-8. Only the end of the file is read, so a huge log costs no more than a
// small one; bytes before the returned lines are never judged.
std::optional<std::string> tail_lines(const std::filesystem::path& path, std::size_t n);

// One LogTail per (name, path), in the same order.
std::vector<LogTail> collect_log_tails(
    const std::vector<std::pair<std::string, std::filesystem::path>>& files, std::size_t n);

}  // namespace tessavo::diagnostics
