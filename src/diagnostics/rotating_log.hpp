#pragma once
// Log files that rotate at a fixed size, keeping one previous file ("<name>.1"), so that
// no writer, however chatty, fills the disk: the shell's log, the page's fallback file
// and the copies of the children's output. No line passes a log's limit, and no writer
// waits on another process or on another thread's write: a line that cannot be written at
// once waits in a bounded buffer of its log and is written, in order, as soon as it can
// be. What a log cannot take (past that bound, or it is full and cannot be rotated, or the
// write fails) is counted, and a note of how many were left out, and why, takes their
// place.
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "common/file_io.hpp"
#include "platform/process.hpp"

namespace tessavo::diagnostics {

inline constexpr std::uintmax_t kRotatingLogLimit = 10 * 1024 * 1024;

// What one log keeps in this process of the lines it could not write at once: enough for a
// few seconds of a child printing as fast as it can, while another program holds the lock.
inline constexpr std::size_t kPendingLogBytes = 4 * 1024 * 1024;

// How long the quit gives the lines still waiting, all logs together.
inline constexpr std::chrono::milliseconds kQuitLogWait{500};

// Why lines were left out of a log.
enum class LeftOutReason {
  Full,    // full, and its rename to "<name>.1" was refused
  Locked,  // another program held the file's lock while more than the buffer waited
  Failed,  // the write failed (a full disk; a file-size limit even in a fresh file)
};

// The line that tells how many lines a log left out, and why, in the form of the log's own
// lines.
using LeftOutNote = std::function<std::string(std::uint64_t count, LeftOutReason reason)>;

// "--- N lines left out: the log was full and could not be rotated ---" and the like, for
// the plain text of the children's logs.
std::string plain_left_out_note(std::uint64_t count, LeftOutReason reason);

// What the writers of this process know of one log file: the lines waiting for it.
struct LogPathState;

// A writer that keeps its append handle across lines, for a child's output pump.
//
// A line (text and "\n") is written under the file's lock (flock), which is tried once,
// never waited for: under it the writer looks at the file's size and last byte and
// writes, so that two writers never take the file past its limit together. A line that
// would (a line feed that ends a piece counted) rotates the file first, under its
// folder's lock, tried once too: renamed to "<name>.1", replacing the one there, its piece
// ended first; an empty file never counts as full, so a single longer line still has a
// file to itself. A write the file-size limit refuses (EFBIG) takes the file as full. A
// write that fails part-way takes back what it wrote, so that the file still ends on a
// whole line; a piece found at the end (left by a process that ended in the middle of a
// write) is ended with a line feed before the next line.
//
// The writers of this process take turns at a log. A line that finds another writer's
// turn under way, a lock held by another program or lines already waiting goes behind
// those, in the log's buffer (kPendingLogBytes), and the call returns: the writer whose
// turn it is writes them, and the log's flusher thread waits for the lock and writes the
// rest as soon as it is let go of, several whole lines in one write. Without either, the
// line is in the file when the call returns. Lines that would pass the buffer's bound are
// counted, for all writers of the path together, and the note of that count (`note`) is
// written at their place. Lines that the full log or a failed write left out are counted
// the same way; their note goes in with the next line.
//
// The handle is opened afresh when its file was removed, when another writer of this
// process rotated it, and when it is full (a file renamed by another process is thus
// filled no further than the limit), so that no handle goes on filling a renamed file. What
// is not a regular file is not written to (platform::open_for_append), and those lines are
// lost. One writer serves one thread.
class RotatingLog {
 public:
  explicit RotatingLog(std::filesystem::path path, std::uintmax_t limit = kRotatingLogLimit,
                       LeftOutNote note = plain_left_out_note);
  void append(std::string_view text);

  // Appends `text` as append does, but rotates the file first, as a line that would pass
  // the limit does, when it is longer than `size` bytes by then: the first line of a log
  // that starts afresh above a smaller size (backend.log's header at a backend's start).
  void append_rotating_above(std::uintmax_t size, std::string_view text);

 private:
  enum class Outcome { Written, Full, Locked, Failed, NoFile };
  enum class Rotation { Done, Refused, Locked };
  struct Attempt {
    Outcome outcome;
    std::size_t written = 0;  // bytes of line_ written: whole lines from its start
  };
  struct Batch;

  // The writer of a log's flusher and of the quit's last try.
  friend class LogFlusher;
  RotatingLog(std::shared_ptr<LogPathState> state, std::uintmax_t limit, LeftOutNote note);

  void add_line(std::string_view text, std::uintmax_t rotate_above);
  void write_pending_lines(std::size_t most);
  void wait_for_lock();
  void let_go_of_lock();
  void close_file();
  Attempt write_batch(const Batch& batch);
  Attempt write_line(std::size_t first_line, std::uintmax_t rotate_above);
  std::size_t fitting_cut(std::size_t first_line, bool one_line, std::uintmax_t size,
                          bool piece) const;
  Rotation rotate(int fd, const struct stat& held, bool piece);
  bool path_names(const struct stat& held);
  void reopen();

  std::shared_ptr<LogPathState> state_;
  std::filesystem::path path_;
  std::filesystem::path previous_;
  std::uintmax_t limit_;
  LeftOutNote note_;
  platform::Fd file_;
  bool lock_held_ = false;  // waited for, and kept until let_go_of_lock
  std::uint64_t rotations_seen_ = 0;
  std::string line_;   // reused, so a line costs no allocation once lines stop growing
  std::string notes_;  // of a batch, before its lines
  const std::string* lines_to_join_ = nullptr;  // a batch's lines, not yet after its notes
};

// One line through a writer of its own: opens, appends and closes, as the shell's log
// and the page's fallback file are written (nothing is held between their lines but the
// lines that wait).
void append_rotating_line(const std::filesystem::path& path, std::string_view text,
                          std::uintmax_t limit = kRotatingLogLimit,
                          const LeftOutNote& note = plain_left_out_note);

// Empties the log, when a file stands at its path (anything else is left alone, never
// waited on), and drops what waits for it: those lines belong to what is emptied
// (engine.log at an engine's start).
void empty_rotating_log(const std::filesystem::path& path);

// The last try at the quit: writes what waits for every log, trying again every few
// milliseconds while a lock is held, for `most` at the longest.
void write_pending_log_lines(std::chrono::milliseconds most = kQuitLogWait);

namespace detail {
// For tests: what a log's writer writes its lines with, in place of write(2) (a slow disk,
// a write refused part-way); nullptr puts write(2) back.
void set_log_write(WriteFunction write);
}  // namespace detail

}  // namespace tessavo::diagnostics
