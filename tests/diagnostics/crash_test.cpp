// Crash report files, the start-up check with its session lock, acknowledgement and the
// quit step.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "diagnostics/crash.hpp"
#include "diagnostics/crash_files.hpp"
#include "scratch.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessavo::diagnostics::CrashState;
using tessavo::testing::names_in;
using tessavo::testing::read_file;
using tessavo::testing::read_lines;
using tessavo::testing::ScopedEnv;
using tessavo::testing::ScratchDir;
using tessavo::testing::write_file;

// The timestamp form checked in reports and in the session lock: UTC to the millisecond, ending in
// Z.
const std::regex kTs(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");

// Each test points TESSAVO_LOG_DIR at a fresh scratch folder, so the crash folder and
// rust-shell.jsonl of one test never reach another.
class Crash : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("TESSAVO_LOG_DIR", logs().string());
    // APP_QUITTING is process-wide and the quit test sets it, so it is cleared both here and in
    // TearDown.
    tessavo::diagnostics::APP_QUITTING.store(false);
  }
  void TearDown() override { tessavo::diagnostics::APP_QUITTING.store(false); }
  fs::path logs() const { return scratch / "logs"; }
  fs::path crash() const { return scratch / "logs/crash"; }
  // Every line of the shell log must be JSON; nlohmann's parse throws on a line that is not, which
  // fails the test.
  std::vector<json> log_lines() const {
    std::vector<json> lines;
    for (const auto& line : read_lines(logs() / "rust-shell.jsonl"))
      lines.push_back(json::parse(line));
    return lines;
  }
  ScopedEnv env;
  ScratchDir scratch;
};

TEST_F(Crash, ReportHoldsVersionPlatformKindAndDetail) {
  // One call gives one file, whose name carries the stamp as eight digits, a dash and nine digits.
  tessavo::diagnostics::write_crash_report("engine_died", {{"exit_code", -1}});

  const auto names = names_in(crash());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(crash-\d{8}-\d{9}\.json)"))) << names[0];
  const std::string text = read_file(crash() / names[0]);
  ASSERT_FALSE(text.empty());
  // The file equals the report's compact dump with no trailing line feed. Since nlohmann's default
  // object keeps keys sorted, this means the keys were written sorted and without spaces.
  EXPECT_NE(text.back(), '\n');
  const json report = json::parse(text);
  EXPECT_EQ(text, report.dump()) << "compact, keys sorted";
  EXPECT_EQ(report["app_version"], "3.0.3");
  EXPECT_EQ(report["arch"], "x86_64");
  EXPECT_EQ(report["os"], "linux");
  EXPECT_EQ(report["kind"], "engine_died");
  EXPECT_EQ(report["detail"], (json{{"exit_code", -1}}));
  EXPECT_TRUE(std::regex_match(report["ts"].get<std::string>(), kTs));
  // Exactly these six members: app_version, arch, os, kind, detail and ts.
  EXPECT_EQ(report.size(), 6u);
}

// Twenty-five reports written in a tight loop are likely to share a stamp. list_crash_reports must
// still return them in writing order, which the "n" in each detail checks.
TEST_F(Crash, ReportsWithinOneMillisecondAreAllKeptInWritingOrder) {
  constexpr int kReports = 25;
  for (int n = 0; n < kReports; ++n) tessavo::diagnostics::write_crash_report("panic", {{"n", n}});

  const auto reports = tessavo::diagnostics::list_crash_reports();
  ASSERT_EQ(reports.size(), static_cast<std::size_t>(kReports));
  for (int n = 0; n < kReports; ++n)
    EXPECT_EQ(json::parse(read_file(reports[n]))["detail"]["n"], n) << reports[n];
}

// With the same stamp three times, the bare name comes first, then _001 and _002. '_' sorts after
// '.', so the suffixed names list after the bare one. They also list before the next stamp's name,
// which differs from them at its last stamp digit ('0' against '1').
TEST_F(Crash, SameStampTakesTheNextFreeNameThatSortsAfterIt) {
  fs::create_directories(crash());
  std::vector<std::string> names;
  for (int n = 0; n < 3; ++n) {
    char name[128];
    const int fd = tessavo::diagnostics::detail::create_crash_file(
        crash().c_str(), "20240101-000000000", name, sizeof name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"crash-20240101-000000000.json",
                                             "crash-20240101-000000000_001.json",
                                             "crash-20240101-000000000_002.json"}));
  write_file(crash() / "crash-20240101-000000001.json", "{}");
  std::vector<std::string> listed;
  for (const auto& path : tessavo::diagnostics::list_crash_reports())
    listed.push_back(path.filename().string());
  names.push_back("crash-20240101-000000001.json");
  EXPECT_EQ(listed, names);
}

// A name counts only if it starts with "crash-" and ends exactly in ".json", case-sensitively. So
// "crash-.json" with nothing between counts, and so does a folder of such a name. Left out are the
// upper-case extension, ".ack", a missing dash, a leading character, the lock, and a name with a
// byte that is not valid UTF-8.
TEST_F(Crash, OnlyCrashDashJsonNamesAreReports) {
  for (const char* name :
       {"crash-1.JSON", "crash.json", "crash-1.json.ack", "crash-.json",
        "crash-20240101-000000000.json", "xcrash-1.json", "crash-\xff.json", "session.lock"})
    write_file(crash() / name, "{}");
  fs::create_directories(crash() / "crash-folder.json");

  std::vector<std::string> listed;
  for (const auto& path : tessavo::diagnostics::list_crash_reports())
    listed.push_back(path.filename().string());

  EXPECT_EQ(listed, (std::vector<std::string>{"crash-.json", "crash-20240101-000000000.json",
                                              "crash-folder.json"}));
}

// A missing crash folder lists as empty, not as an error.
TEST_F(Crash, NoCrashDirectoryListsNothing) {
  EXPECT_TRUE(tessavo::diagnostics::list_crash_reports().empty());
}

struct SessionCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // name in the crash folder, content
  CrashState expected;
  // The fields of the last previous_crash_detected line logged, or nullopt when the check logs
  // none.
  std::optional<json> warning;  // fields of "previous_crash_detected"
};

class PreviousSession : public Crash, public ::testing::WithParamInterface<SessionCase> {};

// After the check, session.lock always holds this process's pid and a start time, two members
// only. It replaces whatever the case wrote, even an empty file.
TEST_P(PreviousSession, ReportsWhatTheLastRunLeft) {
  for (const auto& [name, content] : GetParam().files) write_file(crash() / name, content);

  const CrashState state = tessavo::diagnostics::check_previous_session();

  EXPECT_EQ(state.crashed, GetParam().expected.crashed);
  EXPECT_EQ(state.reports, GetParam().expected.reports);
  EXPECT_EQ(state.last_kind, GetParam().expected.last_kind);
  std::optional<json> warning;
  for (const auto& line : log_lines()) {
    if (line["event"] != "previous_crash_detected") continue;
    EXPECT_EQ(line["level"], "warn");
    warning = line["fields"];
  }
  EXPECT_EQ(warning, GetParam().warning);

  // A new lock for this process, whatever was there.
  const json lock = json::parse(read_file(crash() / "session.lock"));
  EXPECT_EQ(lock["pid"], static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(std::regex_match(lock["started_at"].get<std::string>(), kTs));
  EXPECT_EQ(lock.size(), 2u);
}

const std::string kPanic = R"({"kind":"panic","detail":{}})";

// Every report counts, readable or not, and .ack files do not. Only the newest report by name
// decides last_kind: its whole text must be valid UTF-8 JSON, with only white space after it, and
// a string kind at top level. Otherwise last_kind is null even when an older report says panic. A
// leftover lock alone gives unclean_shutdown, but a report's kind wins over it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreviousSession,
    ::testing::Values(SessionCase{"no_crash_directory", {}, {false, 0, std::nullopt}, std::nullopt},
                      SessionCase{"acknowledged_only",
                                  {{"crash-20240101-000000000.json.ack", kPanic}},
                                  {false, 0, std::nullopt},
                                  std::nullopt},
                      SessionCase{"reports_not_json",
                                  {{"crash-20240101-000000000.json", "not json"},
                                   {"crash-20240102-000000000.json", ""}},
                                  {true, 2, std::nullopt},
                                  json{{"reports", 2}, {"stale_lock", false}}},
                      SessionCase{"newest_kind_is_a_number",
                                  {{"crash-20240101-000000000.json", kPanic},
                                   {"crash-20240102-000000000.json", R"({"kind":7})"}},
                                  {true, 2, std::nullopt},
                                  json{{"reports", 2}, {"stale_lock", false}}},
                      SessionCase{"newest_report_decides",
                                  {{"crash-20240101-000000000.json", kPanic},
                                   {"crash-20240102-000000000.json", R"({"kind":"engine_died"})"}},
                                  {true, 2, "engine_died"},
                                  json{{"reports", 2}, {"stale_lock", false}}},
                      SessionCase{"trailing_white_space_allowed",
                                  {{"crash-20240101-000000000.json", kPanic + " \n\t"}},
                                  {true, 1, "panic"},
                                  json{{"reports", 1}, {"stale_lock", false}}},
                      SessionCase{"trailing_text_is_not_json",
                                  {{"crash-20240101-000000000.json", kPanic + " x"}},
                                  {true, 1, std::nullopt},
                                  json{{"reports", 1}, {"stale_lock", false}}},
                      SessionCase{"report_not_utf8",
                                  {{"crash-20240101-000000000.json", "{\"kind\":\"pa\xffnic\"}"}},
                                  {true, 1, std::nullopt},
                                  json{{"reports", 1}, {"stale_lock", false}}},
                      SessionCase{
                          "kind_not_at_top_level",
                          {{"crash-20240101-000000000.json", R"({"detail":{"kind":"panic"}})"}},
                          {true, 1, std::nullopt},
                          json{{"reports", 1}, {"stale_lock", false}}},
                      SessionCase{"stale_lock_only",
                                  {{"session.lock", R"({"pid":1,"started_at":"x"})"}},
                                  {true, 0, "unclean_shutdown"},
                                  json{{"reports", 0}, {"stale_lock", true}}},
                      SessionCase{"stale_lock_and_report",
                                  {{"session.lock", ""}, {"crash-20240101-000000000.json", kPanic}},
                                  {true, 1, "panic"},
                                  json{{"reports", 1}, {"stale_lock", true}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Twelve acknowledged reports and three new ones become fifteen .ack files after acknowledging.
// Keeping the ten newest removes the five oldest, n = 0 to 4, and leaves session.lock alone.
TEST_F(Crash, AcknowledgingKeepsTheTenNewestAcknowledgedReports) {
  for (int n = 0; n < 12; ++n)
    write_file(crash() / ("crash-20230101-0000000" + std::to_string(10 + n) + ".json.ack"), "{}");
  for (int n = 0; n < 3; ++n)
    write_file(crash() / ("crash-20240101-0000000" + std::to_string(10 + n) + ".json"), "{}");
  write_file(crash() / "session.lock", "{}");
  // The holder is made before acknowledging, and crash_state answers from it, not from the
  // now-empty folder.
  const tessavo::diagnostics::CrashStateHolder holder{
      tessavo::diagnostics::CrashState{true, 3, std::string("panic")}};

  tessavo::diagnostics::acknowledge_crash_reports();

  std::vector<std::string> expected;
  for (int n = 5; n < 12; ++n)
    expected.push_back("crash-20230101-0000000" + std::to_string(10 + n) + ".json.ack");
  for (int n = 0; n < 3; ++n)
    expected.push_back("crash-20240101-0000000" + std::to_string(10 + n) + ".json.ack");
  expected.push_back("session.lock");
  EXPECT_EQ(names_in(crash()), expected);
  EXPECT_TRUE(tessavo::diagnostics::list_crash_reports().empty());

  // The page's crash state is the snapshot of the start.
  const auto state = tessavo::diagnostics::crash_state(holder);
  EXPECT_EQ(tessavo::diagnostics::to_json(state).dump(),
            R"({"crashed":true,"reports":3,"last_kind":"panic"})");
}

// With no crash folder, acknowledging creates none.
TEST_F(Crash, AcknowledgingWithoutCrashDirectoryDoesNothing) {
  tessavo::diagnostics::acknowledge_crash_reports();
  EXPECT_FALSE(fs::exists(crash()));
}

// The reply is not key-sorted: it keeps crashed, reports, last_kind in that order, and writes an
// absent kind as null rather than leaving it out.
TEST_F(Crash, CrashStateReplyKeepsMemberOrderAndNull) {
  EXPECT_EQ(tessavo::diagnostics::to_json(CrashState{}).dump(),
            R"({"crashed":false,"reports":0,"last_kind":null})");
}

// The first mark_app_quit sets the flag, removes the lock and logs one app_quit line at info with
// no fields. The second call adds no line. The following check then finds no lock.
TEST_F(Crash, QuitStepSetsTheFlagLogsAndRemovesTheLockOnce) {
  tessavo::diagnostics::check_previous_session();
  ASSERT_TRUE(fs::exists(crash() / "session.lock"));

  tessavo::diagnostics::mark_app_quit();
  EXPECT_TRUE(tessavo::diagnostics::APP_QUITTING.load());
  EXPECT_FALSE(fs::exists(crash() / "session.lock"));
  tessavo::diagnostics::mark_app_quit();

  std::vector<json> quits;
  for (const auto& line : log_lines())
    if (line["event"] == "app_quit") quits.push_back(line);
  ASSERT_EQ(quits.size(), 1u);
  EXPECT_EQ(quits[0]["level"], "info");
  EXPECT_FALSE(quits[0].contains("fields"));

  // The next start sees an orderly end.
  EXPECT_FALSE(tessavo::diagnostics::check_previous_session().crashed);
}

}  // namespace
