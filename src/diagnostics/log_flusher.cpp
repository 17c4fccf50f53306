#include "diagnostics/log_flusher.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "common/panic.hpp"
#include "diagnostics/log_path_state.hpp"
#include "diagnostics/rotating_log.hpp"

namespace tessavo::diagnostics {

namespace {

// How often the quit's last try looks again, and a flusher whose log's turn another writer
// has.
constexpr std::chrono::milliseconds kLookAgain{2};

constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

}  // namespace

class LogFlusher {
 public:
  // Waits for the lock and writes what waits, as often as it takes, until nothing waits
  // that a later try could write.
  static void run(const std::shared_ptr<LogPathState>& state) {
    std::unique_lock lock(state->mutex);
    RotatingLog writer(state, state->limit, state->note);
    for (;;) {
      if (state->pending.empty() || !state->retry) break;
      if (state->writing) {
        // Another writer has the turn (a line's own writer, a stalled write): it takes the
        // lines along, or leaves them to this thread again.
        lock.unlock();
        std::this_thread::sleep_for(kLookAgain);
        lock.lock();
        continue;
      }
      state->writing = true;
      lock.unlock();
      writer.wait_for_lock();
      writer.write_pending_lines(kAll);
      writer.let_go_of_lock();
      lock.lock();
      if (state->retry && !state->pending.empty()) {
        // Held up with the file's lock had: its folder's lock is held for a rotation, or
        // the file was replaced meanwhile. Neither can be waited for here.
        lock.unlock();
        std::this_thread::sleep_for(kLookAgain);
        lock.lock();
      }
    }
    state->flusher_in = 0;
  }

  // One try at what waits for the log, unless another writer has the turn. Whether lines
  // still wait that a later try could write.
  static bool try_once(const std::shared_ptr<LogPathState>& state) {
    std::unique_lock lock(state->mutex);
    // Another writer has the turn: it may be writing lines taken out of `pending`, or its
    // flusher waiting for the lock.
    if (state->writing) return true;
    if (state->pending.empty()) return false;
    state->writing = true;
    RotatingLog writer(state, state->limit, state->note);
    lock.unlock();
    writer.write_pending_lines(kAll);
    lock.lock();
    return state->retry && !state->pending.empty();
  }
};

void start_log_flusher(const std::shared_ptr<LogPathState>& state) {
  {
    std::scoped_lock lock(state->mutex);
    if (state->flusher_in == ::getpid()) return;
    state->flusher_in = ::getpid();
  }
  auto thread = spawn_thread("log-flusher", [state] { LogFlusher::run(state); });
  if (thread) {
    thread->detach();
    return;
  }
  // Without it, the lines wait for the log's next line or the quit.
  std::scoped_lock lock(state->mutex);
  state->flusher_in = 0;
}

void write_pending_log_lines(std::chrono::milliseconds most) {
  const auto deadline = std::chrono::steady_clock::now() + most;
  for (;;) {
    bool waiting = false;
    for (const auto& state : every_log()) waiting = LogFlusher::try_once(state) || waiting;
    const auto now = std::chrono::steady_clock::now();
    if (!waiting || now >= deadline) return;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kLookAgain, deadline - now));
  }
}

}  // namespace tessavo::diagnostics
