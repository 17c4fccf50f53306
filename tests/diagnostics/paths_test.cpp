// Where the shell's folders are, for every combination of the variables that decide
// them, and the one-time start-up step that picks, migrates and exports them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "common/app_identity.hpp"
#include "common/text.hpp"
#include "diagnostics/paths.hpp"
#include "platform/os_paths.hpp"
#include "scratch.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessavo::testing::names_in;
using tessavo::testing::read_file;
using tessavo::testing::read_lines;
using tessavo::testing::ScopedEnv;
using tessavo::testing::ScratchDir;
using tessavo::testing::write_file;

// The identifier as a string, so it can be appended to each base folder; every derived folder ends
// in it.
const std::string kId(tessavo::kAppIdentifier);
// An absolute path ending in bytes that are not valid UTF-8; the folder cases take it as raw
// bytes, while TESSAVO_CONFIG and TESSAVO_LOG_DIR holding it are ignored.
const std::string kNotUtf8 = "/w/\xff\xfe";

using Env = std::map<std::string, std::string>;

// Only sets variables: a name listed with "" is set to an empty value, not removed, and the
// empty_* cases need this.
void apply(ScopedEnv& scope, const Env& env) {
  for (const auto& [name, value] : env) scope.set(name.c_str(), value);
}

// One environment and the two folders expected from it; nullopt means no folder can be derived.
struct FolderCase {
  const char* name;
  Env env;
  std::optional<fs::path> roaming;
  std::optional<fs::path> local;
};

class FolderMapping : public ::testing::TestWithParam<FolderCase> {};

// The cases fix the order: APPDATA and LOCALAPPDATA win whenever they are set, even empty, and
// then the folder is the bare relative identifier. Otherwise a non-empty absolute XDG_DATA_HOME or
// XDG_STATE_HOME is used, and otherwise HOME: with only HOME=/h, roaming is /h/.local/share/<id>
// and local is /h/.local/state/<id>. USERPROFILE never yields a folder here, and APPDATA alone
// gives a roaming folder but no local one.
TEST_P(FolderMapping, PicksTheWindowsVariableThenXdgThenHome) {
  ScopedEnv scope;
  apply(scope, GetParam().env);
  EXPECT_EQ(tessavo::platform::roaming_app_folder(), GetParam().roaming);
  EXPECT_EQ(tessavo::platform::local_app_folder(), GetParam().local);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FolderMapping,
    ::testing::Values(
        FolderCase{"windows_variables_win",
                   {{"APPDATA", "/r"},
                    {"LOCALAPPDATA", "/l"},
                    {"XDG_DATA_HOME", "/xd"},
                    {"XDG_STATE_HOME", "/xs"},
                    {"HOME", "/h"}},
                   fs::path("/r") / kId,
                   fs::path("/l") / kId},
        FolderCase{"empty_windows_variables_count",
                   {{"APPDATA", ""}, {"LOCALAPPDATA", ""}},
                   fs::path(kId),
                   fs::path(kId)},
        FolderCase{"raw_values_not_utf8_count",
                   {{"APPDATA", kNotUtf8}, {"LOCALAPPDATA", kNotUtf8}},
                   fs::path(kNotUtf8) / kId,
                   fs::path(kNotUtf8) / kId},
        FolderCase{"xdg_bases",
                   {{"XDG_DATA_HOME", "/xd"}, {"XDG_STATE_HOME", "/xs"}, {"HOME", "/h"}},
                   fs::path("/xd") / kId,
                   fs::path("/xs") / kId},
        FolderCase{"empty_or_relative_xdg_ignored",
                   {{"XDG_DATA_HOME", ""}, {"XDG_STATE_HOME", "rel"}, {"HOME", "/h"}},
                   fs::path("/h/.local/share") / kId,
                   fs::path("/h/.local/state") / kId},
        FolderCase{"home_defaults",
                   {{"HOME", "/h"}},
                   fs::path("/h/.local/share") / kId,
                   fs::path("/h/.local/state") / kId},
        FolderCase{"roaming_only", {{"APPDATA", "/r"}}, fs::path("/r") / kId, std::nullopt},
        FolderCase{"userprofile_is_not_a_folder_base",
                   {{"USERPROFILE", "/u"}},
                   std::nullopt,
                   std::nullopt},
        FolderCase{"nothing_set", {}, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct DirCase {
  const char* name;
  Env env;
  // The compared paths are exact, so "" means the current folder given as an empty path.
  fs::path config;  // a leading "{cwd}" stands for the current directory
  fs::path log;
  fs::path crash;
};

fs::path expand(const fs::path& path) {
  const std::string text = path.string();
  // "{cwd}" has five characters, and substr(6) also drops the separator after it, so
  // "{cwd}/.config/tessavo" becomes current_path() / ".config/tessavo"; a placeholder without that
  // separator would lose a character.
  if (text.starts_with("{cwd}")) return fs::current_path() / text.substr(6);
  return path;
}

class DirectoryLookups : public ::testing::TestWithParam<DirCase> {};

// Nothing is resolved first, so each function reads the environment set just above. The folder
// holding TESSAVO_CONFIG is the config folder, with logs and crash under it: a bare file name
// gives "" and a relative "logs", and "dir/sub/" gives "dir".
TEST_P(DirectoryLookups, FollowTheEnvironmentOfTheMoment) {
  ScopedEnv scope;
  apply(scope, GetParam().env);
  EXPECT_EQ(tessavo::diagnostics::config_dir(), expand(GetParam().config));
  EXPECT_EQ(tessavo::diagnostics::log_dir(), expand(GetParam().log));
  EXPECT_EQ(tessavo::diagnostics::crash_dir(), expand(GetParam().crash));
}

// The roaming folder that every case with APPDATA=/a falls back to.
const fs::path kRoaming = fs::path("/a") / kId;

// A TESSAVO_CONFIG that is empty, "/" or not UTF-8 falls back to the roaming folder. Without a
// roaming folder the config folder is USERPROFILE/.config/tessavo, ignoring XDG_CONFIG_HOME, and
// with nothing set it is the current folder's .config/tessavo. TESSAVO_LOG_DIR, even empty,
// replaces the log folder and moves crash beneath it, unless it is not UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, DirectoryLookups,
    ::testing::Values(
        DirCase{"explicit_config_file",
                {{"TESSAVO_CONFIG", "/etc/t/config.json"}, {"APPDATA", "/a"}},
                "/etc/t",
                "/etc/t/logs",
                "/etc/t/crash"},
        DirCase{"bare_file_name_is_current_dir",
                {{"TESSAVO_CONFIG", "config.json"}},
                "",
                "logs",
                "crash"},
        DirCase{"file_in_root", {{"TESSAVO_CONFIG", "/config.json"}}, "/", "/logs", "/crash"},
        DirCase{
            "trailing_separator", {{"TESSAVO_CONFIG", "dir/sub/"}}, "dir", "dir/logs", "dir/crash"},
        DirCase{"empty_config_falls_back",
                {{"TESSAVO_CONFIG", ""}, {"APPDATA", "/a"}},
                kRoaming,
                kRoaming / "logs",
                kRoaming / "crash"},
        DirCase{"root_has_no_parent",
                {{"TESSAVO_CONFIG", "/"}, {"APPDATA", "/a"}},
                kRoaming,
                kRoaming / "logs",
                kRoaming / "crash"},
        DirCase{"config_not_utf8_is_ignored",
                {{"TESSAVO_CONFIG", kNotUtf8 + "/c.json"}, {"APPDATA", "/a"}},
                kRoaming,
                kRoaming / "logs",
                kRoaming / "crash"},
        DirCase{"roaming_folder",
                {{"APPDATA", "/a"}, {"USERPROFILE", "/u"}},
                kRoaming,
                kRoaming / "logs",
                kRoaming / "crash"},
        DirCase{"roaming_from_xdg",
                {{"XDG_DATA_HOME", "/xd"}},
                fs::path("/xd") / kId,
                fs::path("/xd") / kId / "logs",
                fs::path("/xd") / kId / "crash"},
        DirCase{"userprofile_without_roaming",
                {{"USERPROFILE", "/u"}, {"XDG_CONFIG_HOME", "/xc"}},
                "/u/.config/tessavo",
                "/u/.config/tessavo/logs",
                "/u/.config/tessavo/crash"},
        DirCase{"nothing_set_uses_current_dir",
                {},
                "{cwd}/.config/tessavo",
                "{cwd}/.config/tessavo/logs",
                "{cwd}/.config/tessavo/crash"},
        DirCase{"log_dir_override",
                {{"TESSAVO_LOG_DIR", "/l"}, {"APPDATA", "/a"}},
                kRoaming,
                "/l",
                "/l/crash"},
        DirCase{"empty_log_dir_override",
                {{"TESSAVO_LOG_DIR", ""}, {"APPDATA", "/a"}},
                kRoaming,
                "",
                "crash"},
        DirCase{"log_dir_not_utf8_is_ignored",
                {{"TESSAVO_LOG_DIR", kNotUtf8}, {"APPDATA", "/a"}},
                kRoaming,
                kRoaming / "logs",
                kRoaming / "crash"}),
    [](const auto& info) { return std::string(info.param.name); });

struct NativeLogCase {
  const char* name;
  Env env;
  std::optional<fs::path> expected;
};

class NativeLogDir : public ::testing::TestWithParam<NativeLogCase> {};

// The local folder plus "logs", or nullopt when no local folder can be derived, even though
// APPDATA and USERPROFILE are set.
TEST_P(NativeLogDir, IsTheLocalFolderLogs) {
  ScopedEnv scope;
  apply(scope, GetParam().env);
  EXPECT_EQ(tessavo::diagnostics::native_log_dir(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NativeLogDir,
    ::testing::Values(
        NativeLogCase{"local_variable", {{"LOCALAPPDATA", "/l"}}, fs::path("/l") / kId / "logs"},
        NativeLogCase{"xdg_state", {{"XDG_STATE_HOME", "/s"}}, fs::path("/s") / kId / "logs"},
        NativeLogCase{"absent", {{"APPDATA", "/a"}, {"USERPROFILE", "/u"}}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Only top-level regular files are copied: sub/deep.log stays behind, a.log replaces the older
// copy, and the symlink arrives as a plain file with its target's content.
TEST(CopyDirFiles, CopiesOnlyTheTopLevelFilesReplacingExistingOnes) {
  ScratchDir scratch;
  write_file(scratch / "from/a.log", "new a");
  write_file(scratch / "from/b.log", "b");
  write_file(scratch / "from/sub/deep.log", "deep");
  fs::create_symlink(scratch / "from/b.log", scratch / "from/link.log");
  write_file(scratch / "to/nested/a.log", "old a");

  // The destination already exists here, from writing the old a.log.
  tessavo::diagnostics::copy_dir_files(scratch / "from", scratch / "to/nested");

  EXPECT_EQ(names_in(scratch / "to/nested"),
            (std::vector<std::string>{"a.log", "b.log", "link.log"}));
  EXPECT_EQ(read_file(scratch / "to/nested/a.log"), "new a");
  EXPECT_EQ(read_file(scratch / "to/nested/link.log"), "b");
  EXPECT_FALSE(fs::is_symlink(scratch / "to/nested/link.log"));
}

TEST(CopyDirFiles, MissingSourceCreatesNothing) {
  ScratchDir scratch;
  tessavo::diagnostics::copy_dir_files(scratch / "missing", scratch / "to");
  // With no source folder, the destination is not even created.
  EXPECT_FALSE(fs::exists(scratch / "to"));
}

// Finds the one line with `event` in the shell log of `dir`.
std::optional<json> logged(const fs::path& dir, const std::string& event) {
  // Returns the matching line, or nullopt when there is none; a second match records a non-fatal
  // failure, and the last match is kept.
  std::optional<json> found;
  for (const auto& line : read_lines(dir / "rust-shell.jsonl")) {
    auto parsed = json::parse(line);
    if (parsed["event"] == event) {
      EXPECT_FALSE(found) << "more than one " << event << " line";
      found = parsed;
    }
  }
  return found;
}

// The files a legacy folder can hand over; the migration count counts one for each of these
// present, so a full legacy folder gives five.
const char* const kBackendFiles[] = {"config.json", "mcp-tokens.json", "mcp-tools-cache.json",
                                     "field-options-decisions.json", "usage-stats.json"};

// Each helper names the folder that the variables set by use_windows_folders lead to: roaming from
// APPDATA, local_logs from LOCALAPPDATA, and legacy as HOME/.config/tessavo.
class ResolveAppPaths : public ::testing::Test {
 protected:
  ScopedEnv env;
  ScratchDir scratch;
  fs::path roaming() const { return scratch / "roaming" / kId; }
  fs::path local_logs() const { return scratch / "local" / kId / "logs"; }
  fs::path legacy() const { return scratch / "home/.config/tessavo"; }
  void use_windows_folders() {
    env.set("APPDATA", (scratch / "roaming").string());
    env.set("LOCALAPPDATA", (scratch / "local").string());
    env.set("HOME", (scratch / "home").string());
  }
  // Every backend file with its own text, plus a top-level log, a nested archive log and a crash
  // report, so the tests can tell which of them each migration copies.
  void fill_legacy(const fs::path& folder) {
    for (const char* name : kBackendFiles) write_file(folder / name, std::string("legacy ") + name);
    write_file(folder / "logs/rust-shell.jsonl", "{\"old\":true}\n");
    write_file(folder / "logs/archive/old.log", "old");
    write_file(folder / "crash/crash-20240101-000000000.json", "{}");
  }
};

struct ExplicitCase {
  const char* name;
  std::string value;
  json config_dir;
};

class ResolveExplicit : public ::testing::TestWithParam<ExplicitCase> {};

// With TESSAVO_CONFIG set, even empty, resolution takes it as given: the source is "explicit_env",
// nothing migrates although a legacy config.json exists, both variables keep their values, and no
// roaming or local folder is created. The empty value logs config_dir as null, and the not_utf8
// case expects logged text that differs from the raw bytes the variable keeps.
TEST_P(ResolveExplicit, TakesTheExplicitPathWithoutMigratingOrExporting) {
  ScopedEnv env;
  ScratchDir scratch;
  env.set("TESSAVO_CONFIG", GetParam().value);
  env.set("TESSAVO_LOG_DIR", (scratch / "logs").string());
  env.set("APPDATA", (scratch / "roaming").string());
  env.set("LOCALAPPDATA", (scratch / "local").string());
  env.set("HOME", (scratch / "home").string());
  write_file(scratch / "home/.config/tessavo/config.json", "{}");

  tessavo::diagnostics::resolve_app_paths();

  auto line = logged(scratch / "logs", "app_paths_resolved");
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["level"], "info");
  EXPECT_EQ((*line)["fields"], (json{{"config_dir", GetParam().config_dir},
                                     {"log_dir", (scratch / "logs").string()},
                                     {"migrated_files", nullptr},
                                     {"source", "explicit_env"}}));
  EXPECT_EQ(tessavo::env_raw("TESSAVO_CONFIG"), GetParam().value);
  EXPECT_EQ(tessavo::env_raw("TESSAVO_LOG_DIR"), (scratch / "logs").string());
  EXPECT_FALSE(fs::exists(scratch / "roaming"));
  EXPECT_FALSE(fs::exists(scratch / "local"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveExplicit,
    ::testing::Values(ExplicitCase{"file_path", "/etc/t/config.json", "/etc/t"},
                      ExplicitCase{"empty_value", "", nullptr},
                      ExplicitCase{"not_utf8", "/w/\xff/config.json", "/w/\xEF\xBF\xBD"},
                      ExplicitCase{"bare_name", "config.json", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResolveAppPaths, NoRoamingFolderIsReportedAndNothingExported) {
  env.set("USERPROFILE", (scratch / "profile").string());

  tessavo::diagnostics::resolve_app_paths();

  const fs::path fallback_logs = scratch / "profile/.config/tessavo/logs";
  // Without a roaming folder the warning goes to the fallback logs under
  // USERPROFILE/.config/tessavo, the folder log_dir gives in the userprofile_without_roaming case,
  // and neither variable is exported.
  auto line = logged(fallback_logs, "app_paths_unresolved");
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["level"], "warn");
  EXPECT_EQ((*line)["fields"], (json{{"reason", "no_home_dir"}}));
  EXPECT_FALSE(tessavo::env_raw("TESSAVO_CONFIG"));
  EXPECT_FALSE(tessavo::env_raw("TESSAVO_LOG_DIR"));
}

TEST_F(ResolveAppPaths, FreshInstallExportsNativeFoldersWithoutMigration) {
  use_windows_folders();

  tessavo::diagnostics::resolve_app_paths();

  // The export is the config file path and the local logs folder; from then on config_dir and
  // crash_dir follow the exported values, so crash reports land under the local logs.
  EXPECT_EQ(tessavo::env_raw("TESSAVO_CONFIG"), (roaming() / "config.json").string());
  EXPECT_EQ(tessavo::env_raw("TESSAVO_LOG_DIR"), local_logs().string());
  EXPECT_EQ(tessavo::diagnostics::config_dir(), roaming());
  EXPECT_EQ(tessavo::diagnostics::crash_dir(), local_logs() / "crash");
  auto line = logged(local_logs(), "app_paths_resolved");
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["fields"], (json{{"config_dir", roaming().string()},
                                     {"log_dir", local_logs().string()},
                                     {"migrated_files", nullptr},
                                     {"source", "native"}}));
  // The resolved line goes to the local logs, so nothing writes into the roaming folder.
  EXPECT_FALSE(fs::exists(roaming())) << "nothing to migrate, so nothing is created";
}

TEST_F(ResolveAppPaths, MigratesLegacyFilesOnceIntoTheNativeFolders) {
  use_windows_folders();
  fill_legacy(legacy());

  tessavo::diagnostics::resolve_app_paths();

  // Each backend file is copied with its content, while the top-level log and the crash report go
  // to the local logs and logs/archive is left behind.
  for (const char* name : kBackendFiles)
    EXPECT_EQ(read_file(roaming() / name), std::string("legacy ") + name);
  EXPECT_EQ(names_in(local_logs()), (std::vector<std::string>{"crash", "rust-shell.jsonl"}));
  EXPECT_EQ(names_in(local_logs() / "crash"),
            (std::vector<std::string>{"crash-20240101-000000000.json"}));
  // Written before the export, the migration line lands in the roaming folder's logs.
  auto migrated = logged(roaming() / "logs", "config_migrated");
  ASSERT_TRUE(migrated);
  // files counts the backend files only; the copied log and crash report are not included.
  EXPECT_EQ((*migrated)["fields"],
            (json{{"files", 5}, {"from", legacy().string()}, {"to", roaming().string()}}));
  auto resolved = logged(local_logs(), "app_paths_resolved");
  ASSERT_TRUE(resolved);
  EXPECT_EQ((*resolved)["fields"]["migrated_files"], 5);
  EXPECT_EQ((*resolved)["fields"]["source"], "native_migrated");
  // The copied legacy log is kept, and the new lines are appended after its old line.
  EXPECT_EQ(read_lines(local_logs() / "rust-shell.jsonl").front(), "{\"old\":true}");

  // The next start (a new process, without the exported values) finds the copied
  // config.json and leaves everything alone.
  env.unset("TESSAVO_CONFIG");
  env.unset("TESSAVO_LOG_DIR");
  // The changed text would reach the roaming copy if a second migration ran.
  write_file(legacy() / "config.json", "changed later");
  tessavo::diagnostics::resolve_app_paths();
  // The roaming config.json already exists, and that alone stops any migration.
  EXPECT_EQ(read_file(roaming() / "config.json"), "legacy config.json");
  const auto last = json::parse(read_lines(local_logs() / "rust-shell.jsonl").back());
  EXPECT_EQ(last["fields"]["source"], "native");
}

TEST_F(ResolveAppPaths, NativeConfigPresentMeansNoMigration) {
  use_windows_folders();
  fill_legacy(legacy());
  write_file(roaming() / "config.json", "native");

  tessavo::diagnostics::resolve_app_paths();

  EXPECT_EQ(read_file(roaming() / "config.json"), "native");
  // A roaming config.json stops the whole migration: other legacy files that are absent from the
  // native folder are not copied either.
  EXPECT_FALSE(fs::exists(roaming() / "mcp-tokens.json"));
  auto line = logged(local_logs(), "app_paths_resolved");
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["fields"]["source"], "native");
  EXPECT_EQ((*line)["fields"]["migrated_files"], nullptr);
  // No migration line is written in the roaming logs.
  EXPECT_FALSE(logged(roaming() / "logs", "config_migrated"));
}

TEST_F(ResolveAppPaths, LegacyConfigAloneCountsOneFile) {
  use_windows_folders();
  write_file(legacy() / "config.json", "{}");

  tessavo::diagnostics::resolve_app_paths();

  auto migrated = logged(roaming() / "logs", "config_migrated");
  ASSERT_TRUE(migrated);
  // Missing backend files are skipped and not counted, so a lone config.json migrates as one file.
  EXPECT_EQ((*migrated)["fields"]["files"], 1);
  auto line = logged(local_logs(), "app_paths_resolved");
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["fields"]["source"], "native_migrated");
  EXPECT_EQ((*line)["fields"]["migrated_files"], 1);
}

TEST_F(ResolveAppPaths, WithoutLocalFolderLogsStayInTheRoamingFolder) {
  // No LOCALAPPDATA, XDG_STATE_HOME or HOME: only the roaming folder is known.
  env.set("APPDATA", (scratch / "roaming").string());
  // XDG_CONFIG_HOME moves the legacy folder to <XDG_CONFIG_HOME>/tessavo, where fill_legacy puts
  // the files.
  env.set("XDG_CONFIG_HOME", (scratch / "xdg").string());
  fill_legacy(scratch / "xdg/tessavo");

  tessavo::diagnostics::resolve_app_paths();

  EXPECT_EQ(read_file(roaming() / "usage-stats.json"), "legacy usage-stats.json");
  // Without a local folder the log folder is not exported, so log_dir and crash_dir stay under the
  // roaming folder.
  EXPECT_FALSE(tessavo::env_raw("TESSAVO_LOG_DIR"));
  EXPECT_EQ(tessavo::diagnostics::log_dir(), roaming() / "logs");
  EXPECT_EQ(tessavo::diagnostics::crash_dir(), roaming() / "crash");
  EXPECT_FALSE(fs::exists(roaming() / "crash")) << "legacy crash files are not copied";
  // Only the shell log is copied, not logs/archive, and the migration and resolved lines join the
  // copied log in this one file.
  EXPECT_EQ(names_in(roaming() / "logs"), (std::vector<std::string>{"rust-shell.jsonl"}));
  auto line = logged(roaming() / "logs", "app_paths_resolved");
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["fields"]["log_dir"], (roaming() / "logs").string());
}

TEST_F(ResolveAppPaths, XdgConfigHomeMovesOnlyTheLegacyFolder) {
  use_windows_folders();
  env.set("XDG_CONFIG_HOME", (scratch / "xdg").string());
  write_file(scratch / "xdg/tessavo/config.json", "from xdg");
  write_file(legacy() / "config.json", "from home");

  tessavo::diagnostics::resolve_app_paths();

  // With XDG_CONFIG_HOME set, the legacy folder under it is used and HOME/.config/tessavo is
  // ignored, while the native folders still come from APPDATA.
  EXPECT_EQ(read_file(roaming() / "config.json"), "from xdg");
}

TEST_F(ResolveAppPaths, InheritedLogDirReceivesTheMigrationLine) {
  use_windows_folders();
  env.set("TESSAVO_LOG_DIR", (scratch / "inherited").string());
  write_file(legacy() / "config.json", "{}");

  tessavo::diagnostics::resolve_app_paths();

  // The inherited TESSAVO_LOG_DIR is still in force during migration, so the migration line goes
  // there; the export then replaces it with the local logs, which receive the resolved line.
  EXPECT_TRUE(logged(scratch / "inherited", "config_migrated"));
  EXPECT_TRUE(logged(local_logs(), "app_paths_resolved"));
  EXPECT_EQ(tessavo::env_raw("TESSAVO_LOG_DIR"), local_logs().string());
}

}  // namespace
