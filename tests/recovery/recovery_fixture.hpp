#pragma once
// A private folder tree and environment for each test: configuration, logs and home all
// live under a fresh temporary folder, and every variable touched is restored afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessavo::testing {

namespace fs = std::filesystem;

class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A parameterised case's description as a test name.
inline std::string case_name(std::string what) {
  for (char& ch : what)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return what;
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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
    char pattern[] = "/tmp/tessavo-recovery-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    config = root / "config";
    home = root / "home";
    fs::create_directories(config);
    fs::create_directories(home);
    env.set("TESSAVO_CONFIG", (config / "config.json").string());
    env.set("HOME", home.string());
    env.unset("USERPROFILE");
    use_explicit_log_dir(true);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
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

  ScopedEnv env;
  fs::path root, config, home, logs, crash;
};

}  // namespace tessavo::testing
