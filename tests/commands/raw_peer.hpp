#pragma once
// A scripted HTTP peer on 127.0.0.1 for the forwarder's tests: it accepts connections,
// records the bytes of each request (its head and the announced Content-Length) and
// answers with the bytes the test gave, then closes, or keeps the connection open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessavo::testing {

class RawPeer {
 public:
  struct Options {
    std::string answer;
    bool keep_open = false;  // answer, then hold the connection until the peer is dropped
  };

  explicit RawPeer(Options options) : options_(std::move(options)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~RawPeer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }

  // Every request received so far, in arrival order.
  std::vector<std::string> requests() const {
    std::scoped_lock lock(mutex_);
    return requests_;
  }

  // Connections accepted so far.
  int connections() const { return connections_; }

 private:
  void serve() {
    std::vector<int> held;
    while (!stop_) {
      pollfd watch{listener_, POLLIN, 0};
      if (::poll(&watch, 1, 20) <= 0) continue;
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      ++connections_;
      std::string request = read_request(connection);
      {
        std::scoped_lock lock(mutex_);
        requests_.push_back(request);
      }
      ::send(connection, options_.answer.data(), options_.answer.size(), MSG_NOSIGNAL);
      if (options_.keep_open)
        held.push_back(connection);
      else
        ::close(connection);
    }
    for (int connection : held) ::close(connection);
  }

  // The head up to the blank line, then as many body bytes as Content-Length announces.
  std::string read_request(int connection) {
    std::string data;
    char buffer[4096];
    std::size_t expected = std::string::npos;
    while (!stop_) {
      if (expected == std::string::npos) {
        auto blank = data.find("\r\n\r\n");
        if (blank != std::string::npos)
          expected = blank + 4 + content_length(data.substr(0, blank));
      }
      if (expected != std::string::npos && data.size() >= expected) break;
      pollfd watch{connection, POLLIN, 0};
      if (::poll(&watch, 1, 20) <= 0) continue;
      auto count = ::recv(connection, buffer, sizeof buffer, 0);
      if (count <= 0) break;
      data.append(buffer, static_cast<std::size_t>(count));
    }
    return data;
  }

  static std::size_t content_length(const std::string& head) {
    const std::string name = "\r\nContent-Length: ";
    auto at = head.find(name);
    if (at == std::string::npos) return 0;
    return std::stoul(head.substr(at + name.size()));
  }

  Options options_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// A loopback port where nothing listens (bound once, then released).
inline std::uint16_t closed_port() {
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

}  // namespace tessavo::testing
