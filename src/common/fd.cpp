/*
 * Owns descriptors, closing them on reassignment and destruction, and opens a path only when fstat
 * confirms a regular file.
 */
#include "common/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace tessavo {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd open_regular_file(const std::filesystem::path& path, int flags, struct stat* info) {
  Fd file(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0644));
  struct stat found {};
  // Any failure returns an empty Fd; `file` then closes on scope exit.
  if (!file || ::fstat(file.get(), &found) != 0 || !S_ISREG(found.st_mode)) return {};
  if (info) *info = found;
  return file;
}

}  // namespace tessavo
