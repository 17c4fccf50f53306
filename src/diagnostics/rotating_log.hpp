#pragma once
// Log files that rotate at a fixed size, keeping one previous file ("<name>.1"), so that
// no writer, however chatty, fills the disk: the shell's log, the page's fallback file
// and the copies of the children's output. A log that is full and cannot be rotated (its
// folder refuses the rename) takes no line that would pass its limit: such lines are
// counted, and the first line it takes again (a short one that still fits, or any once it
// can rotate) comes after a note of how many were left out.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace tessavo::diagnostics {

inline constexpr std::uintmax_t kRotatingLogLimit = 10 * 1024 * 1024;

// Renames the file to "<name>.1" (replacing the one there) when `incoming` more bytes
// would take it past `limit` bytes; an empty file never counts as full, so a single longer
// line still has a file to itself. Writers of this and other processes that find the file
// full at once rotate one at a time, each looking again under the folder's lock: a second
// rename would throw the fresh rotation away. False when the file is still full: the
// rename failed (it is then left as it is).
bool rotate_when_full(const std::filesystem::path& path, std::uintmax_t incoming,
                      std::uintmax_t limit);

// The line that tells how many lines a log left out, in the form of the log's own lines.
using LeftOutNote = std::function<std::string(std::uint64_t count)>;

// "--- N lines left out: the log was full and could not be rotated ---", for the plain
// text of the children's logs.
std::string plain_left_out_note(std::uint64_t count);

// A writer that keeps its append handle across lines, for a child's output pump. Each
// line (text and "\n") is one write, so the lines of concurrent writers stay whole, and
// goes to a file that it does not take past the limit (rotate_when_full). The handle is
// opened afresh when its file was removed, when another writer of this process rotated
// it, and when it is full (a file renamed by another process is thus filled no further
// than the limit), so that no handle goes on filling a renamed file. What is not a
// regular file is not written to (platform::open_for_append). Errors lose the line only:
// a write that failed part-way (a full disk, a file-size limit) leaves a piece of its line
// at the file's end, and whichever writer comes next ends that piece with a line feed
// before its own line, so that no line is ever written straight after a piece (writers take
// turns under the file's lock, common/file_io.hpp's append_on_own_line).
// A line left out because the full file could not be rotated is counted, for all writers
// of the path in this process together, and the note of that count (`note`) goes into the
// file with the next line it takes. One writer serves one thread.
class RotatingLog {
 public:
  explicit RotatingLog(std::filesystem::path path, std::uintmax_t limit = kRotatingLogLimit,
                       LeftOutNote note = plain_left_out_note);
  void append(std::string_view text);

 private:
  bool holds_current_file(struct stat& held);
  void reopen(struct stat& held);
  void write_line();

  std::filesystem::path path_;
  std::uintmax_t limit_;
  LeftOutNote note_;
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
