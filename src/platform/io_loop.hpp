#pragma once
// A single-threaded event loop for non-blocking descriptors and timers: the window
// shell's main loop in the application, a poll() loop in tests. Every method is called on
// the loop's own thread, and every callback runs there, never inside the call that
// registered it.
#include <chrono>
#include <cstdint>
#include <functional>

namespace tessavo::platform {

class IoLoop {
 public:
  using Id = std::uint64_t;
  enum Interest : unsigned { kReadable = 1, kWritable = 2 };

  virtual ~IoLoop() = default;

  // Calls `ready` whenever `fd` is ready for `interest` (or has an error or hang-up
  // pending), until the watch is cancelled.
  virtual Id watch(int fd, Interest interest, std::function<void()> ready) = 0;

  // Calls `due` once, `delay` from now, unless cancelled first.
  virtual Id after(std::chrono::milliseconds delay, std::function<void()> due) = 0;

  // Ends a watch or a pending timer; an id that already ended is ignored.
  virtual void cancel(Id id) = 0;
};

}  // namespace tessavo::platform
