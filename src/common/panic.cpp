#include "common/panic.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/stacktrace.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/text.hpp"

namespace tessavo {
namespace {

constexpr const char* kUnknownPayload = "unknown panic payload";
// Where an exception came from is not known once it has been caught by a guard.
constexpr const char* kUnknownLocation = "<unknown>";

thread_local std::string t_thread_name;
// A panic raised by a hook while it runs would recurse; it is printed plainly instead.
thread_local bool t_in_hook = false;

bool on_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

void default_hook(const PanicInfo& info) {
  const std::string text = fmt::format("thread '{}' panicked at {}:\n{}\n", current_thread_name(),
                                       info.location, info.message);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

struct HookSlot {
  std::mutex mutex;
  std::shared_ptr<const PanicHook> hook = std::make_shared<const PanicHook>(default_hook);
};

HookSlot& hook_slot() {
  static HookSlot slot;
  return slot;
}

std::string format_location(const std::source_location& where) {
  return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

// Stack for signal handlers on this thread, so a stack overflow can still be reported.
class AltSignalStack {
 public:
  AltSignalStack() : memory_(std::make_unique_for_overwrite<char[]>(kSize)) {
    stack_t ss{};
    ss.ss_sp = memory_.get();
    ss.ss_size = kSize;
    installed_ = ::sigaltstack(&ss, nullptr) == 0;
  }
  ~AltSignalStack() {
    if (!installed_) return;
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    ::sigaltstack(&ss, nullptr);
  }
  AltSignalStack(const AltSignalStack&) = delete;
  AltSignalStack& operator=(const AltSignalStack&) = delete;

 private:
  // The fatal-signal report needs about 20 KiB (its text buffers and the unwinder).
  static constexpr std::size_t kSize = 64 * 1024;
  std::unique_ptr<char[]> memory_;
  bool installed_ = false;
};

}  // namespace

PanicHook take_panic_hook() {
  auto& slot = hook_slot();
  std::scoped_lock lock(slot.mutex);
  auto previous = std::exchange(slot.hook, std::make_shared<const PanicHook>(default_hook));
  return *previous;
}

void set_panic_hook(PanicHook hook) {
  auto& slot = hook_slot();
  auto next = std::make_shared<const PanicHook>(hook ? std::move(hook) : PanicHook(default_hook));
  std::scoped_lock lock(slot.mutex);
  slot.hook = std::move(next);
}

void run_panic_hook(const PanicInfo& info) {
  if (t_in_hook) {
    default_hook(info);
    return;
  }
  std::shared_ptr<const PanicHook> hook;
  {
    auto& slot = hook_slot();
    std::scoped_lock lock(slot.mutex);
    hook = slot.hook;
  }
  t_in_hook = true;
  try {
    (*hook)(info);
  } catch (...) {
    // A failing hook must not replace the panic being reported.
  }
  t_in_hook = false;
}

void panic(std::string message, std::source_location where) {
  PanicInfo info{std::move(message), format_location(where)};
  run_panic_hook(info);
  throw PanicError(std::move(info));
}

namespace {

// An exception caught by a guard: it was not raised by panic(), so the hook has not seen
// it yet.
std::unexpected<std::string> report_caught(std::string message) {
  PanicInfo info{std::move(message), kUnknownLocation};
  run_panic_hook(info);
  return std::unexpected(std::move(info.message));
}

}  // namespace

std::expected<void, std::string> catch_panic(const std::function<void()>& body) {
  try {
    body();
    return {};
  } catch (const PanicError& error) {
    return std::unexpected(error.info().message);
  } catch (const std::exception& error) {
    return report_caught(error.what());
  } catch (const std::string& text) {
    return report_caught(text);
  } catch (const char* text) {
    return report_caught(text != nullptr ? text : kUnknownPayload);
  } catch (...) {
    return report_caught(kUnknownPayload);
  }
}

struct ThreadHandle::State {
  pthread_t thread{};
  bool attached = false;  // joinable: neither joined nor detached yet
  // Shared with the running thread, which may outlive a detached handle.
  std::shared_ptr<std::atomic<bool>> panicked = std::make_shared<std::atomic<bool>>(false);
};

namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
  std::shared_ptr<std::atomic<bool>> panicked;
};

void* thread_main(void* raw) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  t_thread_name = std::move(start->name);
  // The kernel keeps at most 15 bytes of a thread's name.
  ::pthread_setname_np(::pthread_self(), t_thread_name.substr(0, 15).c_str());
  AltSignalStack alt_stack;
  if (!catch_panic(start->body)) *start->panicked = true;
  return nullptr;
}

}  // namespace

ThreadHandle::ThreadHandle(ThreadHandle&& other) noexcept = default;

ThreadHandle& ThreadHandle::operator=(ThreadHandle&& other) noexcept {
  if (this != &other) {
    detach();
    state_ = std::move(other.state_);
  }
  return *this;
}

ThreadHandle::~ThreadHandle() { detach(); }

bool ThreadHandle::join() {
  if (!state_ || !state_->attached) return state_ && !*state_->panicked;
  ::pthread_join(state_->thread, nullptr);
  state_->attached = false;
  return !*state_->panicked;
}

void ThreadHandle::detach() {
  if (!state_ || !state_->attached) return;
  ::pthread_detach(state_->thread);
  state_->attached = false;
}

std::expected<ThreadHandle, std::string> spawn_thread(std::string name, std::function<void()> body,
                                                      std::size_t stack_bytes) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return std::unexpected(std::strerror(rc));
  if (stack_bytes != 0) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t size = std::max<std::size_t>(stack_bytes, PTHREAD_STACK_MIN);
    size = (size + page - 1) / page * page;
    if (int rc = ::pthread_attr_setstacksize(&attr, size); rc != 0) {
      ::pthread_attr_destroy(&attr);
      return std::unexpected(std::strerror(rc));
    }
  }
  auto state = std::make_shared<ThreadHandle::State>();
  auto start =
      std::make_unique<ThreadStart>(ThreadStart{std::move(name), std::move(body), state->panicked});
  const int rc = ::pthread_create(&state->thread, &attr, thread_main, start.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::strerror(rc));
  start.release();  // now owned by the new thread
  state->attached = true;
  ThreadHandle handle;
  handle.state_ = std::move(state);
  return handle;
}

std::string capture_backtrace(std::size_t max_chars) {
  const std::string text = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  return first_chars(lossy_utf8(text), max_chars);
}

std::string current_thread_name() {
  if (!t_thread_name.empty()) return t_thread_name;
  return on_main_thread() ? "main" : "<unnamed>";
}

}  // namespace tessavo
