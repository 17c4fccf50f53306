#include "diagnostics/log_tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/text.hpp"
#include "platform/process.hpp"

namespace tessavo::diagnostics {
namespace {

// The first read covers any ordinary tail; each further read doubles, so a log of long
// lines is still read in a handful of steps and the copying stays linear.
constexpr std::size_t kFirstBlock = 64 * 1024;

// Fills `out` from `offset`; false on a read error or when the file has shrunk meanwhile.
bool read_exactly(int fd, char* out, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t got = ::pread(fd, out, size, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

// Counts line feeds backwards through text[0, end); returns the position just after the
// one that completes `wanted`, carrying the count across calls.
std::optional<std::size_t> find_tail_start(std::string_view text, std::size_t end,
                                           std::size_t& seen, std::size_t wanted) {
  while (end > 0) {
    const void* hit = ::memrchr(text.data(), '\n', end);
    if (hit == nullptr) return std::nullopt;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    if (++seen == wanted) return at + 1;
    end = at;
  }
  return std::nullopt;
}

// The lines of data[start, …) as the reply carries them. `final_lf`: the data ends with a
// line feed, which ends the last line rather than starting another.
std::optional<std::string> finish_tail(std::string_view data, std::size_t start, bool final_lf) {
  std::string_view region = data.substr(start, data.size() - start - (final_lf ? 1 : 0));
  if (!is_valid_utf8(region)) return std::nullopt;
  if (final_lf && region.ends_with('\r')) region.remove_suffix(1);
  std::string out;
  out.reserve(region.size());
  for (std::size_t pos = 0;;) {
    const std::size_t crlf = region.find("\r\n", pos);
    if (crlf == std::string_view::npos) {
      out.append(region.substr(pos));
      return out;
    }
    out.append(region.substr(pos, crlf - pos));
    out.push_back('\n');
    pos = crlf + 2;
  }
}

// Reads blocks backwards from the end until `n` lines are complete or the file's start
// is reached. Line feeds are single bytes in UTF-8, so the lines found always begin on a
// character boundary whatever block edges cut through.
std::optional<std::string> tail_of_regular_file(int fd, off_t size, std::size_t n) {
  std::string data;
  off_t data_offset = size;
  std::size_t block = kFirstBlock;
  std::size_t seen = 0;
  bool final_lf = false;
  std::optional<std::size_t> start;
  while (data_offset > 0) {
    const auto len =
        static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(block), data_offset));
    data_offset -= static_cast<off_t>(len);
    std::string grown(len, '\0');
    if (!read_exactly(fd, grown.data(), len, data_offset)) return std::nullopt;
    std::size_t scan_end = len;
    if (data.empty()) {
      final_lf = grown.ends_with('\n');
      scan_end -= final_lf ? 1 : 0;
    }
    grown += data;
    data = std::move(grown);
    start = find_tail_start(data, scan_end, seen, n);
    if (start) break;
    block *= 2;
  }
  return finish_tail(data, start.value_or(0), final_lf);
}

}  // namespace

nlohmann::ordered_json to_json(const LogTail& tail) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = tail.name;
  out["path"] = tail.path;
  out["tail"] = tail.tail;
  out["present"] = tail.present;
  return out;
}

std::optional<std::string> tail_lines(const std::filesystem::path& path, std::size_t n) {
  struct stat info {};
  const platform::Fd file = platform::open_regular_file(path, O_RDONLY, &info);
  if (!file) return std::nullopt;
  if (n == 0) return std::string();
  return tail_of_regular_file(file.get(), info.st_size, n);
}

std::vector<LogTail> collect_log_tails(
    const std::vector<std::pair<std::string, std::filesystem::path>>& files, std::size_t n) {
  std::vector<LogTail> tails;
  tails.reserve(files.size());
  for (const auto& [name, path] : files) {
    auto text = tail_lines(path, n);
    tails.push_back(LogTail{.name = name,
                            .path = path_text(path),
                            .tail = text.value_or(std::string()),
                            .present = text.has_value()});
  }
  return tails;
}

}  // namespace tessavo::diagnostics
