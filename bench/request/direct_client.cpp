// A native client that makes the same round trip as the shell's forwarder, straight to
// the backend over loopback: a fresh connection, the same request text, read to the
// peer's close. It is what the bench compares the page's backend_request with.
//
//   bench_request_client HOST PORT TOKEN PATH COUNT IN_FLIGHT
//
// Makes COUNT requests, IN_FLIGHT at a time, and prints the wall time of the whole batch
// in microseconds. Exits 1 when any request failed or was not answered with 200.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

bool round_trip(const sockaddr_in& address, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  for (std::size_t sent = 0; ok && sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    ok = n > 0;
    if (ok) sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[16384];
  while (ok) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) break;
    ok = n > 0;
    if (ok) answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok && answer.starts_with("HTTP/1.1 200 ");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s HOST PORT TOKEN PATH COUNT IN_FLIGHT\n", argv[0]);
    return 2;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (::inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) {
    std::fprintf(stderr, "%s is not an IPv4 address\n", argv[1]);
    return 2;
  }
  const std::string request = std::string("GET ") + argv[4] + " HTTP/1.1\r\nHost: " + argv[1] +
                              ":" + argv[2] + "\r\nAuthorization: Bearer " + argv[3] +
                              "\r\nContent-Type: application/json\r\nContent-Length: "
                              "0\r\nConnection: close\r\n\r\n";
  const int count = std::atoi(argv[5]);
  const int in_flight = std::max(1, std::atoi(argv[6]));

  std::atomic<int> next = 0;
  std::atomic<int> failures = 0;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < in_flight; ++lane)
    lanes.emplace_back([&] {
      while (next++ < count)
        if (!round_trip(address, request)) ++failures;
    });
  for (auto& lane : lanes) lane.join();
  const auto wall = std::chrono::steady_clock::now() - start;

  std::printf("%lld\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::microseconds>(wall).count()));
  if (failures > 0) std::fprintf(stderr, "%d requests failed\n", failures.load());
  return failures > 0 ? 1 : 0;
}
