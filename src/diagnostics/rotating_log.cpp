#include "diagnostics/rotating_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <system_error>

#include "common/file_io.hpp"

namespace tessavo::diagnostics {
namespace {

namespace fs = std::filesystem;

// Rotations made by this process. A writer that holds a file open looks at the path again
// only when this has changed, which keeps a line's cost to one fstat and one write.
std::atomic<std::uint64_t> rotations = 0;

bool passes_limit(std::uintmax_t size, std::uintmax_t incoming, std::uintmax_t limit) {
  return size > 0 && size + incoming > limit;
}

bool is_full(const fs::path& path, std::uintmax_t incoming, std::uintmax_t limit) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return !ec && passes_limit(size, incoming, limit);
}

}  // namespace

void rotate_when_full(const fs::path& path, std::uintmax_t incoming, std::uintmax_t limit) {
  if (!is_full(path, incoming, limit)) return;
  const platform::Fd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder && ::flock(folder.get(), LOCK_EX) == 0 && is_full(path, incoming, limit)) {
    fs::path previous = path;
    previous += ".1";
    std::error_code failed;
    fs::rename(path, previous, failed);
    if (!failed) rotations.fetch_add(1);
  }
}  // closing the folder releases its lock

RotatingLog::RotatingLog(fs::path path, std::uintmax_t limit)
    : path_(std::move(path)), limit_(limit) {}

void RotatingLog::append(std::string_view text) {
  const std::uintmax_t incoming = text.size() + 1;
  struct stat held {};
  if (!holds_current_file(held)) reopen(held);
  if (file_ && passes_limit(static_cast<std::uintmax_t>(held.st_size), incoming, limit_)) {
    rotate_when_full(path_, incoming, limit_);  // here, or already by another writer
    reopen(held);
  }
  if (!file_) return;
  line_.assign(text);
  line_.push_back('\n');
  write_all(file_.get(), line_);
}

// One fstat per line: a file unlinked (removed, or replaced by a rotation) has no links
// left. Only after a rotation in this process is the path looked at, to see whether it
// still names the file held.
bool RotatingLog::holds_current_file(struct stat& held) {
  if (!file_ || ::fstat(file_.get(), &held) != 0 || held.st_nlink == 0) return false;
  const std::uint64_t now = rotations.load();
  if (now == rotations_seen_) return true;
  rotations_seen_ = now;
  struct stat named {};
  return ::stat(path_.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino;
}

// The file the path names now, created (with its folder) when missing.
void RotatingLog::reopen(struct stat& held) {
  rotations_seen_ = rotations.load();
  file_ = platform::Fd();
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  file_ = platform::open_for_append(path_);
  if (!file_ || ::fstat(file_.get(), &held) != 0) held = {};
}

void append_rotating_line(const fs::path& path, std::string_view text, std::uintmax_t limit) {
  RotatingLog(path, limit).append(text);
}

}  // namespace tessavo::diagnostics
