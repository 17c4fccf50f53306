#pragma once
// Tells when a helper process that a library started in this program ends: the web engine
// starts its own processes and reports the end of some of them to nobody. The process is
// found by name among the children of the thread that calls `look` and is then watched
// through a pidfd on the loop, so nothing polls; one is watched at a time.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/io_loop.hpp"
#include "platform/process.hpp"

namespace tessavo::platform {

class ChildEndWatch {
 public:
  struct End {
    pid_t pid;
    // Known only while the process's own parent code has not yet collected it.
    std::optional<ExitCode> exit_code;
  };

  // Looking costs a few reads of /proc, so it happens at most once per `look_interval`.
  ChildEndWatch(IoLoop& loop, std::string name, std::chrono::milliseconds look_interval,
                std::function<void(const End&)> on_end);
  ChildEndWatch(const ChildEndWatch&) = delete;
  ChildEndWatch& operator=(const ChildEndWatch&) = delete;
  ~ChildEndWatch();

  // On the loop's thread, which must be the one that starts the processes: unless one is
  // watched already or the last look was less than `look_interval` ago, watches the
  // running child named `name` (see running_child_named). When it ends, `on_end` hears of
  // it once, on the loop, and later calls look for its successor.
  void look();

 private:
  struct Watched {
    pid_t pid;
    Fd pidfd;
    IoLoop::Id id;
  };

  void ended();

  IoLoop& loop_;
  std::string name_;
  std::chrono::milliseconds look_interval_;
  std::function<void(const End&)> on_end_;
  std::optional<Watched> watched_;
  std::optional<std::chrono::steady_clock::time_point> last_look_;
};

}  // namespace tessavo::platform
