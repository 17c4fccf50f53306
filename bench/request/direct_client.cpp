// A native HTTP client that makes the same round trip as the page's backend_request,
// straight to the backend over loopback, so the bench can show what the shell adds.
//
//   bench_request_client HOST PORT TOKEN PATH COUNT IN_FLIGHT
//
// Prints one line per request: its round-trip time in microseconds. Each request uses a
// fresh connection, as the shell's forwarder does.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

struct Target {
  std::string url;
  std::string authorization;
};

// One request on a fresh connection; its round trip in microseconds, or -1 on failure.
long long round_trip(CURL* curl, const Target& target) {
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, target.authorization.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, target.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  auto start = std::chrono::steady_clock::now();
  CURLcode code = curl_easy_perform(curl);
  auto elapsed = std::chrono::steady_clock::now() - start;
  curl_slist_free_all(headers);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK || status != 200) return -1;
  return std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s HOST PORT TOKEN PATH COUNT IN_FLIGHT\n", argv[0]);
    return 2;
  }
  const Target target{std::string("http://") + argv[1] + ":" + argv[2] + argv[4],
                      std::string("Authorization: Bearer ") + argv[3]};
  const int count = std::atoi(argv[5]);
  const int in_flight = std::max(1, std::atoi(argv[6]));

  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::atomic<int> next = 0;
  std::atomic<int> failures = 0;
  std::mutex mutex;
  std::vector<long long> times;
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < in_flight; ++lane)
    lanes.emplace_back([&] {
      CURL* curl = curl_easy_init();
      while (next++ < count) {
        long long micros = round_trip(curl, target);
        if (micros < 0) {
          ++failures;
          continue;
        }
        std::scoped_lock lock(mutex);
        times.push_back(micros);
      }
      curl_easy_cleanup(curl);
    });
  for (auto& lane : lanes) lane.join();
  curl_global_cleanup();

  for (long long micros : times) std::printf("%lld\n", micros);
  if (failures > 0) std::fprintf(stderr, "%d requests failed\n", failures.load());
  return failures > 0 ? 1 : 0;
}
