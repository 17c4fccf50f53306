#pragma once
// A throw-away folder with the shell's log directory redirected into it, and readers for
// what the backend code leaves there.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tessavo::testing {

namespace fs = std::filesystem;

inline fs::path fixture(const char* name) { return fs::path(TESSAVO_BACKEND_FIXTURES) / name; }

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Polls `done` every 10 ms until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class TempEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tessavo-backend-test-XXXXXX";
    root = mkdtemp(pattern);
    logs = root / "logs";
    data = root / "data";
    fs::create_directories(data);
    ::setenv("TESSAVO_LOG_DIR", logs.c_str(), 1);
    for (const char* name :
         {"TESSAVO_BACKEND", "TESSAVO_PYTHON", "TESSAVO_PROJECT_ROOT", "HF_HOME",
          "FAKE_BACKEND_SILENT", "FAKE_BACKEND_DELAY", "PRINT_BYTES", "PRINT_ERR_BYTES"})
      ::unsetenv(name);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  // The shell log's lines, parsed.
  std::vector<nlohmann::json> log_lines() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(logs / "rust-shell.jsonl"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<nlohmann::json> events_named(const std::string& event) const {
    std::vector<nlohmann::json> out;
    for (auto& line : log_lines())
      if (line["event"] == event) out.push_back(line);
    return out;
  }
  std::vector<std::string> log_event_names() const {
    std::vector<std::string> out;
    for (auto& line : log_lines()) out.push_back(line["event"]);
    return out;
  }
  std::vector<fs::path> crash_reports() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(logs / "crash", ec))
      if (entry.path().extension() == ".json") out.push_back(entry.path());
    return out;
  }

  fs::path root, logs, data;
};

}  // namespace tessavo::testing
