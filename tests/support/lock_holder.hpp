#pragma once
// Another process that holds a file's or a folder's lock (flock) until it is let go of, as
// a backup tool, a `flock` command or a stopped second shell would.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace tessavo::testing {

class LockHolder {
 public:
  // Returns once the lock is held; a file is created when missing. The holder lets go by
  // itself after a minute, far past any wait of the code under test, so that a writer that
  // waits for it ends the test instead of hanging it.
  explicit LockHolder(const std::filesystem::path& path) {
    const bool folder = std::filesystem::is_directory(path);
    int ready[2];
    // Close-on-exec: a program started meanwhile must not keep the holder from hearing
    // that it is let go of.
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release_, O_CLOEXEC) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Nothing but its own two pipe ends: the write end of another holder's pipe kept
      // here would keep that holder from hearing that it is let go of.
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != ready[1] && fd != release_[0]) ::close(fd);
      const int fd = folder ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY)
                            : ::open(path.c_str(), O_RDONLY | O_CREAT, 0644);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      (void)::write(ready[1], "x", 1);
      pollfd until{release_[0], POLLIN, 0};
      ::poll(&until, 1, 60'000);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release_[0]);
    char byte = 0;
    if (pid > 0 && ::read(ready[0], &byte, 1) == 1) pid_ = pid;
    ::close(ready[0]);
  }
  ~LockHolder() { let_go(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Whether it has the lock still (it has not given up waiting).
  bool holding() const {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  void let_go() {
    if (release_[1] >= 0) ::close(release_[1]);
    release_[1] = -1;
    if (pid_ > 0) {
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
};

}  // namespace tessavo::testing
