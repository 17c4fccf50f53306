#pragma once
// JSON from files the shell does not own (the backend's config.json, the runtime files)
// is refused when it nests deeper than any real one would: copying or writing out such a
// value recurses once per level, and a file of a few hundred kilobytes could otherwise
// exhaust the stack.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

namespace tessavo {

// The deepest nesting of arrays and objects accepted; a top-level object or array is 1.
inline constexpr std::size_t kMaxJsonNesting = 128;

// Whether no bracket of `text` (outside strings) opens level kMaxJsonNesting + 1. The
// text need not be valid JSON.
bool json_nesting_within_limit(std::string_view text);

// The JSON value of `text` (white space may surround it), or a discarded value when the
// text is not JSON or nests too deeply.
nlohmann::json parse_bounded_json(std::string_view text);

}  // namespace tessavo
