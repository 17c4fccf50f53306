/*
 * Counts bracket depth in one pass, skipping quoted strings, and has nlohmann parse only text that
 * stays within the limit.
 */
#include "common/json_nesting.hpp"

namespace tessavo {

bool json_nesting_within_limit(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    // Inside a string brackets don't count; a backslash makes the next character literal, so \"
    // does not end it.
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonNesting) return false;
        break;
      case ']':
      case '}':
        // A stray closer never drives depth below zero.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

nlohmann::json parse_bounded_json(std::string_view text) {
  if (!json_nesting_within_limit(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace tessavo
