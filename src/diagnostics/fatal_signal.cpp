#include "diagnostics/fatal_signal.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <boost/stacktrace/frame.hpp>
#include <boost/stacktrace/safe_dump_to.hpp>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/app_identity.hpp"
#include "common/file_io.hpp"
#include "diagnostics/crash_files.hpp"
#include "diagnostics/frame_modules.hpp"
#include "diagnostics/paths.hpp"
#include "diagnostics/rotating_log.hpp"

// Everything reached from the handler below is async-signal-safe: fixed buffers, plain
// system calls (open, fstat, read, write, ftruncate, flock, rename, mkdir, clock_gettime,
// nanosleep) and Boost's safe_dump_to for the frames. Symbol names would need the allocator
// and the dynamic loader, so the signal path's backtrace lists each frame's address with the
// file it lies in and its offset there (from /proc/self/maps), which a symbolizer turns into
// names afterwards.

namespace tessavo::diagnostics::detail {
namespace {

// SIGTRAP too: the web engine's allocator ends the process with a breakpoint instruction
// when it finds its heap corrupt.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT};
constexpr std::size_t kMaxFrames = 128;
constexpr std::size_t kBacktraceChars = 8000;
constexpr std::size_t kAltStackBytes = 256 * 1024;

// Resolved at install time; only read by the handler.
std::string g_crash_dir;
std::string g_log_file;
std::string g_log_previous;
std::string g_log_dir;
std::unique_ptr<char[]> g_alt_stack;

std::atomic<long> g_reporting_thread{0};
std::atomic<bool> g_abort_reported{false};

// Text built in a fixed buffer; whatever does not fit is dropped.
template <std::size_t N>
class FixedText {
 public:
  FixedText& add(const char* text) {
    while (*text != '\0') put(*text++);
    return *this;
  }
  FixedText& add(const char* text, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) put(text[i]);
    return *this;
  }
  FixedText& number(std::uint64_t value, int width = 1) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    for (int pad = n; pad < width; ++pad) put('0');
    while (n > 0) put(digits[--n]);
    return *this;
  }
  FixedText& hex(std::uintptr_t value) {
    add("0x");
    for (int shift = static_cast<int>(sizeof value * 8) - 4; shift >= 0; shift -= 4)
      put("0123456789abcdef"[(value >> shift) & 0xF]);
    return *this;
  }
  // Without leading zeros.
  FixedText& short_hex(std::uintptr_t value) {
    add("0x");
    int shift = static_cast<int>(sizeof value * 8) - 4;
    while (shift > 0 && ((value >> shift) & 0xF) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) put("0123456789abcdef"[(value >> shift) & 0xF]);
    return *this;
  }
  // A JSON string literal; the texts given here are ASCII.
  FixedText& json_string(const char* text) {
    put('"');
    for (; *text != '\0'; ++text) {
      const char c = *text;
      if (c == '"' || c == '\\') {
        put('\\');
        put(c);
      } else if (c == '\n') {
        add("\\n");
      } else if (static_cast<unsigned char>(c) < 0x20) {
        add("\\u00");
        put("0123456789abcdef"[(c >> 4) & 0xF]);
        put("0123456789abcdef"[c & 0xF]);
      } else {
        put(c);
      }
    }
    put('"');
    return *this;
  }
  const char* c_str() const { return data_; }
  std::size_t size() const { return len_; }

 private:
  void put(char c) {
    if (len_ + 1 >= N) return;
    data_[len_++] = c;
    data_[len_] = '\0';
  }
  char data_[N] = {};
  std::size_t len_ = 0;
};

struct UtcTime {
  std::int64_t year;
  unsigned month, day, hour, minute, second, millis;
};

// Calendar date from the clock without gmtime (not async-signal-safe).
UtcTime utc_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t secs = now.tv_sec;
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) rem += 86400, --days;
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return UtcTime{static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2),
                 month,
                 day,
                 static_cast<unsigned>(rem / 3600),
                 static_cast<unsigned>(rem % 3600 / 60),
                 static_cast<unsigned>(rem % 60),
                 static_cast<unsigned>(now.tv_nsec / 1000000)};
}

template <std::size_t N>
void add_rfc3339(FixedText<N>& out, const UtcTime& t) {
  out.number(static_cast<std::uint64_t>(t.year), 4).add("-").number(t.month, 2).add("-");
  out.number(t.day, 2).add("T").number(t.hour, 2).add(":").number(t.minute, 2).add(":");
  out.number(t.second, 2).add(".").number(t.millis, 3).add("Z");
}

template <std::size_t N>
void add_file_stamp(FixedText<N>& out, const UtcTime& t) {
  out.number(static_cast<std::uint64_t>(t.year), 4).number(t.month, 2).number(t.day, 2).add("-");
  out.number(t.hour, 2).number(t.minute, 2).number(t.second, 2).number(t.millis, 3);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// Each frame as its address and, where it lies in a loaded file, that file and the offset
// in it: "3# 0x00007f…ca libfoo.so.1+0x19a38ca".
template <std::size_t N>
void collect_backtrace(FixedText<N>& out) {
  boost::stacktrace::frame::native_frame_ptr_t frames[kMaxFrames];
  std::size_t count = boost::stacktrace::safe_dump_to(0, frames, sizeof frames);
  std::uintptr_t addresses[kMaxFrames];
  for (std::size_t i = 0; i < count; ++i) {
    if (frames[i] == nullptr) {
      count = i;
      break;
    }
    addresses[i] = reinterpret_cast<std::uintptr_t>(frames[i]);
  }
  FrameModule modules[kMaxFrames];
  find_frame_modules(addresses, count, modules);
  for (std::size_t i = 0; i < count; ++i) {
    if (i < 10) out.add(" ");
    out.number(i).add("# ").hex(addresses[i]);
    if (modules[i].found) out.add(" ").add(modules[i].name).add("+").short_hex(modules[i].offset);
    out.add("\n");
  }
}

// The shell log, when it is a regular file: a FIFO put in its place is never waited on,
// and nothing but a file is written to. -1 otherwise.
int open_log(struct stat& found) {
  const int fd =
      ::open(g_log_file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd >= 0 && (::fstat(fd, &found) != 0 || !S_ISREG(found.st_mode))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Renames the full log to its previous file under the folder's lock, as its other writers
// do, unless another writer did so already. False when the log stays as it is.
bool rotate_log(const struct stat& held, LockWait& wait) {
  const int folder = ::open(g_log_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0 && lock_within(folder, wait) == LockState::Busy) {
    ::close(folder);
    return false;
  }
  struct stat named {};
  const bool still_named = ::stat(g_log_file.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
                           named.st_ino == held.st_ino;
  const bool rotated = !still_named || ::rename(g_log_file.c_str(), g_log_previous.c_str()) == 0;
  if (folder >= 0) ::close(folder);
  return rotated;
}

// The panic's line at the end of the shell log, on a line of its own and within the log's
// limit, as its other writers keep it. They look at its end under its lock; the crashed
// thread may hold that lock, or another process, so it is waited for a short while only,
// and without it the line is written all the same: nothing could count it, as the process
// is ending.
void append_log_line(std::string_view line) {
  struct stat held {};
  int fd = open_log(held);
  if (fd < 0) return;
  LockWait wait;
  bool locked = lock_within(fd, wait) == LockState::Taken;
  bool piece = ::fstat(fd, &held) == 0 && ends_in_piece(fd, held.st_size);
  const auto size = static_cast<std::uintmax_t>(held.st_size);
  if (size > 0 && size + (piece ? 1 : 0) + line.size() > kRotatingLogLimit) {
    if (piece && size < kRotatingLogLimit) (void)write_all(fd, "\n");
    if (rotate_log(held, wait)) {
      if (locked) ::flock(fd, LOCK_UN);
      ::close(fd);
      fd = open_log(held);
      if (fd < 0) return;
      locked = lock_within(fd, wait) == LockState::Taken;
      piece = ::fstat(fd, &held) == 0 && ends_in_piece(fd, held.st_size);
    }
  }
  if (piece) (void)write_all(fd, "\n");
  // What of the line a failed write left is taken back, as its other writers do.
  (void)append_or_take_back(fd, line, locked);
  if (locked) ::flock(fd, LOCK_UN);
  ::close(fd);
}

void report_fatal_signal(int sig, const siginfo_t* info) {
  FixedText<160> message;
  message.add("fatal signal ").add(signal_name(sig));
  if (info != nullptr && info->si_code <= 0) {
    // Sent with kill() or raise(): there is no faulting address, only a sender.
    if (info->si_pid != ::getpid())
      message.add(" sent by process ").number(static_cast<std::uint64_t>(info->si_pid));
  } else if (info != nullptr) {
    message.add(" at address ").hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
  }
  const char* location = "<unknown>";

  FixedText<kBacktraceChars + 1> backtrace;
  collect_backtrace(backtrace);
  const UtcTime now = utc_now();

  FixedText<kBacktraceChars + 1024> report;
  report.add("{\"app_version\":").add("\"").add(kAppVersion.data(), kAppVersion.size());
  report.add("\",\"arch\":").json_string(kArch).add(",\"detail\":{\"backtrace\":");
  report.json_string(backtrace.c_str()).add(",\"location\":").json_string(location);
  report.add(",\"message\":").json_string(message.c_str()).add("},\"kind\":\"panic\",\"os\":");
  report.json_string(kOs).add(",\"ts\":\"");
  add_rfc3339(report, now);
  report.add("\"}");

  make_dirs(g_crash_dir.c_str());
  FixedText<32> stamp;
  add_file_stamp(stamp, now);
  char name[128];
  const int report_fd = create_crash_file(g_crash_dir.c_str(), stamp.c_str(), name, sizeof name);
  if (report_fd >= 0) {
    write_all(report_fd, {report.c_str(), report.size()});
    ::close(report_fd);
  }

  FixedText<512> line;
  line.add("{\"event\":\"panic\",\"fields\":{\"location\":").json_string(location);
  line.add(",\"message\":").json_string(message.c_str());
  line.add("},\"level\":\"error\",\"source\":\"rust\",\"ts\":\"");
  add_rfc3339(line, now);
  line.add("\"}\n");
  make_dirs(g_log_dir.c_str());
  append_log_line({line.c_str(), line.size()});

  FixedText<256> notice;
  const long tid = ::syscall(SYS_gettid);
  char thread_name[16] = {};
  if (tid == ::getpid())
    std::memcpy(thread_name, "main", 5);
  else
    ::pthread_getname_np(::pthread_self(), thread_name, sizeof thread_name);
  notice.add("thread '").add(thread_name).add("' panicked at ").add(location).add(":\n");
  notice.add(message.c_str()).add("\n");
  write_all(STDERR_FILENO, {notice.c_str(), notice.size()});
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  const long tid = ::syscall(SYS_gettid);
  long expected = 0;
  if (g_reporting_thread.compare_exchange_strong(expected, tid)) {
    if (!(sig == SIGABRT && g_abort_reported.load())) report_fatal_signal(sig, info);
  } else if (expected != tid) {
    // Another thread is writing its report and will end the process; wait for it.
    for (;;) ::pause();
  }
  // End the process with the signal's default action. Libraries loaded later (the web
  // engine's JavaScript runtime) put their own handler in front of this one and call it
  // as the previous handler; re-raising through theirs would loop, so the default action
  // is restored explicitly and the signal unblocked before it is raised again.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(sig, &default_action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, sig);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  errno = saved_errno;
  ::raise(sig);
}

// ---- Staying in front of handlers installed later ----
//
// The web engine's JavaScript runtime installs its own SIGSEGV/SIGBUS handlers once the
// first page message reaches it, without an alternate stack, and calls ours for faults
// that are not its own. A stack overflow on the main thread then cannot be delivered at
// all (the kernel has no stack to run that handler on) and the process vanishes without
// a report. keep_fault_handlers_first() puts a handler of ours back in front, on the
// alternate stack: it reports stack overflows and signals sent by another process itself
// and hands every other fault to the handler it displaced, exactly as the kernel would.

struct sigaction g_displaced[NSIG];
std::atomic<bool> g_has_displaced[NSIG];

// The lowest address of the main thread's stack, read at install time (the lookup is not
// async-signal-safe).
std::uintptr_t g_main_stack_low = 0;

// Faults within this distance below the lowest stack address are the guard gap's.
constexpr std::uintptr_t kGuardReach = 1024 * 1024;
// A frame that runs off the stack faults close to the stack pointer it just set.
constexpr std::uintptr_t kNearStackPointer = 256 * 1024;

std::uintptr_t interrupted_stack_pointer(void* context) {
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.sp);
#else
  (void)context;
  return 0;
#endif
}

bool is_stack_overflow(const siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  const std::uintptr_t sp = context != nullptr ? interrupted_stack_pointer(context) : 0;
  if (sp != 0 && address + kNearStackPointer >= sp && address <= sp + kNearStackPointer)
    return true;
  return g_main_stack_low != 0 && address < g_main_stack_low + 4096 &&
         address + kGuardReach >= g_main_stack_low;
}

// Reports what is ours; hands the rest on.
void on_signal_in_front(int sig, siginfo_t* info, void* context) {
  const bool sent_by_a_process = info != nullptr && info->si_code <= 0;
  const bool overflow =
      (sig == SIGSEGV || sig == SIGBUS) && info != nullptr && is_stack_overflow(info, context);
  if (sent_by_a_process || overflow || !g_has_displaced[sig].load()) {
    on_fatal_signal(sig, info, context);
    return;
  }
  const struct sigaction& next = g_displaced[sig];
  if (next.sa_flags & SA_SIGINFO) {
    next.sa_sigaction(sig, info, context);
  } else if (next.sa_handler != SIG_DFL && next.sa_handler != SIG_IGN) {
    next.sa_handler(sig);
  } else {
    on_fatal_signal(sig, info, context);
  }
}

void read_main_stack_bounds() {
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return;
  void* low = nullptr;
  std::size_t size = 0;
  if (::pthread_attr_getstack(&attributes, &low, &size) == 0)
    g_main_stack_low = reinterpret_cast<std::uintptr_t>(low);
  ::pthread_attr_destroy(&attributes);
}

bool is_ours(const struct sigaction& action) {
  if (!(action.sa_flags & SA_SIGINFO)) return false;
  return action.sa_sigaction == on_fatal_signal || action.sa_sigaction == on_signal_in_front;
}

}  // namespace

void keep_fault_handlers_first() {
  for (int sig : kFatalSignals) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0 || is_ours(current)) continue;
    if (!(current.sa_flags & SA_SIGINFO) &&
        (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN))
      continue;  // nobody else handles it: nothing to stand in front of
    g_displaced[sig] = current;
    g_has_displaced[sig] = true;
    struct sigaction front {};
    front.sa_sigaction = on_signal_in_front;
    // No SA_RESETHAND: a fault the displaced handler resolves must find us again.
    front.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&front.sa_mask);
    ::sigaction(sig, &front, nullptr);
  }
}

void install_fatal_signal_handlers() {
  const auto logs = log_dir();
  g_crash_dir = crash_dir().native();
  g_log_dir = logs.native();
  g_log_file = (logs / "rust-shell.jsonl").native();
  g_log_previous = g_log_file + ".1";

  // The first unwind loads the unwinder's own data; doing it here keeps that out of the
  // handler.
  boost::stacktrace::frame::native_frame_ptr_t warm_up[4];
  boost::stacktrace::safe_dump_to(0, warm_up, sizeof warm_up);

  if (g_main_stack_low == 0 && ::syscall(SYS_gettid) == ::getpid()) read_main_stack_bounds();

  if (!g_alt_stack) {
    g_alt_stack = std::make_unique<char[]>(kAltStackBytes);
    stack_t ss{};
    ss.ss_sp = g_alt_stack.get();
    ss.ss_size = kAltStackBytes;
    ::sigaltstack(&ss, nullptr);
  }

  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &action, nullptr);
}

void note_abort_reported() { g_abort_reported = true; }

}  // namespace tessavo::diagnostics::detail
