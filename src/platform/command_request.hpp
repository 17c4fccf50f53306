#pragma once
// What the command path accepts, apart from the web engine that delivers it. A call is
// the application's own only when it comes from the application's top-level document:
// its origin is the application's (the engine names it in Origin for a request from
// another origin, a frame's "null" among them, and leaves Origin out of one from the
// same origin, whose Referer then names the sending document), its body is JSON (so no
// form post can make one), and it carries the key that only the bridge injected into
// that document holds (so a frame inside it cannot borrow the channel). Its body is one JSON value
// within the size and nesting bounds, naming no member of an object twice: which of two
// such members counts is not something the page and the shell should have to agree on.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/window_shell.hpp"

namespace tessavo::platform {

// Far above the page's largest real call; a longer body is refused before it is read whole.
inline constexpr std::size_t kMaxCallBodyBytes = 32 << 20;

// The request header that carries this run's key.
inline constexpr char kCallKeyHeader[] = "X-Tessavo-Key";

// This run's key: random, made on first use, handed to nobody but the bridge.
const std::string& command_call_key();

// The headers of one request on the command path; absent ones are empty.
struct CallRequestHeaders {
  std::optional<std::string_view> origin;
  std::optional<std::string_view> referer;
  std::optional<std::string_view> content_type;
  std::optional<std::string_view> key;
};

// Whether the request was sent by the bridge of a document of `app_origin`.
bool is_own_document_call(const CallRequestHeaders& headers, std::string_view app_origin);

// The body's JSON value, or a discarded value when it is not JSON, nests deeper than
// kMaxJsonNesting or names a member of one object twice.
Json parse_call_body(std::string_view text);

// The refusal of a body longer than kMaxCallBodyBytes.
std::string too_long_call_refusal();

// The answer to a caller that is_own_document_call refuses, whatever its body asks for.
std::string foreign_caller_refusal();

}  // namespace tessavo::platform
