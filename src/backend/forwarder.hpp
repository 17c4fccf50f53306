#pragma once
// Carries one request of the page to the backend: a fresh loopback connection, one
// HTTP/1.1 request with the bearer token, read to the end, split into status and body.
// The socket never blocks: the caller's event loop says when it can go on, so no thread
// waits for the backend and no thread hands the request to another.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/backend_state.hpp"
#include "common/result.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/io_loop.hpp"

namespace tessavo::backend {

struct BackendResponse {
  std::uint16_t status = 0;
  std::string body;
  bool operator==(const BackendResponse&) const = default;
};

// {"status","body"} in that order; the second form takes the body over rather than copy
// it, which for a long reply saves its size.
nlohmann::ordered_json to_json(const BackendResponse& response);
nlohmann::ordered_json to_json(BackendResponse&& response);
// The compact reply form of to_json.
std::string serialize_backend_response(const BackendResponse& response);

struct ForwardTimeouts {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds write{10000};  // per write
  std::chrono::milliseconds read{60000};   // per read
};

// The whole request text. Refuses (before anything is sent) a method that is not an HTTP
// token and a path that does not start with "/" or holds a blank or control character,
// so nothing from the page can add a header line or a second request.
Result<std::string> build_backend_request(const BackendInfo& info, std::string_view method,
                                          std::string_view path,
                                          const std::optional<std::string>& body);

// Everything the backend sent: the status of the first line and the text after the first
// blank line (de-chunked when the head declares chunked transfer coding), with invalid
// UTF-8 replaced by U+FFFD.
Result<BackendResponse> parse_backend_response(std::string_view bytes);

// How long the body after `head` (the text before the first blank line) is, when the head
// says so: 0 for a reply to HEAD and for statuses 1xx, 204 and 304; else the value of its
// Content-Length when it has one valid value and no chunked transfer coding. Without it the
// body ends where the backend closes the connection.
std::optional<std::size_t> declared_body_length(std::string_view head, std::string_view method);

// The forwarder itself panicked (a fault in the shell, already reported by the hook).
struct ForwardPanicked {
  std::string message;
};

// What one forwarded request ends with: the backend's answer or the forwarder's error
// text (the Result), or the panic that ended it.
using ForwardOutcome = std::expected<Result<BackendResponse>, ForwardPanicked>;
using ForwardDone = std::function<void(ForwardOutcome outcome)>;

// Sends the request on a non-blocking socket watched by `loop`, on whose thread this is
// called, and reads the reply up to the end its head declares, or else to the backend's
// close, a slice at a time so that the loop goes on with its other work meanwhile. `done`
// runs exactly once: on the loop's thread, possibly before this returns (a request refused
// before anything is sent), or, for a reply larger than kInlineReplyBytes when a `pool` is
// given, on a thread of that pool, which reads the reply (and on which `done` should
// finish its own work on it) so that the loop never spends long on one. Error texts: "bad
// request: …", "bad backend address: …", "backend connect failed: …", "backend write
// failed: …", "backend read failed: …" (also for a reply longer than kMaxReplyBytes),
// "malformed backend response: {head}".
void start_backend_request(platform::IoLoop& loop, const BackendInfo& info, std::string_view method,
                           std::string_view path, const std::optional<std::string>& body,
                           ForwardDone done, const ForwardTimeouts& timeouts = {},
                           platform::BlockingPool* pool = nullptr);

// The longest reply taken from the backend, head and body: the page could not be handed a
// longer one (its long replies are held within this bound too), and a backend that sends
// without end must not make the shell hold without end.
inline constexpr std::size_t kMaxReplyBytes = 256 << 20;

// Replies up to this size are read on the loop's thread: for them the hop to the pool
// and back would cost more than it saves.
inline constexpr std::size_t kInlineReplyBytes = 256 * 1024;

}  // namespace tessavo::backend
