#include "common/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace tessavo {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at `pos`, or the length of its maximal
// invalid subpart negated (at least one byte), following the Unicode recommendation.
int sequence_length(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) return 1;
  int need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    need = 2;
  } else if (lead == 0xED) {
    need = 2, hi = 0x9F;
  } else if (lead == 0xF0) {
    need = 3, lo = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    need = 3;
  } else if (lead == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (pos + k >= s.size()) return -k;
    const std::uint8_t b = byte(pos + k);
    const std::uint8_t min = k == 1 ? lo : 0x80;
    const std::uint8_t max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return -k;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = sequence_length(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Valid runs are copied whole: every line the children print and every reply of the
  // backend, megabytes long, pass through here.
  std::size_t valid_from = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = sequence_length(bytes, i);
    if (n > 0) {
      i += static_cast<std::size_t>(n);
      continue;
    }
    out.append(bytes.substr(valid_from, i - valid_from));
    out.append(kReplacement);
    i += static_cast<std::size_t>(-n);
    valid_from = i;
  }
  out.append(bytes.substr(valid_from));
  return out;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string first_chars(std::string_view utf8, std::size_t max_chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(utf8[i]);
    if ((b & 0xC0) != 0x80) {
      if (count == max_chars) return std::string(utf8.substr(0, i));
      ++count;
    }
  }
  return std::string(utf8);
}

std::string excerpt(std::string_view text, std::size_t max_chars) {
  // No character takes more than four bytes, and each invalid byte becomes one character:
  // this window holds more than `max_chars` characters whenever the text is longer.
  const std::size_t window = max_chars * 4 + 4;
  const std::string head = lossy_utf8(text.substr(0, window));
  std::string kept = first_chars(head, max_chars);
  if (kept.size() == head.size() && text.size() <= window) return kept;
  return kept + "\u2026";
}

std::size_t utf8_cut(std::string_view text, std::size_t most_bytes) {
  most_bytes = std::max<std::size_t>(most_bytes, 4);
  if (text.size() <= most_bytes) return text.size();
  const auto continues = [&](std::size_t at) {
    return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;  // 10xxxxxx
  };
  // A character has at most three bytes after its first.
  for (std::size_t cut = most_bytes; cut + 3 >= most_bytes; --cut)
    if (!continues(cut)) return cut;
  return most_bytes;  // not UTF-8: cut where it falls
}

std::vector<std::string> utf8_pieces(std::string_view utf8, std::size_t most_bytes) {
  std::vector<std::string> pieces;
  while (!utf8.empty()) {
    const std::size_t cut = utf8_cut(utf8, most_bytes);
    pieces.emplace_back(utf8.substr(0, cut));
    utf8.remove_prefix(cut);
  }
  return pieces;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> env_raw(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_text(const char* name) {
  auto value = env_raw(name);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace tessavo
