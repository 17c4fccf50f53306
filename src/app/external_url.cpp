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

// Percent escapes decoded: the bytes a handler reads.
std::string percent_decoded(std::string_view raw) {
  std::string bytes;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      const int high = hex_value(raw[i + 1]);
      const int low = hex_value(raw[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(raw[i]);
  }
  return bytes;
}

// Unicode's Bidi_Control characters, in UTF-8: the Arabic letter mark, the left-to-right
// and right-to-left marks, the embeddings and overrides and the isolates. They reorder how
// the rest of a link is drawn, so it can show one place and lead to another.
constexpr std::array<std::string_view, 12> kBidiControls = {
    "\u061C", "\u200E", "\u200F", "\u202A", "\u202B", "\u202C",
    "\u202D", "\u202E", "\u2066", "\u2067", "\u2068", "\u2069",
};

bool holds_bidi_control(std::string_view url) {
  const std::string bytes = percent_decoded(url);
  for (const auto control : kBidiControls)
    if (bytes.find(control) != std::string::npos) return true;
  return false;
}

constexpr std::array<std::string_view, 5> kMailFields = {"to", "cc", "bcc", "subject", "body"};

bool is_mail_field(std::string_view name) {
  for (const auto allowed : kMailFields)
    if (name == allowed) return true;
  return false;
}

// Mail programs split a mail link at "?", "&" and ";" alike, before the "?" as after it,
// and fill in a header for every "name=value" piece; before the first "?" a piece without
// "=" is a recipient, after it the whole piece is a name. Names are read as mail programs
// read them (escapes decoded, any case); values stay encoded, so an escaped "&" in a body
// is text, not a separator.
Status check_mail_fields(std::string_view operation, std::string_view after_scheme) {
  bool in_query = false;
  std::size_t start = 0;
  for (std::size_t at = 0; at <= after_scheme.size(); ++at) {
    const bool end = at == after_scheme.size();
    if (!end && after_scheme[at] != '?' && after_scheme[at] != '&' && after_scheme[at] != ';')
      continue;
    const std::string_view piece = after_scheme.substr(start, at - start);
    const auto equals = piece.find('=');
    if (!piece.empty() && (in_query || equals != std::string_view::npos)) {
      const std::string name = ascii_lower(percent_decoded(piece.substr(0, equals)));
      if (!is_mail_field(name))
        return fail(std::string(operation) +
                    ": a mail link may fill in only to, cc, bcc, subject and body, not " +
                    excerpt(name));
    }
    in_query = in_query || (!end && after_scheme[at] == '?');
    start = at + 1;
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
  if (holds_bidi_control(url))
    return fail(std::string(operation) +
                ": the URL holds a bidirectional text control, which can make it show as "
                "another link");
  constexpr std::string_view kMailScheme = "mailto:";
  if (ascii_lower(url.substr(0, kMailScheme.size())) == kMailScheme)
    return check_mail_fields(operation, url.substr(kMailScheme.size()));
  return {};
}

}  // namespace tessavo::app
