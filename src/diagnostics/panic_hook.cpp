#include <exception>
#include <mutex>

#include "common/panic.hpp"
#include "diagnostics/crash.hpp"
#include "diagnostics/fatal_signal.hpp"
#include "diagnostics/shell_log.hpp"

namespace tessavo::diagnostics {
namespace {

constexpr std::size_t kBacktraceChars = 8000;

void panic_hook(const PanicInfo& info) {
  write_crash_report("panic", {{"backtrace", capture_backtrace(kBacktraceChars)},
                               {"location", info.location},
                               {"message", info.message}});
  log_rust("error", "panic", {{"location", info.location}, {"message", info.message}});
}

std::terminate_handler g_previous_terminate = nullptr;

// An exception that escapes a thread the guards do not cover (or main) ends in
// std::terminate: report it with its text before the abort, which then is not reported
// again. A PanicError was reported when it was raised.
[[noreturn]] void on_terminate() {
  if (auto pending = std::current_exception()) {
    // The guard classifies the payload and runs the hook once (not again for a panic).
    (void)catch_panic([&] { std::rethrow_exception(pending); });
    detail::note_abort_reported();
  }
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

void install_panic_hook() {
  static std::once_flag chained;
  std::call_once(chained, [] {
    PanicHook previous = take_panic_hook();
    set_panic_hook([previous = std::move(previous)](const PanicInfo& info) {
      panic_hook(info);
      previous(info);
    });
    g_previous_terminate = std::set_terminate(on_terminate);
  });
  detail::install_fatal_signal_handlers();
}

void keep_fault_handlers_first() { detail::keep_fault_handlers_first(); }

}  // namespace tessavo::diagnostics
