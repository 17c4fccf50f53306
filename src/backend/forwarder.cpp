// The network side of the forwarder: one fresh TCP connection per request, numeric
// addresses only, bounded connect, write and read waits, and a socket that never blocks.
// Each request is a small state machine driven by the caller's event loop: connect, send
// everything, read to the end the reply's head declares (else to the peer's close), parse.
// Reading takes at most one slice per turn of the loop, and a large reply is parsed on the
// pool, so that one big reply never holds up the loop's other work.
#include "backend/forwarder.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <semaphore>
#include <utility>
#include <vector>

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
// How much of a reply one turn of the loop reads, and in what pieces.
constexpr std::size_t kReadSlice = 256 * 1024;
constexpr std::size_t kReadPiece = 64 * 1024;
// Memory set aside at once for a body of declared length; a larger one grows as it comes,
// so that a wrong length cannot make the shell claim a huge block before any byte arrived.
constexpr std::size_t kMostReservedAtOnce = 64 << 20;

// Large replies read and handed on at the same time, at most.
constexpr std::ptrdiff_t kLargeRepliesAtOnce = 2;

// Blocks after the first hold this much each.
constexpr std::size_t kLaterBlock = 4 << 20;

// A reply's blocks as one text.
std::string joined(std::string first, std::vector<std::string> later) {
  if (later.empty()) return first;
  std::size_t size = first.size();
  for (const auto& block : later) size += block.size();
  first.reserve(size);
  for (const auto& block : later) first += block;
  return first;
}

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(IoLoop& loop, platform::BlockingPool* pool, std::string request, std::string method,
           const ForwardTimeouts& timeouts, ForwardDone done)
      : loop_(loop),
        pool_(pool),
        request_(std::move(request)),
        method_(std::move(method)),
        timeouts_(timeouts),
        done_(std::move(done)) {}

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
        return fail_with(read_timeout_error());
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
    char piece[kReadPiece];
    for (std::size_t taken = 0; taken < kReadSlice;) {
      const ssize_t count = ::recv(socket_.get(), piece, sizeof piece, 0);
      if (count > 0) {
        keep(piece, static_cast<std::size_t>(count));
        taken += static_cast<std::size_t>(count);
        start_deadline(timeouts_.read);
        if (reply_complete()) return finish_reply();
        if (too_long()) return fail_with(too_long_error());
        if (pool_ != nullptr && kept() > kInlineReplyBytes) return read_rest_on_pool();
        continue;
      }
      if (count == 0) return finish_at_close();
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      return fail_with("backend read failed: " + os_error_text(errno));
    }
    // The rest waits for the loop's next turn (the watch is still ready then).
  }

  std::size_t kept() const { return received_.size() + later_size_; }

  // A large reply is read to its end on the pool: copying megabytes out of the socket and
  // into fresh memory on the loop's thread held up every other call of the page.
  void read_rest_on_pool() {
    finished_ = true;
    stop_waiting();
    complete_on_pool([self = shared_from_this()] {
      auto outcome = self->read_rest(self->socket_.get());
      self->socket_ = platform::Fd();
      return outcome;
    });
  }

  // Runs `job` on the pool; its outcome, or its panic, then goes to `done`. Only a few
  // run at once, each from its first read to the end of `done`: at its peak a large reply
  // is held several times over (received, its body, the caller's reply text and its
  // parts), so many at once would make the shell hold many times their size.
  void complete_on_pool(std::function<Result<BackendResponse>()> job) {
    // Job and `done` run one after the other on the same thread; a job cancelled at
    // shutdown never took its slot.
    auto slot = std::make_shared<SlotHold>();
    pool_->spawn_blocking<Result<BackendResponse>>(
        [job = std::move(job), slot] {
          slot->take();
          return job();
        },
        [done = std::move(done_),
         slot](std::expected<Result<BackendResponse>, std::string> parsed) {
          const SlotHold::GiveBackOnExit give_back{*slot};  // however `done` ends
          if (!parsed) return done(std::unexpected(ForwardPanicked{std::move(parsed.error())}));
          done(std::move(*parsed));
        });
  }

  // One of kLargeRepliesAtOnce slots, once taken given back when let go of.
  class SlotHold {
   public:
    SlotHold() = default;
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;
    ~SlotHold() { give_back(); }
    void take() {
      slots().acquire();
      taken_ = true;
    }
    void give_back() {
      if (std::exchange(taken_, false)) slots().release();
    }
    struct GiveBackOnExit {
      SlotHold& slot;
      ~GiveBackOnExit() { slot.give_back(); }
    };

   private:
    static std::counting_semaphore<>& slots() {
      static std::counting_semaphore<> slots(kLargeRepliesAtOnce);
      return slots;
    }
    bool taken_ = false;
  };

  // On the pool: the rest of the reply, each read waiting at most the read timeout. The
  // loop no longer knows the exchange, so its state is this thread's alone.
  Result<BackendResponse> read_rest(int socket) {
    const int flags = ::fcntl(socket, F_GETFL);
    const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(timeouts_.read);
    const timeval timeout{.tv_sec = static_cast<time_t>(wait.count() / 1'000'000),
                          .tv_usec = static_cast<suseconds_t>(wait.count() % 1'000'000)};
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
      return fail("backend read failed: " + os_error_text(errno));
    char piece[kReadPiece];
    while (!reply_complete()) {
      const ssize_t count = ::recv(socket, piece, sizeof piece, 0);
      if (count > 0) {
        keep(piece, static_cast<std::size_t>(count));
        if (too_long()) return fail(too_long_error());
        continue;
      }
      if (count == 0) {
        if (body_start_ && body_length_) return fail(closed_early_error());
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(read_timeout_error());
      return fail("backend read failed: " + os_error_text(errno));
    }
    return parse_backend_response(joined(std::move(received_), std::move(later_)));
  }

  // Whether the reply is, or declares itself, longer than the shell takes.
  bool too_long() const {
    return kept() > kMaxReplyBytes ||
           (body_length_ &&
            *body_length_ > kMaxReplyBytes - std::min(*body_start_, kMaxReplyBytes));
  }

  static std::string too_long_error() {
    return fmt::format("backend read failed: the reply is longer than {} MiB",
                       kMaxReplyBytes >> 20);
  }

  std::string read_timeout_error() const {
    return fmt::format("backend read failed: read timed out after {} ms", timeouts_.read.count());
  }

  std::string closed_early_error() const {
    return fmt::format(
        "backend read failed: the connection closed after {} of the {} bytes the reply "
        "declared",
        received_.size() - *body_start_, *body_length_);
  }

  // Adds received bytes to the reply. Past its head, a reply that outgrows the room set
  // aside goes on in further blocks: one ever-growing block would copy all of itself on
  // every growth, on the loop's thread.
  void keep(const char* data, std::size_t size) {
    const bool fits = received_.size() + size <= received_.capacity();
    if (later_.empty() && (fits || !body_start_)) {
      received_.append(data, size);
      return;
    }
    if (later_.empty() || later_.back().size() + size > later_.back().capacity()) {
      later_.emplace_back();
      later_.back().reserve(std::max(kLaterBlock, size));
    }
    later_.back().append(data, size);
    later_size_ += size;
  }

  // Whether the reply has reached the end its head declares; once the head is in, the
  // body's length is known (or known to end at the close).
  bool reply_complete() {
    if (!body_start_) {
      const auto blank = received_.find("\r\n\r\n", searched_);
      if (blank == std::string::npos) {
        searched_ = received_.size() < 3 ? 0 : received_.size() - 3;
        return false;
      }
      body_start_ = blank + 4;
      body_length_ = declared_body_length(std::string_view(received_).substr(0, blank), method_);
      if (body_length_)
        received_.reserve(*body_start_ + std::min(*body_length_, kMostReservedAtOnce));
    }
    // A declared length fits the room set aside for it, so such a reply is one block.
    if (!body_length_ || received_.size() < *body_start_ + *body_length_) return false;
    received_.resize(*body_start_ + *body_length_);  // anything after it is not the reply's
    return true;
  }

  // The peer closed: the reply ends here, unless its head declared more.
  void finish_at_close() {
    if (body_start_ && body_length_) return fail_with(closed_early_error());
    finish_reply();
  }

  // Parses the reply: here when it is small, else on the pool, where `done` then runs.
  void finish_reply() {
    if (pool_ == nullptr || kept() <= kInlineReplyBytes)
      return finish(parse_backend_response(joined(std::move(received_), std::move(later_))));
    finished_ = true;
    release_io();
    complete_on_pool([first = std::move(received_), later = std::move(later_)]() mutable {
      return parse_backend_response(joined(std::move(first), std::move(later)));
    });
  }

  void fail_with(std::string error) { finish(Result<BackendResponse>(fail(std::move(error)))); }

  void finish(ForwardOutcome outcome) {
    if (finished_) return;
    finished_ = true;
    auto done = std::move(done_);
    // The answer goes out first: closing the connection is not on the caller's way. The
    // connection is let go of whatever `done` does, a panic included.
    struct ReleaseAfter {
      Exchange& exchange;
      ~ReleaseAfter() { exchange.release_io(); }
    } release_after{*this};
    done(std::move(outcome));
  }

  // Ends the watch and the deadline.
  void stop_waiting() {
    if (watch_) loop_.cancel(*watch_);
    if (timer_) loop_.cancel(*timer_);
    watch_.reset();
    timer_.reset();
  }

  // Ends the watch, the deadline and the connection.
  void release_io() {
    stop_waiting();
    socket_ = platform::Fd();
  }

  IoLoop& loop_;
  platform::BlockingPool* const pool_;
  const std::string request_;
  const std::string method_;
  const ForwardTimeouts timeouts_;
  ForwardDone done_;
  platform::Fd socket_;
  Phase phase_ = Phase::Connecting;
  std::size_t sent_ = 0;
  std::string received_;
  std::vector<std::string> later_;  // the blocks after the first, when there are any
  std::size_t later_size_ = 0;
  std::size_t searched_ = 0;  // where the search for the blank line goes on
  std::optional<std::size_t> body_start_;
  std::optional<std::size_t> body_length_;
  std::optional<IoLoop::Id> watch_;
  IoLoop::Interest watching_ = IoLoop::kWritable;
  std::optional<IoLoop::Id> timer_;
  Clock::time_point deadline_{};
  bool finished_ = false;
};

}  // namespace

void start_backend_request(IoLoop& loop, const BackendInfo& info, std::string_view method,
                           std::string_view path, const std::optional<std::string>& body,
                           ForwardDone done, const ForwardTimeouts& timeouts,
                           platform::BlockingPool* pool) {
  auto request = build_backend_request(info, method, path, body);
  if (!request) return done(Result<BackendResponse>(std::unexpected(std::move(request.error()))));
  auto address = parse_socket_address(info.host, info.port);
  if (!address)
    return done(Result<BackendResponse>(fail("bad backend address: " + address.error())));
  std::make_shared<Exchange>(loop, pool, std::move(*request), std::string(method), timeouts,
                             std::move(done))
      ->begin(*address);
}

}  // namespace tessavo::backend
