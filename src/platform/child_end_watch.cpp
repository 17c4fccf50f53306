#include "platform/child_end_watch.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "platform/thread_children.hpp"

namespace tessavo::platform {

namespace {

// Through the system call: glibc 2.36 declares pidfd_open without C linkage for C++.
Fd open_pidfd(pid_t pid) { return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// How the process behind `pidfd` ended, read without collecting it: the code that started
// it reaps it in its own time, and once it has, the status is gone.
std::optional<ExitCode> exit_code_of(const Fd& pidfd) {
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid == 0)
    return std::nullopt;
  if (info.si_code == CLD_EXITED) return info.si_status;
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return -info.si_status;
  return std::nullopt;
}

}  // namespace

ChildEndWatch::ChildEndWatch(IoLoop& loop, std::string name,
                             std::chrono::milliseconds look_interval,
                             std::function<void(const End&)> on_end)
    : loop_(loop),
      name_(std::move(name)),
      look_interval_(look_interval),
      on_end_(std::move(on_end)) {}

ChildEndWatch::~ChildEndWatch() {
  if (watched_) loop_.cancel(watched_->id);
}

void ChildEndWatch::look() {
  if (watched_) return;
  const auto now = std::chrono::steady_clock::now();
  if (last_look_ && now - *last_look_ < look_interval_) return;
  last_look_ = now;
  const auto pid = running_child_named(name_);
  if (!pid) return;
  // A process that ends between the two steps still gets a pidfd, which is readable at once.
  Fd pidfd = open_pidfd(*pid);
  if (!pidfd) return;
  const int fd = pidfd.get();
  watched_.emplace(Watched{*pid, std::move(pidfd), 0});
  watched_->id = loop_.watch(fd, IoLoop::kReadable, [this] { ended(); });
}

void ChildEndWatch::ended() {
  Watched watched = std::move(*watched_);
  watched_.reset();
  loop_.cancel(watched.id);
  on_end_({watched.pid, exit_code_of(watched.pidfd)});
}

}  // namespace tessavo::platform
