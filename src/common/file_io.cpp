#include "common/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "common/fd.hpp"

namespace tessavo {

namespace {

// Reads the regular file at `path` in pieces up to one byte past `most`, which tells a file
// that is too long however it grows meanwhile. Anything else in its place is not read: the
// open never waits for a FIFO's writer, and a device is never read to an end it lacks.
std::optional<std::string> read_regular(const std::filesystem::path& path, std::size_t most) {
  const Fd file = open_regular_file(path, O_RDONLY);
  if (!file) return std::nullopt;
  std::string bytes;
  char piece[64 * 1024];
  while (bytes.size() <= most) {
    // Up to one byte past `most`, written so that no bound overflows.
    const std::size_t left = most - bytes.size();
    const std::size_t wanted = left < sizeof piece ? left + 1 : sizeof piece;
    const ssize_t got = ::read(file.get(), piece, wanted);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    bytes.append(piece, static_cast<std::size_t>(got));
  }
  if (bytes.size() > most) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
  return read_regular(path, std::numeric_limits<std::size_t>::max());
}

std::optional<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t most) {
  return read_regular(path, most);
}

std::vector<std::string> collect_folder_names(const std::function<FolderEntry()>& next) {
  constexpr int kUnreadableInARow = 16;
  std::vector<std::string> names;
  int unreadable = 0;
  for (;;) {
    FolderEntry entry = next();
    if (entry.kind == FolderEntry::Kind::End) break;
    if (entry.kind == FolderEntry::Kind::Unreadable) {
      if (++unreadable == kUnreadableInARow) break;
      continue;
    }
    unreadable = 0;
    if (entry.name != "." && entry.name != "..") names.push_back(std::move(entry.name));
  }
  return names;
}

std::optional<std::vector<std::filesystem::path>> list_folder(const std::filesystem::path& folder) {
  DIR* stream = ::opendir(folder.c_str());
  if (stream == nullptr) return std::nullopt;
  const auto names = collect_folder_names([stream] {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry != nullptr) return FolderEntry{FolderEntry::Kind::Name, entry->d_name};
    return FolderEntry{errno == 0 ? FolderEntry::Kind::End : FolderEntry::Kind::Unreadable, {}};
  });
  ::closedir(stream);
  std::vector<std::filesystem::path> paths;
  paths.reserve(names.size());
  for (const auto& name : names) paths.push_back(folder / name);
  return paths;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int append_or_take_back(int fd, std::string_view bytes, bool take_back, WriteFunction write) {
  // Where this call's bytes lie is looked up only once a write fell short: a whole line in
  // one write, as nearly every line is, costs no more than the write.
  off_t start = -1;  // the file offset of the first byte written, once looked up
  off_t end = -1;    // and just past the last one
  bool in_one_piece = true;
  bool looking = false;
  int error = 0;
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    const auto wrote = static_cast<std::size_t>(n);
    if (wrote < bytes.size() || looking) {
      // An append leaves the offset just past what it wrote.
      const off_t now = ::lseek(fd, 0, SEEK_CUR);
      if (start < 0) {
        start = now - n;
      } else if (now - n != end) {
        in_one_piece = false;  // another writer's bytes came between
      }
      end = now;
      looking = true;
    }
    bytes.remove_prefix(wrote);
  }
  if (error == 0) return 0;
  struct stat after {};
  if (take_back && start >= 0 && in_one_piece && ::fstat(fd, &after) == 0 && after.st_size == end)
    (void)::ftruncate(fd, start);
  return error;
}

bool ends_in_piece(int fd, off_t size) {
  if (size <= 0) return false;
  char last = '\n';
  ssize_t got = 0;
  do {
    got = ::pread(fd, &last, 1, size - 1);
  } while (got < 0 && errno == EINTR);
  return got == 1 && last != '\n';
}

namespace {

std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

LockState lock_within(int fd, LockWait& wait) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockState::Taken;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return LockState::Unavailable;
    const std::int64_t now = monotonic_ns();
    if (wait.deadline_ns == 0) wait.deadline_ns = now + kLogLockWaitMillis * 1'000'000;
    if (now >= wait.deadline_ns) return LockState::Busy;
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace tessavo
