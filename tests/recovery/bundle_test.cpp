/*
 * Tests build_diagnostics_bundle, which writes a zip of generated manifest and system entries, a
 * rewritten config.json, usage stats, log files, crash files and the audit logs beside the
 * configured queue file. RecoveryFixture supplies the home, root, config, logs and crash folders,
 * and BundleTest adds the Downloads folder the archive goes to by default. Each test lays out
 * files, builds the bundle, then reads it back with libzip to compare entry order, contents,
 * timestamps and compression. The last test drives ZipWriter directly to show that files are read
 * only when the archive is finished.
 */
#include "diagnostics/bundle.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "common/time.hpp"
#include "diagnostics/zip_writer.hpp"
#include "recovery/recovery_fixture.hpp"

namespace tessavo::diagnostics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::file_lines;
using testing::RecoveryFixture;
using testing::write_file;

// One archive entry as libzip reports it: the uncompressed data, the time libzip derives from the
// entry's date fields, and the compression method.
struct Entry {
  std::string name;
  std::string data;
  time_t mtime = 0;
  std::uint16_t method = 0;
};

// Every entry of the archive in its stored order, read back through libzip's reader.
std::vector<Entry> read_zip(const fs::path& path) {
  int code = 0;
  // ZIP_CHECKCONS makes libzip check the archive's consistency on open, so a malformed archive
  // fails here with its error in code.
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(
      zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code), zip_discard);
  if (!archive) {
    ADD_FAILURE() << "cannot open " << path << ": libzip error " << code;
    return {};
  }
  std::vector<Entry> entries;
  const auto count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &stat);
    // data is sized to the uncompressed size and filled by zip_fread, which must return exactly
    // that many bytes.
    Entry entry{stat.name, std::string(stat.size, '\0'), stat.mtime, stat.comp_method};
    zip_file_t* file = zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0);
    EXPECT_NE(file, nullptr);
    if (file) {
      EXPECT_EQ(zip_fread(file, entry.data.data(), stat.size), static_cast<zip_int64_t>(stat.size));
      zip_fclose(file);
    }
    // The entry is kept even if it could not be opened, so names_of still lists every stored name.
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::string> names_of(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  return names;
}

// Returns the first entry with that name, or nullptr. The pointer stays valid only while the
// vector it came from is alive.
const Entry* find_entry(const std::vector<Entry>& entries, const std::string& name) {
  for (const auto& entry : entries)
    if (entry.name == name) return &entry;
  return nullptr;
}

// 1980-01-01 00:00:00 as the reader turns the entry's date fields into a time.
time_t zip_epoch() {
  std::tm tm{};
  // tm_year counts from 1900, so 80 means 1980. tm_isdst of -1 lets mktime work out daylight
  // saving for the local zone.
  tm.tm_year = 80;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

class BundleTest : public RecoveryFixture {
 protected:
  void SetUp() override {
    RecoveryFixture::SetUp();
    // The default target exists for every test, and tests that remove it check where the archive
    // goes instead.
    fs::create_directories(home / "Downloads");
  }

  fs::path build() {
    auto path = build_diagnostics_bundle();
    // On failure the test is marked failed and an empty path is returned, so the read_zip that
    // follows reports a second failure rather than crashing.
    if (!path) {
      ADD_FAILURE() << path.error();
      return {};
    }
    return *path;
  }
};

TEST_F(BundleTest, HoldsEveryEntryInOrderWithFixedOptions) {
  // queue.db only names a folder: the audit logs are taken from the folder holding queue_path.
  write_file(root / "queue" / "queue.db", "");
  write_file(root / "queue" / "audit.log", "audit now");
  write_file(root / "queue" / "audit.log.1", "audit before");
  write_file(
      config / "config.json",
      json({{"queue_path", (root / "queue" / "queue.db").string()}, {"theme", "dark"}}).dump());
  write_file(config / "usage-stats.json", "{ \"runs\" : 3 }\n");
  write_file(logs / "rust-shell.jsonl", "{\"event\":\"app_start\"}\n");
  write_file(logs / "backend.log", "--- backend start ---\n");
  write_file(logs / "backend.log.1", "older");
  // Folders under logs are not descended into, so skipped.log must not appear.
  fs::create_directories(logs / "nested");
  write_file(logs / "nested" / "skipped.log", "not descended into");
  write_file(crash / "crash-20260101-000000000.json", "{\"kind\":\"panic\"}");
  write_file(crash / "crash-20251231-000000000.json.ack", "{}");
  write_file(crash / "session.lock", "{\"pid\":1}");

  const auto path = build();
  EXPECT_EQ(path.parent_path(), home / "Downloads");
  const auto name = path.filename().string();
  EXPECT_TRUE(name.starts_with("tessavo-logs-") && name.ends_with(".zip")) << name;
  // The timestamp is checked only by its length, which is the length of a YYYYMMDD-HHMMSS stamp.
  EXPECT_EQ(name.size(), std::string("tessavo-logs-20260101-000000.zip").size()) << name;

  const auto entries = read_zip(path);
  // The expected order is: generated entries, config, usage stats, then logs and crash files each
  // sorted by name, then the audit logs. The .ack file sorts before the .json because 20251231
  // comes before 20260101.
  EXPECT_EQ(names_of(entries),
            (std::vector<std::string>{
                "manifest.json", "system.json", "config.json", "usage-stats.json",
                "logs/backend.log", "logs/backend.log.1", "logs/rust-shell.jsonl",
                "crash/crash-20251231-000000000.json.ack", "crash/crash-20260101-000000000.json",
                "crash/session.lock", "audit.log", "audit.log.1"}));
  // Every entry carries the 1980 epoch and deflate, whatever the source file's own modification
  // time.
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.mtime, zip_epoch()) << entry.name;
    EXPECT_EQ(entry.method, ZIP_CM_DEFLATE) << entry.name;
  }
  EXPECT_EQ(find_entry(entries, "usage-stats.json")->data, "{ \"runs\" : 3 }\n") << "byte for byte";
  EXPECT_EQ(find_entry(entries, "logs/backend.log.1")->data, "older");
  EXPECT_EQ(find_entry(entries, "crash/session.lock")->data, "{\"pid\":1}");
  EXPECT_EQ(find_entry(entries, "audit.log")->data, "audit now");
  EXPECT_EQ(find_entry(entries, "audit.log.1")->data, "audit before");

  // created_at changes on each run, so the manifest is checked by its prefix and suffix, which fix
  // its key order and compact form.
  const auto manifest = find_entry(entries, "manifest.json")->data;
  EXPECT_TRUE(manifest.starts_with("{\"created_at\":\"")) << manifest;
  EXPECT_TRUE(manifest.ends_with("Z\",\"produced_by\":\"rust-shell\",\"schema\":1}")) << manifest;
  const auto system = json::parse(find_entry(entries, "system.json")->data);
  // nlohmann's default json keeps object keys sorted, so a dump equals the stored text only if
  // that text was written compact with sorted keys.
  EXPECT_EQ(system.dump(), find_entry(entries, "system.json")->data) << "compact with sorted keys";
  EXPECT_EQ(system["app_version"], "3.0.3");
  EXPECT_EQ(system["machine"], "x86_64");
  EXPECT_EQ(system["platform"], "linux");
  EXPECT_EQ(system["created_at"].get<std::string>().size(),
            std::string("2026-01-01T00:00:00.000Z").size());

  // The export itself appends a bundle_exported line to rust-shell.jsonl, and it is the file's
  // last line.
  const auto line = json::parse(file_lines(logs / "rust-shell.jsonl").back());
  EXPECT_EQ(line["event"], "bundle_exported");
  EXPECT_EQ(line["level"], "info");
  EXPECT_EQ(line["fields"], json({{"by", "rust-shell"}}));
}

struct RedactionCase {
  const char* what;
  std::string config;    // config.json as the backend wrote it
  std::string expected;  // the bundle's config.json
};

class BundleRedaction : public BundleTest, public ::testing::WithParamInterface<RedactionCase> {};

// Only the values under env and headers of objects in an mcp_servers array are replaced. The whole
// config is written back compact, with keys sorted at every depth.
TEST_P(BundleRedaction, MasksToolServerSecretsOnly) {
  const auto& c = GetParam();
  write_file(config / "config.json", c.config);
  const auto entries = read_zip(build());
  const auto* entry = find_entry(entries, "config.json");
  ASSERT_NE(entry, nullptr) << c.what;
  EXPECT_EQ(entry->data, c.expected) << c.what;
}

// In these cases the number 8080 becomes the string "[redacted]", a headers array is left as it
// is, and an object under a header is masked whole. An mcp_servers object, an env that is text,
// and a top-level array are all copied unchanged.
INSTANTIATE_TEST_SUITE_P(
    Configs, BundleRedaction,
    ::testing::Values(
        RedactionCase{
            "text and number env values, headers as a list",
            R"({"mcp_servers":[{"name":"gh","env":{"TOKEN":"abc","PORT":8080},"headers":["a","b"]}]})",
            R"({"mcp_servers":[{"env":{"PORT":"[redacted]","TOKEN":"[redacted]"},"headers":["a","b"],"name":"gh"}]})"},
        RedactionCase{
            "headers object and nested values",
            R"({"mcp_servers":[{"headers":{"Authorization":"Bearer x","X":{"deep":[1]}},"env":{}}]})",
            R"({"mcp_servers":[{"env":{},"headers":{"Authorization":"[redacted]","X":"[redacted]"}}]})"},
        RedactionCase{"servers as an object are left alone",
                      R"({"mcp_servers":{"gh":{"env":{"TOKEN":"abc"}}}})",
                      R"({"mcp_servers":{"gh":{"env":{"TOKEN":"abc"}}}})"},
        RedactionCase{
            "elements that are not objects and env that is not an object",
            R"({"mcp_servers":[1,"s",null,{"env":"TOKEN=abc"},{"env":{"A":null}}]})",
            R"({"mcp_servers":[1,"s",null,{"env":"TOKEN=abc"},{"env":{"A":"[redacted]"}}]})"},
        RedactionCase{"other secrets-looking fields are not touched, keys sorted at every depth",
                      "{\n  \"z\": {\"b\": 1, \"a\": 2},\n  \"env\": {\"TOKEN\": \"abc\"},\n  "
                      "\"llm\": {\"api_key\": \"k\"}\n}\n",
                      R"({"env":{"TOKEN":"abc"},"llm":{"api_key":"k"},"z":{"a":2,"b":1}})"},
        RedactionCase{"a top level that is not an object",
                      R"([{"mcp_servers":[{"env":{"A":"b"}}]}])",
                      R"([{"mcp_servers":[{"env":{"A":"b"}}]}])"}),
    [](const auto& info) { return testing::case_name(info.param.what); });

struct InvalidConfigCase {
  const char* what;
  std::string config;
};

class BundleInvalidConfig : public BundleTest,
                            public ::testing::WithParamInterface<InvalidConfigCase> {};

// A config that cannot be read yields no config.json and no queue folder, so both the config and
// the audit logs are left out while usage stats and logs still go in.
TEST_P(BundleInvalidConfig, DropsConfigAndAuditEntriesButWritesTheRest) {
  write_file(root / "audit.log", "audit");
  write_file(config / "config.json", GetParam().config);
  write_file(config / "usage-stats.json", "{}");
  write_file(logs / "rust-shell.jsonl", "x\n");
  const auto entries = read_zip(build());
  EXPECT_EQ(names_of(entries),
            (std::vector<std::string>{"manifest.json", "system.json", "usage-stats.json",
                                      "logs/rust-shell.jsonl"}))
      << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Configs, BundleInvalidConfig,
    ::testing::Values(InvalidConfigCase{"not JSON",
                                        "{\"queue_path\": \"" + std::string("/tmp/q") + "\""},
                      InvalidConfigCase{"trailing text", "{\"queue_path\":\"q\"} extra"},
                      InvalidConfigCase{"not UTF-8", "{\"queue_path\":\"q\xff\"}"},
                      // Copying and writing out 50,000 levels would exhaust the stack.
                      InvalidConfigCase{"nested fifty thousand levels deep",
                                        "{\"queue_path\":\"q\",\"x\":" + std::string(50'000, '[') +
                                            std::string(50'000, ']') + "}"}),
    [](const auto& info) { return testing::case_name(info.param.what); });

TEST_F(BundleTest, MissingFilesAndFoldersAreLeftOut) {
  // With nothing on disk, only the two generated entries are written.
  const auto entries = read_zip(build());
  EXPECT_EQ(names_of(entries), (std::vector<std::string>{"manifest.json", "system.json"}));
}

TEST_F(BundleTest, CrashFilesInsideTheLogDirectoryAppearOnceUnderCrash) {
  write_file(logs / "engine.log", "e");
  write_file(crash / "session.lock", "{}");
  // session.lock appears once under crash/ and never as a logs/ entry, since folders below logs
  // are not descended into.
  const auto entries = read_zip(build());
  EXPECT_EQ(names_of(entries), (std::vector<std::string>{"manifest.json", "system.json",
                                                         "logs/engine.log", "crash/session.lock"}));
}

TEST_F(BundleTest, WithoutALogOverrideLogsAndCrashesComeFromTheConfigurationDirectory) {
  // With no explicit log folder, logs and crash files are looked for under config/logs and
  // config/crash.
  use_explicit_log_dir(false);
  write_file(config / "logs" / "backend.log", "b");
  write_file(config / "crash" / "crash-1.json", "{}");
  const auto entries = read_zip(build());
  EXPECT_EQ(names_of(entries),
            (std::vector<std::string>{"manifest.json", "system.json", "logs/backend.log",
                                      "crash/crash-1.json"}));
}

TEST_F(BundleTest, BareQueuePathLooksInTheCurrentDirectory) {
  const auto previous = fs::current_path();
  fs::create_directories(root / "cwd");
  // A bare queue_path is resolved against the working directory. The previous directory is
  // restored before any assertion, so a failure cannot leave later tests in root/cwd.
  fs::current_path(root / "cwd");
  write_file(root / "cwd" / "audit.log", "here");
  write_file(config / "config.json", R"({"queue_path":"queue.db"})");
  const auto entries = read_zip(build());
  fs::current_path(previous);
  ASSERT_NE(find_entry(entries, "audit.log"), nullptr);
  EXPECT_EQ(find_entry(entries, "audit.log")->data, "here");
  EXPECT_EQ(find_entry(entries, "audit.log.1"), nullptr);
}

TEST_F(BundleTest, QueuePathEndingInADotLooksInTheFolderAboveIt) {
  write_file(root / "audit.log", "above");
  write_file(root / "queue" / "audit.log", "inside");
  // The test expects root's audit.log, not the one inside queue: the folder searched is the one
  // above "queue", not queue itself.
  write_file(config / "config.json",
             json({{"queue_path", (root / "queue" / ".").string()}}).dump());
  const auto entries = read_zip(build());
  ASSERT_NE(find_entry(entries, "audit.log"), nullptr);
  EXPECT_EQ(find_entry(entries, "audit.log")->data, "above");
}

TEST_F(BundleTest, EntriesThatAreNotReadableFilesAreSkippedAndTheRestFollows) {
  write_file(logs / "a.log", "first");
  // A dangling link, a link to itself and a FIFO are each skipped. The files named after them are
  // still added, and a link to a file is stored with the target's contents.
  fs::create_symlink(logs / "nowhere", logs / "b-dangling.log");
  fs::create_symlink(logs / "c-loop.log", logs / "c-loop.log");
  ASSERT_EQ(::mkfifo((logs / "d-pipe.log").c_str(), 0600), 0);
  write_file(logs / "e.log", "last");
  fs::create_symlink(logs / "e.log", logs / "f-link.log");
  const auto entries = read_zip(build());
  EXPECT_EQ(names_of(entries),
            (std::vector<std::string>{"manifest.json", "system.json", "logs/a.log", "logs/e.log",
                                      "logs/f-link.log"}));
  EXPECT_EQ(find_entry(entries, "logs/f-link.log")->data, "last");
}

TEST_F(BundleTest, LargeLogsAreStoredByteForByte) {
  std::string big;
  // About 3 MiB of numbered lines, compared whole to show that nothing is cut or altered.
  for (int i = 0; big.size() < (3u << 20); ++i)
    big += "{\"event\":\"line\",\"n\":" + std::to_string(i) + "}\n";
  write_file(logs / "rust-shell.jsonl", big);
  const auto entries = read_zip(build());
  ASSERT_NE(find_entry(entries, "logs/rust-shell.jsonl"), nullptr);
  EXPECT_EQ(find_entry(entries, "logs/rust-shell.jsonl")->data, big);
}

TEST_F(BundleTest, QueuePathThatIsNotTextOrHasNoFolderAddsNoAuditFiles) {
  const auto previous = fs::current_path();
  // The working directory is root, so a bare name resolved there would find root's audit.log. None
  // of these values adds it, yet config.json is still written each time.
  fs::current_path(root);
  write_file(root / "audit.log", "audit");
  for (const char* config_text :
       {R"({"queue_path":42})", R"({"queue_path":null})", R"({"queue_path":""})",
        R"({"queue_path":"/"})", R"({"other":"queue.db"})"}) {
    write_file(config / "config.json", config_text);
    const auto entries = read_zip(build());
    EXPECT_EQ(find_entry(entries, "audit.log"), nullptr) << config_text;
    EXPECT_NE(find_entry(entries, "config.json"), nullptr) << config_text;
  }
  fs::current_path(previous);
}

TEST_F(BundleTest, WithoutDownloadsTheArchiveGoesToTheConfigurationDirectory) {
  fs::remove(home / "Downloads");
  const auto path = build();
  // The fallback is the configuration folder, and Downloads is not created for the archive.
  EXPECT_EQ(path.parent_path(), config);
  EXPECT_FALSE(fs::exists(home / "Downloads")) << "the target folder is not created";
  EXPECT_EQ(names_of(read_zip(path)).size(), 2u);
}

TEST_F(BundleTest, UnwritableTargetIsACreateError) {
  fs::remove(home / "Downloads");
  // With neither target folder present, creating the archive fails, and the error keeps the system
  // message and errno in the form shown.
  fs::remove_all(config);
  const auto result = build_diagnostics_bundle();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "create zip: No such file or directory (os error 2)");
}

TEST_F(BundleTest, AnExistingFileOfTheSameNameIsKeptAndTheArchiveTakesTheNextName) {
  const auto now = std::chrono::system_clock::now();
  std::vector<fs::path> existing;
  // The stamp for this second and for the next, each with and without "-2", are all taken.
  // Whichever second the build reads, the base name and "-2" exist, so "-3" is expected and none
  // of the four files is overwritten.
  for (const auto& stamp : {file_stamp(now), file_stamp(now + std::chrono::seconds(1))})
    for (const auto& suffix : {"", "-2"}) {
      existing.push_back(home / "Downloads" / ("tessavo-logs-" + stamp + suffix + ".zip"));
      write_file(existing.back(), "not a zip");
    }
  const auto path = build();
  const auto name = path.filename().string();
  EXPECT_TRUE(name.ends_with("-3.zip")) << name;
  EXPECT_EQ(names_of(read_zip(path)), (std::vector<std::string>{"manifest.json", "system.json"}));
  for (const auto& kept : existing) EXPECT_EQ(testing::read_file(kept), "not a zip") << kept;
}

TEST_F(BundleTest, ConcurrentExportsGetDistinctNames) {
  write_file(logs / "rust-shell.jsonl", "{\"event\":\"app_start\"}\n");
  constexpr int kExports = 5;
  // Each slot starts as an error, so a thread that never stored its result fails the ASSERT below.
  std::vector<Result<fs::path>> results(kExports, fail("not run"));
  {
    std::vector<std::jthread> exports;
    // The jthreads join when the block ends, before any result is read.
    for (int i = 0; i < kExports; ++i)
      exports.emplace_back([&results, i] { results[i] = build_diagnostics_bundle(); });
  }
  std::set<fs::path> paths;
  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value()) << result.error();
    paths.insert(*result);
    EXPECT_NE(find_entry(read_zip(*result), "logs/rust-shell.jsonl"), nullptr) << *result;
  }
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kExports));
}

// The descriptors this process has open now.
std::size_t open_descriptors() {
  // Counts the entries of /proc/self/fd, which includes the descriptor the iterator itself holds
  // open while counting.
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// With few descriptors left, every file still goes in: only the entry being written holds
// one.
TEST_F(BundleTest, ManyFilesFitWithinAFewDescriptors) {
  constexpr int kFiles = 600;
  for (int i = 0; i < kFiles; ++i)
    write_file(logs / fmt::format("old-{:04}.log", i), fmt::format("line {}\n", i));
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit tight = before;
  // This allows only 16 descriptors beyond those already open, far fewer than the 600 source
  // files, and the old limit is restored before any assertion.
  tight.rlim_cur = open_descriptors() + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto path = build_diagnostics_bundle();
  ::setrlimit(RLIMIT_NOFILE, &before);

  ASSERT_TRUE(path.has_value()) << path.error();
  const auto entries = read_zip(*path);
  // 600 log entries plus manifest.json and system.json.
  EXPECT_EQ(entries.size(), static_cast<std::size_t>(kFiles) + 2);
  ASSERT_NE(find_entry(entries, "logs/old-0599.log"), nullptr);
  EXPECT_EQ(find_entry(entries, "logs/old-0599.log")->data, "line 599\n");
}

TEST_F(BundleTest, AFileGoneBeforeTheArchiveIsWrittenLeavesAnEmptyEntry) {
  write_file(logs / "kept.log", "kept");
  write_file(logs / "gone.log", "gone");
  // create_new puts "direct.zip" in the given folder. add_file fails only for a path that is
  // missing when it is added.
  auto zip = ZipWriter::create_new(home / "Downloads", "direct");
  ASSERT_TRUE(zip.has_value()) << zip.error();
  ASSERT_TRUE(zip->add_file("gone.log", logs / "gone.log"));
  ASSERT_TRUE(zip->add_file("kept.log", logs / "kept.log"));
  EXPECT_FALSE(zip->add_file("missing.log", logs / "missing.log"));
  // The file is removed after add_file accepted it. It is read only at finish, so its entry is
  // stored empty while the archive still completes.
  fs::remove(logs / "gone.log");
  ASSERT_TRUE(zip->finish().has_value());

  const auto entries = read_zip(home / "Downloads" / "direct.zip");
  EXPECT_EQ(names_of(entries), (std::vector<std::string>{"gone.log", "kept.log"}));
  EXPECT_EQ(find_entry(entries, "gone.log")->data, "");
  EXPECT_EQ(find_entry(entries, "kept.log")->data, "kept");
}

}  // namespace
}  // namespace tessavo::diagnostics
