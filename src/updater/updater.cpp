/*
 * Runs the update flow over an UpdateSource. check verifies the running and published versions,
 * picks this platform's artifact, requires an https URL, a size within kDownloadCeiling and a
 * signature that parses, and stores the result as the single pending update under a new handle.
 * download_and_install claims that entry, checks the key, the install target and the trusted
 * comment, streams the file into a StagedFile while hashing it and enforcing size and deadline,
 * then verifies the signature and installs. mutex_ guards last_rid_, pending_ and installing_; the
 * download itself runs outside the lock.
 */
#include "updater/updater.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/time.hpp"
#include "updater/manifest.hpp"
#include "updater/semver.hpp"
#include "updater/staged_file.hpp"

namespace tessavo::updater {
namespace {

class HttpsSource final : public UpdateSource {
 public:
  explicit HttpsSource(HttpsOptions options) : options_(std::move(options)) {}
  Result<std::string> manifest(const std::string& url) override {
    // Manifest reads are capped at kManifestLimit bytes.
    return https_get_text(url, options_, kManifestLimit);
  }
  Status download(const std::string& url, DownloadSink& sink,
                  std::chrono::seconds deadline) override {
    return https_download(url, options_, sink, deadline);
  }

 private:
  HttpsOptions options_;
};

}  // namespace

std::unique_ptr<UpdateSource> https_source(HttpsOptions options) {
  return std::make_unique<HttpsSource>(std::move(options));
}

Updater::Updater(UpdaterSettings settings, std::unique_ptr<UpdateSource> source)
    : settings_(std::move(settings)), source_(std::move(source)) {}

Result<std::optional<UpdateOffer>> Updater::check() {
  if (settings_.endpoint.empty()) return fail("no update endpoint is configured");
  // The running version is parsed before any network access, so a broken build version fails at
  // once.
  auto current = parse_semver(settings_.current_version);
  if (!current) return fail(fmt::format("the running version {}", current.error()));

  auto text = source_->manifest(settings_.endpoint);
  if (!text) return fail(fmt::format("cannot read the update manifest: {}", text.error()));
  auto manifest = parse_manifest(*text);
  if (!manifest) return fail(manifest.error());
  auto published = parse_semver(manifest->version);
  if (!published) return fail(fmt::format("the update manifest's version {}", published.error()));
  // A published version that is equal or older gives an empty optional, not an error; a published
  // "3.0.3" against a running "3.0.3-rc.1" is newer, because a release outranks its pre-releases.
  if (compare_semver(*published, *current) <= 0) return std::optional<UpdateOffer>();

  // A valid version can still be long: every text below quotes it cut.
  const std::string version = excerpt(manifest->version);
  const std::string platform = platform_key();
  const auto artifact = manifest->platforms.find(platform);
  if (artifact == manifest->platforms.end())
    return fail(fmt::format("version {} has no download for {}", version, platform));
  if (!artifact->second.url.starts_with("https://"))
    return fail(fmt::format("the download of version {} is not an https URL: {}", version,
                            excerpt(artifact->second.url)));
  // Only the announced size is checked here; the write callback below enforces the size that
  // actually arrives.
  if (artifact->second.size > kDownloadCeiling)
    return fail(fmt::format("version {} is {} bytes, more than the {} bytes an update may have",
                            version, artifact->second.size, kDownloadCeiling));
  auto signature = parse_signature(artifact->second.signature);
  if (!signature) return fail(fmt::format("version {}: {}", version, signature.error()));

  std::scoped_lock lock(mutex_);
  // Each offer gets a new handle, and emplace replaces any earlier pending update, so the old
  // handle stops working.
  const std::uint32_t rid = ++last_rid_;
  pending_.emplace(rid, Pending{manifest->version, artifact->second.url, artifact->second.size,
                                std::move(*signature)});
  return UpdateOffer{rid, manifest->version, settings_.current_version, manifest->date,
                     manifest->notes};
}

// The pending entry is copied, not removed, so the same handle can be tried again after a failed
// install; installing_ blocks a second install running at the same time.
Result<Updater::Pending> Updater::take_for_install(std::uint32_t rid) {
  std::scoped_lock lock(mutex_);
  if (!pending_ || pending_->first != rid)
    return fail("this update is no longer available; check for updates again");
  if (installing_) return fail("an update is already being installed");
  installing_ = true;
  return pending_->second;
}

Status Updater::download_and_install(std::uint32_t rid, const DownloadEvents& events) {
  auto pending = take_for_install(rid);
  if (!pending) return fail(pending.error());
  // Clears installing_ on every return after a successful claim, failures included.
  struct Done {
    Updater& updater;
    ~Done() {
      std::scoped_lock lock(updater.mutex_);
      updater.installing_ = false;
    }
  } done{*this};

  // The key is checked before anything is downloaded: with a broken one nothing could
  // ever be installed.
  auto key = parse_public_key(settings_.pubkey);
  if (!key) return fail(fmt::format("the update key is not usable: {}", key.error()));
  if (settings_.install_target.empty())
    return fail(
        fmt::format("cannot find the installed program: {}", settings_.install_target_error));
  const std::string version = excerpt(pending->version);
  // The signed comment binds the file to its version: a correctly signed older release
  // offered as a newer one is refused before anything is downloaded or staged.
  if (auto comment = verify_trusted_comment(*key, pending->signature); !comment)
    return fail(comment.error());
  // The trusted comment must equal, byte for byte, the one release_comment builds for the pending
  // version.
  if (const std::string expected = release_comment(pending->version);
      pending->signature.trusted_comment != expected)
    return fail(
        fmt::format("refusing version {}: its signature was made for \"{}\", not for \"{}\"",
                    version, excerpt(pending->signature.trusted_comment), excerpt(expected)));

  auto staged = StagedFile::create_beside(settings_.install_target);
  if (!staged) return fail(staged.error());
  FileHasher hasher;
  std::uint64_t received = 0;
  // The deadline is measured from here and is also passed to the source for its own limit.
  const auto deadline = std::chrono::steady_clock::now() + settings_.download_deadline;
  DownloadSink sink{
      .started =
          [&](std::optional<std::uint64_t> length) {
            if (events.started) events.started(length);
          },
      .write = [&](std::span<const char> piece) -> Status {
        // The piece that would pass the announced size is refused before it is written or hashed.
        received += piece.size();
        if (received > pending->size)
          return fail(fmt::format("the download is larger than the {} bytes the manifest announces",
                                  pending->size));
        if (std::chrono::steady_clock::now() > deadline)
          return fail(fmt::format("the download did not finish within {}",
                                  duration_text(settings_.download_deadline)));
        if (auto written = staged->write(piece); !written) return written;
        hasher.update(piece);
        if (events.progress) events.progress(piece.size());
        return {};
      },
  };
  if (auto downloaded = source_->download(pending->url, sink, settings_.download_deadline);
      !downloaded)
    return fail(fmt::format("cannot download version {}: {}", version, downloaded.error()));
  // A download shorter than announced is refused as well; the staged file is then deleted by its
  // destructor.
  if (received != pending->size)
    return fail(
        fmt::format("cannot download version {}: it has {} bytes, not the {} the manifest "
                    "announces",
                    version, received, pending->size));
  if (events.finished) events.finished();

  // The hash is finished only after every byte has arrived; a bad signature returns before
  // install, leaving the staged file to be deleted.
  if (auto verified = verify_signature(*key, pending->signature, hasher.finish()); !verified)
    return fail(verified.error());
  return staged->install();
}

}  // namespace tessavo::updater
