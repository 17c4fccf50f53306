#pragma once
// The shell's panic mechanism: an unrecoverable programming error ends the thread or
// task it happens in after the installed hook has recorded it. Exceptions are used only
// for this; ordinary failures are Result values.
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <type_traits>

namespace tessavo {

struct PanicInfo {
  std::string message;   // the payload text, or "unknown panic payload"
  std::string location;  // "{file}:{line}:{column}" where it was raised
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the process-wide hook and returns the previous one, so a new hook can chain
// to it. The default hook prints "thread '{name}' panicked at {location}:\n{message}" to
// standard error.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// Runs the installed hook for `info` (used by panic() and by the guards below).
void run_panic_hook(const PanicInfo& info);

// Thrown by panic() after the hook has run; guards never report it a second time.
class PanicError : public std::exception {
 public:
  explicit PanicError(PanicInfo info) : info_(std::move(info)) {}
  const char* what() const noexcept override { return info_.message.c_str(); }
  const PanicInfo& info() const noexcept { return info_; }

 private:
  PanicInfo info_;
};

// Runs the hook, then unwinds the current thread or task.
[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// Runs `body`; a PanicError or any other exception that escapes it becomes the error
// value (its message), after the hook has run exactly once for it.
std::expected<void, std::string> catch_panic(const std::function<void()>& body);

template <class F, class T = std::invoke_result_t<F>>
requires(!std::is_void_v<T>) std::expected<T, std::string> catch_panic(F&& body) {
  std::expected<T, std::string> out = std::unexpected(std::string());
  auto status = catch_panic([&] { out = std::forward<F>(body)(); });
  if (!status) return std::unexpected(std::move(status.error()));
  return out;
}

// A started thread. Dropping the handle detaches the thread.
class ThreadHandle {
 public:
  ThreadHandle() = default;
  ThreadHandle(ThreadHandle&&) noexcept;
  ThreadHandle& operator=(ThreadHandle&&) noexcept;
  ~ThreadHandle();
  // Waits for the thread; false when its body panicked.
  bool join();
  void detach();

 private:
  friend std::expected<ThreadHandle, std::string> spawn_thread(std::string, std::function<void()>,
                                                               std::size_t);
  struct State;
  std::shared_ptr<State> state_;
};

// Starts a named thread whose body is guarded by catch_panic (a panic ends only that
// thread). `stack_bytes` of 0 keeps the default stack size. Fails with the system's
// error text when the thread cannot be created.
std::expected<ThreadHandle, std::string> spawn_thread(std::string name, std::function<void()> body,
                                                      std::size_t stack_bytes = 0);

// The current thread's stack as text, cut to the first `max_chars` characters.
std::string capture_backtrace(std::size_t max_chars = 8000);

// The current thread's name as spawn_thread set it ("main" on the main thread).
std::string current_thread_name();

}  // namespace tessavo
