#include "diagnostics/log_flusher.hpp"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/panic.hpp"

namespace tessavo::diagnostics {

namespace {

struct Flusher {
  std::mutex mutex;
  std::condition_variable woken;
  bool wanted = false;
  // The process that started the thread: a forked child has none until it starts its own.
  pid_t running_in = 0;
};

// Never destroyed: the thread may outlive main.
Flusher& flusher() {
  static auto* flusher = new Flusher();
  return *flusher;
}

void run_flusher() {
  Flusher& self = flusher();
  for (;;) {
    {
      std::unique_lock lock(self.mutex);
      self.woken.wait(lock, [&] { return self.wanted; });
      self.wanted = false;
    }
    if (!write_every_pending_log(true)) continue;
    std::this_thread::sleep_for(kLogFlusherInterval);
    std::scoped_lock lock(self.mutex);
    self.wanted = true;
  }
}

}  // namespace

void wake_log_flusher() {
  Flusher& self = flusher();
  std::scoped_lock lock(self.mutex);
  self.wanted = true;
  if (self.running_in != ::getpid()) {
    // Without the thread, the lines wait for the log's next line or the quit.
    if (auto thread = spawn_thread("log-flusher", run_flusher)) {
      thread->detach();
      self.running_in = ::getpid();
    }
  }
  self.woken.notify_one();
}

}  // namespace tessavo::diagnostics
