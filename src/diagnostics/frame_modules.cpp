/*
 * Finds, for each backtrace address, the file it was loaded from and its offset in that file. It
 * reads /proc/self/maps into fixed stack buffers, splits it into lines, and checks each line
 * against every address not yet found. An address keeps `found` false when it lies in anonymous
 * memory or the file cannot be opened.
 */
#include "diagnostics/frame_modules.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tessavo::diagnostics::detail {

namespace {

// Only lowercase digits count, so an uppercase letter or any other character ends the number.
bool hex_digit(char c, std::uintptr_t& value) {
  if (c >= '0' && c <= '9') return value = value * 16 + static_cast<std::uintptr_t>(c - '0'), true;
  if (c >= 'a' && c <= 'f')
    return value = value * 16 + static_cast<std::uintptr_t>(c - 'a' + 10), true;
  return false;
}

// Reads a hex number at `at`, leaving `at` on the first character after it.
std::uintptr_t read_hex(const char*& at, const char* end) {
  std::uintptr_t value = 0;
  while (at < end && hex_digit(*at, value)) ++at;
  return value;
}

void skip_field(const char*& at, const char* end) {
  while (at < end && *at != ' ') ++at;
  while (at < end && *at == ' ') ++at;
}

// One line of the maps file: "lo-hi perms offset dev inode   path".
void match_line(const char* line, const char* end, const std::uintptr_t* addresses,
                std::size_t count, FrameModule* modules) {
  const char* at = line;
  const std::uintptr_t low = read_hex(at, end);
  if (at >= end || *at != '-') return;
  ++at;
  const std::uintptr_t high = read_hex(at, end);
  while (at < end && *at == ' ') ++at;
  skip_field(at, end);  // permissions
  // Where the mapping starts in its file. For example, address 0x5010 in mapping 0x5000-0x6000 at
  // file offset 0x2000 gives offset 0x2010.
  const std::uintptr_t file_offset = read_hex(at, end);
  while (at < end && *at == ' ') ++at;
  skip_field(at, end);                  // device
  skip_field(at, end);                  // inode
  if (at >= end || *at != '/') return;  // anonymous memory has no file to name
  const char* name = at;
  // The name starts after the last '/', so "/usr/lib/libc.so.6" yields "libc.so.6".
  for (const char* c = at; c < end; ++c)
    if (*c == '/') name = c + 1;
  for (std::size_t i = 0; i < count; ++i) {
    // `high` is exclusive. The first matching line fills a module, and later lines leave it alone.
    if (modules[i].found || addresses[i] < low || addresses[i] >= high) continue;
    FrameModule& module = modules[i];
    module.found = true;
    module.offset = addresses[i] - low + file_offset;
    std::size_t n = 0;
    // The copy stops one byte short so the terminator fits, which cuts names to 63 characters.
    for (const char* c = name; c < end && n + 1 < sizeof module.name; ++c) module.name[n++] = *c;
    module.name[n] = '\0';
  }
}

}  // namespace

void find_frame_modules(const std::uintptr_t* addresses, std::size_t count, FrameModule* modules) {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // A line longer than the buffer (a very long path) is skipped.
  char line[1024];
  std::size_t length = 0;
  bool overlong = false;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // At end of file or on an error, reading stops. A last line with no line feed is never
    // matched.
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (chunk[i] == '\n') {
        if (!overlong) match_line(line, line + length, addresses, count, modules);
        length = 0;
        overlong = false;
      } else if (length < sizeof line) {
        line[length++] = chunk[i];
      } else {
        // Once 1024 bytes are stored, the rest of the line is dropped, and the whole line is
        // skipped at its line feed.
        overlong = true;
      }
    }
  }
  ::close(fd);
}

}  // namespace tessavo::diagnostics::detail
