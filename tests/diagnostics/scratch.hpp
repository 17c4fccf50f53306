#pragma once
// Scratch folders and environments for the diagnostics tests: every case starts from a
// known environment and leaves the process's own as it found it.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/scratch_env.hpp"

namespace tessavo::testing {

// The variables that decide the shell's folders. Constructing the scope unsets all of
// them; the destructor puts back the values the process had, along with any other
// variable changed through it.
class ScopedEnv : public EnvGuard {
 public:
  ScopedEnv() {
    for (const char* name : kNames) unset(name);
  }

  static constexpr const char* kNames[] = {
      "TESSAVO_CONFIG", "TESSAVO_LOG_DIR", "APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME",
      "XDG_DATA_HOME",  "XDG_STATE_HOME",  "HOME",    "USERPROFILE"};
};

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// File names in `dir`, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tessavo::testing
