#include "updater/https_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/app_identity.hpp"
#include "common/text.hpp"

namespace tessavo::updater {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
// Slower than one byte a second for a whole minute counts as stalled.
constexpr long kStallSeconds = 60;
constexpr long kMaxRedirects = 5;
// The manifest is small: two minutes is far more than it ever needs.
constexpr auto kTextDeadline = std::chrono::seconds(120);

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

Result<Easy> new_transfer(const std::string& url, const HttpsOptions& options,
                          std::chrono::seconds deadline, char (&error_text)[CURL_ERROR_SIZE]) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!url.starts_with("https://"))
    return fail(fmt::format("{} is not an https URL", excerpt(url)));
  Easy easy(curl_easy_init());
  if (!easy) return fail("cannot start an HTTPS transfer");
  CURL* handle = easy.get();
  error_text[0] = '\0';
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, options.ca_file->c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(deadline.count()));
  const std::string agent = fmt::format("{}/{}", kProductName, kAppVersion);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, agent.c_str());  // curl copies it
  return easy;
}

std::string transfer_error(CURL* handle, CURLcode code, const char* error_text) {
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return fmt::format("the server answered HTTP {}", status);
  }
  const std::string detail = error_text[0] ? error_text : curl_easy_strerror(code);
  if (code == CURLE_PARTIAL_FILE) return fmt::format("the download was cut off ({})", detail);
  return detail;
}

struct TextTarget {
  std::string body;
  std::size_t limit = 0;
  bool too_long = false;
};

std::size_t append_text(char* data, std::size_t size, std::size_t count, void* user) {
  auto* target = static_cast<TextTarget*>(user);
  const std::size_t length = size * count;
  if (target->body.size() + length > target->limit) {
    target->too_long = true;
    return 0;  // ends the transfer
  }
  target->body.append(data, length);
  return length;
}

struct StreamTarget {
  CURL* handle = nullptr;
  DownloadSink* sink = nullptr;
  bool started = false;
  std::string write_error;
};

void announce(StreamTarget& target) {
  if (target.started) return;
  target.started = true;
  curl_off_t length = -1;
  curl_easy_getinfo(target.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (target.sink->started)
    target.sink->started(length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
}

std::size_t stream_piece(char* data, std::size_t size, std::size_t count, void* user) {
  auto* target = static_cast<StreamTarget*>(user);
  const std::size_t length = size * count;
  announce(*target);
  if (auto written = target->sink->write({data, length}); !written) {
    target->write_error = std::move(written.error());
    return 0;
  }
  return length;
}

}  // namespace

Result<std::string> https_get_text(const std::string& url, const HttpsOptions& options,
                                   std::size_t limit) {
  char error_text[CURL_ERROR_SIZE];
  auto easy = new_transfer(url, options, kTextDeadline, error_text);
  if (!easy) return fail(easy.error());
  TextTarget target{.limit = limit};
  curl_easy_setopt(easy->get(), CURLOPT_WRITEFUNCTION, append_text);
  curl_easy_setopt(easy->get(), CURLOPT_WRITEDATA, &target);
  const CURLcode code = curl_easy_perform(easy->get());
  if (target.too_long) return fail(fmt::format("the answer is longer than {} bytes", limit));
  if (code != CURLE_OK) return fail(transfer_error(easy->get(), code, error_text));
  return std::move(target.body);
}

Status https_download(const std::string& url, const HttpsOptions& options, DownloadSink& sink,
                      std::chrono::seconds deadline) {
  char error_text[CURL_ERROR_SIZE];
  auto easy = new_transfer(url, options, deadline, error_text);
  if (!easy) return fail(easy.error());
  StreamTarget target{.handle = easy->get(), .sink = &sink};
  curl_easy_setopt(easy->get(), CURLOPT_WRITEFUNCTION, stream_piece);
  curl_easy_setopt(easy->get(), CURLOPT_WRITEDATA, &target);
  const CURLcode code = curl_easy_perform(easy->get());
  if (!target.write_error.empty()) return fail(std::move(target.write_error));
  if (code != CURLE_OK) return fail(transfer_error(easy->get(), code, error_text));
  announce(target);  // an empty body still starts (and ends) the download
  return {};
}

}  // namespace tessavo::updater
