/*
 * Tests for reset_config, which moves config.json aside under a time-stamped name, deletes the two
 * MCP cache files and records what it did as a warning in the shell log. Each test builds files in
 * the fixture's private config folder, calls reset_config, and then checks the returned result,
 * its JSON form, the files left on disk and the last line of rust-shell.jsonl. The parameterised
 * suite covers every combination of the two cache files. The remaining tests cover the backup's
 * name, backups made within one second of each other, and a backup that cannot be made, which must
 * leave every file in place and write no log.
 */
#include "diagnostics/config_reset.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/time.hpp"
#include "recovery/recovery_fixture.hpp"

namespace tessavo::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::file_lines;
using testing::read_file;
using testing::RecoveryFixture;
using testing::write_file;

// Sorted by name, because directory_iterator yields entries in no set order.
std::vector<fs::path> backups_in(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().starts_with("config.json.bak-"))
      found.push_back(entry.path());
  std::sort(found.begin(), found.end());
  return found;
}

// Gives JSON null when the log is missing or empty, since file_lines then returns no lines.
nlohmann::json last_log_line(const fs::path& logs) {
  const auto lines = file_lines(logs / "rust-shell.jsonl");
  if (lines.empty()) return nullptr;
  return nlohmann::json::parse(lines.back());
}

// `removed` is the exact list, in order, that the reset must report for this combination of cache
// files.
struct CacheCase {
  const char* what;
  bool tools_cache;
  bool tokens;
  std::vector<std::string> removed;
};

class ResetCaches : public RecoveryFixture, public ::testing::WithParamInterface<CacheCase> {};

TEST_P(ResetCaches, DeletesOnlyTheCachesThatExistAndListsThemInOrder) {
  const auto& c = GetParam();
  // Only the caches this case asks for are created, so `removed` must name just those files.
  if (c.tools_cache) write_file(config / "mcp-tools-cache.json", "{}");
  if (c.tokens) write_file(config / "mcp-tokens.json", "{}");
  // These two files sit beside the caches and must come through the reset untouched.
  write_file(config / "field-options-decisions.json", "[1]");
  write_file(config / "usage-stats.json", "{\"runs\":3}");

  const auto result = reset_config();
  ASSERT_TRUE(result.has_value()) << result.error();
  // This test never writes config.json, so there is nothing to back up.
  EXPECT_EQ(result->backup, std::nullopt) << "no config.json means no backup";
  EXPECT_EQ(result->removed, c.removed);
  EXPECT_FALSE(fs::exists(config / "mcp-tools-cache.json"));
  EXPECT_FALSE(fs::exists(config / "mcp-tokens.json"));
  EXPECT_EQ(read_file(config / "field-options-decisions.json"), "[1]");
  EXPECT_EQ(read_file(config / "usage-stats.json"), "{\"runs\":3}");
  // Compared as dumped text against an ordered_json, so "backup" must come before "removed" in the
  // serialised result.
  EXPECT_EQ(to_json(*result).dump(),
            nlohmann::ordered_json({{"backup", nullptr}, {"removed", c.removed}}).dump());

  const auto line = last_log_line(logs);
  EXPECT_EQ(line["event"], "config_reset");
  EXPECT_EQ(line["level"], "warn");
  // Compared as plain json values, so key order does not matter here, unlike the serialised result
  // above.
  EXPECT_EQ(line["fields"], nlohmann::json({{"backup", nullptr}, {"removed", c.removed}}));
}

INSTANTIATE_TEST_SUITE_P(
    Caches, ResetCaches,
    ::testing::Values(CacheCase{"both", true, true, {"mcp-tools-cache.json", "mcp-tokens.json"}},
                      CacheCase{"tools cache only", true, false, {"mcp-tools-cache.json"}},
                      CacheCase{"tokens only", false, true, {"mcp-tokens.json"}},
                      CacheCase{"neither", false, false, {}}),
    [](const auto& info) { return testing::case_name(info.param.what); });

TEST_F(RecoveryFixture, ResetMovesConfigAsideUnderATimeStampedName) {
  write_file(config / "config.json", "{\"theme\":\"dark\"}");
  const auto before = file_stamp();
  const auto result = reset_config();
  const auto after = file_stamp();
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->backup.has_value());
  const fs::path backup = *result->backup;
  EXPECT_EQ(backup.parent_path(), config);
  const auto name = backup.filename().string();
  // The clock may pass into the next second between the two stamps, so either name is accepted.
  EXPECT_TRUE(name == "config.json.bak-" + before || name == "config.json.bak-" + after) << name;
  EXPECT_EQ(read_file(backup), "{\"theme\":\"dark\"}");
  EXPECT_FALSE(fs::exists(config / "config.json"));
  EXPECT_EQ(last_log_line(logs)["fields"]["backup"], backup.string());
}

TEST_F(RecoveryFixture, ResetsWithinOneSecondKeepEveryBackup) {
  // Backups already taken in this second and the next: whichever second the reset
  // lands in, its stamp is taken.
  const auto now = std::chrono::system_clock::now();
  // Both seconds the three resets can fall into are taken in advance, so every reset has to find
  // some other free name.
  for (const auto& stamp : {file_stamp(now), file_stamp(now + std::chrono::seconds(1))})
    write_file(config / ("config.json.bak-" + stamp), "earlier " + stamp);
  std::vector<std::string> contents;
  for (int i = 0; i < 3; ++i) {
    const auto text = "{\"reset\":" + std::to_string(i) + "}";
    write_file(config / "config.json", text);
    const auto result = reset_config();
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->backup.has_value());
    EXPECT_EQ(read_file(*result->backup), text);
    contents.push_back(text);
  }
  const auto backups = backups_in(config);
  // Two backups made beforehand plus one for each of the three resets: no reset overwrote another
  // backup.
  EXPECT_EQ(backups.size(), 5u);
  for (const auto& stamp : {file_stamp(now), file_stamp(now + std::chrono::seconds(1))})
    EXPECT_EQ(read_file(config / ("config.json.bak-" + stamp)), "earlier " + stamp);
}

TEST_F(RecoveryFixture, FailedBackupDeletesNothingAndLogsNothing) {
  // A folder whose path leaves room for "config.json" but not for the backup's longer
  // name: the rename fails whatever the user's rights.
  fs::path deep = root;
  const std::string segment(200, 'd');
  // The loop stops once one more 200-character segment would reach the 4085 limit, so `deep` is
  // then at least 3872 characters long and `room` is at most 200.
  while (deep.string().size() + segment.size() + 1 + std::string("/config.json").size() < 4085)
    deep /= segment;
  const std::size_t room = 4085 - deep.string().size() - std::string("/config.json").size() - 1;
  // With `room` at most 200, this last segment makes deep/config.json exactly 4085 characters
  // long.
  deep /= std::string(std::min<std::size_t>(room, 200), 'e');
  ASSERT_GE(deep.string().size() + std::string("/config.json").size(), 4075u);
  fs::create_directories(deep);
  env.set("TESSAVO_CONFIG", (deep / "config.json").string());
  write_file(deep / "config.json", "{}");
  write_file(deep / "mcp-tools-cache.json", "{}");
  write_file(deep / "mcp-tokens.json", "{}");

  const auto result = reset_config();
  ASSERT_FALSE(result.has_value());
  // The reset must stop at the backup step: the cache files below are still there and nothing was
  // logged.
  EXPECT_TRUE(result.error().starts_with("back up config.json: ")) << result.error();
  EXPECT_TRUE(result.error().find("os error") != std::string::npos) << result.error();
  EXPECT_TRUE(fs::exists(deep / "config.json"));
  EXPECT_TRUE(fs::exists(deep / "mcp-tools-cache.json"));
  EXPECT_TRUE(fs::exists(deep / "mcp-tokens.json"));
  EXPECT_FALSE(fs::exists(logs / "rust-shell.jsonl"));
}

}  // namespace
}  // namespace tessavo::diagnostics
