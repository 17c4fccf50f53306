// The network side of the forwarder: one fresh TCP connection per request, numeric
// addresses only, bounded connect, write and read waits.
#include "backend/forwarder.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <fmt/format.h>

#include <cerrno>

#include "common/os_error.hpp"
#include "platform/process.hpp"

namespace tessavo::backend {

namespace {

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
  return fail(fmt::format("\"{}:{}\" is not a numeric socket address", host, port));
}

timeval to_timeval(std::chrono::milliseconds wait) {
  return timeval{static_cast<time_t>(wait.count() / 1000),
                 static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
}

Result<platform::Fd> connect_with_timeout(const SocketAddress& address,
                                          std::chrono::milliseconds timeout) {
  platform::Fd socket_fd(
      ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket_fd.get() < 0) return fail(os_error_text(errno));
  int fd = socket_fd.get();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    if (errno != EINPROGRESS) return fail(os_error_text(errno));
    pollfd watch{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&watch, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return fail(os_error_text(errno));
    if (ready == 0) return fail(fmt::format("timed out after {} ms", timeout.count()));
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
      return fail(os_error_text(errno));
    if (error != 0) return fail(os_error_text(error));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return socket_fd;
}

std::string wait_error(int code, std::string_view what, std::chrono::milliseconds wait) {
  if (code == EAGAIN || code == EWOULDBLOCK)
    return fmt::format("{} timed out after {} ms", what, wait.count());
  return os_error_text(code);
}

Status write_all(int fd, std::string_view data, std::chrono::milliseconds wait) {
  while (!data.empty()) {
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return fail(wait_error(errno, "write", wait));
    }
    if (sent == 0) return fail("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

Result<std::string> read_to_end(int fd, std::chrono::milliseconds wait) {
  std::string received;
  char buffer[16384];
  for (;;) {
    ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(wait_error(errno, "read", wait));
    }
    if (count == 0) return received;
    received.append(buffer, static_cast<std::size_t>(count));
  }
}

}  // namespace

Result<BackendResponse> forward_backend_request(const BackendInfo& info, std::string_view method,
                                                std::string_view path,
                                                const std::optional<std::string>& body,
                                                const ForwardTimeouts& timeouts) {
  auto request = build_backend_request(info, method, path, body);
  if (!request) return std::unexpected(std::move(request.error()));

  auto address = parse_socket_address(info.host, info.port);
  if (!address) return fail("bad backend address: " + address.error());

  auto connection = connect_with_timeout(*address, timeouts.connect);
  if (!connection) return fail("backend connect failed: " + connection.error());
  int fd = connection->get();

  // Failing to set a wait leaves the system's default; the request still goes out.
  timeval read_wait = to_timeval(timeouts.read);
  timeval write_wait = to_timeval(timeouts.write);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_wait, sizeof read_wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write_wait, sizeof write_wait);

  if (auto sent = write_all(fd, *request, timeouts.write); !sent)
    return fail("backend write failed: " + sent.error());
  auto received = read_to_end(fd, timeouts.read);
  if (!received) return fail("backend read failed: " + received.error());
  return parse_backend_response(*received);
}

}  // namespace tessavo::backend
