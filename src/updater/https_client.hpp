#pragma once
// HTTPS GET through libcurl, for the update manifest and the update itself. Only https
// URLs are fetched (redirects included), the server's certificate and name are always
// verified, a transfer that gets too few bytes within any whole window of the stall rule is
// given up, and so is one that is not done by its deadline, however steadily the bytes come in.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"
#include "updater/stall_watch.hpp"

namespace tessavo::updater {

struct HttpsOptions {
  // Certificate authorities to trust instead of the system's (a test server's own CA).
  std::optional<std::filesystem::path> ca_file;
  // When a transfer is given up as stalled: the updater's rule, unless a test shortens it.
  StallRule stall;
};

// The body of `url`, refused when it is longer than `limit` bytes or takes more than two
// minutes.
Result<std::string> https_get_text(const std::string& url, const HttpsOptions& options,
                                   std::size_t limit);

struct DownloadSink {
  // Once, before the first piece: the announced length, when the server announced one.
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  // Each piece in order; an error ends the transfer with that error.
  std::function<Status(std::span<const char> piece)> write;
};

// Streams the body of `url` into `sink`, giving up after `deadline`. A body cut off before
// its announced length is an error.
Status https_download(const std::string& url, const HttpsOptions& options, DownloadSink& sink,
                      std::chrono::seconds deadline);

}  // namespace tessavo::updater
