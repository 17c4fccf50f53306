// Two shells on one home, both flooding the same logs (their own lines and their children's
// output): neither waits on the other for long, and no line of either is lost or counted
// as left out.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "diagnostics/rotating_log.hpp"
#include "diagnostics/shell_log.hpp"
#include "scratch.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessavo::testing::ChildProcess;
using tessavo::testing::read_lines;
using tessavo::testing::ScopedEnv;
using tessavo::testing::ScratchDir;

struct PeersCase {
  const char* name;
  const char* file;
  const char* child_mode;  // of the helper: "append" (the shell's log) or "pump" (backend.log)
  // Writes line `i` of `writer` from this process, as the helper does.
  void (*write)(const fs::path& logs, const std::string& writer, int i);
  // The writer and number of a line, as the helper and `write` make them.
  std::pair<std::string, int> (*read)(const std::string& line);
};

void shell_line(const fs::path&, const std::string& writer, int i) {
  tessavo::diagnostics::log_rust("info", "concurrency_probe",
                                 {{"i", i}, {"writer", writer}, {"pad", std::string(200, 'p')}});
}

std::pair<std::string, int> read_shell_line(const std::string& line) {
  const json parsed = json::parse(line, nullptr, false);
  if (parsed.is_discarded() || parsed.value("event", "") != "concurrency_probe") return {line, -1};
  return {parsed["fields"]["writer"], parsed["fields"]["i"]};
}

void pump_line(const fs::path& logs, const std::string& writer, int i) {
  // One writer per thread, kept for its lines, as a pump keeps its handle.
  thread_local std::map<std::string, std::unique_ptr<tessavo::diagnostics::RotatingLog>> logs_of;
  auto& log = logs_of[writer];
  if (!log) log = std::make_unique<tessavo::diagnostics::RotatingLog>(logs / "backend.log");
  log->append(writer + " " + std::to_string(i) + " " + std::string(200, 'p'));
}

std::pair<std::string, int> read_pump_line(const std::string& line) {
  std::istringstream fields(line);
  std::string writer;
  int i = -1;
  fields >> writer >> i;
  return {writer, i};
}

class FloodingPeers : public ::testing::TestWithParam<PeersCase> {
 protected:
  void SetUp() override { env.set("TESSAVO_LOG_DIR", logs().string()); }
  fs::path logs() const { return scratch / "logs"; }
  ScopedEnv env;
  ScratchDir scratch;
};

// Two other processes and two threads of this one write 6,000 lines of about 260 bytes
// each, 6 MB in all, within the log's limit: every line is there once, each writer's in
// order, and no note of lines left out.
TEST_P(FloodingPeers, LoseNoLine) {
  const auto& c = GetParam();
  constexpr int kLines = 6000;
  const std::vector<std::string> env{"TESSAVO_LOG_DIR=" + logs().string()};
  ChildProcess first(CRASH_CHILD, {c.child_mode, "process-0", std::to_string(kLines)}, env);
  ChildProcess second(CRASH_CHILD, {c.child_mode, "process-1", std::to_string(kLines)}, env);
  ASSERT_TRUE(first.started() && second.started());
  std::vector<std::thread> threads;
  for (const std::string writer : {"thread-0", "thread-1"})
    threads.emplace_back([&, writer] {
      for (int i = 0; i < kLines; ++i) c.write(logs(), writer, i);
    });
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(first.wait(), 0);
  ASSERT_EQ(second.wait(), 0);
  tessavo::diagnostics::write_pending_log_lines();  // what this process's quit would do

  EXPECT_FALSE(fs::exists(logs() / (std::string(c.file) + ".1")));
  std::map<std::string, int> next;
  for (const auto& line : read_lines(logs() / c.file)) {
    const auto [writer, i] = c.read(line);
    ASSERT_GE(i, 0) << "not a line of the writers: " << line.substr(0, 160);
    ASSERT_EQ(i, next[writer]) << writer << ": a line missing or out of order";
    ++next[writer];
  }
  EXPECT_EQ(next, (std::map<std::string, int>{{"process-0", kLines},
                                              {"process-1", kLines},
                                              {"thread-0", kLines},
                                              {"thread-1", kLines}}));
}

INSTANTIATE_TEST_SUITE_P(Logs, FloodingPeers,
                         ::testing::Values(PeersCase{"shell_log", "rust-shell.jsonl", "append",
                                                     shell_line, read_shell_line},
                                           PeersCase{"output_pumps", "backend.log", "pump",
                                                     pump_line, read_pump_line}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
