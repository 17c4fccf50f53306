// The shell's JSON-lines log, the page's fallback file and the backend log's rotation.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "diagnostics/rotating_log.hpp"
#include "diagnostics/shell_log.hpp"
#include "scratch.hpp"
#include "support/utf8_length.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessavo::testing::ChildProcess;
using tessavo::testing::read_file;
using tessavo::testing::read_lines;
using tessavo::testing::repeated;
using tessavo::testing::ScopedEnv;
using tessavo::testing::ScratchDir;
using tessavo::testing::write_file;

class ShellLog : public ::testing::Test {
 protected:
  void SetUp() override { env.set("TESSAVO_LOG_DIR", logs().string()); }
  fs::path logs() const { return scratch / "logs"; }
  ScopedEnv env;
  ScratchDir scratch;
};

const std::regex kLineEndingTs(R"("ts":"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)\"\}$)");

struct LineCase {
  const char* name;
  const char* source;
  json fields;
  const char* expected_without_ts;  // the line up to, not including, "ts"
};

class LogLineText : public ShellLog, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LogLineText, IsCompactWithSortedKeys) {
  tessavo::diagnostics::log_event(GetParam().source, "info", "app_start", GetParam().fields);

  const std::string text = read_file(logs() / "rust-shell.jsonl");
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n');
  ASSERT_EQ(text.find('\n'), text.size() - 1) << "exactly one line";
  const std::string line = text.substr(0, text.size() - 1);
  std::smatch ts;
  ASSERT_TRUE(std::regex_search(line, ts, kLineEndingTs)) << line;
  EXPECT_EQ(line.substr(0, ts.position(0)), GetParam().expected_without_ts);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogLineText,
    ::testing::Values(
        LineCase{"null_fields", "rust", nullptr,
                 R"({"event":"app_start","level":"info","source":"rust",)"},
        LineCase{"empty_fields", "rust", json::object(),
                 R"({"event":"app_start","fields":{},"level":"info","source":"rust",)"},
        LineCase{
            "nested_fields_sorted", "rust",
            json::parse(R"({"zeta":1,"alpha":{"y":[{"d":1,"c":"x"}],"b":null}})"),
            R"({"event":"app_start","fields":{"alpha":{"b":null,"y":[{"c":"x","d":1}]},"zeta":1},"level":"info","source":"rust",)"},
        LineCase{"non_object_fields", "engine", json::array({1, "two"}),
                 R"({"event":"app_start","fields":[1,"two"],"level":"info","source":"engine",)"},
        LineCase{"text_that_is_not_utf8_is_replaced", "rust", json{{"path", "/tmp/\xff"}},
                 "{\"event\":\"app_start\",\"fields\":{\"path\":\"/tmp/\xEF\xBF\xBD\"},"
                 "\"level\":\"info\",\"source\":\"rust\","},
        // No reader takes a character of a child's text for the end of the line.
        LineCase{
            "line_separators_escaped", "engine",
            json{{"detail",
                  "a\xC2\x85"
                  "b\xE2\x80\xA8"
                  "c\xE2\x80\xA9"
                  "d\x1e"
                  "e"}},
            R"({"event":"app_start","fields":{"detail":"a\u0085b\u2028c\u2029d\u001ee"},"level":"info","source":"engine",)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShellLog, RustShorthandWritesSourceRust) {
  tessavo::diagnostics::log_rust("warn", "previous_crash_detected", {{"reports", 2}});
  const auto line = json::parse(read_lines(logs() / "rust-shell.jsonl").at(0));
  EXPECT_EQ(line["source"], "rust");
  EXPECT_EQ(line["level"], "warn");
  EXPECT_EQ(line["event"], "previous_crash_detected");
  EXPECT_EQ(line["fields"], (json{{"reports", 2}}));
}

TEST_F(ShellLog, RemovedLogDirectoryIsRecreatedByTheNextLine) {
  tessavo::diagnostics::log_rust("info", "first");
  fs::remove_all(logs());
  tessavo::diagnostics::log_rust("info", "second");
  const auto lines = read_lines(logs() / "rust-shell.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0])["event"], "second");
}

TEST_F(ShellLog, LogDirectoryFollowsTheEnvironmentOfEachLine) {
  tessavo::diagnostics::log_rust("info", "first");
  env.set("TESSAVO_LOG_DIR", (scratch / "moved").string());
  tessavo::diagnostics::log_rust("info", "second");
  EXPECT_EQ(read_lines(logs() / "rust-shell.jsonl").size(), 1u);
  EXPECT_EQ(read_lines(scratch / "moved/rust-shell.jsonl").size(), 1u);
}

TEST_F(ShellLog, UnwritableLogIsIgnored) {
  write_file(scratch / "file", "not a folder");
  env.set("TESSAVO_LOG_DIR", (scratch / "file/logs").string());
  tessavo::diagnostics::log_rust("info", "lost");  // must simply return
  tessavo::diagnostics::append_frontend_fallback("lost");
  EXPECT_EQ(read_file(scratch / "file"), "not a folder");
}

struct FallbackCase {
  const char* name;
  std::string line;
  std::string stored;
};

class FrontendFallback : public ShellLog, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(FrontendFallback, KeepsTheFirstTenThousandCharacters) {
  tessavo::diagnostics::append_frontend_fallback(GetParam().line);
  EXPECT_EQ(read_file(logs() / "frontend-fallback.jsonl"), GetParam().stored + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrontendFallback,
    ::testing::Values(
        FallbackCase{"short_line_kept", R"({"source":"frontend"})", R"({"source":"frontend"})"},
        FallbackCase{"exactly_the_limit", repeated("a", 10000), repeated("a", 10000)},
        FallbackCase{"one_over_the_limit", repeated("a", 10001), repeated("a", 10000)},
        FallbackCase{"two_byte_characters", repeated("\xC3\xA9", 10001),
                     repeated("\xC3\xA9", 10000)},
        FallbackCase{"three_and_four_byte_characters",
                     repeated("\xE2\x82\xAC\xF0\x9F\x98\x80", 5001),
                     repeated("\xE2\x82\xAC\xF0\x9F\x98\x80", 5000)},
        // One call is one line: line breaks and NUL cannot forge further lines.
        FallbackCase{"line_feed_escaped", "{\"a\":\n1}", "{\"a\":\\n1}"},
        FallbackCase{"carriage_return_and_nul_escaped", std::string("a\r\nb\0c", 6),
                     "a\\r\\nb\\u0000c"},
        FallbackCase{"escapes_after_the_cut", repeated("x", 9999) + "\n\n",
                     repeated("x", 9999) + "\\n"},
        // Nor can the other characters some readers end a line at (Python's splitlines).
        FallbackCase{"c0_separators_escaped",
                     "a\vb\fc\x1c"
                     "d\x1d"
                     "e\x1e"
                     "f",
                     "a\\u000bb\\fc\\u001cd\\u001de\\u001ef"},
        FallbackCase{"unicode_separators_escaped",
                     "{\"m\":\"a\xC2\x85"
                     "b\xE2\x80\xA8"
                     "c\xE2\x80\xA9"
                     "d\"}",
                     R"({"m":"a\u0085b\u2028c\u2029d"})"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RotationCase {
  const char* name;
  std::optional<std::size_t> existing_size;
  bool rotated;
};

class BackendLogRotation : public ShellLog, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(BackendLogRotation, RotatesOnlyAboveOneMebibyte) {
  const fs::path log = logs() / "backend.log";
  std::string old;
  if (GetParam().existing_size) {
    // Whole lines, as the backend's output pumps write them.
    old = std::string(*GetParam().existing_size - 1, 'x') + "\n";
    write_file(log, old);
  }
  write_file(logs() / "backend.log.1", "older generation");

  EXPECT_EQ(tessavo::diagnostics::prepare_backend_log(), log);

  const std::string now = read_file(log);
  const std::regex header(R"(--- backend start \d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z ---\n)");
  if (GetParam().rotated) {
    EXPECT_TRUE(std::regex_match(now, header)) << now.substr(0, 80);
    EXPECT_EQ(read_file(logs() / "backend.log.1"), old);
  } else {
    ASSERT_GE(now.size(), old.size());
    EXPECT_EQ(now.substr(0, old.size()), old);
    EXPECT_TRUE(std::regex_match(now.substr(old.size()), header));
    EXPECT_EQ(read_file(logs() / "backend.log.1"), "older generation");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BackendLogRotation,
                         ::testing::Values(RotationCase{"no_file", std::nullopt, false},
                                           RotationCase{"small", 10, false},
                                           RotationCase{"exactly_the_limit", 1048576, false},
                                           RotationCase{"one_byte_over", 1048577, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShellLog, BackendLogFolderIsCreated) {
  env.set("TESSAVO_LOG_DIR", (scratch / "a/b/c").string());
  const auto path = tessavo::diagnostics::prepare_backend_log();
  EXPECT_TRUE(fs::is_regular_file(path));
}

// Threads of this process and other processes append to the same log at once, well past
// the size at which it rotates: every line arrives whole, neither file passes the limit by
// a byte, and what the two files hold is, for each writer, its newest lines without a gap.
TEST_F(ShellLog, ConcurrentWritersNeverSplitALineNorPassTheLimit) {
  constexpr int kLines = 10000;
  constexpr int kThreads = 8;
  const std::vector<std::string> child_env{"TESSAVO_LOG_DIR=" + logs().string()};
  ChildProcess first(CRASH_CHILD, {"append", "process-0", std::to_string(kLines)}, child_env);
  ChildProcess second(CRASH_CHILD, {"append", "process-1", std::to_string(kLines)}, child_env);
  ASSERT_TRUE(first.started() && second.started());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        tessavo::diagnostics::log_rust(
            "info", "concurrency_probe",
            {{"i", i}, {"writer", "thread-" + std::to_string(t)}, {"pad", std::string(200, 'p')}});
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(first.wait(), 0);
  ASSERT_EQ(second.wait(), 0);
  // Lines that met another process's lock may still wait, as they would for the quit.
  tessavo::diagnostics::write_pending_log_lines();

  std::map<std::string, std::set<int>> seen;
  std::size_t kept = 0;
  for (const char* name : {"rust-shell.jsonl.1", "rust-shell.jsonl"}) {
    const fs::path file = logs() / name;
    EXPECT_LE(fs::file_size(file), tessavo::diagnostics::kRotatingLogLimit) << name;
    const std::string text = read_file(file);
    ASSERT_TRUE(text.ends_with("\n")) << name;
    const auto lines = read_lines(file);
    kept += lines.size();
    for (const auto& line : lines) {
      const json parsed = json::parse(line, nullptr, false);
      ASSERT_FALSE(parsed.is_discarded()) << "broken line: " << line.substr(0, 120);
      ASSERT_TRUE(seen[parsed["fields"]["writer"]].insert(parsed["fields"]["i"].get<int>()).second)
          << "a line twice";
    }
  }
  // About 29 MB were written: the files keep the newest 10 to 20 MiB of it.
  EXPECT_GT(kept, static_cast<std::size_t>((kThreads + 2) * kLines / 3));
  // A writer that finished early may have been rotated away whole; any writer still
  // present keeps its newest lines without a gap.
  ASSERT_FALSE(seen.empty());
  EXPECT_LE(seen.size(), static_cast<std::size_t>(kThreads + 2));
  for (const auto& [writer, numbers] : seen) {
    EXPECT_EQ(*numbers.rbegin(), kLines - 1) << writer;
    EXPECT_EQ(static_cast<std::size_t>(*numbers.rbegin() - *numbers.begin() + 1), numbers.size())
        << writer << ": lines missing in the middle";
  }
}

struct RotatingCase {
  const char* name;
  std::size_t existing;  // bytes of whole lines already in the file
  std::size_t line;      // the new line's length, without its line feed
  bool rotated;
};

class RotatingLog : public ShellLog, public ::testing::WithParamInterface<RotatingCase> {};

// With a limit of 100 bytes: a line that still fits is appended, one that would pass the
// limit goes to a fresh file and the old one becomes ".1", replacing the previous one.
TEST_P(RotatingLog, RotatesBeforeALineWouldPassTheLimit) {
  const auto& c = GetParam();
  const fs::path log = logs() / "some.jsonl";
  fs::create_directories(logs());
  const std::string old = c.existing ? std::string(c.existing - 1, 'o') + "\n" : "";
  if (c.existing) write_file(log, old);
  write_file(logs() / "some.jsonl.1", "older generation\n");
  const std::string line(c.line, 'n');

  tessavo::diagnostics::append_rotating_line(log, line, 100);

  if (c.rotated) {
    EXPECT_EQ(read_file(logs() / "some.jsonl.1"), old);
    EXPECT_EQ(read_file(log), line + "\n");
  } else {
    EXPECT_EQ(read_file(logs() / "some.jsonl.1"), "older generation\n");
    EXPECT_EQ(read_file(log), old + line + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RotatingLog,
    ::testing::Values(RotatingCase{"no_file", 0, 10, false},
                      RotatingCase{"fits_exactly", 50, 49, false},
                      RotatingCase{"one_byte_over", 50, 50, true},
                      RotatingCase{"full_file", 100, 1, true},
                      // Alone in its file, a longer line is still written whole.
                      RotatingCase{"long_line_into_an_empty_log", 0, 250, false},
                      RotatingCase{"long_line_after_others", 10, 250, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Both unbounded logs rotate at 10 MiB under their own names: the shell's log and the
// page's fallback file.
TEST_F(ShellLog, TheShellLogAndThePagesFallbackRotateAtTenMebibytes) {
  fs::create_directories(logs());
  const std::string full(tessavo::diagnostics::kRotatingLogLimit - 10, 'x');
  for (const char* name : {"rust-shell.jsonl", "frontend-fallback.jsonl"})
    write_file(logs() / name, full.substr(0, full.size() - 1) + "\n");

  tessavo::diagnostics::log_rust("info", "after_rotation");
  tessavo::diagnostics::append_frontend_fallback(R"({"event":"page_line"})");

  for (const char* name : {"rust-shell.jsonl", "frontend-fallback.jsonl"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fs::file_size(logs() / (std::string(name) + ".1")), full.size());
    EXPECT_EQ(read_lines(logs() / name).size(), 1u);
  }
  EXPECT_EQ(read_file(logs() / "frontend-fallback.jsonl"), "{\"event\":\"page_line\"}\n");
  EXPECT_NE(read_file(logs() / "rust-shell.jsonl").find("\"event\":\"after_rotation\""),
            std::string::npos);
}

struct JsonLinesLog {
  const char* file;
  std::function<void(const std::string& event)> write;  // one line of the event
};

class FullJsonLinesLog : public ShellLog, public ::testing::WithParamInterface<JsonLinesLog> {};

// Full, with a folder holding its ".1" so that it cannot be rotated: the log takes no
// lines; once it can rotate again, its first line is one of its own kind saying how many
// it left out.
TEST_P(FullJsonLinesLog, TakesNoLinesUntilItCanRotateThenSaysHowManyItLeftOut) {
  const fs::path log = logs() / GetParam().file;
  fs::path previous = log;
  previous += ".1";
  const std::string full(tessavo::diagnostics::kRotatingLogLimit - 10, 'x');
  write_file(log, full.substr(0, full.size() - 1) + "\n");
  fs::create_directories(previous / "kept");

  for (int i = 0; i < 7; ++i) GetParam().write("left_out");
  EXPECT_EQ(fs::file_size(log), full.size());

  fs::remove_all(previous);
  GetParam().write("taken_again");
  EXPECT_EQ(fs::file_size(previous), full.size());
  const auto lines = read_lines(log);
  ASSERT_EQ(lines.size(), 2u);
  const json note = json::parse(lines[0]);
  EXPECT_EQ(note["event"], "log_lines_left_out");
  EXPECT_EQ(note["level"], "warn");
  EXPECT_EQ(note["source"], "rust");
  EXPECT_EQ(note["fields"], json({{"count", 7}, {"file", GetParam().file}, {"reason", "full"}}));
  EXPECT_NE(lines[1].find("taken_again"), std::string::npos);
}

const auto kJsonLinesLogs = ::testing::Values(
    JsonLinesLog{"rust-shell.jsonl",
                 [](const std::string& event) { tessavo::diagnostics::log_rust("info", event); }},
    JsonLinesLog{"frontend-fallback.jsonl", [](const std::string& event) {
                   tessavo::diagnostics::append_frontend_fallback(
                       json({{"event", event}, {"source", "frontend"}}).dump());
                 }});

std::string json_lines_log_name(const ::testing::TestParamInfo<JsonLinesLog>& info) {
  std::string name = info.param.file;
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Logs, FullJsonLinesLog, kJsonLinesLogs, json_lines_log_name);

class CutJsonLinesLog : public ShellLog, public ::testing::WithParamInterface<JsonLinesLog> {};

// The log ends in a line that a full disk cut short: the next lines parse, each on a line
// of its own, and only the cut line is lost.
TEST_P(CutJsonLinesLog, TheNextLineIsReadWhole) {
  const fs::path log = logs() / GetParam().file;
  write_file(log, "{\"event\":\"whole\"}\n{\"event\":\"cut\",\"fields\":{\"text\":\"ffff");
  GetParam().write("after_freed");
  GetParam().write("and_after");

  const auto lines = read_lines(log);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "{\"event\":\"cut\",\"fields\":{\"text\":\"ffff");
  EXPECT_EQ(json::parse(lines[2])["event"], "after_freed");
  EXPECT_EQ(json::parse(lines[3])["event"], "and_after");
}

INSTANTIATE_TEST_SUITE_P(Logs, CutJsonLinesLog, kJsonLinesLogs, json_lines_log_name);

}  // namespace
