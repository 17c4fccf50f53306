#pragma once
// File descriptors owned by their holder, and the safe way to open a file in a folder that
// the user or a child program can write.
#include <sys/stat.h>

#include <filesystem>
#include <utility>

namespace tessavo {

// A descriptor owned by its holder; closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens `path` with `flags` (close-on-exec; created 0644 under O_CREAT) when it names a
// regular file; an invalid Fd when it cannot be opened or names anything else. For files
// in folders the user or a child can write: a FIFO put in a file's place would block the
// open until another process opened its other end, and a device would never end, so the
// open never waits (O_NONBLOCK, which means nothing for a regular file) and what it finds
// is checked before it is used. `info`, when given, receives what the check found.
Fd open_regular_file(const std::filesystem::path& path, int flags, struct stat* info = nullptr);

}  // namespace tessavo
