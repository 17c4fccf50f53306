#include "diagnostics/rotating_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/file_io.hpp"

namespace tessavo::diagnostics {
namespace {

namespace fs = std::filesystem;

// Rotations made by this process. A writer that holds a file open looks at the path again
// only when this has changed, which keeps a line's cost to one fstat and one write.
std::atomic<std::uint64_t> rotations = 0;

// The lines each full log that could not be rotated has left out and not yet noted, for
// every writer of this process together: whichever writer can write to the file again
// notes them.
class LeftOutLines {
 public:
  void add(const fs::path& path, std::uint64_t count) {
    std::scoped_lock lock(mutex_);
    counts_[path.native()] += count;
    owed_ = counts_.size();
  }

  std::uint64_t take(const fs::path& path) {
    if (owed_.load() == 0) return 0;  // the common case costs no lock
    std::scoped_lock lock(mutex_);
    const auto found = counts_.find(path.native());
    if (found == counts_.end()) return 0;
    const std::uint64_t count = found->second;
    counts_.erase(found);
    owed_ = counts_.size();
    return count;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::uint64_t> counts_;
  std::atomic<std::size_t> owed_ = 0;
};

LeftOutLines& left_out_lines() {
  static LeftOutLines* lines = new LeftOutLines();  // never destroyed: pumps may outlive main
  return *lines;
}

bool passes_limit(std::uintmax_t size, std::uintmax_t incoming, std::uintmax_t limit) {
  return size > 0 && size + incoming > limit;
}

bool is_full(const fs::path& path, std::uintmax_t incoming, std::uintmax_t limit) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return !ec && passes_limit(size, incoming, limit);
}

}  // namespace

bool rotate_when_full(const fs::path& path, std::uintmax_t incoming, std::uintmax_t limit) {
  if (!is_full(path, incoming, limit)) return true;
  const platform::Fd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be locked (one that cannot be read) is still rotated, unlocked.
  if (folder) ::flock(folder.get(), LOCK_EX);
  if (!is_full(path, incoming, limit)) return true;  // another writer rotated it meanwhile
  fs::path previous = path;
  previous += ".1";
  std::error_code failed;
  fs::rename(path, previous, failed);
  if (failed) return false;
  rotations.fetch_add(1);
  return true;
}  // closing the folder releases its lock

std::string plain_left_out_note(std::uint64_t count) {
  return "--- " + std::to_string(count) + (count == 1 ? " line" : " lines") +
         " left out: the log was full and could not be rotated ---";
}

RotatingLog::RotatingLog(fs::path path, std::uintmax_t limit, LeftOutNote note)
    : path_(std::move(path)), limit_(limit), note_(std::move(note)) {}

void RotatingLog::append(std::string_view text) {
  // Lines left out before go first, in the same write as this line.
  const std::uint64_t owed = left_out_lines().take(path_);
  line_.clear();
  if (owed > 0) {
    line_.append(note_(owed));
    line_.push_back('\n');
  }
  line_.append(text);
  line_.push_back('\n');
  const std::uintmax_t incoming = line_.size();

  struct stat held {};
  if (!holds_current_file(held)) reopen(held);
  if (file_ && passes_limit(static_cast<std::uintmax_t>(held.st_size), incoming, limit_)) {
    // Rotated here, or already by another writer; a file that stays full takes nothing.
    if (!rotate_when_full(path_, incoming, limit_)) {
      left_out_lines().add(path_, owed + 1);
      return;
    }
    reopen(held);
  }
  if (!file_) {
    if (owed > 0) left_out_lines().add(path_, owed);  // for the writer that can write
    return;
  }
  write_line();
}

// Appends take turns under the file's lock, this process's and others': a write still
// under way can show a size that ends inside its line, which must not be taken for the
// piece a failed write left.
void RotatingLog::write_line() {
  const int fd = file_.get();
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  append_on_own_line(fd, line_);
  ::flock(fd, LOCK_UN);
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
  held = {};
  file_ = platform::open_for_append(path_, &held);
}

void append_rotating_line(const fs::path& path, std::string_view text, std::uintmax_t limit,
                          const LeftOutNote& note) {
  RotatingLog(path, limit, note).append(text);
}

}  // namespace tessavo::diagnostics
