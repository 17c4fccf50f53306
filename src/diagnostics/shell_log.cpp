#include "diagnostics/shell_log.hpp"

#include <string>
#include <system_error>

#include "common/text.hpp"
#include "common/time.hpp"
#include "diagnostics/paths.hpp"
#include "diagnostics/rotating_log.hpp"

namespace tessavo::diagnostics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kFrontendLineChars = 10'000;
constexpr std::uintmax_t kBackendLogLimit = 1'048'576;

// `text` as one line for any reader: the characters that some readers take for the end of a
// line (Python's str.splitlines, for one) become JSON escapes: carriage return, line feed,
// NUL, the C0 separators VT, FF, FS, GS and RS, and U+0085, U+2028 and U+2029. The page
// builds its lines with JSON.stringify, which writes none of them raw but the last three,
// so a well-formed line keeps its meaning; the shell's own JSON, which escapes every C0
// character, is changed only in the last three, inside its strings.
std::string as_one_line(std::string_view text) {
  constexpr std::string_view kNextLine = "\xC2\x85";
  constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";
  constexpr std::string_view kParagraphSeparator = "\xE2\x80\xA9";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c == '\0' || c == '\v' || (c >= '\x1c' && c <= '\x1e')) {
      out += "\\u00";
      out += "0123456789abcdef"[(c >> 4) & 0xF];
      out += "0123456789abcdef"[c & 0xF];
    } else if (c == '\xC2' && text.substr(i).starts_with(kNextLine)) {
      out += "\\u0085";
      i += kNextLine.size() - 1;
    } else if (c == '\xE2' && text.substr(i).starts_with(kLineSeparator)) {
      out += "\\u2028";
      i += kLineSeparator.size() - 1;
    } else if (c == '\xE2' && text.substr(i).starts_with(kParagraphSeparator)) {
      out += "\\u2029";
      i += kParagraphSeparator.size() - 1;
    } else {
      out += c;
    }
  }
  return out;
}

std::string shell_log_line(std::string_view source, std::string_view level, std::string_view event,
                           const json& fields) {
  json line = {{"event", event}, {"level", level}, {"source", source}, {"ts", rfc3339_millis()}};
  if (!fields.is_null()) line["fields"] = fields;
  return compact_json(line);
}

std::string_view reason_name(LeftOutReason reason) {
  switch (reason) {
    case LeftOutReason::Full:
      return "full";
    case LeftOutReason::Locked:
      return "locked";
    case LeftOutReason::Failed:
      return "write_failed";
  }
  return "";
}

// The lines a JSON-lines log left out, noted as one of the shell's own lines.
LeftOutNote json_left_out_note(std::string_view file) {
  return [file = std::string(file)](std::uint64_t count, LeftOutReason reason) {
    return shell_log_line("rust", "warn", "log_lines_left_out",
                          {{"count", count}, {"file", file}, {"reason", reason_name(reason)}});
  };
}

}  // namespace

void log_event(std::string_view source, std::string_view level, std::string_view event,
               const json& fields) {
  static const LeftOutNote note = json_left_out_note("rust-shell.jsonl");
  append_rotating_line(log_dir() / "rust-shell.jsonl", shell_log_line(source, level, event, fields),
                       kRotatingLogLimit, note);
}

std::string compact_json(const json& value) {
  return as_one_line(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

void log_rust(std::string_view level, std::string_view event, const json& fields) {
  log_event("rust", level, event, fields);
}

void append_frontend_fallback(std::string_view line) {
  static const LeftOutNote note = json_left_out_note("frontend-fallback.jsonl");
  append_rotating_line(log_dir() / "frontend-fallback.jsonl",
                       as_one_line(first_chars(line, kFrontendLineChars)), kRotatingLogLimit, note);
}

fs::path prepare_backend_log() {
  const fs::path path = log_dir() / "backend.log";
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // A failed rename keeps the file, which the header still goes into up to the bound
  // every log keeps.
  RotatingLog(path).append_rotating_above(kBackendLogLimit,
                                          "--- backend start " + rfc3339_millis() + " ---");
  return path;
}

}  // namespace tessavo::diagnostics
