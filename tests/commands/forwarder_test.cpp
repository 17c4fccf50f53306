// The forwarder against a scripted peer: the exact bytes it sends, how it reads the
// answer, and every way a request can fail.
#include "backend/forwarder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "commands/raw_peer.hpp"
#include "support/poll_loop.hpp"

namespace tessavo {
namespace {

using backend::BackendInfo;
using backend::BackendResponse;
using ::testing::HasSubstr;
using testing::RawPeer;
using ::testing::StartsWith;

std::string request_text(std::string_view method, std::string_view path, std::uint16_t port,
                         std::string_view length, std::string_view body) {
  return std::string(method) + " " + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer tok-123\r\nContent-Type: application/json\r\nContent-Length: " +
         std::string(length) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// The token here must match the Bearer value that request_text writes, or every exchange
// comparison fails.
BackendInfo info_for(std::uint16_t port) { return BackendInfo{"127.0.0.1", port, "tok-123", 42}; }

// One request from its start to its end, on a loop run by this thread (and on `pool`,
// when given, for a large reply).
Result<BackendResponse> forward_backend_request(const BackendInfo& info, std::string_view method,
                                                std::string_view path,
                                                const std::optional<std::string>& body,
                                                const backend::ForwardTimeouts& timeouts = {},
                                                platform::BlockingPool* pool = nullptr) {
  testing::PollLoop loop;
  // The callback may run on a pool thread while this thread polls `outcome` in run_until, so both
  // sides take this mutex.
  std::mutex mutex;
  std::optional<backend::ForwardOutcome> outcome;
  backend::start_backend_request(
      loop, info, method, path, body,
      [&](backend::ForwardOutcome ended) {
        std::scoped_lock lock(mutex);
        outcome = std::move(ended);
      },
      timeouts, pool);
  // The 90 second cap only bounds a hung request; when it runs out, `outcome` stays empty and the
  // early return below reports it.
  EXPECT_TRUE(loop.run_until(
      [&] {
        std::scoped_lock lock(mutex);
        return outcome.has_value();
      },
      std::chrono::seconds(90)));
  // Checked even on failure: after the callback, the forwarder is expected to have removed every
  // watch and timer it put on the loop.
  EXPECT_EQ(loop.pending(), 0u) << "the request left a watch or a timer behind";
  if (!outcome) return fail("the request never ended");
  // An outcome holding an error means the forwarder itself failed, which is distinct from a
  // request error; those travel inside the inner Result.
  if (!*outcome) return fail("the forwarder panicked: " + outcome->error().message);
  // Unwraps the outcome to the inner Result, so callers see either a BackendResponse or an
  // ordinary request error.
  return **outcome;
}

struct ExchangeCase {
  std::string name;
  // Lets gtest print a failing case by its name instead of dumping its raw bytes.
  friend void PrintTo(const ExchangeCase& c, std::ostream* out) { *out << c.name; }
  std::string method;
  std::string path;
  std::optional<std::string> body;
  std::string expected_length;  // Content-Length the request must announce
  std::string answer;           // what the peer sends back
  // Either the response the parser should build or the exact failure text; Result equality
  // compares both kinds.
  Result<BackendResponse> expected;
};

class ForwarderExchange : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(ForwarderExchange, SendsTheExactRequestAndReadsTheAnswer) {
  const auto& c = GetParam();
  // Without keep_open the peer closes after answering, so replies that give no length end at that
  // close.
  RawPeer peer({.answer = c.answer});
  auto result = forward_backend_request(info_for(peer.port()), c.method, c.path, c.body);

  auto requests = peer.requests();
  // One connection per request: a retry or a second connection would show up here as a second
  // entry.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0],
            request_text(c.method, c.path, peer.port(), c.expected_length, c.body.value_or("")));
  EXPECT_EQ(result, c.expected);
}

// Gives no Content-Length, so each body that follows it ends only when the peer closes.
const std::string kHeadOk = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";

// Each case is named by its first field. The cases expect the following. A body counts bytes, not
// characters. The path and query go out unchanged. The body starts after the first blank line
// only, and a reply with no separator still yields its status. A leading plus sign is accepted. A
// missing or out-of-range status fails, and the message quotes the head up to the separator.
// Invalid UTF-8 bytes each become U+FFFD. A chunked body of 7 and 3 bytes joins to 10, dropping
// the ";ext=1" extension and the trailer.
INSTANTIATE_TEST_SUITE_P(
    Table, ForwarderExchange,
    ::testing::Values(
        ExchangeCase{"NoBodyAnnouncesZeroAndEndsWithTheBlankLine", "GET", "/health", std::nullopt,
                     "0", kHeadOk + R"({"status":"ok"})",
                     BackendResponse{200, R"({"status":"ok"})"}},
        ExchangeCase{"TwoByteCharacterIsTwoBytesLong", "POST", "/notes", "\xC3\xA9", "2",
                     kHeadOk + "{}", BackendResponse{200, "{}"}},
        ExchangeCase{"EmptyBodyGiven", "POST", "/x", "", "0", kHeadOk, BackendResponse{200, ""}},
        ExchangeCase{"JsonBodySentUnchanged", "PUT", "/config?x=1&y=%20", R"({"a":[1,2]})", "11",
                     kHeadOk + "null", BackendResponse{200, "null"}},
        ExchangeCase{"NoContentHasAnEmptyBody", "DELETE", "/sessions/7", std::nullopt, "0",
                     "HTTP/1.1 204 No Content\r\n\r\n", BackendResponse{204, ""}},
        ExchangeCase{"ClientErrorIsAResponseToo", "GET", "/missing", std::nullopt, "0",
                     "HTTP/1.1 404 Not Found\r\n\r\n{\"detail\":\"no\"}",
                     BackendResponse{404, "{\"detail\":\"no\"}"}},
        ExchangeCase{"OnlyTheFirstBlankLineSplits", "GET", "/t", std::nullopt, "0",
                     "HTTP/1.1 200 OK\r\n\r\nfirst\r\n\r\nsecond\r\n\r\n",
                     BackendResponse{200, "first\r\n\r\nsecond\r\n\r\n"}},
        ExchangeCase{"NoSeparatorMeansNoBody", "GET", "/t", std::nullopt, "0", "HTTP/1.1 500 Oops",
                     BackendResponse{500, ""}},
        ExchangeCase{"StatusWithPlusSign", "GET", "/t", std::nullopt, "0",
                     "HTTP/1.1 +201 Created\r\n\r\n", BackendResponse{201, ""}},
        ExchangeCase{"StatusLineWithoutCodeShowsTheWholeHead", "GET", "/t", std::nullopt, "0",
                     "HTTP/1.1 OK\r\nServer: x\r\n\r\nbody",
                     fail("malformed backend response: HTTP/1.1 OK\r\nServer: x")},
        ExchangeCase{"StatusOutOfRange", "GET", "/t", std::nullopt, "0",
                     "HTTP/1.1 70000 Big\r\n\r\n",
                     fail("malformed backend response: HTTP/1.1 70000 Big")},
        ExchangeCase{"ClosedWithoutAnswer", "GET", "/t", std::nullopt, "0", "",
                     fail("malformed backend response: ")},
        ExchangeCase{"InvalidUtf8BecomesReplacementCharacters", "GET", "/t", std::nullopt, "0",
                     "HTTP/1.1 200 OK\r\n\r\nA\xFF"
                     "B\xC3",
                     BackendResponse{200, "A\uFFFDB\uFFFD"}},
        ExchangeCase{"ChunkedBodyIsJoined", "GET", "/t", std::nullopt, "0",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "7\r\n{\"a\":12\r\n3;ext=1\r\n34}\r\n0\r\nX-Trailer: 1\r\n\r\n",
                     BackendResponse{200, "{\"a\":1234}"}}),
    [](const auto& info) { return info.param.name; });

// Requests that never reach the peer.
struct RefusedCase {
  std::string name;
  friend void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }
  std::string host;
  std::string method;
  std::string path;
  // Only the prefix is pinned; the rest of the message is left free.
  std::string error_start;
};

class ForwarderRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ForwarderRefuses, BeforeConnecting) {
  const auto& c = GetParam();
  // The peer is ready to answer, so a request that wrongly got through would succeed and be
  // counted instead of failing for another reason.
  RawPeer peer({.answer = kHeadOk});
  auto result = forward_backend_request(BackendInfo{c.host, peer.port(), "tok-123", {}}, c.method,
                                        c.path, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith(c.error_start));
  // The peer's accept loop polls every 20 ms, so 100 ms leaves it time to count a connection made
  // just before the result came back.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let a stray connection show
  EXPECT_EQ(peer.connections(), 0);
}

// Taken together, the cases expect the host to be a numeric IPv4 address (names, bare IPv6 and
// empty are refused). They expect the path to start with "/" and hold no blank or line break, and
// the method to be non-empty with neither. All of this is checked before any connect.
INSTANTIATE_TEST_SUITE_P(
    Table, ForwarderRefuses,
    ::testing::Values(
        RefusedCase{"HostName", "localhost", "GET", "/health", "bad backend address: "},
        RefusedCase{"UnbracketedIpv6", "::1", "GET", "/health", "bad backend address: "},
        RefusedCase{"EmptyHost", "", "GET", "/health", "bad backend address: "},
        RefusedCase{"PathWithCrLf", "127.0.0.1", "GET", "/x HTTP/1.1\r\nX-Evil: 1\r\n\r\nGET /y",
                    "bad request: "},
        RefusedCase{"PathWithBlank", "127.0.0.1", "GET", "/a b", "bad request: "},
        RefusedCase{"PathWithoutSlash", "127.0.0.1", "GET", "health", "bad request: "},
        RefusedCase{"AbsoluteUrlPath", "127.0.0.1", "GET", "http://elsewhere/", "bad request: "},
        RefusedCase{"MethodWithLineBreak", "127.0.0.1", "GET\r\nX: y", "/", "bad request: "},
        RefusedCase{"MethodWithBlank", "127.0.0.1", "GET /", "/", "bad request: "},
        RefusedCase{"EmptyMethod", "127.0.0.1", "", "/", "bad request: "}),
    [](const auto& info) { return info.param.name; });

// A ten-million-byte host must still yield an error under 1,000 bytes, so the quoted host is
// expected to be cut.
TEST(Forwarder, AHugeHostIsQuotedCut) {
  auto result = forward_backend_request(BackendInfo{std::string(10'000'000, 'h'), 1, "tok", {}},
                                        "GET", "/health", std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("bad backend address: "));
  EXPECT_LT(result.error().size(), 1'000u);
}

TEST(Forwarder, NothingListeningIsAConnectFailure) {
  // closed_port binds a loopback port and releases it at once, so connecting there is refused.
  auto result =
      forward_backend_request(info_for(testing::closed_port()), "GET", "/health", std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("backend connect failed: "));
}

TEST(Forwarder, PeerThatNeverClosesIsAReadFailure) {
  // The head gives no length, so the reply could only end at a close that never comes; the 200 ms
  // read wait must end it.
  RawPeer peer({.answer = kHeadOk + "{}", .keep_open = true});
  backend::ForwardTimeouts quick;
  quick.read = std::chrono::milliseconds(200);
  auto result =
      forward_backend_request(info_for(peer.port()), "GET", "/health", std::nullopt, quick);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("backend read failed: "));
  // The request was sent in full: the failure comes while waiting for the end of the answer, not
  // while writing.
  EXPECT_EQ(peer.requests().size(), 1u);
}

// Replies whose head says where they end are finished there, without waiting for the
// backend to close (the peer here never does).
struct DeclaredEndCase {
  std::string name;
  friend void PrintTo(const DeclaredEndCase& c, std::ostream* out) { *out << c.name; }
  std::string method;
  std::string answer;
  BackendResponse expected;
};

class ForwarderDeclaredEnd : public ::testing::TestWithParam<DeclaredEndCase> {};

TEST_P(ForwarderDeclaredEnd, EndsTheReplyWithoutTheClose) {
  const auto& c = GetParam();
  RawPeer peer({.answer = c.answer, .keep_open = true});
  backend::ForwardTimeouts quick;
  // The read wait is 5 s but the request must finish within 2 s, so a reply that ended only by
  // timing out fails the elapsed check here.
  quick.read = std::chrono::seconds(5);
  const auto asked = std::chrono::steady_clock::now();
  auto result = forward_backend_request(info_for(peer.port()), c.method, "/t", std::nullopt, quick);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, c.expected);
}

// Each case is named by its first field. The cases expect the Content-Length name in any case,
// with blanks around its value, repeated with equal values, to be honoured. Bytes after the
// declared length are dropped. A 204 reply and any reply to HEAD end at the head whatever length
// they declare, e.g. 9 or 5000.
INSTANTIATE_TEST_SUITE_P(
    Table, ForwarderDeclaredEnd,
    ::testing::Values(
        DeclaredEndCase{"ContentLength", "GET",
                        "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}",
                        BackendResponse{200, "{\"ok\":true}"}},
        DeclaredEndCase{"ContentLengthAnyCaseRepeatedAlike", "GET",
                        "HTTP/1.1 200 OK\r\ncontent-length:  2 \r\nContent-Length: 2\r\n\r\n{}",
                        BackendResponse{200, "{}"}},
        DeclaredEndCase{"BytesPastTheLengthAreNotTheReplys", "GET",
                        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}HTTP/1.1 200 OK",
                        BackendResponse{200, "{}"}},
        DeclaredEndCase{"ZeroLength", "POST", "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
                        BackendResponse{201, ""}},
        DeclaredEndCase{"NoContentHasNoBody", "DELETE",
                        "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n",
                        BackendResponse{204, ""}},
        DeclaredEndCase{"HeadHasNoBody", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n",
                        BackendResponse{200, ""}}),
    [](const auto& info) { return info.param.name; });

// The answer goes to the caller before the connection is closed; whatever the caller then
// does, a panic included, the connection and its wait are let go of.
TEST(Forwarder, ACallerThatPanicsStillLetsGoOfTheConnection) {
  // Content-Length 2 ends the reply at "{}" while the peer keeps the connection open, so only the
  // forwarder can release it.
  RawPeer peer({.answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", .keep_open = true});
  testing::PollLoop loop;
  bool answered = false;
  backend::start_backend_request(loop, info_for(peer.port()), "GET", "/t", std::nullopt,
                                 [&](backend::ForwardOutcome outcome) {
                                   // True only when there was no forwarder failure and the inner
                                   // Result is a response.
                                   answered = outcome && *outcome;
                                   panic("the caller failed with the answer in hand");
                                 });
  // Both conditions are required: the answer arrived, and after the panic in the callback no watch
  // or timer is left on the loop.
  EXPECT_TRUE(
      loop.run_until([&] { return answered && loop.pending() == 0; }, std::chrono::seconds(10)))
      << "answered: " << answered << ", watches and timers left: " << loop.pending();
}

// Heads that declare no usable length: the reply still ends at the close.
TEST(Forwarder, WithoutAUsableLengthTheReplyEndsAtTheClose) {
  // These heads give conflicting lengths, a negative length, and a length together with chunked.
  // Each one is expected to be ignored, so the full "abc" must come back, not two bytes.
  for (const std::string head :
       {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: -2\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"}) {
    SCOPED_TRACE(head);
    const bool chunked = head.find("chunked") != std::string::npos;
    // For the chunked head the body is one 3-byte chunk and the last chunk, which decodes to "abc"
    // as well.
    RawPeer peer({.answer = head + (chunked ? "3\r\nabc\r\n0\r\n\r\n" : "abc")});
    auto result = forward_backend_request(info_for(peer.port()), "GET", "/t", std::nullopt);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (BackendResponse{200, "abc"}));
  }
}

TEST(Forwarder, ACloseBeforeTheDeclaredLengthIsAReadFailure) {
  RawPeer peer({.answer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"});
  auto result = forward_backend_request(info_for(peer.port()), "GET", "/t", std::nullopt);
  ASSERT_FALSE(result);
  // The exact counts are pinned: 3 bytes arrived after the head of a reply that declared 10.
  EXPECT_EQ(result.error(),
            "backend read failed: the connection closed after 3 of the 10 bytes the reply "
            "declared");
}

// One GET to `peer` on a loop run by this thread: its result (a panic as an error) and
// the thread it ended on.
struct LoopEnded {
  // The default stays when the loop stops before the callback runs, so the failure is visible
  // instead of an empty result.
  Result<BackendResponse> result = fail("no outcome");
  // Compared with the test thread's id to tell whether the outcome was delivered on the pool.
  std::thread::id ran_on;
};

LoopEnded forward_on_a_loop(const RawPeer& peer, const backend::ForwardTimeouts& timeouts,
                            platform::BlockingPool* pool) {
  testing::PollLoop loop;
  std::mutex mutex;
  bool ended = false;
  LoopEnded outcome;
  backend::start_backend_request(
      loop, info_for(peer.port()), "GET", "/large", std::nullopt,
      [&](backend::ForwardOutcome finished) {
        std::scoped_lock lock(mutex);
        outcome.ran_on = std::this_thread::get_id();
        // A forwarder failure is folded into an ordinary error with a "panic: " prefix, so one
        // Result carries both kinds.
        outcome.result =
            finished ? std::move(*finished) : fail("panic: " + finished.error().message);
        ended = true;
      },
      timeouts, pool);
  EXPECT_TRUE(loop.run_until([&] {
    std::scoped_lock lock(mutex);
    return ended;
  }));
  EXPECT_EQ(loop.pending(), 0u);
  // Taken so the read of `outcome` is ordered after the callback's writes, which may have happened
  // on a pool thread.
  std::scoped_lock lock(mutex);
  return outcome;
}

// A reply too large to read on the loop's thread is read on the pool, where the outcome
// is delivered; smaller ones and those without a pool stay on the loop's thread.
TEST(Forwarder, ALargeReplyIsReadOnThePool) {
  // 9 << 20 is 9,437,184 bytes, which fmt writes below as the hex chunk size 900000.
  const std::string data(9 << 20, 'a');  // more than two blocks when it comes without its length
  struct Case {
    const char* name;
    std::string answer;
    std::size_t body_size;
    bool with_pool;
    bool on_pool;
  };
  // The first two cases are large, with a length or chunked, and have a pool, so the outcome
  // should arrive off this thread. The same data without a pool, and a 2-byte body with a pool,
  // should stay on this thread.
  const Case cases[] = {
      {"large, with its length",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n" + data,
       data.size(), true, true},
      {"large, chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n", data.size()) + data + "\r\n0\r\n\r\n",
       data.size(), true, true},
      {"large, without a pool", kHeadOk + data, data.size(), false, false},
      {"small", kHeadOk + "{}", 2, true, false},
  };
  platform::BlockingPool pool(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer({.answer = c.answer});
    const auto ended = forward_on_a_loop(peer, {}, c.with_pool ? &pool : nullptr);
    ASSERT_TRUE(ended.result) << ended.result.error();
    EXPECT_EQ(ended.result->status, 200);
    EXPECT_EQ(ended.result->body.size(), c.body_size);
    // The loop runs on this thread, so a different thread id means the outcome was delivered on
    // the pool.
    EXPECT_EQ(ended.ran_on != std::this_thread::get_id(), c.on_pool);
  }
}

// A large reply read on the pool fails there as it would on the loop's thread.
TEST(Forwarder, ALargeReplyThatStopsShortFailsOnThePool) {
  // 1 << 20 is 1,048,576 bytes. The head below declares 1,048,586, so ten bytes never arrive.
  const std::string data(1 << 20, 'a');
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size() + 10) + "\r\n\r\n";
  struct Case {
    const char* name;
    bool keep_open;
    std::string error;
  };
  // When the peer closes, the expected message gives the exact byte counts. When it stays open,
  // the expected message is the 300 ms read timeout.
  const Case cases[] = {
      {"closed", false,
       fmt::format("backend read failed: the connection closed after {} of the {} bytes the "
                   "reply declared",
                   data.size(), data.size() + 10)},
      {"stalled", true, "backend read failed: read timed out after 300 ms"},
  };
  platform::BlockingPool pool(2);
  backend::ForwardTimeouts quick;
  quick.read = std::chrono::milliseconds(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer({.answer = head + data, .keep_open = c.keep_open});
    const auto ended = forward_on_a_loop(peer, quick, &pool);
    ASSERT_FALSE(ended.result);
    EXPECT_EQ(ended.result.error(), c.error);
    // Both failures are expected to be delivered on the pool, just as a success would be.
    EXPECT_NE(ended.ran_on, std::this_thread::get_id());
  }
}

// A reply that says it is longer than the shell takes fails as soon as its head says so,
// before the backend has sent it, whether or not a large one would go to the pool.
TEST(Forwarder, AReplyLongerThanTheShellTakesFailsAtItsHead) {
  // A declared length exactly equal to kMaxReplyBytes is already expected to be refused.
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(backend::kMaxReplyBytes) + "\r\n\r\n";
  platform::BlockingPool pool(2);
  for (const bool with_pool : {false, true}) {
    SCOPED_TRACE(with_pool ? "with a pool" : "without a pool");
    // Only 512 KiB is sent and the connection stays open, so the failure can come only from the
    // head. Waiting for the body would instead end in a read timeout.
    RawPeer peer({.answer = head + std::string(512 * 1024, 'a'), .keep_open = true});
    const auto ended = forward_on_a_loop(peer, {}, with_pool ? &pool : nullptr);
    ASSERT_FALSE(ended.result);
    EXPECT_EQ(ended.result.error(), "backend read failed: the reply is longer than 256 MiB");
  }
}

// Passes the address check only if the brackets are accepted; the connect to a released port then
// fails.
TEST(Forwarder, BracketedIpv6IsANumericAddress) {
  // Nothing listens on this port of ::1: the address parses, so the failure is the connect.
  auto result = forward_backend_request(BackendInfo{"[::1]", testing::closed_port(), "t", {}},
                                        "GET", "/", std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("backend connect failed: "));
}

// A listener that the kernel completes connections for but that never reads them, so a
// big enough request fills the socket's buffers and the write has to wait.
class DeafListener {
 public:
  DeafListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays zero, so bind picks a free one and getsockname below reads it back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  // Closing the listener drops any connections still waiting in its backlog.
  ~DeafListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(Forwarder, RequestTheBackendNeverReadsIsAWriteFailure) {
  DeafListener backend;
  backend::ForwardTimeouts quick;
  quick.write = std::chrono::milliseconds(200);
  // 64 << 20 is 67,108,864 bytes, which is meant to be more than the unread loopback buffers hold,
  // so the write must stall.
  const std::string body(64 << 20, 'x');
  auto result = forward_backend_request(info_for(backend.port()), "POST", "/upload", body, quick);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "backend write failed: write timed out after 200 ms");
}

// Sends its answer a few bytes at a time with pauses, each shorter than the read wait but
// together longer: the wait is per read, so the request still succeeds.
TEST(Forwarder, EachReadHasItsOwnWait) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::thread slow_backend([listener] {
    // Takes the single connection the forwarder opens.
    int connection = ::accept(listener, nullptr, nullptr);
    char request[4096];
    (void)::recv(connection, request, sizeof request, 0);  // unread bytes would reset the close
    const std::string answer = "HTTP/1.1 200 OK\r\n\r\nslow but steady";
    // The 34-byte answer goes out in six sends of at most 6 bytes, each after 120 ms. That is
    // about 720 ms in all, above the 400 ms read wait, while each gap stays below it.
    for (std::size_t at = 0; at < answer.size(); at += 6) {
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
      ::send(connection, answer.data() + at, std::min<std::size_t>(6, answer.size() - at),
             MSG_NOSIGNAL);
    }
    ::close(connection);
  });
  backend::ForwardTimeouts quick;
  quick.read = std::chrono::milliseconds(400);
  auto result =
      forward_backend_request(info_for(ntohs(address.sin_port)), "GET", "/", std::nullopt, quick);
  // Joined before the assertions: an ASSERT returning with the thread still joinable would call
  // std::terminate.
  slow_backend.join();
  ::close(listener);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (BackendResponse{200, "slow but steady"}));
}

TEST(Forwarder, ManyRequestsInFlightOnOneLoop) {
  RawPeer peer({.answer = kHeadOk + "{\"ok\":true}"});
  testing::PollLoop loop;
  // 64 requests at once; the peer serves them one at a time from a backlog of 128.
  constexpr int kRequests = 64;
  std::vector<std::optional<backend::ForwardOutcome>> outcomes(kRequests);
  for (auto& outcome : outcomes)
    backend::start_backend_request(loop, info_for(peer.port()), "GET", "/health", std::nullopt,
                                   [&outcome](backend::ForwardOutcome ended) { outcome = ended; });
  ASSERT_TRUE(loop.run_until([&] {
    return std::ranges::all_of(outcomes, [](const auto& outcome) { return outcome.has_value(); });
  }));
  for (const auto& outcome : outcomes) {
    // No request may end in a forwarder failure.
    ASSERT_TRUE(*outcome);
    EXPECT_EQ(**outcome, (BackendResponse{200, "{\"ok\":true}"}));
  }
  // Each request reached the peer on its own connection.
  EXPECT_EQ(peer.requests().size(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(loop.pending(), 0u);
}

// The answer parser alone, for the framing cases a peer makes tedious.
struct ParseCase {
  std::string name;
  friend void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }
  std::string bytes;
  Result<BackendResponse> expected;
};

class ForwarderParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ForwarderParse, ReadsStatusAndBody) {
  // Calls the parser directly on fixed bytes, with no socket or loop involved.
  EXPECT_EQ(backend::parse_backend_response(GetParam().bytes), GetParam().expected);
}

// Each case is named by its first field. The cases expect a status line ending in a bare LF, runs
// of blanks or tabs, and leading zeros to be accepted, with 0200 read as 200. A negative status or
// a missing status is refused. Chunked is recognised in any case, and only as the last coding.
// Sizes are hex: "A" is 10. A character split across chunks is joined before UTF-8 checks. A
// truncated body or a missing last chunk fails, a bad size line is quoted, and header text inside
// the body is left alone.
INSTANTIATE_TEST_SUITE_P(
    Table, ForwarderParse,
    ::testing::Values(
        ParseCase{"LineFeedOnlyStatusLine", "HTTP/1.1 200 OK\nX: y\r\n\r\nb",
                  BackendResponse{200, "b"}},
        ParseCase{"RunsOfWhiteSpace", "HTTP/1.1 \t 302   Found\r\n\r\n", BackendResponse{302, ""}},
        ParseCase{"LeadingZeros", "HTTP/1.1 0200 OK\r\n\r\n", BackendResponse{200, ""}},
        ParseCase{"NegativeStatus", "HTTP/1.1 -1 X\r\n\r\n",
                  fail("malformed backend response: HTTP/1.1 -1 X")},
        ParseCase{"StatusLineAlone", "HTTP/1.1\r\n\r\nbody",
                  fail("malformed backend response: HTTP/1.1")},
        ParseCase{"ChunkedNameAndValueAnyCase",
                  "HTTP/1.1 200 OK\r\ntransfer-encoding:  Chunked \r\n\r\n2\r\nhi\r\n0\r\n\r\n",
                  BackendResponse{200, "hi"}},
        ParseCase{"ChunkedAfterAnotherCoding",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
                  BackendResponse{200, "z"}},
        ParseCase{"ChunkedNotLastIsLeftAlone",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n1\r\nz\r\n0\r\n\r\n",
                  BackendResponse{200, "1\r\nz\r\n0\r\n\r\n"}},
        ParseCase{"ChunkedHexSizes",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "A\r\n0123456789\r\n0\r\n\r\n",
                  BackendResponse{200, "0123456789"}},
        ParseCase{"ChunkSplitsACharacter",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "1\r\n\xC3\r\n1\r\n\xA9\r\n0\r\n\r\n",
                  BackendResponse{200, "\xC3\xA9"}},
        ParseCase{"ChunkedCutShort",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc",
                  fail("backend read failed: the chunked body ended early")},
        ParseCase{"ChunkedWithoutLastChunk",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n",
                  fail("backend read failed: the chunked body ended early")},
        ParseCase{"ChunkedBadSize",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
                  fail("backend read failed: bad chunk size line \"zz\"")},
        ParseCase{"TransferEncodingInBodyIgnored",
                  "HTTP/1.1 200 OK\r\n\r\nTransfer-Encoding: chunked\r\n",
                  BackendResponse{200, "Transfer-Encoding: chunked\r\n"}}),
    [](const auto& info) { return info.param.name; });

TEST(Forwarder, ResponseSerialisesStatusThenBody) {
  // Status comes first and the body is a JSON string with its quotes escaped; the non-ASCII
  // character is expected to pass through unescaped.
  EXPECT_EQ(backend::serialize_backend_response({404, "{\"a\":\"é\"}"}),
            R"({"status":404,"body":"{\"a\":\"é\"}"})");
}

}  // namespace
}  // namespace tessavo
