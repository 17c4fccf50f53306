#include "engine/engine_output.hpp"

#include <algorithm>
#include <deque>

#include "common/file_io.hpp"
#include "common/text.hpp"
#include "diagnostics/shell_log.hpp"

namespace tessavo::engine {

namespace {

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
  });
}

// One shell line for the engine lines a window left out of the shell log.
void report_left_out(std::size_t count) {
  if (count > 0) diagnostics::log_rust("warn", "engine_log_suppressed", {{"count", count}});
}

// How many bytes `character` (one UTF-8 character) takes inside a JSON string as the shell
// log writes it (diagnostics::compact_json): quote, backslash and the control characters
// with a short escape take two; the other control characters, U+0085, U+2028 and U+2029,
// which some readers end a line at, six ("\u0001"); everything else itself.
std::size_t written_bytes(std::string_view character) {
  if (character == "\xC2\x85" || character == "\xE2\x80\xA8" || character == "\xE2\x80\xA9")
    return 6;
  if (character.size() > 1) return character.size();
  switch (character[0]) {
    case '"':
    case '\\':
    case '\b':
    case '\f':
    case '\n':
    case '\r':
    case '\t':
      return 2;
    default:
      return static_cast<unsigned char>(character[0]) < 0x20 ? 6 : 1;
  }
}

// The length of the UTF-8 character that starts at `at`.
std::size_t character_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return std::min(length, text.size() - at);
}

// The newest part of valid UTF-8 `text` that takes at most `most` bytes as a JSON string
// (its quotes included), after "…" when it is not all of it; it starts on a character.
std::string newest_within(std::string_view text, std::size_t most) {
  constexpr std::string_view kLeftOut = "\u2026";
  std::size_t used = 2;  // the quotes
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = character_length(text, at);
    used += written_bytes(text.substr(at, length));
    at += length;
  }
  if (used <= most) return std::string(text);
  std::size_t start = text.size();
  used = 2 + kLeftOut.size();
  while (start > 0) {
    std::size_t begin = start - 1;
    while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    const std::size_t bytes = written_bytes(text.substr(begin, start - begin));
    if (used + bytes > most) break;
    used += bytes;
    start = begin;
  }
  return std::string(kLeftOut) + std::string(text.substr(start));
}

}  // namespace

std::optional<std::string_view> classify_engine_line(std::string_view line) {
  std::string lower = ascii_lower(line);
  if (contains_any(lower, {"level=error", "error loading", "unable to load", "failed", "panic",
                           "| 500 ", "| 400 ", "| 404 ", "| 503 "}))
    return "error";
  if (contains_any(lower, {"level=warn", "warning"})) return "warn";
  return std::nullopt;
}

void pump_engine_output(const platform::Fd& pipe, const std::filesystem::path& log_file,
                        EngineLogLimit& copies, std::uintmax_t file_limit) {
  diagnostics::RotatingLog log(log_file, file_limit);
  platform::read_lines(pipe, [&](std::string_view raw) {
    std::string line = lossy_utf8(raw);
    // A failed write loses the line from engine.log only; it still reaches the classifier.
    log.append(line);
    const auto level = classify_engine_line(line);
    if (!level) return;
    const nlohmann::json fields = {{"detail", excerpt(line, kEngineLogDetailChars)}};
    const auto decision = copies.take(diagnostics::compact_json(fields).size());
    report_left_out(decision.left_out);
    if (decision.copy) diagnostics::log_event("engine", *level, "engine_log", fields);
  });
  report_left_out(copies.take_left_out());
}

std::string last_log_lines(const std::filesystem::path& file, std::size_t count) {
  const auto bytes = read_file_bytes(file);
  if (!bytes || !is_valid_utf8(*bytes)) return {};

  std::deque<std::string_view> lines;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lines.size() > count) lines.pop_front();
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string stack_for_shell_log(std::string_view lines) {
  std::string cut;
  for (;;) {
    const std::size_t end = lines.find('\n');
    cut += excerpt(lines.substr(0, end), kEngineLogDetailChars);
    if (end == std::string_view::npos) break;
    cut += '\n';
    lines.remove_prefix(end + 1);
  }
  return newest_within(cut, kStackWrittenBytes);
}

}  // namespace tessavo::engine
