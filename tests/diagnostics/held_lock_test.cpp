// A log whose lock another process holds (a backup tool, a `flock` command, a second shell
// stopped in the middle of a line): no writer of the shell waits for it past a short bound.
// The lines it could not write are counted, and the first line it writes once the lock is
// let go of follows a note of how many.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "diagnostics/rotating_log.hpp"
#include "diagnostics/shell_log.hpp"
#include "lock_holder.hpp"
#include "scratch.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessavo::testing::ChildProcess;
using tessavo::testing::LockHolder;
using tessavo::testing::read_file;
using tessavo::testing::read_lines;
using tessavo::testing::ScopedEnv;
using tessavo::testing::ScratchDir;
using tessavo::testing::write_file;

using LineWriter = std::function<void(const std::string& event)>;

struct HeldLockCase {
  const char* name;
  const char* file;  // in the log folder
  // The folder's lock is held instead of the file's, and the log is full, so that its
  // next line would rotate it.
  bool folder_held;
  std::function<LineWriter(const fs::path& logs)> writer;  // one writer for all the lines
  bool json_lines;            // the log's note is a JSON line, not plain text
  const char* last_line_has;  // what the line written last holds, when not the event
};

class HeldLock : public ::testing::TestWithParam<HeldLockCase> {
 protected:
  void SetUp() override {
    env.set("TESSAVO_LOG_DIR", logs().string());
    fs::create_directories(logs());
  }
  fs::path logs() const { return scratch / "logs"; }
  ScopedEnv env;
  ScratchDir scratch;
};

TEST_P(HeldLock, LinesAreCountedAndNotedOnceItIsLetGoOf) {
  const auto& c = GetParam();
  const fs::path log = logs() / c.file;
  fs::path previous = log;
  previous += ".1";
  const std::string before =
      c.folder_held ? std::string(tessavo::diagnostics::kRotatingLogLimit - 11, 'b') + "\n"
                    : "{\"event\":\"before\"}\n";
  write_file(log, before);
  const LineWriter write = c.writer(logs());

  constexpr int kWhileHeld = 3;
  {
    LockHolder holder(c.folder_held ? logs() : log);
    ASSERT_TRUE(holder.holding());
    for (int i = 0; i < kWhileHeld; ++i) write("while_held");
    // Every call came back while the other process still held the lock.
    EXPECT_TRUE(holder.holding());
    EXPECT_EQ(read_file(log), before);
  }
  write("after_let_go");

  if (c.folder_held) EXPECT_EQ(read_file(previous), before);
  const auto lines = read_lines(log);
  const std::size_t kept = c.folder_held ? 0 : 1;
  ASSERT_EQ(lines.size(), kept + 2) << read_file(log).substr(0, 400);
  if (c.json_lines) {
    const json note = json::parse(lines[kept]);
    EXPECT_EQ(note["event"], "log_lines_left_out");
    EXPECT_EQ(note["fields"],
              json({{"count", kWhileHeld}, {"file", c.file}, {"reason", "locked"}}));
  } else {
    EXPECT_EQ(lines[kept], "--- 3 lines left out: another program held the log's lock ---");
  }
  EXPECT_NE(lines[kept + 1].find(c.last_line_has ? c.last_line_has : "after_let_go"),
            std::string::npos)
      << lines[kept + 1];
}

LineWriter shell_log_writer(const fs::path&) {
  return [](const std::string& event) { tessavo::diagnostics::log_rust("info", event); };
}

LineWriter page_fallback_writer(const fs::path&) {
  return [](const std::string& event) {
    tessavo::diagnostics::append_frontend_fallback(json({{"event", event}}).dump());
  };
}

// As a child's output pump writes: one writer keeping its handle.
LineWriter output_pump_writer(const fs::path& logs) {
  auto log = std::make_shared<tessavo::diagnostics::RotatingLog>(logs / "backend.log");
  return [log](const std::string& event) { log->append(event); };
}

LineWriter backend_start_writer(const fs::path&) {
  return [](const std::string&) { (void)tessavo::diagnostics::prepare_backend_log(); };
}

INSTANTIATE_TEST_SUITE_P(
    Logs, HeldLock,
    ::testing::Values(
        HeldLockCase{"shell_log", "rust-shell.jsonl", false, shell_log_writer, true, nullptr},
        HeldLockCase{"page_fallback", "frontend-fallback.jsonl", false, page_fallback_writer, true,
                     nullptr},
        HeldLockCase{"output_pump", "backend.log", false, output_pump_writer, false, nullptr},
        HeldLockCase{"backend_start_header", "backend.log", false, backend_start_writer, false,
                     "--- backend start "},
        HeldLockCase{"shell_log_folder_at_rotation", "rust-shell.jsonl", true, shell_log_writer,
                     true, nullptr},
        HeldLockCase{"page_fallback_folder_at_rotation", "frontend-fallback.jsonl", true,
                     page_fallback_writer, true, nullptr},
        HeldLockCase{"output_pump_folder_at_rotation", "backend.log", true, output_pump_writer,
                     false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The quit step logs "app_quit": a process quitting while another holds the shell log's
// lock ends all the same, and the lock is still held when it has.
TEST(HeldShellLog, QuittingIsNotHeldUp) {
  ScratchDir scratch;
  const fs::path logs = scratch / "logs";
  write_file(logs / "rust-shell.jsonl", "");
  LockHolder holder(logs / "rust-shell.jsonl");
  ASSERT_TRUE(holder.holding());

  ChildProcess child(CRASH_CHILD, {"quit"}, {"TESSAVO_LOG_DIR=" + logs.string()});
  EXPECT_EQ(child.read_line(), R"({"crashed":false,"reports":0,"last_kind":null})");
  const int status = child.wait();
  EXPECT_TRUE(holder.holding());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(logs / "crash" / "session.lock"));
}

}  // namespace
