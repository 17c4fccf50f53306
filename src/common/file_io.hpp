#pragma once
// Reading a whole file in one go, listing a folder, writing all of a text to a descriptor,
// and the bounded wait for a log's lock.
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessavo {

// The whole file as it is at this moment, or nothing when it cannot be opened or read or
// is not a regular file (a folder, a FIFO or a device in its place is never read, and the
// open never waits).
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

// read_file_bytes for a file another program writes: nothing also when it holds more than
// `most` bytes, of which no more than that is ever read.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t most);

// The bounds of such files: a record of a few fields (a runtime file, a crash report), far
// longer than any real one, and the backend's settings.
inline constexpr std::size_t kMaxRecordFileBytes = 1 << 20;
inline constexpr std::size_t kMaxSettingsFileBytes = 16 << 20;

// The entries of `folder` as full paths, in the order the system lists them (without "."
// and ".."); nothing when the folder cannot be opened. An entry the system fails to read
// is skipped and the listing goes on with the next one.
std::optional<std::vector<std::filesystem::path>> list_folder(const std::filesystem::path& folder);

// One step of reading a folder: a name, the end, or an entry that could not be read.
struct FolderEntry {
  enum class Kind { Name, End, Unreadable } kind = Kind::End;
  std::string name;
};

// The names `next` yields until the end, skipping unreadable entries; after 16 of them in
// a row the listing ends, so a stream that keeps failing cannot loop for ever.
std::vector<std::string> collect_folder_names(const std::function<FolderEntry()>& next);

// Writes all of `bytes` to `fd`, retrying interrupted and short writes, and stops at the
// first error: 0 when all was written, else that error (an errno value). Async-signal-safe,
// so the fatal-signal report uses it too.
int write_all(int fd, std::string_view bytes);

// How a log's writer writes: write(2), or a stand-in that tests put in its place.
using WriteFunction = ssize_t (*)(int fd, const void* bytes, std::size_t count);

// Appends all of `bytes` to `fd` (opened with O_APPEND) through `write`, as write_all does:
// 0 or the error. When a write fails after some of the bytes went in, those bytes are taken
// back (`take_back`: only under the file's lock, without which another writer's line could
// follow them) so that the file still ends on a whole line; but only when they are still
// the file's end, in one piece: bytes another writer appended meanwhile are never cut, and
// a write that put nothing in takes nothing back. Async-signal-safe.
int append_or_take_back(int fd, std::string_view bytes, bool take_back,
                        WriteFunction write = ::write);

// Whether the file `fd` holds open for reading, `size` bytes long, ends inside a line: a
// write that failed part-way, or a process that ended in the middle of one, leaves such a
// piece, which a log's next writer ends with a line feed before its own line. Every writer
// looks under the file's lock, so that a write still under way is not taken for a piece.
// Async-signal-safe.
bool ends_in_piece(int fd, off_t size);

// How long the fatal-signal report waits for the shell log's lock (or its folder's, to
// rotate it) before it writes its line without it. Every writer of the shell holds a log's
// lock for one look at the file's end and one write, microseconds, so the wait is only
// ever spent on a holder that is not one of them or is stuck (a `flock` command, a backup
// tool, a stopped shell). The shell's other writers never wait: they try the lock once and
// keep what they could not write for a later try (rotating_log.hpp).
inline constexpr long kLogLockWaitMillis = 50;

// The wait of one line for the locks it needs: it starts when a lock is first found taken,
// and a second lock the line needs gets only what is left of it. `deadline_ns` on the
// monotonic clock; 0 before the wait starts.
struct LockWait {
  std::int64_t deadline_ns = 0;
  // A wait that is already over: the lock is tried once.
  static LockWait none() { return LockWait{1}; }
};

enum class LockState {
  Taken,
  Busy,         // held by another open file until the wait was over
  Unavailable,  // the file system has no such locks: a writer goes on without
};

// Takes the exclusive lock (flock) of `fd`, trying again every millisecond until `wait` is
// over. Async-signal-safe.
LockState lock_within(int fd, LockWait& wait);

}  // namespace tessavo
