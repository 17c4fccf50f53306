// A fast backend for the request bench, started by the shell as its sidecar
// (TESSAVO_BACKEND): it listens on a free loopback port, writes the runtime file named
// after "--token-file" like the real backend, answers each request that carries the
// bearer token, then closes the connection. One thread, one epoll loop, non-blocking
// sockets: it is never the slow side of the bench.
//
// GET /health answers what the page waits for ({"ok":true,...}), so the page settles as
// connected instead of retrying; GET /bench/large?bytes=N answers a JSON body of about N
// bytes (one long text member, as an audio reply would be), with Content-Length, or in
// chunks of 64 KiB with "&chunked=1"; every other path answers 404.
//
//   bench_request_backend --token-file PATH
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>

namespace {

struct Connection {
  std::string request;
  std::string reply;
  std::size_t sent = 0;
};

std::string random_token() {
  std::random_device device;
  std::string token;
  for (int i = 0; i < 32; ++i) token += "0123456789abcdef"[device() % 16];
  return token;
}

// The whole request has arrived: its head and the body its Content-Length announces.
bool complete(const std::string& request) {
  const auto end = request.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::size_t length = 0;
  const auto header = request.find("Content-Length: ");
  if (header != std::string::npos && header < end)
    length = std::strtoul(request.c_str() + header + 16, nullptr, 10);
  return request.size() >= end + 4 + length;
}

std::string request_target(const std::string& request) {
  const auto start = request.find(' ');
  if (start == std::string::npos) return {};
  const auto end = request.find(' ', start + 1);
  return request.substr(start + 1, end == std::string::npos ? end : end - start - 1);
}

std::string head(const char* status, const std::string& framing) {
  return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: application/json\r\n" + framing +
         "Connection: close\r\n\r\n";
}

std::string with_length(const char* status, const std::string& body) {
  return head(status, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

// {"data":"AAAA…"} of about `bytes` bytes, whole or in 64 KiB chunks.
std::string large_reply(std::size_t bytes, bool chunked) {
  const std::string body = "{\"data\":\"" + std::string(bytes > 11 ? bytes - 11 : 0, 'A') + "\"}";
  if (!chunked) return with_length("200 OK", body);
  std::string reply = head("200 OK", "Transfer-Encoding: chunked\r\n");
  constexpr std::size_t kChunk = 64 * 1024;
  char size_line[32];
  for (std::size_t at = 0; at < body.size(); at += kChunk) {
    const std::size_t size = std::min(kChunk, body.size() - at);
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", size);
    reply += size_line;
    reply.append(body, at, size);
    reply += "\r\n";
  }
  return reply + "0\r\n\r\n";
}

std::string answer_for(const std::string& request, const std::string& token) {
  if (request.find("\r\nAuthorization: Bearer " + token + "\r\n") == std::string::npos)
    return with_length("401 Unauthorized", R"({"detail":"unauthorized"})");
  const std::string target = request_target(request);
  if (request.starts_with("GET ") && target == "/health")
    return with_length("200 OK", R"({"ok":true,"status":"ok","version":"bench"})");
  if (request.starts_with("GET ") && target.starts_with("/bench/large?")) {
    const auto bytes = target.find("bytes=");
    const std::size_t size =
        bytes == std::string::npos ? 0 : std::strtoull(target.c_str() + bytes + 6, nullptr, 10);
    return large_reply(size, target.find("chunked=1") != std::string::npos);
  }
  return with_length("404 Not Found", R"({"detail":"not found"})");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--token-file") {
    std::fprintf(stderr, "usage: %s --token-file PATH\n", argv[0]);
    return 2;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // ends with the shell that started it
  ::signal(SIGPIPE, SIG_IGN);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 1024) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    return 1;
  }

  const std::string token = random_token();
  const std::string runtime = argv[2];
  {
    std::ofstream out(runtime + ".tmp");
    out << R"({"host":"127.0.0.1","port":)" << ntohs(address.sin_port) << R"(,"token":")" << token
        << R"(","pid":)" << ::getpid() << "}";
  }
  std::rename((runtime + ".tmp").c_str(), runtime.c_str());

  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event watch{EPOLLIN, {.fd = listener}};
  ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &watch);
  std::unordered_map<int, Connection> connections;
  epoll_event ready[256];
  char buffer[16384];

  auto finish = [&](int fd) {
    ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    connections.erase(fd);
  };
  auto send_reply = [&](int fd, Connection& connection) {
    while (connection.sent < connection.reply.size()) {
      const ssize_t n = ::send(fd, connection.reply.data() + connection.sent,
                               connection.reply.size() - connection.sent, MSG_NOSIGNAL);
      if (n > 0) {
        connection.sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EAGAIN) {
        epoll_event out{EPOLLOUT, {.fd = fd}};
        ::epoll_ctl(poller, EPOLL_CTL_MOD, fd, &out);
        return;
      }
      break;
    }
    finish(fd);
  };

  for (;;) {
    const int count = ::epoll_wait(poller, ready, 256, -1);
    for (int i = 0; i < count; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == listener) {
        for (;;) {
          const int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (client < 0) break;
          connections[client] = {};
          epoll_event in{EPOLLIN, {.fd = client}};
          ::epoll_ctl(poller, EPOLL_CTL_ADD, client, &in);
        }
        continue;
      }
      auto found = connections.find(fd);
      if (found == connections.end()) continue;
      Connection& connection = found->second;
      if (!connection.reply.empty()) {
        send_reply(fd, connection);
        continue;
      }
      bool closed = false;
      for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          connection.request.append(buffer, static_cast<std::size_t>(n));
          continue;
        }
        closed = n == 0 || errno != EAGAIN;
        break;
      }
      if (complete(connection.request)) {
        connection.reply = answer_for(connection.request, token);
        send_reply(fd, connection);
      } else if (closed) {
        finish(fd);
      }
    }
  }
}
