#include "diagnostics/shell_log.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <string>
#include <system_error>

#include "common/file_io.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "diagnostics/paths.hpp"
#include "platform/process.hpp"

namespace tessavo::diagnostics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kFrontendLineChars = 10'000;
constexpr std::uintmax_t kBackendLogLimit = 1'048'576;

// The page's line as one line of the file: carriage returns, line feeds and NUL bytes
// become the JSON escapes \r, \n and \u0000. The page builds its lines with
// JSON.stringify, which never writes them raw, so a well-formed line stays unchanged.
std::string as_one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\0')
      out += "\\u0000";
    else
      out += c;
  }
  return out;
}

}  // namespace

void log_event(std::string_view source, std::string_view level, std::string_view event,
               const json& fields) {
  json line = {{"event", event}, {"level", level}, {"source", source}, {"ts", rfc3339_millis()}};
  if (!fields.is_null()) line["fields"] = fields;
  append_rotating_line(log_dir() / "rust-shell.jsonl", compact_json(line));
}

std::string compact_json(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void log_rust(std::string_view level, std::string_view event, const json& fields) {
  log_event("rust", level, event, fields);
}

void append_line(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const platform::Fd file = platform::open_for_append(path);
  if (!file) return;
  std::string buffer;
  buffer.reserve(text.size() + 1);
  buffer.append(text);
  buffer.push_back('\n');
  // One write in append mode keeps concurrent lines whole; write_all only finishes a write
  // that the system cut short.
  write_all(file.get(), buffer);
}

void append_rotating_line(const fs::path& path, std::string_view text, std::uintmax_t limit) {
  const auto full = [&] {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return !ec && size > 0 && size + text.size() + 1 > limit;
  };
  if (full()) {
    // Writers of this and other processes that found the file full at once rotate one at a
    // time, each looking again under the folder's lock: a second rename would throw the
    // fresh rotation away.
    const platform::Fd folder(
        ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder && ::flock(folder.get(), LOCK_EX) == 0 && full()) {
      fs::path previous = path;
      previous += ".1";
      std::error_code ignored;  // a failed rename leaves the line appended to the full file
      fs::rename(path, previous, ignored);
    }
  }  // closing the folder releases its lock
  append_line(path, text);
}

void append_frontend_fallback(std::string_view line) {
  append_rotating_line(log_dir() / "frontend-fallback.jsonl",
                       as_one_line(first_chars(line, kFrontendLineChars)));
}

fs::path prepare_backend_log() {
  const fs::path path = log_dir() / "backend.log";
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const auto size = fs::file_size(path, ec);
  if (!ec && size > kBackendLogLimit) {
    fs::path rotated = path;
    rotated += ".1";
    fs::rename(path, rotated, ec);
  }
  append_line(path, "--- backend start " + rfc3339_millis() + " ---");
  return path;
}

}  // namespace tessavo::diagnostics
