#pragma once
// A private folder tree and environment for each test: configuration, logs and home all
// live under a fresh temporary folder, and every variable touched is restored afterwards.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/scratch_env.hpp"

namespace tessavo::testing {

namespace fs = std::filesystem;

// A parameterised case's description as a test name.
inline std::string case_name(std::string what) {
  for (char& ch : what)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return what;
}

// The lines of a JSON-lines file.
inline std::vector<std::string> file_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// root/config holds config.json (TESSAVO_CONFIG), root/logs is the log directory when
// `explicit_log_dir`, else config/logs; root/home is HOME.
class RecoveryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.path().empty());
    root = scratch.path();
    config = root / "config";
    home = root / "home";
    fs::create_directories(config);
    fs::create_directories(home);
    env.set("TESSAVO_CONFIG", (config / "config.json").string());
    env.set("HOME", home.string());
    env.unset("USERPROFILE");
    use_explicit_log_dir(true);
  }
  void use_explicit_log_dir(bool on) {
    if (on) {
      env.set("TESSAVO_LOG_DIR", (root / "logs").string());
      logs = root / "logs";
      crash = logs / "crash";
    } else {
      env.unset("TESSAVO_LOG_DIR");
      logs = config / "logs";
      crash = config / "crash";
    }
  }

  ScratchDir scratch{"tessavo-recovery-", "/tmp"};
  EnvGuard env;
  fs::path root, config, home, logs, crash;
};

}  // namespace tessavo::testing
