// A log whose lock another process holds (a backup tool, a `flock` command, a second shell
// stopped or slowed in the middle of a line): no writer of the shell waits for it, and no
// line is lost to it. The lines wait in the log's buffer and are written, in order, as soon
// as the lock is let go of, without waiting for a further line; only what passes the
// buffer's bound is counted, and its note takes the place of those lines.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "diagnostics/rotating_log.hpp"
#include "diagnostics/shell_log.hpp"
#include "scratch.hpp"
#include "support/lock_holder.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessavo::diagnostics::kPendingLogBytes;
using tessavo::testing::ChildProcess;
using tessavo::testing::eventually;
using tessavo::testing::LockHolder;
using tessavo::testing::read_file;
using tessavo::testing::read_lines;
using tessavo::testing::ScopedEnv;
using tessavo::testing::ScratchDir;
using tessavo::testing::write_file;

// Writes one line holding `tag`, padded to about `pad` more bytes.
using LineWriter = std::function<void(const std::string& tag, std::size_t pad)>;

LineWriter shell_log_writer(const fs::path&) {
  return [](const std::string& tag, std::size_t pad) {
    tessavo::diagnostics::log_rust("info", tag, {{"pad", std::string(pad, 'p')}});
  };
}

LineWriter page_fallback_writer(const fs::path&) {
  return [](const std::string& tag, std::size_t pad) {
    tessavo::diagnostics::append_frontend_fallback(
        json({{"event", tag}, {"pad", std::string(pad, 'p')}}).dump());
  };
}

// As a child's output pump writes: one writer keeping its handle.
LineWriter output_pump_writer(const fs::path& logs) {
  auto log = std::make_shared<tessavo::diagnostics::RotatingLog>(logs / "backend.log");
  return [log](const std::string& tag, std::size_t pad) {
    log->append(tag + " " + std::string(pad, 'p'));
  };
}

// A backend's start: its header line (which holds no tag).
LineWriter backend_start_writer(const fs::path&) {
  return [](const std::string&, std::size_t) { (void)tessavo::diagnostics::prepare_backend_log(); };
}

// Line `i` of a case, told apart from every other by the underscore after its number.
std::string tag(int i) { return "while_held_" + std::to_string(i) + "_"; }

// The count of a note of lines left out for a held lock, in either form; nothing for any
// other line.
std::optional<std::uint64_t> locked_note_count(const std::string& line) {
  static const std::regex plain(
      R"(--- (\d+) lines? left out: another program held the log's lock ---)");
  std::smatch match;
  if (std::regex_match(line, match, plain)) return std::stoull(match[1]);
  const json parsed = json::parse(line, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() ||
      parsed.value("event", "") != "log_lines_left_out")
    return std::nullopt;
  EXPECT_EQ(parsed["fields"]["reason"], "locked") << line;
  return parsed["fields"]["count"].get<std::uint64_t>();
}

class HeldLockEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("TESSAVO_LOG_DIR", logs().string());
    fs::create_directories(logs());
  }
  fs::path logs() const { return scratch / "logs"; }
  ScopedEnv env;
  ScratchDir scratch;
};

struct HeldLockCase {
  const char* name;
  const char* file;  // in the log folder
  // The folder's lock is held instead of the file's, and the log is full, so that its
  // next line would rotate it.
  bool folder_held;
  std::function<LineWriter(const fs::path& logs)> writer;  // one writer for all the lines
  const char* lines_hold;  // what every line written holds, when not its tag
};

class HeldLock : public HeldLockEnv, public ::testing::WithParamInterface<HeldLockCase> {};

// Every call comes back while the lock is held, and, with no further line, the lines are
// in the file, in order, once it is let go of.
TEST_P(HeldLock, LinesWaitAndAreWrittenOnceItIsLetGoOf) {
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
    for (int i = 0; i < kWhileHeld; ++i) write(tag(i), 10);
    EXPECT_TRUE(holder.holding());
    EXPECT_EQ(read_file(log), before);
  }

  const std::size_t kept = c.folder_held ? 0 : 1;
  ASSERT_TRUE(eventually([&] { return read_lines(log).size() >= kept + kWhileHeld; }))
      << read_file(log).substr(0, 400);
  if (c.folder_held) EXPECT_EQ(read_file(previous), before);
  const auto lines = read_lines(log);
  ASSERT_EQ(lines.size(), kept + kWhileHeld);
  for (int i = 0; i < kWhileHeld; ++i) {
    const std::string& line = lines[kept + static_cast<std::size_t>(i)];
    EXPECT_NE(line.find(c.lines_hold ? c.lines_hold : tag(i)), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Logs, HeldLock,
    ::testing::Values(
        HeldLockCase{"shell_log", "rust-shell.jsonl", false, shell_log_writer, nullptr},
        HeldLockCase{"page_fallback", "frontend-fallback.jsonl", false, page_fallback_writer,
                     nullptr},
        HeldLockCase{"output_pump", "backend.log", false, output_pump_writer, nullptr},
        HeldLockCase{"backend_start_header", "backend.log", false, backend_start_writer,
                     "--- backend start "},
        HeldLockCase{"shell_log_folder_at_rotation", "rust-shell.jsonl", true, shell_log_writer,
                     nullptr},
        HeldLockCase{"page_fallback_folder_at_rotation", "frontend-fallback.jsonl", true,
                     page_fallback_writer, nullptr},
        HeldLockCase{"output_pump_folder_at_rotation", "backend.log", true, output_pump_writer,
                     nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct PastTheBufferCase {
  const char* name;
  const char* file;
  std::function<LineWriter(const fs::path& logs)> writer;
};

class HeldPastTheBuffer : public HeldLockEnv,
                          public ::testing::WithParamInterface<PastTheBufferCase> {};

// More than the buffer holds, written while the lock is held: once it is let go of, with
// no further line, the file holds the first lines in order and, at the place of the rest,
// the note of how many were left out; a later line comes after the note.
TEST_P(HeldPastTheBuffer, TheRestIsCountedAndNotedAtItsPlace) {
  const auto& c = GetParam();
  const fs::path log = logs() / c.file;
  const LineWriter write = c.writer(logs());
  constexpr std::size_t kPad = 1000;
  const int lines_written = static_cast<int>(kPendingLogBytes / kPad) + 200;
  {
    LockHolder holder(log);
    ASSERT_TRUE(holder.holding());
    for (int i = 0; i < lines_written; ++i) write(tag(i), kPad);
    EXPECT_TRUE(holder.holding());
  }

  ASSERT_TRUE(eventually([&] {
    const auto lines = read_lines(log);
    return !lines.empty() && locked_note_count(lines.back());
  })) << read_lines(log).size();
  const auto lines = read_lines(log);
  const std::uint64_t counted = *locked_note_count(lines.back());
  const std::size_t kept = lines.size() - 1;
  EXPECT_GT(kept, 0u);
  EXPECT_GT(counted, 0u);
  EXPECT_EQ(kept + counted, static_cast<std::size_t>(lines_written));
  for (std::size_t i = 0; i < kept; ++i)
    ASSERT_NE(lines[i].find(tag(static_cast<int>(i))), std::string::npos)
        << lines[i].substr(0, 120);

  write(tag(lines_written), 1);
  const auto after = read_lines(log);
  ASSERT_EQ(after.size(), lines.size() + 1);
  EXPECT_NE(after.back().find(tag(lines_written)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Logs, HeldPastTheBuffer,
    ::testing::Values(PastTheBufferCase{"shell_log", "rust-shell.jsonl", shell_log_writer},
                      PastTheBufferCase{"page_fallback", "frontend-fallback.jsonl",
                                        page_fallback_writer},
                      PastTheBufferCase{"output_pump", "backend.log", output_pump_writer}),
    [](const auto& info) { return std::string(info.param.name); });

// An engine's start empties engine.log while the lines of its earlier run wait for a lock
// another program holds (more than the buffer takes, so some are counted): once the lock
// is let go of, the log holds the new run's lines only, with no note about the old ones.
TEST_F(HeldLockEnv, EmptyingALogDropsWhatWaitsForIt) {
  const fs::path log = logs() / "engine.log";
  write_file(log, "an earlier run\n");
  tessavo::diagnostics::RotatingLog earlier_run(log);
  {
    LockHolder holder(log);
    ASSERT_TRUE(holder.holding());
    for (std::size_t i = 0; i < kPendingLogBytes / 1000 + 200; ++i)
      earlier_run.append(tag(static_cast<int>(i)) + std::string(1000, 'p'));
    tessavo::diagnostics::empty_rotating_log(log);
    EXPECT_EQ(read_file(log), "");
  }
  tessavo::diagnostics::RotatingLog new_run(log);
  new_run.append("the new run");
  ASSERT_TRUE(eventually([&] { return !read_file(log).empty(); }));
  tessavo::diagnostics::write_pending_log_lines();
  EXPECT_EQ(read_lines(log), std::vector<std::string>{"the new run"});
}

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

// A process that quits with more lines waiting than the buffer holds ("app_quit" among the
// ones past it): the lock is let go of before its last try, which writes the lines that
// waited and the note of the rest, although no line follows.
TEST(HeldShellLog, LinesCountedAtTheQuitAreNotedAtItsLastTry) {
  ScratchDir scratch;
  const fs::path logs = scratch / "logs";
  const fs::path log = logs / "rust-shell.jsonl";
  write_file(log, "");
  std::optional<LockHolder> holder(std::in_place, log);
  ASSERT_TRUE(holder->holding());

  ChildProcess child(CRASH_CHILD, {"quit-past-the-buffer"}, {"TESSAVO_LOG_DIR=" + logs.string()});
  EXPECT_EQ(child.read_line(), R"({"crashed":false,"reports":0,"last_kind":null})");
  const std::string flooded = child.read_line();  // the lines it wrote, "app_quit" included
  ASSERT_FALSE(flooded.empty());
  holder.reset();
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const auto lines = read_lines(log);
  ASSERT_FALSE(lines.empty());
  const auto counted = locked_note_count(lines.back());
  ASSERT_TRUE(counted) << lines.back();
  EXPECT_EQ(lines.size() - 1 + *counted, std::stoull(flooded));
}

}  // namespace
