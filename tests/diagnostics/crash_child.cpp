// A stand-in shell process for the crash tests: it starts the way the shell does
// (hook, previous-session check) and then ends in the way its argument names.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "common/panic.hpp"
#include "diagnostics/crash.hpp"
#include "diagnostics/shell_log.hpp"

namespace {

// Kept out of the optimiser's sight so the null read really happens.
int read_through(volatile int* pointer) { return *pointer; }

// Recursion with a frame the compiler cannot drop, until the stack runs out.
[[noreturn]] void overflow_stack(int depth) {
  volatile char frame[4096];
  frame[depth % 4096] = static_cast<char>(depth);
  overflow_stack(depth + 1 + frame[0] * 0);
}

// Appends `count` log lines tagged with `tag` (for the concurrent-writer test).
void append_lines(const char* tag, int count) {
  for (int i = 0; i < count; ++i)
    tessavo::diagnostics::log_rust("info", "concurrency_probe",
                                   {{"i", i}, {"writer", tag}, {"pad", std::string(200, 'p')}});
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "append") {
    append_lines(argc > 2 ? argv[2] : "child", argc > 3 ? std::atoi(argv[3]) : 0);
    return 0;
  }
  tessavo::diagnostics::install_panic_hook();
  const auto state = tessavo::diagnostics::check_previous_session();
  std::printf("%s\n", tessavo::diagnostics::to_json(state).dump().c_str());
  std::fflush(stdout);

  if (mode == "check") return 0;
  if (mode == "quit") {
    tessavo::diagnostics::mark_app_quit();
    return 0;
  }
  if (mode == "panic") tessavo::panic("child panicked on purpose");
  if (mode == "panic-thread") {
    auto thread = tessavo::spawn_thread("worker", [] { tessavo::panic("worker gave up"); });
    return thread && !thread->join() ? 3 : 4;
  }
  if (mode == "throw") throw std::runtime_error("escaped exception");
  if (mode == "std-thread-throw") {
    std::thread([] { throw std::runtime_error("thread exception"); }).join();
  }
  if (mode == "null") return read_through(nullptr);
  if (mode == "overflow") overflow_stack(0);
  if (mode == "overflow-thread") {
    auto thread = tessavo::spawn_thread("deep", [] { overflow_stack(0); });
    if (thread) thread->join();
    return 4;
  }
  if (mode == "abort") std::abort();
  if (mode == "hang") {
    for (;;) ::pause();
  }
  return 2;
}
