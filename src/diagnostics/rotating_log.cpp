#include "diagnostics/rotating_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

namespace tessavo::diagnostics {

namespace fs = std::filesystem;

constexpr std::size_t kReasons = 3;
using LeftOutCounts = std::array<std::uint64_t, kReasons>;

// The writers of this process take turns through `writing`, so that the file's lock is
// contended only by other processes: threads that tried it without waiting would starve one
// another.
struct LogPathState {
  std::mutex writing;
  LeftOutCounts left_out{};  // under `writing`: lines left out and not yet noted
  // Its lock (a file's or a folder's) was not had within the wait the last time it was
  // tried: lines try it once, without waiting, until it is had again.
  std::atomic<bool> held_elsewhere = false;
};

namespace {

// Rotations made by this process. A writer that holds a file open looks at the path again
// only when this has changed, which keeps a line's cost to one lock, one fstat, one look
// at the last byte and one write.
std::atomic<std::uint64_t> rotations = 0;

// One state per path for the life of the process; never destroyed, as pumps may outlive
// main. The shell writes a handful of logs, so the map stays small.
std::shared_ptr<LogPathState> log_path_state(const fs::path& path) {
  static auto* mutex = new std::mutex();
  static auto* states = new std::map<std::string, std::shared_ptr<LogPathState>>();
  std::scoped_lock lock(*mutex);
  auto& state = (*states)[path.native()];
  if (!state) state = std::make_shared<LogPathState>();
  return state;
}

LockState lock_log(int fd, LogPathState& state, LockWait& wait) {
  LockWait once = LockWait::none();
  const LockState got = lock_within(fd, state.held_elsewhere ? once : wait);
  state.held_elsewhere = got == LockState::Busy;
  return got;
}

// Lets go of a log's lock when the look and the write under it are done.
class LogUnlock {
 public:
  LogUnlock(int fd, bool locked) : fd_(locked ? fd : -1) {}
  ~LogUnlock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }
  LogUnlock(const LogUnlock&) = delete;
  LogUnlock& operator=(const LogUnlock&) = delete;

 private:
  int fd_;
};

bool passes_limit(std::uintmax_t size, std::uintmax_t incoming, std::uintmax_t limit) {
  return size > 0 && size + incoming > limit;
}

LeftOutReason reason_of(std::size_t index) { return static_cast<LeftOutReason>(index); }

}  // namespace

std::string plain_left_out_note(std::uint64_t count, LeftOutReason reason) {
  const char* why = reason == LeftOutReason::Full     ? "the log was full and could not be rotated"
                    : reason == LeftOutReason::Locked ? "another program held the log's lock"
                                                      : "writing to the log failed";
  return "--- " + std::to_string(count) + (count == 1 ? " line" : " lines") + " left out: " + why +
         " ---";
}

RotatingLog::RotatingLog(fs::path path, std::uintmax_t limit, LeftOutNote note)
    : path_(std::move(path)),
      previous_(path_.native() + ".1"),
      limit_(limit),
      note_(std::move(note)),
      state_(log_path_state(path_)) {}

void RotatingLog::append(std::string_view text) {
  std::scoped_lock turn(state_->writing);
  // Lines left out before go first, in the same write as this line.
  const LeftOutCounts owed = std::exchange(state_->left_out, {});
  line_.clear();
  for (std::size_t reason = 0; reason < kReasons; ++reason) {
    if (owed[reason] == 0) continue;
    line_.append(note_(owed[reason], reason_of(reason)));
    line_.push_back('\n');
  }
  line_.append(text);
  line_.push_back('\n');

  const Outcome outcome = write_line();
  if (outcome == Outcome::Written) return;
  for (std::size_t reason = 0; reason < kReasons; ++reason)
    state_->left_out[reason] += owed[reason];  // for the next line that is written
  // A path where no file can be opened (a folder or a FIFO in its place) loses the line.
  if (outcome == Outcome::NoFile) return;
  const LeftOutReason reason = outcome == Outcome::Full     ? LeftOutReason::Full
                               : outcome == Outcome::Locked ? LeftOutReason::Locked
                                                            : LeftOutReason::Failed;
  ++state_->left_out[static_cast<std::size_t>(reason)];
}

RotatingLog::Outcome RotatingLog::write_line() {
  LockWait wait;
  bool refused = false;              // the last write was refused for the file-size limit
  bool rotated_for_refusal = false;  // and the file was rotated for it already
  // A few turns: each is spent only when the file was replaced under this writer.
  for (int turn = 0; turn < 4; ++turn) {
    if (!file_) reopen();
    if (!file_) return Outcome::NoFile;
    const int fd = file_.get();
    const LockState lock = lock_log(fd, *state_, wait);
    if (lock == LockState::Busy) return Outcome::Locked;
    const LogUnlock unlock(fd, lock == LockState::Taken);

    // One fstat: a file unlinked (removed, or replaced by a rotation) has no links left.
    struct stat held {};
    if (::fstat(fd, &held) != 0) return Outcome::Failed;
    if (held.st_nlink == 0 || !path_names(held)) {
      file_ = platform::Fd();
      continue;
    }
    const bool piece = ends_in_piece(fd, held.st_size);
    const auto size = static_cast<std::uintmax_t>(held.st_size);
    if ((refused && size > 0) || passes_limit(size, line_.size() + (piece ? 1 : 0), limit_)) {
      switch (rotate(fd, held, piece, wait)) {
        case Rotation::Done:
          rotated_for_refusal = rotated_for_refusal || refused;
          refused = false;
          file_ = platform::Fd();
          continue;
        case Rotation::Refused:
          return Outcome::Full;
        case Rotation::Locked:
          return Outcome::Locked;
      }
    }

    int error = piece ? write_all(fd, "\n") : 0;
    const off_t whole = held.st_size + (piece && error == 0 ? 1 : 0);
    if (error == 0) error = write_all(fd, line_);
    if (error == 0) return Outcome::Written;
    // What of the line was written is taken back, so that the file ends on a whole line
    // (a piece at a file-size limit could never be ended). Only under the lock, without
    // which another writer's line may follow, and never past the file's end (an engine's
    // start empties engine.log without it).
    struct stat after {};
    if (lock == LockState::Taken && ::fstat(fd, &after) == 0 && after.st_size > whole)
      (void)::ftruncate(fd, whole);
    // Refused for the file-size limit: the file counts as full, unless it is empty (no file
    // can take the line) or a fresh one already refused it.
    if (error == EFBIG && whole > 0 && !rotated_for_refusal) {
      refused = true;
      continue;
    }
    return Outcome::Failed;
  }
  return Outcome::Locked;  // other writers kept replacing the file
}

void RotatingLog::rotate_when_longer(std::uintmax_t size) {
  std::scoped_lock turn(state_->writing);
  reopen();
  if (!file_) return;
  const int fd = file_.get();
  LockWait wait;
  const LockState lock = lock_log(fd, *state_, wait);
  if (lock == LockState::Busy) return;
  const LogUnlock unlock(fd, lock == LockState::Taken);
  struct stat held {};
  if (::fstat(fd, &held) == 0 && static_cast<std::uintmax_t>(held.st_size) > size)
    (void)rotate(fd, held, ends_in_piece(fd, held.st_size), wait);
}

// Under the file's lock. Writers of this and other processes that find the file full at
// once rotate one at a time, under the folder's lock, and only while the path still names
// the file they hold: a second rename would throw the fresh rotation away.
RotatingLog::Rotation RotatingLog::rotate(int fd, const struct stat& held, bool piece,
                                          LockWait& wait) {
  // The previous file ends on a whole line, where that still fits.
  if (piece && static_cast<std::uintmax_t>(held.st_size) < limit_) (void)write_all(fd, "\n");
  const fs::path folder = path_.parent_path();
  const platform::Fd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened (one that cannot be read) is still rotated, unlocked.
  if (folder_fd && lock_log(folder_fd.get(), *log_path_state(folder), wait) == LockState::Busy)
    return Rotation::Locked;
  struct stat named {};
  if (::stat(path_.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
      named.st_ino != held.st_ino)
    return Rotation::Done;  // rotated by another writer: the path names a fresh file
  if (::rename(path_.c_str(), previous_.c_str()) != 0) return Rotation::Refused;
  rotations.fetch_add(1);
  return Rotation::Done;
}  // closing the folder lets go of its lock

// Only after a rotation in this process is the path looked at, to see whether it still
// names the file held.
bool RotatingLog::path_names(const struct stat& held) {
  const std::uint64_t now = rotations.load();
  if (now == rotations_seen_) return true;
  rotations_seen_ = now;
  struct stat named {};
  return ::stat(path_.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino;
}

// The file the path names now, created (with its folder) when missing.
void RotatingLog::reopen() {
  rotations_seen_ = rotations.load();
  file_ = platform::open_for_append(path_);
  if (file_ || errno != ENOENT) return;
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  file_ = platform::open_for_append(path_);
}

void append_rotating_line(const fs::path& path, std::string_view text, std::uintmax_t limit,
                          const LeftOutNote& note) {
  RotatingLog(path, limit, note).append(text);
}

}  // namespace tessavo::diagnostics
