// A stand-in shell process for the crash tests: it starts the way the shell does
// (hook, previous-session check) and then ends in the way its argument names.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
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
#include "diagnostics/rotating_log.hpp"
#include "diagnostics/shell_log.hpp"

namespace {

// Kept out of the optimiser's sight so the null read really happens (and out of the
// undefined-behaviour checker's, which would report it instead of letting it fault).
__attribute__((no_sanitize("undefined"))) int read_through(volatile int* pointer) {
  return *pointer;
}

// Recursion with a frame the compiler cannot drop, until the stack runs out.
[[noreturn]] void overflow_stack(int depth) {
  volatile char frame[4096];
  frame[depth % 4096] = static_cast<char>(depth);
  overflow_stack(depth + 1 + frame[0] * 0);
}

// A handler installed after the shell's the way the web engine's JavaScript runtime
// installs its own: no alternate stack; it resolves faults on the one page it owns and
// hands every other fault to the handler it replaced.
struct sigaction g_before_foreign;
char* g_foreign_page = nullptr;
const long g_page_size = ::sysconf(_SC_PAGESIZE);

void foreign_handler(int sig, siginfo_t* info, void* context) {
  auto* address = static_cast<char*>(info->si_addr);
  if (g_foreign_page != nullptr && address >= g_foreign_page &&
      address < g_foreign_page + g_page_size) {
    ::mprotect(g_foreign_page, static_cast<std::size_t>(g_page_size), PROT_READ | PROT_WRITE);
    return;
  }
  if (g_before_foreign.sa_flags & SA_SIGINFO) g_before_foreign.sa_sigaction(sig, info, context);
}

void install_foreign_handler_then_go_first() {
  g_foreign_page = static_cast<char*>(::mmap(nullptr, static_cast<std::size_t>(g_page_size),
                                             PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  struct sigaction foreign {};
  foreign.sa_sigaction = foreign_handler;
  foreign.sa_flags = SA_SIGINFO;
  sigemptyset(&foreign.sa_mask);
  ::sigaction(SIGSEGV, &foreign, &g_before_foreign);
  tessavo::diagnostics::keep_fault_handlers_first();
}

// Appends `count` log lines tagged with `tag` (for the concurrent-writer test).
void append_lines(const char* tag, int count) {
  for (int i = 0; i < count; ++i)
    tessavo::diagnostics::log_rust("info", "concurrency_probe",
                                   {{"i", i}, {"writer", tag}, {"pad", std::string(200, 'p')}});
}

// Waits until no other process holds the shell log's lock.
void wait_for_the_log_lock() {
  const std::string log = std::string(std::getenv("TESSAVO_LOG_DIR")) + "/rust-shell.jsonl";
  for (;;) {
    const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    if (free) return;
    ::usleep(1000);
  }
}

// The shell's own end: the last try at the lines that wait, then an exit that runs no
// static destructors under the threads still running.
[[noreturn]] void end_as_the_shell_does(int code) {
  tessavo::diagnostics::write_pending_log_lines();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "append") {
    append_lines(argc > 2 ? argv[2] : "child", argc > 3 ? std::atoi(argv[3]) : 0);
    end_as_the_shell_does(0);
  }
  if (mode == "pump") {
    // As a child's output pump copies its lines into backend.log.
    tessavo::diagnostics::RotatingLog log(std::string(std::getenv("TESSAVO_LOG_DIR")) +
                                          "/backend.log");
    const std::string tag = argc > 2 ? argv[2] : "child";
    const int count = argc > 3 ? std::atoi(argv[3]) : 0;
    for (int i = 0; i < count; ++i)
      log.append(tag + " " + std::to_string(i) + " " + std::string(200, 'p'));
    end_as_the_shell_does(0);
  }
  tessavo::diagnostics::install_panic_hook();
  const auto state = tessavo::diagnostics::check_previous_session();
  std::printf("%s\n", tessavo::diagnostics::to_json(state).dump().c_str());
  std::fflush(stdout);

  if (mode == "check") return 0;
  if (mode == "quit") {
    tessavo::diagnostics::mark_app_quit();
    end_as_the_shell_does(0);
  }
  if (mode == "quit-past-the-buffer") {
    // More lines than the shell log's buffer holds while another process holds its lock,
    // then the quit; the last try comes once the lock is let go of.
    constexpr std::size_t kPad = 1000;
    const int lines = static_cast<int>(tessavo::diagnostics::kPendingLogBytes / kPad) + 200;
    for (int i = 0; i < lines; ++i)
      tessavo::diagnostics::log_rust("info", "flood", {{"i", i}, {"pad", std::string(kPad, 'p')}});
    tessavo::diagnostics::mark_app_quit();
    std::printf("%d\n", lines + 1);
    std::fflush(stdout);
    wait_for_the_log_lock();
    end_as_the_shell_does(0);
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
  if (mode == "trap") {
    // A breakpoint instruction, as the web engine's allocator ends on a corrupt heap.
#if defined(__x86_64__)
    asm volatile("int3");
#else
    ::raise(SIGTRAP);
#endif
    return 4;
  }
  if (mode == "overflow-behind-foreign") {
    install_foreign_handler_then_go_first();
    overflow_stack(0);
  }
  if (mode == "null-behind-foreign") {
    install_foreign_handler_then_go_first();
    return read_through(nullptr);
  }
  if (mode == "foreign-fault") {
    // The foreign handler's own fault, twice: resolved each time, nothing reported.
    install_foreign_handler_then_go_first();
    for (int round = 0; round < 2; ++round) {
      g_foreign_page[0] = 'x';
      ::mprotect(g_foreign_page, static_cast<std::size_t>(g_page_size), PROT_NONE);
    }
    return 0;
  }
  if (mode == "hang") {
    for (;;) ::pause();
  }
  return 2;
}
