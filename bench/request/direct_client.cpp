// A native client that makes the same round trip as the shell's forwarder, straight to
// the backend over loopback: a fresh connection, the same request text, read to the
// peer's close. It is what the bench compares the page's backend_request with.
//
//   bench_request_client HOST PORT TOKEN PATH COUNT IN_FLIGHT
//
// Makes COUNT requests, IN_FLIGHT at a time, and prints the wall time of the whole batch
// in microseconds. Like the shell, it keeps every connection in flight on one thread with
// non-blocking sockets and one epoll loop, so the figure holds no thread start-up or
// scheduling of its own. Exits 1 when any request failed or was not answered with 200.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

namespace {

struct Call {
  std::size_t sent = 0;
  std::string answer;
};

class Batch {
 public:
  Batch(const sockaddr_in& address, std::string request, int count)
      : address_(address), request_(std::move(request)), remaining_(count) {}

  // Runs the batch to its end; the number of failed calls.
  int run(int in_flight) {
    poller_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < in_flight && remaining_ > 0; ++i) start();
    epoll_event ready[256];
    while (!calls_.empty()) {
      const int n = ::epoll_wait(poller_, ready, 256, -1);
      for (int i = 0; i < n; ++i) advance(ready[i].data.fd, ready[i].events);
    }
    ::close(poller_);
    return failures_;
  }

 private:
  void start() {
    --remaining_;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ++failures_;
      return;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0 &&
        errno != EINPROGRESS) {
      ::close(fd);
      ++failures_;
      return;
    }
    calls_[fd] = {};
    epoll_event watch{EPOLLOUT, {.fd = fd}};
    ::epoll_ctl(poller_, EPOLL_CTL_ADD, fd, &watch);
  }

  void end(int fd, bool ok) {
    ok = ok && calls_[fd].answer.starts_with("HTTP/1.1 200 ");
    if (!ok) ++failures_;
    ::epoll_ctl(poller_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    calls_.erase(fd);
    if (remaining_ > 0) start();
  }

  void advance(int fd, std::uint32_t events) {
    Call& call = calls_[fd];
    if (call.sent < request_.size()) {
      if (events & (EPOLLERR | EPOLLHUP)) return end(fd, false);
      const ssize_t n =
          ::send(fd, request_.data() + call.sent, request_.size() - call.sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) return end(fd, false);
      if (n > 0) call.sent += static_cast<std::size_t>(n);
      if (call.sent == request_.size()) {
        epoll_event watch{EPOLLIN, {.fd = fd}};
        ::epoll_ctl(poller_, EPOLL_CTL_MOD, fd, &watch);
      }
      return;
    }
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        call.answer.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return end(fd, true);
      if (errno != EAGAIN) return end(fd, false);
      return;
    }
  }

  sockaddr_in address_;
  std::string request_;
  int remaining_;
  int failures_ = 0;
  int poller_ = -1;
  std::unordered_map<int, Call> calls_;
};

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

  Batch batch(address, request, count);
  const auto start = std::chrono::steady_clock::now();
  const int failures = batch.run(in_flight);
  const auto wall = std::chrono::steady_clock::now() - start;

  std::printf("%lld\n", static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::microseconds>(wall).count()));
  if (failures > 0) std::fprintf(stderr, "%d requests failed\n", failures);
  return failures > 0 ? 1 : 0;
}
