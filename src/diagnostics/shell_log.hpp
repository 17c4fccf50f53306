#pragma once
// The shell's only log writer: one JSON line per event in rust-shell.jsonl. That file and
// the page's frontend-fallback.jsonl rotate at 10 MiB, keeping one previous file (".1",
// rotating_log.hpp), so neither grows without bound however fast lines come. A line that
// cannot be written at once (another program holds the lock) waits in the log's buffer and
// is written as soon as it can be; what one of them cannot take (past that buffer, or it is
// full and cannot be rotated, or the write fails) is counted, and a "log_lines_left_out"
// line {count, file, reason} takes its place.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace tessavo::diagnostics {

// Fields are written with their keys sorted (nested objects too), so a plain json is
// the natural argument; null leaves "fields" out.
void log_event(std::string_view source, std::string_view level, std::string_view event,
               const nlohmann::json& fields = nullptr);

// `value` as one line of JSON text, the way log lines, crash reports and bundle entries
// are written: text that is not valid UTF-8 is replaced, never thrown on, and U+0085,
// U+2028 and U+2029 are escaped, so that no reader takes them for the end of a line.
std::string compact_json(const nlohmann::json& value);

// log_event with source "rust".
void log_rust(std::string_view level, std::string_view event,
              const nlohmann::json& fields = nullptr);

// Stores the page's line (its first 10,000 characters) in frontend-fallback.jsonl as
// exactly one line for any reader: line breaks, NUL and the other characters some readers
// end a line at (VT, FF, FS, GS, RS, U+0085, U+2028, U+2029) are written as JSON escapes.
void append_frontend_fallback(std::string_view line);

// Rotates backend.log above 1,048,576 bytes, appends the start header, returns its path.
// (While a backend runs, its output pumps rotate the file at 10 MiB.)
std::filesystem::path prepare_backend_log();

}  // namespace tessavo::diagnostics
