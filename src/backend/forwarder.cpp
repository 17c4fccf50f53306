// The network side of the forwarder: one fresh TCP connection per request, numeric
// addresses only, bounded connect, write and read waits, and a socket that never blocks.
// Each request is a small state machine driven by the caller's event loop: connect, send
// everything, read to the peer's close, parse.
#include "backend/forwarder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "common/os_error.hpp"
#include "common/panic.hpp"
#include "common/text.hpp"
#include "platform/process.hpp"

namespace tessavo::backend {

namespace {

using Clock = std::chrono::steady_clock;
using platform::IoLoop;

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// "{host}:{port}" as a numeric socket address: an IPv4 literal, or an IPv6 literal in
// square brackets. No name is ever looked up.
Result<SocketAddress> parse_socket_address(const std::string& host, std::uint16_t port) {
  SocketAddress address;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    std::string literal = host.substr(1, host.size() - 2);
    if (inet_pton(AF_INET6, literal.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      address.length = sizeof(sockaddr_in6);
      return address;
    }
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      address.length = sizeof(sockaddr_in);
      return address;
    }
  }
  return fail(fmt::format("\"{}:{}\" is not a numeric socket address", excerpt(host), port));
}

// One request from connect to the peer's close. It keeps itself alive through the
// callbacks it has registered with the loop, and lets go of them when it finishes.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(IoLoop& loop, std::string request, const ForwardTimeouts& timeouts, ForwardDone done)
      : loop_(loop), request_(std::move(request)), timeouts_(timeouts), done_(std::move(done)) {}

  // Connects and goes on from there; a panic ends the request like one in any later step.
  void begin(const SocketAddress& address) {
    auto ran = catch_panic([&] { start(address); });
    if (!ran) finish(std::unexpected(ForwardPanicked{std::move(ran.error())}));
  }

 private:
  enum class Phase { Connecting, Writing, Reading };

  void start(const SocketAddress& address) {
    socket_ = platform::Fd(
        ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket_) return fail_with("backend connect failed: " + os_error_text(errno));
    if (::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address.storage),
                  address.length) == 0) {
      phase_ = Phase::Writing;
      start_deadline(timeouts_.write);
      return send_request();
    }
    if (errno != EINPROGRESS) return fail_with("backend connect failed: " + os_error_text(errno));
    phase_ = Phase::Connecting;
    start_deadline(timeouts_.connect);
    // On loopback the handshake is usually over by now: try the request at once, and wait
    // for the socket only when it is still connecting.
    send_request();
  }

  // Runs one step of the exchange; a panic in it ends the request with the panic's text.
  template <class Step>
  std::function<void()> guarded(Step step) {
    return [self = shared_from_this(), step] {
      if (self->finished_) return;
      auto ran = catch_panic([&] { (self.get()->*step)(); });
      if (!ran) self->finish(std::unexpected(ForwardPanicked{std::move(ran.error())}));
    };
  }

  void wait_for(IoLoop::Interest interest) {
    if (watch_ && watching_ == interest) return;
    if (watch_) loop_.cancel(*watch_);
    watching_ = interest;
    watch_ = loop_.watch(socket_.get(), interest, guarded(&Exchange::on_ready));
  }

  // The phase's wait starts again from now (each write and each read has its own).
  void start_deadline(std::chrono::milliseconds wait) {
    deadline_ = Clock::now() + wait;
    if (!timer_) timer_ = loop_.after(wait, guarded(&Exchange::on_deadline));
  }

  void on_deadline() {
    timer_.reset();
    const auto now = Clock::now();
    if (now < deadline_) {
      // Progress was made since the timer was set: wait for the rest.
      timer_ = loop_.after(std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now),
                           guarded(&Exchange::on_deadline));
      return;
    }
    switch (phase_) {
      case Phase::Connecting:
        return fail_with(fmt::format("backend connect failed: timed out after {} ms",
                                     timeouts_.connect.count()));
      case Phase::Writing:
        return fail_with(fmt::format("backend write failed: write timed out after {} ms",
                                     timeouts_.write.count()));
      case Phase::Reading:
        return fail_with(
            fmt::format("backend read failed: read timed out after {} ms", timeouts_.read.count()));
    }
  }

  void on_ready() {
    switch (phase_) {
      case Phase::Connecting:
        return on_connected();
      case Phase::Writing:
        return send_request();
      case Phase::Reading:
        return read_answer();
    }
  }

  void on_connected() {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return fail_with("backend connect failed: " + os_error_text(error));
    send_request();
  }

  // Why the connection failed: the socket's pending error, else the failed send's.
  std::string connect_error() const {
    const int send_error = errno;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error == 0)
      error = send_error;
    return os_error_text(error);
  }

  // Sends what is left of the request. While still connecting, a send that is refused
  // for any reason but "not yet" means the connection never came up.
  void send_request() {
    while (sent_ < request_.size()) {
      const ssize_t count =
          ::send(socket_.get(), request_.data() + sent_, request_.size() - sent_, MSG_NOSIGNAL);
      if (count > 0) {
        sent_ += static_cast<std::size_t>(count);
        phase_ = Phase::Writing;
        start_deadline(timeouts_.write);
        continue;
      }
      if (count == 0) return fail_with("backend write failed: failed to write whole buffer");
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return wait_for(IoLoop::kWritable);
      if (phase_ == Phase::Connecting)
        return fail_with("backend connect failed: " + connect_error());
      return fail_with("backend write failed: " + os_error_text(errno));
    }
    phase_ = Phase::Reading;
    start_deadline(timeouts_.read);
    wait_for(IoLoop::kReadable);
  }

  void read_answer() {
    char buffer[16384];
    for (;;) {
      const ssize_t count = ::recv(socket_.get(), buffer, sizeof buffer, 0);
      if (count > 0) {
        received_.append(buffer, static_cast<std::size_t>(count));
        start_deadline(timeouts_.read);
        continue;
      }
      if (count == 0) return finish(parse_backend_response(received_));
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      return fail_with("backend read failed: " + os_error_text(errno));
    }
  }

  void fail_with(std::string error) { finish(Result<BackendResponse>(fail(std::move(error)))); }

  void finish(ForwardOutcome outcome) {
    if (finished_) return;
    finished_ = true;
    if (watch_) loop_.cancel(*watch_);
    if (timer_) loop_.cancel(*timer_);
    watch_.reset();
    timer_.reset();
    socket_ = platform::Fd();
    auto done = std::move(done_);
    done(std::move(outcome));
  }

  IoLoop& loop_;
  const std::string request_;
  const ForwardTimeouts timeouts_;
  ForwardDone done_;
  platform::Fd socket_;
  Phase phase_ = Phase::Connecting;
  std::size_t sent_ = 0;
  std::string received_;
  std::optional<IoLoop::Id> watch_;
  IoLoop::Interest watching_ = IoLoop::kWritable;
  std::optional<IoLoop::Id> timer_;
  Clock::time_point deadline_{};
  bool finished_ = false;
};

}  // namespace

void start_backend_request(IoLoop& loop, const BackendInfo& info, std::string_view method,
                           std::string_view path, const std::optional<std::string>& body,
                           ForwardDone done, const ForwardTimeouts& timeouts) {
  auto request = build_backend_request(info, method, path, body);
  if (!request) return done(Result<BackendResponse>(std::unexpected(std::move(request.error()))));
  auto address = parse_socket_address(info.host, info.port);
  if (!address)
    return done(Result<BackendResponse>(fail("bad backend address: " + address.error())));
  std::make_shared<Exchange>(loop, std::move(*request), timeouts, std::move(done))->begin(*address);
}

}  // namespace tessavo::backend
