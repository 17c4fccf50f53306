#pragma once
// The updater plugin's core. `check` reads the update manifest and, when it publishes a
// newer version with a download for this platform, keeps that update under a handle;
// `download_and_install` first checks that the signature's trusted comment names that
// version and this platform (so a signed older release cannot pass for a newer one), then
// streams the file beside the installed executable, no further than the manifest's size
// and no longer than a deadline, verifies its minisign signature against the configured
// key and only then renames it over the executable. Any failure leaves the installed
// version as it was and nothing beside it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"
#include "updater/https_client.hpp"
#include "updater/minisign.hpp"

namespace tessavo::updater {

// The longest a download may take, however steadily its bytes arrive.
inline constexpr std::chrono::seconds kDownloadDeadline = std::chrono::minutes(30);
// The largest update accepted, whatever the manifest announces: far above the executable.
inline constexpr std::uint64_t kDownloadCeiling = 256ull << 20;

struct UpdaterSettings {
  std::string endpoint;  // the manifest's URL
  std::string pubkey;    // Base64 of the minisign public key file
  HttpsOptions https;
  std::string current_version;
  std::chrono::seconds download_deadline = kDownloadDeadline;
  // The executable an update replaces; empty when it could not be found (the reason is in
  // `install_target_error`).
  std::filesystem::path install_target;
  std::string install_target_error;
};

// Where manifests and updates come from: HTTPS in the application, fakes in tests.
class UpdateSource {
 public:
  virtual ~UpdateSource() = default;
  virtual Result<std::string> manifest(const std::string& url) = 0;
  // Gives up once `deadline` has passed.
  virtual Status download(const std::string& url, DownloadSink& sink,
                          std::chrono::seconds deadline) = 0;
};

// The real source: HTTPS through libcurl, with `options`' certificate authorities.
std::unique_ptr<UpdateSource> https_source(HttpsOptions options);

// What a successful check found, as the page receives it.
struct UpdateOffer {
  std::uint32_t rid = 0;  // the handle
  std::string version;
  std::string current_version;
  std::string date;
  std::string notes;
};

// The download's events, in the order they happen: started, progress (bytes since the
// last progress), finished (the whole file is there; the signature check and the install
// follow).
struct DownloadEvents {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> progress;
  std::function<void()> finished;
};

// The largest manifest read: far above any real one.
inline constexpr std::size_t kManifestLimit = 1 << 20;

class Updater {
 public:
  Updater(UpdaterSettings settings, std::unique_ptr<UpdateSource> source);

  // The newer version, or nothing when the published one is not newer. Any thread.
  Result<std::optional<UpdateOffer>> check();

  // Downloads, verifies and installs the update of handle `rid`. One at a time; any
  // thread.
  Status download_and_install(std::uint32_t rid, const DownloadEvents& events);

 private:
  struct Pending {
    std::string version;
    std::string url;
    std::uint64_t size = 0;
    MinisignSignature signature;
  };

  Result<Pending> take_for_install(std::uint32_t rid);

  UpdaterSettings settings_;
  std::unique_ptr<UpdateSource> source_;
  std::mutex mutex_;
  std::uint32_t last_rid_ = 0;
  // The handle of the last update found; a later find replaces it.
  std::optional<std::pair<std::uint32_t, Pending>> pending_;
  bool installing_ = false;
};

}  // namespace tessavo::updater
