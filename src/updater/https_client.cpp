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
constexpr long kMaxRedirects = 5;
// The manifest is small: two minutes is far more than it ever needs.
constexpr auto kTextDeadline = std::chrono::seconds(120);

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// libcurl reports the bytes received after every piece and about once a second while
// nothing arrives (its own low-speed limit averages over a few seconds, so bursts a
// minute apart would keep a transfer alive); a stalled transfer is ended from here.
int watch_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* watch = static_cast<StallWatch*>(user);
  return watch->stalled(static_cast<std::uint64_t>(received), StallWatch::Clock::now()) ? 1 : 0;
}

// One GET: the handle, with its error text and its stall watch, which the handle points at
// (so a transfer stays where it was made).
class Transfer {
 public:
  Transfer(const std::string& url, const HttpsOptions& options, std::chrono::seconds deadline);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* handle() const { return easy_.get(); }
  // Runs it to the end, each piece of the body going to `write` with `target`; why it
  // failed, when it did.
  Status perform(curl_write_callback write, void* target);

 private:
  Easy easy_;
  std::string setup_error_;
  char error_text_[CURL_ERROR_SIZE] = {};
  StallWatch watch_;
};

Transfer::Transfer(const std::string& url, const HttpsOptions& options,
                   std::chrono::seconds deadline)
    : watch_(options.stall, StallWatch::Clock::now()) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!url.starts_with("https://")) {
    setup_error_ = fmt::format("{} is not an https URL", excerpt(url));
    return;
  }
  easy_.reset(curl_easy_init());
  if (!easy_) {
    setup_error_ = "cannot start an HTTPS transfer";
    return;
  }
  CURL* handle = easy_.get();
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text_);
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
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, watch_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &watch_);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(deadline.count()));
  const std::string agent = fmt::format("{}/{}", kProductName, kAppVersion);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, agent.c_str());  // curl copies it
}

Status Transfer::perform(curl_write_callback write, void* target) {
  if (!easy_) return fail(setup_error_);
  curl_easy_setopt(easy_.get(), CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(easy_.get(), CURLOPT_WRITEDATA, target);
  const CURLcode code = curl_easy_perform(easy_.get());
  if (code == CURLE_OK) return {};
  // Only the stall watch aborts a transfer.
  if (code == CURLE_ABORTED_BY_CALLBACK) return fail(stall_text(watch_.rule()));
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    return fail(fmt::format("the server answered HTTP {}", status));
  }
  const std::string detail = error_text_[0] ? error_text_ : curl_easy_strerror(code);
  if (code == CURLE_PARTIAL_FILE) return fail(fmt::format("the download was cut off ({})", detail));
  return fail(detail);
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
  Transfer transfer(url, options, kTextDeadline);
  TextTarget target{.limit = limit};
  const Status performed = transfer.perform(append_text, &target);
  if (target.too_long) return fail(fmt::format("the answer is longer than {} bytes", limit));
  if (!performed) return fail(performed.error());
  return std::move(target.body);
}

Status https_download(const std::string& url, const HttpsOptions& options, DownloadSink& sink,
                      std::chrono::seconds deadline) {
  Transfer transfer(url, options, deadline);
  StreamTarget target{.handle = transfer.handle(), .sink = &sink};
  const Status performed = transfer.perform(stream_piece, &target);
  if (!target.write_error.empty()) return fail(std::move(target.write_error));
  if (!performed) return performed;
  announce(target);  // an empty body still starts (and ends) the download
  return {};
}

}  // namespace tessavo::updater
