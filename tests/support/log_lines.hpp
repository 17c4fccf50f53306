#pragma once
// The lines of a JSON-lines log such as the shell's rust-shell.jsonl, parsed.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace tessavo::testing {

// Every non-empty line of the file as JSON; nothing when the file is missing.
inline std::vector<nlohmann::json> json_lines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

// The lines whose "event" is `event`, in file order.
inline std::vector<nlohmann::json> events_named(const std::vector<nlohmann::json>& lines,
                                                const std::string& event) {
  std::vector<nlohmann::json> out;
  for (const auto& line : lines)
    if (line.contains("event") && line["event"] == event) out.push_back(line);
  return out;
}

}  // namespace tessavo::testing
