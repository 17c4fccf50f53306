/*
 * Builds crash report names and paths in fixed buffers and creates the file exclusively, using
 * only system calls and byte copies, so the ordinary writer and the fatal-signal path share one
 * naming scheme. create_crash_file tries the bare name and then numbered suffixes until it creates
 * a file or meets an error other than an existing name. make_dirs creates each prefix of a
 * directory path in turn.
 */
#include "diagnostics/crash_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace tessavo::diagnostics::detail {
namespace {

// The largest suffix that still fits the three digits written by build_name.
constexpr int kMaxSuffix = 999;

// Appends `text` to `out` (of `size` bytes, always terminated); false when cut.
bool append(char* out, std::size_t size, std::size_t& len, const char* text) {
  for (; *text != '\0'; ++text) {
    // One byte is always kept for the terminator, so text that would fill the buffer counts as
    // cut.
    if (len + 1 >= size) return false;
    out[len++] = *text;
  }
  out[len] = '\0';
  return true;
}

bool build_name(char* out, std::size_t size, const char* stamp, int suffix) {
  std::size_t len = 0;
  out[0] = '\0';
  if (!append(out, size, len, "crash-") || !append(out, size, len, stamp)) return false;
  if (suffix > 0) {
    // Three digits with leading zeros: suffix 7 gives "_007", and suffix 42 gives "_042".
    const char digits[] = {'_', static_cast<char>('0' + suffix / 100),
                           static_cast<char>('0' + suffix / 10 % 10),
                           static_cast<char>('0' + suffix % 10), '\0'};
    if (!append(out, size, len, digits)) return false;
  }
  return append(out, size, len, ".json");
}

}  // namespace

void make_dirs(const char* dir) {
  char path[PATH_MAX];
  const std::size_t len = ::strnlen(dir, sizeof path);
  // Empty paths, and paths too long for PATH_MAX with their terminator, are ignored.
  if (len == 0 || len >= sizeof path) return;
  std::memcpy(path, dir, len + 1);
  // Starting at 1 skips the leading '/' of an absolute path. Going up to len includes the whole
  // path. For "/a/b", mkdir is called on "/a" and then "/a/b", and errors such as EEXIST are
  // ignored.
  for (std::size_t i = 1; i <= len; ++i) {
    if (path[i] != '/' && path[i] != '\0') continue;
    const char kept = path[i];
    path[i] = '\0';
    ::mkdir(path, 0755);
    path[i] = kept;
  }
}

int create_crash_file(const char* dir, const char* stamp, char* name_out, std::size_t name_size) {
  char path[PATH_MAX];
  for (int suffix = 0; suffix <= kMaxSuffix; ++suffix) {
    if (!build_name(name_out, name_size, stamp, suffix)) return -1;
    std::size_t len = 0;
    path[0] = '\0';
    if (!append(path, sizeof path, len, dir) || !append(path, sizeof path, len, "/") ||
        !append(path, sizeof path, len, name_out))
      return -1;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // O_EXCL makes a taken name fail with EEXIST, which moves on to the next suffix. Any other
    // failure returns -1 at once.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace tessavo::diagnostics::detail
