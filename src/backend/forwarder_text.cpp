// The text side of the forwarder: the request it sends and how the reply is read.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "backend/forwarder.hpp"
#include "common/text.hpp"

namespace tessavo::backend {

namespace {

bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_blank_or_control(unsigned char c) { return c <= 0x20 || c == 0x7f; }

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// One line of `text` from `pos`, without its line feed and one carriage return before it;
// `pos` moves past the line feed. nullopt when no line feed follows.
std::optional<std::string_view> take_line(std::string_view text, std::size_t& pos) {
  auto end = text.find('\n', pos);
  if (end == std::string_view::npos) return std::nullopt;
  auto line = text.substr(pos, end - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = end + 1;
  return line;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    if (i > start) pieces.push_back(text.substr(start, i - start));
  }
  return pieces;
}

// Decimal digits only, whole, within the range of T.
template <class T>
std::optional<T> parse_decimal(std::string_view digits) {
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  T value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> parse_status_code(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  return parse_decimal<std::uint16_t>(piece);
}

// The status of the head's first line, the code being its second whitespace-separated piece.
std::optional<std::uint16_t> status_of(std::string_view head) {
  auto first_line = head.substr(0, head.find('\n'));
  if (first_line.ends_with('\r')) first_line.remove_suffix(1);
  auto pieces = split_whitespace(first_line);
  if (pieces.size() < 2) return std::nullopt;
  return parse_status_code(pieces[1]);
}

// Calls `on_header(lower-case name, trimmed value)` for each header line of `head`.
template <class OnHeader>
void for_each_header(std::string_view head, OnHeader on_header) {
  std::size_t pos = head.find('\n');  // header lines follow the status line
  while (pos != std::string_view::npos) {
    auto end = head.find('\n', pos + 1);
    auto header = head.substr(pos + 1, end == std::string_view::npos ? end : end - pos - 1);
    pos = end;
    auto colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    on_header(ascii_lower(trim_ascii(header.substr(0, colon))),
              trim_ascii(header.substr(colon + 1)));
  }
}

// True when the last transfer coding the head declares is "chunked".
bool declares_chunked(std::string_view head) {
  std::optional<std::string> last_coding;
  for_each_header(head, [&](const std::string& name, std::string_view value) {
    if (name != "transfer-encoding") return;
    auto comma = value.rfind(',');
    if (comma != std::string_view::npos) value = value.substr(comma + 1);
    last_coding = ascii_lower(trim_ascii(value));
  });
  return last_coding == "chunked";
}

// The data of a chunked body; trailers after the last chunk are dropped.
Result<std::string> dechunk(std::string_view body) {
  std::string data;
  std::size_t pos = 0;
  for (;;) {
    auto size_line = take_line(body, pos);
    if (!size_line) return fail("backend read failed: the chunked body ended early");
    auto digits = trim_ascii(size_line->substr(0, size_line->find(';')));
    std::size_t size = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
      return fail(
          fmt::format("backend read failed: bad chunk size line \"{}\"", excerpt(*size_line)));
    if (size == 0) return data;
    if (body.size() - pos < size) return fail("backend read failed: the chunked body ended early");
    data.append(body.substr(pos, size));
    pos += size;
    auto after = take_line(body, pos);
    if (!after || !after->empty())
      return fail("backend read failed: a chunk is not followed by a line break");
  }
}

}  // namespace

nlohmann::ordered_json to_json(const BackendResponse& response) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = response.status;
  out["body"] = response.body;
  return out;
}

nlohmann::ordered_json to_json(BackendResponse&& response) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = response.status;
  out["body"] = std::move(response.body);
  return out;
}

std::string serialize_backend_response(const BackendResponse& response) {
  return to_json(response).dump();
}

Result<std::string> build_backend_request(const BackendInfo& info, std::string_view method,
                                          std::string_view path,
                                          const std::optional<std::string>& body) {
  if (method.empty() || !std::ranges::all_of(method, is_token_char))
    return fail(
        fmt::format("bad request: the method \"{}\" is not an HTTP token", excerpt(method)));
  if (!path.starts_with('/'))
    return fail(
        fmt::format("bad request: the path \"{}\" does not start with \"/\"", excerpt(path)));
  if (std::ranges::any_of(path, is_blank_or_control))
    return fail("bad request: the path holds a blank or a control character");

  std::string_view payload = body ? std::string_view(*body) : std::string_view();
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: {}:{}\r\nAuthorization: Bearer {}\r\nContent-Type: "
      "application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      method, path, info.host, info.port, info.token, payload.size(), payload);
}

std::optional<std::size_t> declared_body_length(std::string_view head, std::string_view method) {
  auto status = status_of(head);
  if (method == "HEAD" || (status && (*status / 100 == 1 || *status == 204 || *status == 304)))
    return 0;
  if (declares_chunked(head)) return std::nullopt;
  // Every Content-Length line must hold the same valid number; anything else is ignored,
  // and the body then ends at the close as it always could.
  std::optional<std::size_t> length;
  bool conflicting = false;
  for_each_header(head, [&](const std::string& name, std::string_view value) {
    if (name != "content-length") return;
    auto parsed = parse_decimal<std::size_t>(value);
    if (!parsed || (length && *length != *parsed)) conflicting = true;
    length = parsed;
  });
  if (conflicting) return std::nullopt;
  return length;
}

Result<BackendResponse> parse_backend_response(std::string_view bytes) {
  // The separator is plain ASCII, so splitting the bytes before decoding them gives the
  // same parts as decoding first; chunk sizes count bytes, so the body is decoded last.
  auto blank = bytes.find("\r\n\r\n");
  std::string head = lossy_utf8(bytes.substr(0, blank));
  std::string_view raw_body =
      blank == std::string_view::npos ? std::string_view() : bytes.substr(blank + 4);

  auto status = status_of(head);
  if (!status) return fail("malformed backend response: " + excerpt(head));

  if (!declares_chunked(head)) return BackendResponse{*status, lossy_utf8(raw_body)};
  auto data = dechunk(raw_body);
  if (!data) return std::unexpected(std::move(data.error()));
  return BackendResponse{*status, lossy_utf8(*data)};
}

}  // namespace tessavo::backend
