#pragma once
// Text helpers shared by every subsystem: lossy UTF-8, path text and environment readings.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessavo {

bool is_valid_utf8(std::string_view bytes);

// Replaces every ill-formed sequence with U+FFFD (one per maximal invalid subpart).
std::string lossy_utf8(std::string_view bytes);

// A path as text for logs, files and replies: invalid UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The first `max_chars` Unicode scalar values of valid UTF-8 text.
std::string first_chars(std::string_view utf8, std::size_t max_chars);

// How error texts quote what they were given (a path, a method, a command name): the
// text as UTF-8 (invalid bytes as U+FFFD), cut after `max_chars` characters with "…" so
// that a huge input never makes a huge error.
inline constexpr std::size_t kQuotedInputChars = 300;
std::string excerpt(std::string_view text, std::size_t max_chars = kQuotedInputChars);

// How many of the first `most_bytes` bytes (at least 4) of `text` to take so as not to
// end inside a UTF-8 character: all of them when it ends between characters, else up to
// the start of the character the cut falls in. Bytes that are not UTF-8 are cut where
// they fall.
std::size_t utf8_cut(std::string_view text, std::size_t most_bytes);

// Valid UTF-8 text cut into pieces of at most `most_bytes` bytes (at least 4), never
// inside a character (utf8_cut); joined again they give the text back.
std::vector<std::string> utf8_pieces(std::string_view utf8, std::size_t most_bytes);

// ASCII letters lowered; every other byte kept (for protocol names and log keywords).
std::string ascii_lower(std::string_view text);

// An environment variable read "raw": any value counts, the empty string included.
std::optional<std::string> env_raw(const char* name);

// An environment variable read "as text": a value that is not valid UTF-8 counts as absent.
std::optional<std::string> env_text(const char* name);

}  // namespace tessavo
