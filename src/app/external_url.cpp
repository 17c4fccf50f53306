#include "app/external_url.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "common/text.hpp"

namespace tessavo::app {
namespace {

// The code point of the well-formed UTF-8 sequence at `at`, which it steps over.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t point = length == 1 ? lead : lead & (0x7F >> length);
  for (int k = 1; k < length; ++k) point = (point << 6) | (byte(at + k) & 0x3F);
  at += static_cast<std::size_t>(length);
  return point;
}

// Unicode's control characters (Cc) and white space.
bool is_control_or_blank(char32_t c) {
  if (c <= 0x20 || (c >= 0x7F && c <= 0xA0)) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  switch (c) {
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded, ASCII letters lowered: how a mail program reads a field name.
std::string field_name(std::string_view raw) {
  std::string name;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      const int high = hex_value(raw[i + 1]);
      const int low = hex_value(raw[i + 2]);
      if (high >= 0 && low >= 0) {
        name.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    name.push_back(raw[i]);
  }
  return ascii_lower(name);
}

constexpr std::array<std::string_view, 5> kMailFields = {"to", "cc", "bcc", "subject", "body"};

Status check_mail_fields(std::string_view operation, std::string_view url) {
  const auto query = url.find('?');
  if (query == std::string_view::npos) return {};
  std::string_view rest = url.substr(query + 1);
  while (!rest.empty()) {
    const auto end = rest.find('&');
    const std::string_view field = rest.substr(0, end);
    if (!field.empty()) {
      const std::string name = field_name(field.substr(0, field.find('=')));
      bool known = false;
      for (const auto allowed : kMailFields) known = known || name == allowed;
      if (!known)
        return fail(std::string(operation) +
                    ": a mail link may fill in only to, cc, bcc, subject and body, not " +
                    excerpt(name));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

}  // namespace

Status check_external_url(std::string_view operation, std::string_view url) {
  if (!is_valid_utf8(url))
    return fail(std::string(operation) + ": the URL is not valid UTF-8 text");
  for (std::size_t at = 0; at < url.size();)
    if (is_control_or_blank(next_code_point(url, at)))
      return fail(std::string(operation) +
                  ": the URL holds a control character or a blank, so it is not one link");
  if (ascii_lower(url.substr(0, 7)) == "mailto:") return check_mail_fields(operation, url);
  return {};
}

}  // namespace tessavo::app
