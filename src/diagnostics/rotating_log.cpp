#include "diagnostics/rotating_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

#include "diagnostics/log_flusher.hpp"
#include "diagnostics/log_path_state.hpp"
#include "diagnostics/pending_log_lines.hpp"

namespace tessavo::diagnostics {

namespace fs = std::filesystem;

namespace {

// Rotations made by this process. A writer that holds a file open looks at the path again
// only when this has changed, which keeps a line's cost to one lock, one fstat, one look
// at the last byte and one write.
std::atomic<std::uint64_t> rotations = 0;

std::atomic<WriteFunction> log_write = ::write;

// Holds a log's lock, and lets go of it before its handle is closed: an unlock after the
// close could release a lock that another thread took on a file opened meanwhile under the
// same descriptor number.
class FileLock {
 public:
  FileLock(int fd, bool taken) : fd_(taken ? fd : -1) {}
  ~FileLock() { let_go(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  void let_go() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    fd_ = -1;
  }

 private:
  int fd_;
};

// How much of what waits a line's own writer writes along with it; the flusher writes the
// rest, so that a caller (the main loop among them) spends little time on a backlog.
constexpr std::size_t kLinesTakenAlong = 256 * 1024;

LockState try_lock(int fd) {
  LockWait once = LockWait::none();
  return lock_within(fd, once);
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

struct RotatingLog::Batch : PendingBatch {};

RotatingLog::RotatingLog(fs::path path, std::uintmax_t limit, LeftOutNote note)
    : RotatingLog(log_path_state(path), limit, std::move(note)) {}

RotatingLog::RotatingLog(std::shared_ptr<LogPathState> state, std::uintmax_t limit,
                         LeftOutNote note)
    : state_(std::move(state)),
      path_(state_->path),
      previous_(path_.native() + ".1"),
      limit_(limit),
      note_(std::move(note)) {}

void RotatingLog::append(std::string_view text) { add_line(text, kNoRotation); }

void RotatingLog::append_rotating_above(std::uintmax_t size, std::string_view text) {
  add_line(text, size);
}

void RotatingLog::add_line(std::string_view text, std::uintmax_t rotate_above) {
  LogPathState& state = *state_;
  std::unique_lock lock(state.mutex);
  if (!state.note) state.note = note_;
  state.limit = limit_;
  // Behind the lines that wait: the writer whose turn it is takes this one along.
  if (state.writing || !state.pending.empty()) {
    state.pending.push(text, rotate_above);
    if (state.writing) return;
    state.writing = true;
    lock.unlock();
    write_pending_lines(kLinesTakenAlong);
    return;
  }
  state.writing = true;
  lock.unlock();

  line_.clear();
  line_.append(text);
  line_.push_back('\n');
  const Attempt attempt = write_line(line_.size(), rotate_above);
  if (attempt.outcome != Outcome::Written) {
    Batch batch;
    batch.lines = line_;
    batch.rotate_above = rotate_above;
    lock.lock();
    // In front of any line another thread left meanwhile: this one came first.
    const bool others_wait = !state.pending.empty();
    if (attempt.outcome == Outcome::Locked)
      state.pending.put_back(std::move(batch));
    else if (attempt.outcome != Outcome::NoFile)
      state.pending.count_back(std::move(batch), attempt.outcome == Outcome::Full
                                                     ? LeftOutReason::Full
                                                     : LeftOutReason::Failed);
    // Only the lines of other threads are tried again now; a lock held elsewhere is left
    // to the flusher.
    if (attempt.outcome == Outcome::Locked || !others_wait) {
      const bool held = attempt.outcome == Outcome::Locked;
      state.retry = held;
      state.writing = false;
      lock.unlock();
      if (held) start_log_flusher(state_);
      return;
    }
    lock.unlock();
  }
  write_pending_lines(kLinesTakenAlong);
}

// With the turn: writes what waits, one batch after another, until all is written, or a
// lock is held, or `most` bytes are written (then the flusher goes on later).
void RotatingLog::write_pending_lines(std::size_t most) {
  LogPathState& state = *state_;
  std::unique_lock lock(state.mutex);
  bool later = false;  // left for the flusher
  std::size_t written = 0;
  while (!state.pending.empty()) {
    if (written >= most) {
      later = true;
      break;
    }
    Batch batch{state.pending.take()};
    written += batch.lines.size();
    lock.unlock();
    const Attempt attempt = write_batch(batch);
    lock.lock();
    if (attempt.outcome == Outcome::Written) {
      if (attempt.written < batch.lines.size()) {
        // The file had room for only so many of the lines: the rest go into the next.
        batch.left_out = {};
        batch.lines.erase(0, attempt.written);
        batch.rotate_above = kNoRotation;
        state.pending.put_back(std::move(batch));
      } else {
        state.pending.done();
      }
      continue;
    }
    if (attempt.outcome == Outcome::Locked) {
      state.pending.put_back(std::move(batch));
      later = true;
      break;
    }
    const bool had_lines = !batch.lines.empty();
    if (attempt.outcome == Outcome::NoFile) {
      batch.lines.clear();  // lost: nothing here is a file
      state.pending.put_back(std::move(batch));
    } else {
      state.pending.count_back(std::move(batch), attempt.outcome == Outcome::Full
                                                     ? LeftOutReason::Full
                                                     : LeftOutReason::Failed);
    }
    // Counts alone that the log cannot take wait for the next line.
    if (!had_lines) break;
  }
  state.retry = later;
  state.writing = false;
  lock.unlock();
  if (later) start_log_flusher(state_);
}

// The batch's notes, then its lines, as much of them as the file has room for. They are
// put together only once the lock is had: while another program holds it, every line
// that comes tries it again.
RotatingLog::Attempt RotatingLog::write_batch(const Batch& batch) {
  notes_.clear();
  for (std::size_t reason = 0; reason < kLeftOutReasons; ++reason) {
    if (batch.left_out[reason] == 0) continue;
    notes_.append(note_(batch.left_out[reason], reason_of(reason)));
    notes_.push_back('\n');
  }
  const std::size_t first_end = batch.lines.find('\n');
  const std::size_t first_line =
      notes_.size() + (first_end == std::string::npos ? batch.lines.size() : first_end + 1);
  lines_to_join_ = &batch.lines;
  Attempt attempt = write_line(first_line, batch.rotate_above);
  lines_to_join_ = nullptr;
  attempt.written = attempt.written > notes_.size() ? attempt.written - notes_.size() : 0;
  return attempt;
}

// The whole lines at the start of line_ that the file, `size` bytes long, has room for: at
// least up to `first_line` (the notes and the first line), which an empty file always
// takes; 0 when the file must be rotated first.
std::size_t RotatingLog::fitting_cut(std::size_t first_line, bool one_line, std::uintmax_t size,
                                     bool piece) const {
  const std::uintmax_t used = size + (piece ? 1 : 0);  // a piece is ended first
  const std::uintmax_t room = used < limit_ ? limit_ - used : 0;
  if (first_line > room) return size == 0 ? first_line : 0;
  if (one_line || line_.size() <= room) return one_line ? first_line : line_.size();
  return line_.rfind('\n', static_cast<std::size_t>(room) - 1) + 1;
}

// Writes from line_ (whole lines) under the file's lock, tried once.
RotatingLog::Attempt RotatingLog::write_line(std::size_t first_line, std::uintmax_t rotate_above) {
  bool refused = false;              // the last write was refused for the file-size limit
  bool rotated_for_refusal = false;  // and the file was rotated for it already
  bool one_line = false;             // a fresh file refused the batch: its first line alone
  // A few turns: each is spent only when the file was replaced under this writer, or a
  // file-size limit refused a write.
  for (int turn = 0; turn < 6; ++turn) {
    if (!file_) reopen();
    if (!file_) return {Outcome::NoFile};
    const int fd = file_.get();
    const LockState lock = lock_held_ ? LockState::Taken : try_lock(fd);
    if (lock == LockState::Busy) return {Outcome::Locked};
    // A lock waited for is kept for the lines that follow; one tried is let go of after
    // this write.
    FileLock locked(fd, lock == LockState::Taken && !lock_held_);
    if (lines_to_join_ != nullptr) {
      line_.assign(notes_);
      line_.append(*lines_to_join_);
      lines_to_join_ = nullptr;
    }

    // One fstat: a file unlinked (removed, or replaced by a rotation) has no links left.
    struct stat held {};
    if (::fstat(fd, &held) != 0) return {Outcome::Failed};
    if (held.st_nlink == 0 || !path_names(held)) {
      locked.let_go();
      close_file();
      continue;
    }
    const bool piece = ends_in_piece(fd, held.st_size);
    const auto size = static_cast<std::uintmax_t>(held.st_size);
    const std::size_t cut =
        refused && size > 0 ? 0 : fitting_cut(first_line, one_line, size, piece);
    if (cut == 0 || size > rotate_above) {
      switch (rotate(fd, held, piece)) {
        case Rotation::Done:
          rotated_for_refusal = rotated_for_refusal || refused;
          refused = false;
          rotate_above = kNoRotation;
          locked.let_go();
          close_file();
          continue;
        case Rotation::Refused:
          if (cut == 0) return {Outcome::Full};
          // Only the fresh start was refused: the lines go into the file as it is.
          rotate_above = kNoRotation;
          continue;
        case Rotation::Locked:
          return {Outcome::Locked};
      }
    }

    int error = piece ? write_all(fd, "\n") : 0;
    const off_t whole = held.st_size + (piece && error == 0 ? 1 : 0);
    // What this write put in and could not finish is taken back, so that the file ends on
    // a whole line (a piece at a file-size limit could never be ended); only under the
    // lock, without which another writer's line may follow.
    if (error == 0)
      error = append_or_take_back(fd, {line_.data(), cut}, lock == LockState::Taken,
                                  log_write.load(std::memory_order_relaxed));
    if (error == 0) return {Outcome::Written, cut};
    // Refused for the file-size limit: the file counts as full, unless it is empty (no file
    // can take the line) or a fresh one already refused it; a fresh file that refused
    // several lines is given the first alone.
    if (error == EFBIG && whole > 0 && !rotated_for_refusal) {
      refused = true;
      continue;
    }
    if (error == EFBIG && cut > first_line && !one_line) {
      one_line = true;
      continue;
    }
    return {Outcome::Failed};
  }
  return {Outcome::Locked};  // other writers kept replacing the file
}

// Under the file's lock. Writers of this and other processes that find the file full at
// once rotate one at a time, under the folder's lock, and only while the path still names
// the file they hold: a second rename would throw the fresh rotation away.
RotatingLog::Rotation RotatingLog::rotate(int fd, const struct stat& held, bool piece) {
  // The previous file ends on a whole line, where that still fits.
  if (piece && static_cast<std::uintmax_t>(held.st_size) < limit_) (void)write_all(fd, "\n");
  const fs::path folder = path_.parent_path();
  const platform::Fd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened (one that cannot be read) is still rotated, unlocked.
  if (folder_fd && try_lock(folder_fd.get()) == LockState::Busy) return Rotation::Locked;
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

// Waits, however long it takes, for the lock of the file the path names: a waiter is woken
// each time the lock is let go of, so it has it even among writers of other processes
// that take it one line after another. What write_line then tries is had at once.
void RotatingLog::wait_for_lock() {
  if (!file_) reopen();
  if (!file_) return;
  struct stat held {};
  if (::fstat(file_.get(), &held) == 0 && (held.st_nlink == 0 || !path_names(held))) {
    file_ = platform::Fd();
    reopen();
    if (!file_) return;
  }
  int result = 0;
  do {
    result = ::flock(file_.get(), LOCK_EX);
  } while (result != 0 && errno == EINTR);
  lock_held_ = result == 0;
}

void RotatingLog::let_go_of_lock() {
  if (file_ && lock_held_) ::flock(file_.get(), LOCK_UN);
  lock_held_ = false;
}

// Lets go of a lock waited for before the handle goes: an unlock after the close could
// release a lock that another thread took on a file opened meanwhile under the same
// descriptor number.
void RotatingLog::close_file() {
  let_go_of_lock();
  file_ = platform::Fd();
}

void empty_rotating_log(const fs::path& path) {
  const auto state = log_path_state(path);
  std::scoped_lock lock(state->mutex);
  state->pending.clear();
  (void)platform::open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC);
}

void append_rotating_line(const fs::path& path, std::string_view text, std::uintmax_t limit,
                          const LeftOutNote& note) {
  RotatingLog(path, limit, note).append(text);
}

namespace detail {
void set_log_write(WriteFunction write) { log_write = write != nullptr ? write : ::write; }
}  // namespace detail

}  // namespace tessavo::diagnostics
