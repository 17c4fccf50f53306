/*
 * Drives Updater through its two steps, check then download_and_install, against a scripted
 * FakeSource and, for slow transfers, a local HTTPS host. Fixture writes an executable old program
 * into a scratch folder, signs the new one with a fresh TestSigner and builds an Updater that owns
 * the fake. The test keeps a raw pointer to the fake to spoil the manifest, cut or prolong the
 * download, and count calls. Every failing path must leave the old program in place with no other
 * file beside it. check hands out a rid that download_and_install needs, and only the latest rid
 * installs.
 */
#include "updater/updater.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/scratch_env.hpp"
#include "updater/manifest.hpp"
#include "updater/test_signer.hpp"

namespace tessavo::updater {
namespace {

using testing::read_file;
using testing::ScratchDir;
using testing::TestSigner;
using testing::write_file;

constexpr std::string_view kOldProgram = "#!/bin/sh\necho 3.0.3\n";
constexpr std::string_view kNewProgram = "#!/bin/sh\necho 3.0.4 -- a somewhat longer program\n";
// The only URL FakeSource serves; manifest_for points at it by default.
constexpr const char* kDownloadUrl = "https://updates.example.test/tessavo-3.0.4";

// Serves one manifest and one download; the download can be cut off after some bytes, or
// go on for ever (the file again and again), a pause between its pieces.
class FakeSource final : public UpdateSource {
 public:
  std::string manifest_text;
  std::string file;
  // When set, only this many bytes are written, and the download then fails even though the sink
  // accepted them.
  std::optional<std::size_t> cut_after;
  // Repeats the whole file until a write is refused; with this set, only a refused write ends the
  // download.
  bool endless = false;
  std::chrono::milliseconds pause{0};
  int downloads = 0;
  // Counts only bytes the sink accepted, across all downloads, so a test can see how much got
  // through before a transfer was stopped.
  std::uint64_t sent = 0;
  // The deadline the updater passed to the latest download; empty until a download happens.
  std::optional<std::chrono::seconds> deadline;

  // Ignores the endpoint and returns whatever text the test set, well formed or not.
  Result<std::string> manifest(const std::string&) override { return manifest_text; }

  Status download(const std::string& url, DownloadSink& sink,
                  std::chrono::seconds given_deadline) override {
    ++downloads;
    deadline = given_deadline;
    if (url != kDownloadUrl) return fail("unknown URL " + url);
    // started always reports the full file size, even when cut_after will stop short.
    if (sink.started) sink.started(file.size());
    const std::size_t end = cut_after.value_or(file.size());
    do {
      // Three pieces, as a transfer arrives.
      for (std::size_t at = 0; at < end;) {
        // A third of the file plus one, so the file arrives in at most three pieces. For the
        // 50-byte new program that gives 17, 17 and 16; with cut_after 25 it gives 17 and 8.
        const std::size_t size = std::min<std::size_t>(end - at, file.size() / 3 + 1);
        // The pause comes before each piece, which is how the deadline case makes time pass before
        // the first write.
        std::this_thread::sleep_for(pause);
        // A refused write is returned as the download's result. With endless set, this is the only
        // way the loop ends.
        if (auto written = sink.write(std::span(file.data() + at, size)); !written) return written;
        sent += size;
        at += size;
      }
    } while (endless);
    // A cut download fails even though every write it made succeeded.
    if (cut_after) return fail("the download was cut off");
    return {};
  }
};

// Builds a manifest with one entry, keyed by the current platform, whose url, signature and size
// default to the good download. Doubled braces are literal JSON braces for fmt.
std::string manifest_for(std::string_view version, std::string_view signature,
                         std::string_view url = kDownloadUrl,
                         std::uint64_t size = kNewProgram.size()) {
  return fmt::format(
      R"({{"version": "{}", "notes": "Notes", "date": "2026-12-01T10:00:00Z",
           "platforms": {{"{}": {{"url": "{}", "signature": "{}", "size": {}}}}}}})",
      version, platform_key(), url, signature, size);
}

// The signature a release of `version` carries: its trusted comment names it.
std::string signed_as(const TestSigner& signer, std::string_view file, std::string_view version) {
  // Puts release_comment(version) into the trusted comment, which the install step compares with
  // the offered version.
  return signer.signature_file(file, {.trusted_comment = release_comment(version)});
}

// Members are constructed in order: the scratch folder, then the signer whose key and signature
// the Updater is given.
struct Fixture {
  ScratchDir dir;
  TestSigner signer;
  // Points into the FakeSource the Updater owns, so it is valid only while updater lives; tests
  // use it to change what the fake serves after construction.
  FakeSource* source = nullptr;
  std::unique_ptr<Updater> updater;

  // An empty pubkey means the signer's own key. The deadline defaults to the updater's
  // kDownloadDeadline.
  explicit Fixture(std::string pubkey = {},
                   std::chrono::seconds download_deadline = kDownloadDeadline) {
    // The old program is written and made executable, so the folder starts like an installed
    // program with just one file in it.
    write_file(target(), kOldProgram);
    ::chmod(target().c_str(), 0755);
    auto fake = std::make_unique<FakeSource>();
    source = fake.get();
    source->file = std::string(kNewProgram);
    source->manifest_text = manifest_for("3.0.4", signed_as(signer, kNewProgram, "3.0.4"));
    UpdaterSettings settings{
        .endpoint = "https://updates.example.test/updates/latest.json",
        .pubkey = pubkey.empty() ? signer.public_key_file() : pubkey,
        .current_version = "3.0.3",
        .download_deadline = download_deadline,
        .install_target = target(),
    };
    updater = std::make_unique<Updater>(std::move(settings), std::move(fake));
  }

  std::filesystem::path target() const { return dir / "tessavo"; }

  // Every file in the program's folder.
  std::vector<std::string> folder() const {
    // The names are sorted so comparisons do not depend on directory order.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  }

  // Runs check and returns the offer's rid. It returns 0 when check fails, after recording a
  // non-fatal failure, and also when nothing is offered. Every call is a new check and so a new
  // rid.
  std::uint32_t offered_rid() {
    auto found = updater->check();
    EXPECT_TRUE(found.has_value()) << (found ? "" : found.error());
    if (!found || !*found) return 0;
    return (*found)->rid;
  }
};

TEST(UpdaterCheckTest, OffersOnlyANewerVersion) {
  struct Case {
    const char* published;
    bool offered;
  };
  // Equal or older versions are not offered. A pre-release of the next patch is newer than 3.0.3,
  // and 3.0.10 must be compared as a number.
  for (const auto& c : {Case{"3.0.2", false}, Case{"3.0.3", false}, Case{"3.0.4-rc.1", true},
                        Case{"3.0.10", true}, Case{"4.0.0", true}}) {
    SCOPED_TRACE(c.published);
    Fixture fixture;
    // Each published version is signed for itself, so only the version decides whether an offer is
    // made.
    fixture.source->manifest_text =
        manifest_for(c.published, signed_as(fixture.signer, kNewProgram, c.published));
    auto found = fixture.updater->check();
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_EQ(found->has_value(), c.offered);
    if (c.offered) {
      EXPECT_EQ((*found)->version, c.published);
      EXPECT_EQ((*found)->current_version, "3.0.3");
      EXPECT_EQ((*found)->notes, "Notes");
    }
  }
}

TEST(UpdaterCheckTest, ReportsUnusableManifestsReadably) {
  struct Case {
    std::string manifest;
    const char* error_part;
  };
  // Each case spoils one part of the manifest: the JSON itself, the version, this platform's
  // entry, the URL scheme, or the signature text. All are reported by check, before any rid is
  // handed out.
  const Case cases[] = {
      {"not json", "not a JSON object"},
      {manifest_for("3.0.4.1", "c2ln"), "manifest's version \"3.0.4.1\" is not a semantic version"},
      {R"({"version": "3.0.4", "platforms": {"other-os": {"url": "https://x", "signature": "c2ln", "size": 9}}})",
       "version 3.0.4 has no download for linux"},
      {manifest_for("3.0.4", "c2ln", "http://updates.example.test/tessavo"), "not an https URL"},
      {manifest_for("3.0.4", "bm90IGEgc2lnbmF0dXJl"), "not a minisign signature file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    Fixture fixture;
    fixture.source->manifest_text = c.manifest;
    auto found = fixture.updater->check();
    ASSERT_FALSE(found.has_value());
    EXPECT_NE(found.error().find(c.error_part), std::string::npos) << found.error();
  }
}

TEST(UpdaterInstallTest, AGoodUpdateReplacesTheProgramAndStaysExecutable) {
  Fixture fixture;
  const auto rid = fixture.offered_rid();
  std::vector<std::string> events;
  std::uint64_t received = 0;
  // started receives the announced length, and progress receives each piece's size. The expected
  // events show started before finished, with every byte counted exactly once.
  DownloadEvents sink{
      .started =
          [&](std::optional<std::uint64_t> length) {
            events.push_back(fmt::format("Started {}", length.value_or(0)));
          },
      .progress = [&](std::uint64_t chunk) { received += chunk; },
      .finished = [&] { events.push_back(fmt::format("Finished after {}", received)); },
  };
  auto installed = fixture.updater->download_and_install(rid, sink);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(read_file(fixture.target()), kNewProgram);
  // The replacement must be executable, and no staged file may remain beside it.
  EXPECT_EQ(::access(fixture.target().c_str(), X_OK), 0);
  EXPECT_EQ(fixture.folder(), std::vector<std::string>{"tessavo"});
  EXPECT_EQ(events,
            (std::vector<std::string>{fmt::format("Started {}", kNewProgram.size()),
                                      fmt::format("Finished after {}", kNewProgram.size())}));
}

TEST(UpdaterInstallTest, AFailedUpdateLeavesTheOldProgramAndNoStagedFile) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> spoil;
    const char* error_part;
  };
  // The cases fail either at signature verification or during the download itself. Either way, the
  // staged file must be gone.
  const Case cases[] = {
      {"signature of another file",
       [](Fixture& f) {
         f.source->manifest_text = manifest_for("3.0.4", signed_as(f.signer, "other", "3.0.4"));
       },
       "does not match the downloaded file"},
      {"signed by another key",
       [](Fixture& f) {
         // TestSigner() is a temporary; only its signature text outlives it.
         f.source->manifest_text =
             manifest_for("3.0.4", signed_as(TestSigner(), kNewProgram, "3.0.4"));
       },
       "signed with another key"},
      {"download cut off halfway", [](Fixture& f) { f.source->cut_after = kNewProgram.size() / 2; },
       "cannot download version 3.0.4: the download was cut off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture;
    c.spoil(fixture);
    const auto rid = fixture.offered_rid();
    auto installed = fixture.updater->download_and_install(rid, {});
    ASSERT_FALSE(installed.has_value());
    EXPECT_NE(installed.error().find(c.error_part), std::string::npos) << installed.error();
    EXPECT_EQ(read_file(fixture.target()), kOldProgram);
    EXPECT_EQ(fixture.folder(), std::vector<std::string>{"tessavo"});
  }
}

TEST(UpdaterInstallTest, ASignatureForAnotherReleaseIsRefusedBeforeAnythingIsStaged) {
  struct Case {
    const char* name;
    std::string signature;
    const char* error_part;
  };
  // One fixture is reused and only its manifest is swapped, because each case must be refused
  // before any download, so the download count stays 0 throughout.
  const TestSigner* signer = nullptr;
  Fixture fixture;
  signer = &fixture.signer;
  // The message must quote the comment that a 9.9.9 release for this platform should carry.
  const std::string expected = "\"" + release_comment("9.9.9") + "\"";
  const Case cases[] = {
      // A correctly signed 3.0.1 offered as 9.9.9 would roll the installation back.
      {"an older release", signed_as(*signer, kNewProgram, "3.0.1"),
       "signature was made for \"tessavo 3.0.1 linux-x86_64\", not for"},
      {"another platform",
       signer->signature_file(kNewProgram, {.trusted_comment = "tessavo 9.9.9 windows-x86_64"}),
       "not for"},
      {"no version at all", signer->signature_file(kNewProgram, {}), "not for"},
      {"a prefix of the version", signed_as(*signer, kNewProgram, "9.9"), "not for"},
      {"the right comment put in after signing",
       signer->signature_file(kNewProgram, {.trusted_comment = release_comment("3.0.1"),
                                            .forged_comment = release_comment("9.9.9")}),
       "forged trusted comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The manifest names 9.9.9, while each signature's trusted comment names something else or was
    // rewritten after signing. A comment for "9.9" must not pass as 9.9.9, so a prefix match is
    // not enough.
    fixture.source->manifest_text = manifest_for("9.9.9", c.signature);
    const auto rid = fixture.offered_rid();
    auto installed = fixture.updater->download_and_install(rid, {});
    ASSERT_FALSE(installed.has_value());
    EXPECT_NE(installed.error().find(c.error_part), std::string::npos) << installed.error();
    // Only the comment-mismatch cases quote the expected comment; the rewritten comment fails with
    // its own message.
    if (std::string_view(c.error_part) == "not for") {
      EXPECT_NE(installed.error().find(expected), std::string::npos) << installed.error();
    }
    // Since no case downloads anything, the trusted comment is checked from the manifest alone.
    EXPECT_EQ(fixture.source->downloads, 0);
    EXPECT_EQ(read_file(fixture.target()), kOldProgram);
    EXPECT_EQ(fixture.folder(), std::vector<std::string>{"tessavo"});
  }
}

TEST(UpdaterInstallTest, ADownloadBeyondItsSizeOrDeadlineStopsAndLeavesNothing) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> spoil;
    std::chrono::seconds deadline;
    std::string error_part;
  };
  const auto bytes = kNewProgram.size();
  // The cases: an endless file hits the size it announced; a 50-byte file announced as 20 runs
  // over; the same file announced as 80 comes up short; and a zero deadline expires during the
  // first pause.
  const Case cases[] = {
      {"an endless download", [](Fixture& f) { f.source->endless = true; }, kDownloadDeadline,
       fmt::format("cannot download version 3.0.4: the download is larger than the {} bytes the "
                   "manifest announces",
                   bytes)},
      {"a file larger than announced",
       [](Fixture& f) {
         f.source->manifest_text =
             manifest_for("3.0.4", signed_as(f.signer, kNewProgram, "3.0.4"), kDownloadUrl, 20);
       },
       kDownloadDeadline, "the download is larger than the 20 bytes the manifest announces"},
      {"a file smaller than announced",
       [](Fixture& f) {
         f.source->manifest_text =
             manifest_for("3.0.4", signed_as(f.signer, kNewProgram, "3.0.4"), kDownloadUrl, 80);
       },
       kDownloadDeadline,
       fmt::format("cannot download version 3.0.4: it has {} bytes, not the 80", bytes)},
      {"a download past its deadline",
       [](Fixture& f) {
         // With a zero deadline, the 5 ms pause before the first piece already overruns it.
         f.source->endless = true;
         f.source->pause = std::chrono::milliseconds(5);
       },
       std::chrono::seconds(0), "the download did not finish within 0 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture({}, c.deadline);
    c.spoil(fixture);
    bool finished = false;
    const auto rid = fixture.offered_rid();
    // finished must not fire for any refused transfer.
    auto installed =
        fixture.updater->download_and_install(rid, {.finished = [&] { finished = true; }});
    ASSERT_FALSE(installed.has_value());
    EXPECT_NE(installed.error().find(c.error_part), std::string::npos) << installed.error();
    EXPECT_FALSE(finished);
    // The size limit stops the transfer at the write that would pass it. For the 20-byte case, the
    // first 17-byte piece is taken and the second refused, so sent is 17. For the endless case,
    // sent stops at 50 when the repeat begins.
    EXPECT_LE(fixture.source->sent, kNewProgram.size()) << "the transfer was stopped at once";
    EXPECT_EQ(fixture.source->deadline, c.deadline) << "the source enforces it too";
    EXPECT_EQ(read_file(fixture.target()), kOldProgram);
    EXPECT_EQ(fixture.folder(), std::vector<std::string>{"tessavo"});
  }
}

// The version is 9.9.9 with a 900000-letter pre-release and there is no platform entry, so the
// error quotes the version and must cut it.
TEST(UpdaterCheckTest, AHugeVersionIsQuotedCut) {
  // A valid semantic version may be as long as the manifest allows.
  Fixture fixture;
  fixture.source->manifest_text =
      R"({"version": "9.9.9-)" + std::string(900'000, 'a') + R"(", "platforms": {}})";
  auto found = fixture.updater->check();
  ASSERT_FALSE(found.has_value());
  EXPECT_LT(found.error().size(), 1'000u);
  EXPECT_NE(found.error().find("\u2026 has no download for"), std::string::npos) << found.error();
}

// One byte over kDownloadCeiling is refused at check, so no rid is ever offered.
TEST(UpdaterCheckTest, AnUpdateLargerThanAnyAcceptedIsRefused) {
  Fixture fixture;
  fixture.source->manifest_text = manifest_for(
      "3.0.4", signed_as(fixture.signer, kNewProgram, "3.0.4"), kDownloadUrl, kDownloadCeiling + 1);
  auto found = fixture.updater->check();
  ASSERT_FALSE(found.has_value());
  EXPECT_NE(found.error().find("more than the 268435456 bytes an update may have"),
            std::string::npos)
      << found.error();
}

TEST(UpdaterInstallTest, AnUnusableKeyStopsBeforeTheDownload) {
  // A key file with a tiny key line still lets check offer an update. The error comes at install,
  // before any download.
  Fixture fixture(testing::base64("untrusted comment: broken\nAAAA\n"));
  const auto rid = fixture.offered_rid();
  auto installed = fixture.updater->download_and_install(rid, {});
  ASSERT_FALSE(installed.has_value());
  EXPECT_NE(installed.error().find("the update key is not usable"), std::string::npos);
  EXPECT_EQ(fixture.source->downloads, 0);
  EXPECT_EQ(read_file(fixture.target()), kOldProgram);
}

// Each check issues a fresh rid, and download_and_install refuses any but the latest, asking for a
// new check.
TEST(UpdaterInstallTest, OnlyTheLatestHandleInstalls) {
  Fixture fixture;
  const auto first = fixture.offered_rid();
  const auto second = fixture.offered_rid();
  ASSERT_NE(first, second);
  auto stale = fixture.updater->download_and_install(first, {});
  ASSERT_FALSE(stale.has_value());
  EXPECT_NE(stale.error().find("check for updates again"), std::string::npos);
  EXPECT_TRUE(fixture.updater->download_and_install(second, {}).has_value());
}

// A failed install leaves the rid usable for another attempt.
TEST(UpdaterInstallTest, AFailedAttemptCanBeRetriedWithTheSameHandle) {
  Fixture fixture;
  const auto rid = fixture.offered_rid();
  // cut_after 5 gives a single 5-byte piece, then the failure.
  fixture.source->cut_after = 5;
  ASSERT_FALSE(fixture.updater->download_and_install(rid, {}).has_value());
  fixture.source->cut_after.reset();
  auto installed = fixture.updater->download_and_install(rid, {});
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(read_file(fixture.target()), kNewProgram);
}

// A file named like a staged update, ".tessavo.update-" plus a suffix, is removed by the install,
// while an unrelated file in the folder stays.
TEST(UpdaterInstallTest, StagedFilesLeftByAnInterruptedRunAreRemoved) {
  Fixture fixture;
  write_file(fixture.dir / ".tessavo.update-Ab12Cd", "half a download");
  write_file(fixture.dir / "notes.txt", "kept");
  const auto rid = fixture.offered_rid();
  ASSERT_TRUE(fixture.updater->download_and_install(rid, {}).has_value());
  EXPECT_EQ(fixture.folder(), (std::vector<std::string>{"notes.txt", "tessavo"}));
}

// A local HTTPS host (tests/updater/fixtures/slow-https-server) serving the files of its
// folder, some of them a piece at a time; killed with the test.
class SlowHost {
 public:
  // `slow`: "NAME:PAUSE_MS" for each file sent a byte every PAUSE_MS, "NAME:PAUSE_MS:BURST"
  // for one sent BURST bytes every PAUSE_MS.
  SlowHost(const std::filesystem::path& folder, std::vector<std::string> slow) : folder_(folder) {
    // The folder is the host's first argument, followed by one argument per slow file.
    std::vector<std::string> args{folder.string()};
    args.insert(args.end(), slow.begin(), slow.end());
    // TESSAVO_UPDATER_FIXTURES is a string literal that is joined to the server's name by
    // adjacent-literal concatenation.
    auto child = platform::spawn_process({.program = TESSAVO_UPDATER_FIXTURES "/slow-https-server",
                                          .args = std::move(args),
                                          .pipe_stderr = false,
                                          .null_stdin = true});
    // A failed spawn is recorded without throwing; the port stays empty, so url then yields a URL
    // with no port.
    if (!child) {
      ADD_FAILURE() << child.error();
      return;
    }
    child_ = std::move(*child);
    // The host prints its port as the first line of stdout. Reading one byte at a time stops at
    // the newline or at end of output, blocks until the host is listening, and consumes nothing
    // beyond that line.
    const platform::Fd output = child_.take_stdout();
    char c = 0;
    while (::read(output.get(), &c, 1) == 1 && c != '\n') port_.push_back(c);
    EXPECT_FALSE(port_.empty()) << "the host never listened";
  }
  SlowHost(const SlowHost&) = delete;
  SlowHost& operator=(const SlowHost&) = delete;
  ~SlowHost() {
    // If there is no child, there is nothing to stop; otherwise the host is killed and reaped so
    // it does not outlive the test.
    if (child_.pid() < 0) return;
    (void)child_.kill();
    (void)child_.wait();
  }

  std::string url(std::string_view name) const {
    // Always addresses the loopback host on the port it printed.
    return fmt::format("https://127.0.0.1:{}/{}", port_, name);
  }
  // The path of ca.pem in the served folder, given to the HTTPS client as its CA file.
  std::filesystem::path authority() const { return folder_ / "ca.pem"; }

 private:
  std::filesystem::path folder_;
  platform::ChildProcess child_;
  // The port exactly as the host printed it; empty if it printed nothing.
  std::string port_;
};

struct SlowTransferCase {
  const char* name;
  std::string slow;        // the host's "NAME:PAUSE_MS[:BURST]", or empty
  const char* error_part;  // nullptr when the update installs
};

class SlowTransferTest : public ::testing::TestWithParam<SlowTransferCase> {};

// Through the real HTTPS client, with the stall rule's window cut to a second: a host that
// keeps the connection but hardly sends is given up within about two windows, the
// manifest's as the update's, and nothing is left beside the program; a quick or steady one
// installs.
TEST_P(SlowTransferTest, AStalledTransferEndsAndLeavesNothing) {
  const auto& c = GetParam();
  ScratchDir dir;
  const auto program = dir / "program" / "tessavo";
  write_file(program, kOldProgram);
  // Far more than a stalled host sends before it is given up; 3.6 s at the steady pace.
  const std::string update(12 * 1024, 'u');
  TestSigner signer;
  std::filesystem::create_directories(dir / "host");
  // An empty slow spec passes no extra arguments, so every file is sent without pauses.
  SlowHost host(dir / "host", c.slow.empty() ? std::vector<std::string>{} : std::vector{c.slow});
  write_file(dir / "host" / "tessavo-3.0.4", update);
  // The manifest points at this host's own port and announces the update's real size.
  write_file(dir / "host" / "latest.json", manifest_for("3.0.4", signed_as(signer, update, "3.0.4"),
                                                        host.url("tessavo-3.0.4"), update.size()));
  // One HttpsOptions feeds both the updater and its source: a floor of 1024 bytes a second judged
  // over a one-second window.
  HttpsOptions https{.ca_file = host.authority(),
                     .stall = {.floor_bytes_per_second = 1024, .window = std::chrono::seconds(1)}};
  Updater updater({.endpoint = host.url("latest.json"),
                   .pubkey = signer.public_key_file(),
                   .https = https,
                   .current_version = "3.0.3",
                   // Ends a transfer the stall rule let through, without a long wait.
                   .download_deadline = std::chrono::seconds(10),
                   .install_target = program},
                  https_source(https));

  // Timing starts before check, so a dripping manifest is timed as well.
  const auto started = std::chrono::steady_clock::now();
  // check and install run as one outcome, so a stall in either one fails the same assertions.
  const Status outcome = [&]() -> Status {
    auto found = updater.check();
    if (!found) return fail(found.error());
    if (!*found) return fail("no update offered");
    return updater.download_and_install((*found)->rid, {});
  }();
  // A null error_part means the update must install and the program must hold the served bytes.
  if (!c.error_part) {
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(read_file(program), update);
  } else {
    ASSERT_FALSE(outcome.has_value());
    EXPECT_NE(outcome.error().find(c.error_part), std::string::npos) << outcome.error();
    // Giving up must take less than three windows, which is 3 s here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3 * https.stall.window);
    EXPECT_EQ(read_file(program), kOldProgram);
  }
  // The program has its own folder, separate from the host's, so this lists only what the updater
  // left there.
  std::vector<std::string> beside;
  for (const auto& entry : std::filesystem::directory_iterator(program.parent_path()))
    beside.push_back(entry.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"tessavo"});
}

// Each case's name becomes its test name through the last argument. The dripping cases send 10
// bytes a second. The silent case sends at most one byte every ten minutes, so a window passes
// with almost nothing.
INSTANTIATE_TEST_SUITE_P(
    Hosts, SlowTransferTest,
    ::testing::Values(
        SlowTransferCase{"quick", "", nullptr},
        // 3413 bytes a second, 512 at a time: over the floor in every window.
        SlowTransferCase{"steady_download", "tessavo-3.0.4:150:512", nullptr},
        SlowTransferCase{"dripping_download", "tessavo-3.0.4:100",
                         "cannot download version 3.0.4: the server sent fewer than 1024 bytes a "
                         "second for 1 second"},
        // 1000 bytes a second on average, but each burst keeps the speed libcurl averages
        // over a few seconds above the floor until the next one.
        SlowTransferCase{"bursting_download", "tessavo-3.0.4:5500:5500",
                         "cannot download version 3.0.4: the server sent fewer than 1024 bytes a "
                         "second for 1 second"},
        SlowTransferCase{"silent_download", "tessavo-3.0.4:600000",
                         "cannot download version 3.0.4: the server sent fewer than 1024 bytes a "
                         "second for 1 second"},
        SlowTransferCase{"dripping_manifest", "latest.json:100",
                         "cannot read the update manifest: the server sent fewer than 1024 bytes "
                         "a second for 1 second"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessavo::updater
