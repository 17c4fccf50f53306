#pragma once
// Reading a whole file in one go, listing a folder, and writing all of a text to a
// descriptor.
#include <cstddef>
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
// first error. Async-signal-safe, so the fatal-signal report uses it too.
void write_all(int fd, std::string_view bytes);

// Appends `line` (ending in a line feed) to the file `fd` holds open for reading and
// appending, on a line of its own: a write that failed part-way (a full disk, a file-size
// limit) leaves a piece of a line at a log's end, and a line feed ends that piece first.
// The caller holds the file's lock, which every appender takes, so that a write still
// under way is never taken for such a piece. Async-signal-safe.
void append_on_own_line(int fd, std::string_view line);

}  // namespace tessavo
