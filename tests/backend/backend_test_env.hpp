/*
 * Gives each backend test a fresh temporary folder with a data subfolder, points TESSAVO_LOG_DIR
 * at its logs subfolder, and clears the variables the launch and fake-backend tests set. The
 * folder is deleted after the test. The readers parse the shell's JSON-lines log, filter it by
 * event, list its event names and collect crash reports.
 */
#pragma once
// A throw-away folder with the shell's log directory redirected into it, and readers for
// what the backend code leaves there.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/log_lines.hpp"

namespace tessavo::testing {

namespace fs = std::filesystem;

// TESSAVO_BACKEND_FIXTURES is supplied at build time; fixture files are named relative to it.
inline fs::path fixture(const char* name) { return fs::path(TESSAVO_BACKEND_FIXTURES) / name; }

class TempEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array, not a
    // literal.
    char pattern[] = "/tmp/tessavo-backend-test-XXXXXX";
    root = mkdtemp(pattern);
    logs = root / "logs";
    data = root / "data";
    // Only data is created here; logs is left for the code under test to make.
    fs::create_directories(data);
    ::setenv("TESSAVO_LOG_DIR", logs.c_str(), 1);
    for (const char* name : {"TESSAVO_BACKEND", "TESSAVO_PYTHON", "TESSAVO_PROJECT_ROOT", "HF_HOME",
                             "FAKE_BACKEND_SILENT", "FAKE_BACKEND_DELAY", "FAKE_BACKEND_EXIT",
                             "PRINT_BYTES", "PRINT_ERR_BYTES", "PRINT_RATE", "PRINT_UNTIL"})
      ::unsetenv(name);
  }
  void TearDown() override {
    // Errors are swallowed so that cleanup can never throw during teardown.
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  // The shell log's lines, parsed.
  std::vector<nlohmann::json> log_lines() const { return json_lines(logs / "rust-shell.jsonl"); }
  std::vector<nlohmann::json> events_named(const std::string& event) const {
    return testing::events_named(log_lines(), event);
  }
  std::vector<std::string> log_event_names() const {
    std::vector<std::string> out;
    // Each line is expected to have an "event" member holding a string.
    for (auto& line : log_lines()) out.push_back(line["event"]);
    return out;
  }
  std::vector<fs::path> crash_reports() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // If the crash folder does not exist, ec is set and the list comes back empty.
    for (auto& entry : fs::directory_iterator(logs / "crash", ec))
      if (entry.path().extension() == ".json") out.push_back(entry.path());
    return out;
  }

  fs::path root, logs, data;
};

}  // namespace tessavo::testing
