#pragma once
// Carries one request of the page to the backend: a fresh loopback connection, one
// HTTP/1.1 request with the bearer token, read to the end, split into status and body.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/backend_state.hpp"
#include "common/result.hpp"

namespace tessavo::backend {

struct BackendResponse {
  std::uint16_t status = 0;
  std::string body;
  bool operator==(const BackendResponse&) const = default;
};

// {"status","body"} in that order.
nlohmann::ordered_json to_json(const BackendResponse& response);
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

// Everything the backend sent, up to its close: the status of the first line and the
// text after the first blank line (de-chunked when the head declares chunked transfer
// coding), with invalid UTF-8 replaced by U+FFFD.
Result<BackendResponse> parse_backend_response(std::string_view bytes);

// Errors: "bad request: …", "bad backend address: …", "backend connect failed: …",
// "backend write failed: …", "backend read failed: …", "malformed backend response: {head}".
Result<BackendResponse> forward_backend_request(const BackendInfo& info, std::string_view method,
                                                std::string_view path,
                                                const std::optional<std::string>& body,
                                                const ForwardTimeouts& timeouts = {});

}  // namespace tessavo::backend
