// What of the engine's output reaches the shell log, and the tail kept for a failed start.
#include "engine/engine_output.hpp"

#include <optional>
#include <string_view>

#include "common/text.hpp"
#include "diagnostics/shell_log.hpp"
#include "engine_test_env.hpp"
#include "support/numbered_lines.hpp"
#include "support/utf8_length.hpp"

namespace tessavo::testing {
namespace {

// A level of nullopt means the line is not notable and stays out of the shell log.
struct LineCase {
  const char* name;
  const char* line;
  std::optional<std::string_view> level;
};

class ClassifyEngineLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ClassifyEngineLine, GivesTheLevel) {
  EXPECT_EQ(engine::classify_engine_line(GetParam().line), GetParam().level) << GetParam().line;
}

// Level words match in any letter case, and an error word wins over a warn word in the same line.
// A status of 400 or above counts only when it stands between bars with blanks around it. So
// "|404|" and a bare 500 are not notable, and neither is 200.
INSTANTIATE_TEST_SUITE_P(
    Lines, ClassifyEngineLine,
    ::testing::Values(
        LineCase{"info", R"(time=2025 level=INFO source=images.go:432 msg="total blobs: 0")",
                 std::nullopt},
        LineCase{"warn_upper", "time=2025 level=WARN source=gpu.go msg=\"no gpu\"", "warn"},
        LineCase{"warn_mixed_case", "Level=Warn msg=x", "warn"},
        LineCase{"warning_word", "WARNING: low memory", "warn"},
        LineCase{"error_level", "time=2025 level=ERROR source=sched.go msg=x", "error"},
        LineCase{"error_loading", "Error loading model", "error"},
        LineCase{"unable_to_load", "unable to load library", "error"},
        LineCase{"failed", "request FAILED", "error"},
        LineCase{"panic", "panic: runtime error", "error"},
        LineCase{"error_beats_warn", "level=WARN failed to read", "error"},
        LineCase{"status_404",
                 R"([GIN] 2025/01/01 - 10:00:00 | 404 |  12µs | 127.0.0.1 | GET "/x")", "error"},
        LineCase{"status_500", "[GIN] | 500 |  1s", "error"},
        LineCase{"status_400", "[GIN] | 400 |  1s", "error"},
        LineCase{"status_503", "[GIN] | 503 |  1s", "error"},
        LineCase{"status_200", R"([GIN] 2025/01/01 - 10:00:00 | 200 |  12µs | GET "/")",
                 std::nullopt},
        LineCase{"500_without_bar", "took 500 ms", std::nullopt},
        LineCase{"404_without_blank_after", "[GIN] |404|", std::nullopt},
        LineCase{"empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct TailCase {
  const char* name;
  std::string content;
  std::string expected;
};

class EngineLogTail : public EngineEnv, public ::testing::WithParamInterface<TailCase> {};

// Keeps at most the given number of lines, newest last. Line endings are dropped and a final
// unterminated line is kept. A file that is not valid UTF-8 gives an empty tail.
TEST_P(EngineLogTail, KeepsTheLastFifteenLinesInOrder) {
  fs::path file = root / "engine.log";
  write_file(file, GetParam().content);
  EXPECT_EQ(engine::last_log_lines(file, 15), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Logs, EngineLogTail,
    ::testing::Values(TailCase{"forty_lines", numbered_lines(40, "\n"), joined_range(26, 40)},
                      TailCase{"three_lines", numbered_lines(3, "\n"), joined_range(1, 3)},
                      TailCase{"crlf_endings", numbered_lines(20, "\r\n"), joined_range(6, 20)},
                      TailCase{"last_line_unterminated", "a\nb\nc", "a\nb\nc"},
                      TailCase{"empty_lines_kept", "a\n\nb\n", "a\n\nb"},
                      TailCase{"empty_file", "", ""}, TailCase{"not_utf8", "a\n\xff\xfe\nb\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A log file that does not exist is not an error; the tail is simply empty.
TEST_F(EngineEnv, MissingLogGivesAnEmptyTail) {
  EXPECT_EQ(engine::last_log_lines(root / "absent.log", 15), "");
}

// `count` copies of `line` joined with "\n".
std::string copies_of(std::size_t count, const std::string& line) {
  // The "\n" goes only between copies, so there is none after the last one.
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += (i ? "\n" : "") + line;
  return out;
}

struct StackCase {
  const char* name;
  std::string lines;
  // When expected is empty, the case instead checks that the result begins with "…" and ends with
  // expected_end.
  std::optional<std::string> expected;  // the whole stack, when nothing is left out
  std::string expected_end;             // otherwise what it ends with, after "…" at its start
};

class StackForTheShellLog : public ::testing::TestWithParam<StackCase> {};

// However long the engine's last lines and whatever they hold, a failed start's stack
// takes at most kStackWrittenBytes of the shell log as written there (escapes included),
// keeps the newest of them, and stays UTF-8 text.
TEST_P(StackForTheShellLog, TakesAFewKibibytesAsWritten) {
  const auto& c = GetParam();
  const std::string stack = engine::stack_for_shell_log(c.lines);
  EXPECT_LE(diagnostics::compact_json(stack).size(), engine::kStackWrittenBytes);
  EXPECT_TRUE(is_valid_utf8(stack));
  if (c.expected) {
    EXPECT_EQ(stack, *c.expected);
  } else {
    // A leading "…" shows that older text was dropped to fit and that the newest lines were kept.
    EXPECT_TRUE(stack.starts_with("\u2026"));
    EXPECT_TRUE(stack.ends_with(c.expected_end)) << stack.substr(stack.size() - 40);
  }
}

// Three lines of 3,000 characters become three lines of 1,000 characters plus "…" each, and these
// fit whole. The control-character, quote and multi-byte cases overflow once escaped. Their kept
// end must still close on a complete character, followed by "…" wherever a line was cut.
INSTANTIATE_TEST_SUITE_P(
    Stacks, StackForTheShellLog,
    ::testing::Values(
        StackCase{"short_lines_as_they_are", joined_range(1, 15), joined_range(1, 15), ""},
        StackCase{"empty", "", "", ""},
        // Each cut as an engine_log line quotes it: 1,000 characters and "…".
        StackCase{"each_line_cut", copies_of(3, std::string(3000, 'a')),
                  copies_of(3, std::string(1000, 'a') + "\u2026"), ""},
        StackCase{"control_characters", copies_of(15, std::string(64 * 1024, '\x01')), std::nullopt,
                  std::string(100, '\x01') + "\u2026"},
        StackCase{"quotes", copies_of(15, std::string(900, '"')), std::nullopt,
                  "\n" + std::string(900, '"')},
        // Never cut inside a character, at either end.
        StackCase{"two_byte_characters", copies_of(15, testing::repeated("\xC3\xA9", 1500)),
                  std::nullopt, "\xC3\xA9\u2026"},
        StackCase{"three_byte_characters", copies_of(15, testing::repeated("\xE2\x82\xAC", 1500)),
                  std::nullopt, "\xE2\x82\xAC\u2026"},
        // Written escaped, six bytes each, as some readers end a line at them.
        StackCase{"line_separators", copies_of(15, testing::repeated("\xE2\x80\xA8", 1500)),
                  std::nullopt, "\xE2\x80\xA8\u2026"}),
    [](const auto& info) { return std::string(info.param.name); });

// Feeds `bytes` through a pipe into the pump and returns once it has drained it.
void pump_bytes(const std::string& bytes, const fs::path& log_file, engine::EngineLogLimit& copies,
                std::uintmax_t file_limit = diagnostics::kRotatingLogLimit) {
  // The writer runs on its own thread so the pump can drain the pipe while it is filled. A
  // single-threaded write of more than the pipe holds would block forever.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  platform::Fd read_end(fds[0]);
  std::thread writer([&] {
    // The write end closes when the writer thread finishes. The pump then sees end of input and
    // returns.
    platform::Fd write_end(fds[1]);
    std::string_view rest = bytes;
    while (!rest.empty()) {
      auto n = ::write(write_end.get(), rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  });
  engine::pump_engine_output(read_end, log_file, copies, file_limit);
  writer.join();
}

// With the limit of a real run.
void pump_bytes(const std::string& bytes, const fs::path& log_file) {
  // A default EngineLogLimit uses the real clock and the real allowances.
  engine::EngineLogLimit copies;
  pump_bytes(bytes, log_file, copies);
}

TEST_F(EngineEnv, PumpCopiesEveryLineAndLogsTheNotableOnes) {
  fs::path log_file = logs / "engine.log";
  fs::create_directories(logs);
  // In engine.log the CRLF becomes LF and the unterminated last line gets a newline. Only the WARN
  // line and the 404 line become engine_log events.
  pump_bytes("plain\r\nlevel=WARN slow\n[GIN] | 404 | GET \"/x\"\nlast", log_file);
  EXPECT_EQ(read_file(log_file), "plain\nlevel=WARN slow\n[GIN] | 404 | GET \"/x\"\nlast\n");
  auto lines = events_named("engine_log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["source"], "engine");
  EXPECT_EQ(lines[0]["level"], "warn");
  EXPECT_EQ(lines[0]["fields"]["detail"], "level=WARN slow");
  EXPECT_EQ(lines[1]["level"], "error");
}

TEST_F(EngineEnv, PumpConvertsInvalidUtf8AndKeepsDraining) {
  fs::path log_file = logs / "engine.log";
  fs::create_directories(logs);
  // Far more than a pipe holds after the bad line, so a pump that stopped would hang here.
  std::string after;
  // That is 2,000 lines of 99 bytes each after the bad line, all of which must still arrive.
  for (int i = 0; i < 2000; ++i) after += std::string(99, 'x') + (i + 1 < 2000 ? "\n" : "");
  pump_bytes("level=warn bad \xff byte\n" + after + "\nend\n", log_file);
  // The invalid byte becomes U+FFFD both in engine.log and in the event detail.
  EXPECT_EQ(read_file(log_file), "level=warn bad \xEF\xBF\xBD byte\n" + after + "\nend\n");
  auto lines = events_named("engine_log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["fields"]["detail"], "level=warn bad \xEF\xBF\xBD byte");
}

TEST_F(EngineEnv, PumpWithoutAWritableLogStillDrainsAndClassifies) {
  fs::create_directories(logs);
  // The folder is missing, so no log file can be written. The line is still read and classified
  // into one event.
  pump_bytes("level=ERROR boom\n", root / "missing-folder" / "engine.log");
  EXPECT_EQ(events_named("engine_log").size(), 1u);
}

std::string error_lines(int count, std::size_t padding = 0) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += "level=ERROR n=" + std::to_string(i) + " " + std::string(padding, 'x') + "\n";
  return out;
}

// engine.log keeps every line; the shell log gets as many as the limit allows, then one
// line of the shell's own counting the rest once the output ends.
TEST_F(EngineEnv, PumpCopiesNoMoreThanTheLimitAndCountsTheRest) {
  fs::path log_file = logs / "engine.log";
  fs::create_directories(logs);
  // The clock never moves, so the 60-second window never ends. Of the ten error lines, three are
  // copied and seven are left out. The plain line is not notable, so it is not counted against the
  // limit.
  engine::EngineLogLimit copies(3, std::chrono::seconds(60),
                                [] { return std::chrono::steady_clock::time_point{}; });
  pump_bytes("plain\n" + error_lines(10), log_file, copies);

  EXPECT_EQ(read_file(log_file), "plain\n" + error_lines(10));
  auto copied = events_named("engine_log");
  ASSERT_EQ(copied.size(), 3u);
  EXPECT_EQ(copied[2]["fields"]["detail"], "level=ERROR n=2 ");
  auto counted = events_named("engine_log_suppressed");
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0]["source"], "rust");
  EXPECT_EQ(counted[0]["level"], "warn");
  // The seven lines that were left out are reported once, when the output ends, in a single warn
  // event with count 7.
  EXPECT_EQ(counted[0]["fields"], (nlohmann::json{{"count", 7}}));
}

TEST_F(EngineEnv, PumpQuotesTheStartOfALongLine) {
  fs::path log_file = logs / "engine.log";
  fs::create_directories(logs);
  const std::string line = "level=ERROR " + std::string(5000, 'x');
  pump_bytes(line + "\n", log_file);
  EXPECT_EQ(read_file(log_file), line + "\n");
  auto copied = events_named("engine_log");
  ASSERT_EQ(copied.size(), 1u);
  // engine.log keeps the 5,000-character line whole. The event detail quotes only its first
  // kEngineLogDetailChars characters, followed by "…".
  EXPECT_EQ(copied[0]["fields"]["detail"],
            line.substr(0, engine::kEngineLogDetailChars) + "\u2026");
}

TEST_F(EngineEnv, PumpRotatesEngineLogAtItsLimit) {
  fs::path log_file = logs / "engine.log";
  fs::create_directories(logs);
  engine::EngineLogLimit copies;
  // The hundred lines of about 46 bytes each come to over 4 KB against a 1,024-byte limit, so the
  // log rotates several times. Only engine.log.1 and the current file remain.
  pump_bytes(error_lines(100, 30), log_file, copies, 1024);
  const std::string previous = read_file(logs / "engine.log.1");
  const std::string current = read_file(log_file);
  EXPECT_LE(previous.size(), 1024u);
  EXPECT_LE(current.size(), 1024u);
  // Together the two files must be an unbroken tail of the input, and the older one must start at
  // a line start. So rotation happens only between lines.
  EXPECT_TRUE(error_lines(100, 30).ends_with(previous + current));
  EXPECT_TRUE(previous.empty() || previous.starts_with("level=ERROR n="));
}

}  // namespace
}  // namespace tessavo::testing
