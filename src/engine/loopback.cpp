/*
 * Loopback IPv4 TCP helpers; both use close-on-exec sockets. A free port is found by binding to
 * port 0 and reading back the number the system assigned; the socket closes when its Fd leaves
 * scope. A port probe uses a non-blocking connect that is bounded by poll.
 */
#include "engine/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/process.hpp"

namespace tessavo::engine {

namespace {

platform::Fd loopback_socket(int extra_type_flags = 0) {
  return platform::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | extra_type_flags, 0));
}

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

std::optional<std::uint16_t> pick_free_loopback_port() {
  platform::Fd socket = loopback_socket();
  if (!socket) return std::nullopt;
  sockaddr_in address = loopback_address(0);
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return std::nullopt;
  socklen_t length = sizeof address;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return std::nullopt;
  return ntohs(address.sin_port);
}

bool loopback_port_answers(std::uint16_t port, std::chrono::milliseconds timeout) {
  platform::Fd socket = loopback_socket(SOCK_NONBLOCK);
  if (!socket) return false;
  sockaddr_in address = loopback_address(port);
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    return true;
  // EINPROGRESS means the connect is still pending; any other error, such as a refused connection
  // when nothing listens, gives false.
  if (errno != EINPROGRESS) return false;
  pollfd waiting{socket.get(), POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  // Zero means the timeout passed with no connection.
  if (ready <= 0) return false;
  int error = 0;
  socklen_t length = sizeof error;
  // Being writable alone does not mean success: SO_ERROR holds the outcome of the pending connect.
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
  return error == 0;
}

}  // namespace tessavo::engine
