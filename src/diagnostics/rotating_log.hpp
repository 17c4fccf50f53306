#pragma once
// Log files that rotate at a fixed size, keeping one previous file ("<name>.1"), so that
// no writer, however chatty, fills the disk: the shell's log, the page's fallback file
// and the copies of the children's output. No line passes a log's limit, and no writer
// waits long on another process: a line a log cannot take (it is full and cannot be
// rotated, another program holds its lock, or the write fails) is counted, and the first
// line it takes again comes after a note of how many were left out, and why.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/file_io.hpp"
#include "platform/process.hpp"

namespace tessavo::diagnostics {

inline constexpr std::uintmax_t kRotatingLogLimit = 10 * 1024 * 1024;

// Why lines were left out of a log.
enum class LeftOutReason {
  Full,    // full, and its rename to "<name>.1" was refused
  Locked,  // another program held the file's or its folder's lock past the wait
  Failed,  // the write failed (a full disk; a file-size limit even in a fresh file)
};

// The line that tells how many lines a log left out, and why, in the form of the log's own
// lines.
using LeftOutNote = std::function<std::string(std::uint64_t count, LeftOutReason reason)>;

// "--- N lines left out: the log was full and could not be rotated ---" and the like, for
// the plain text of the children's logs.
std::string plain_left_out_note(std::uint64_t count, LeftOutReason reason);

// What the writers of this process know of one log file.
struct LogPathState;

// A writer that keeps its append handle across lines, for a child's output pump.
//
// Each line (text and "\n") is one write, under the file's lock (flock), which the writers
// of this process take one at a time, and those of other processes too: under it the
// writer looks at the file's size and last byte and writes, so that two writers never take
// the file past its limit together. A line that would (a line feed that ends a piece
// counted) rotates the file first, under its folder's lock: renamed to "<name>.1",
// replacing the one there, its piece ended first; an empty file never counts as full, so a
// single longer line still has a file to itself. A write the file-size limit refuses
// (EFBIG) takes the file as full. A write that fails part-way is taken back, so that the
// file still ends on a whole line; a piece found at the end (left by a process that ended
// in the middle of a write) is ended with a line feed before the next line.
//
// Either lock is waited for a short while only (kLogLockWaitMillis); once a lock was not
// had in that time, lines try it once, without waiting, until it is had again. The lines
// given up are counted, for all writers of the path in this process together, and the note
// of that count (`note`) goes into the file with the next line it takes.
//
// The handle is opened afresh when its file was removed, when another writer of this
// process rotated it, and when it is full (a file renamed by another process is thus
// filled no further than the limit), so that no handle goes on filling a renamed file. What
// is not a regular file is not written to (platform::open_for_append), and that line is
// lost. One writer serves one thread.
class RotatingLog {
 public:
  explicit RotatingLog(std::filesystem::path path, std::uintmax_t limit = kRotatingLogLimit,
                       LeftOutNote note = plain_left_out_note);
  void append(std::string_view text);

  // Rotates the file, as a line that would pass the limit does, when it is longer than
  // `size` bytes already: for a log that starts afresh above a smaller size (backend.log
  // at a backend's start).
  void rotate_when_longer(std::uintmax_t size);

 private:
  enum class Outcome { Written, Full, Locked, Failed, NoFile };
  enum class Rotation { Done, Refused, Locked };

  Outcome write_line();
  Rotation rotate(int fd, const struct stat& held, bool piece, LockWait& wait);
  bool path_names(const struct stat& held);
  void reopen();

  std::filesystem::path path_;
  std::filesystem::path previous_;
  std::uintmax_t limit_;
  LeftOutNote note_;
  std::shared_ptr<LogPathState> state_;
  platform::Fd file_;
  std::uint64_t rotations_seen_ = 0;
  std::string line_;  // reused, so a line costs no allocation once lines stop growing
};

// One line through a writer of its own: opens, appends and closes, as the shell's log
// and the page's fallback file are written (nothing is held between their lines).
void append_rotating_line(const std::filesystem::path& path, std::string_view text,
                          std::uintmax_t limit = kRotatingLogLimit,
                          const LeftOutNote& note = plain_left_out_note);

}  // namespace tessavo::diagnostics
