/*
 * Finds this program's own file and arguments through /proc, and relaunches it through a forked
 * child that outlives this process. The executable's path is read once and cached, so later calls
 * get the first answer. start_after_exit builds the argument and environment lists before forking.
 * The child then leaves the session, closes every inherited descriptor above standard error and
 * resets signals. It polls its parent id until this process has ended, then execs the program.
 */
#include "platform/relaunch.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <string_view>

#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "platform/exec_lists.hpp"

namespace tessavo::platform {
namespace {

// In the forked child, before exec: only async-signal-safe calls.
void close_inherited_files() {
  // close_range closes descriptors 3 and above in one call; if it fails, each descriptor below the
  // soft limit is closed, or below 65536 when that limit is unlimited or unreadable.
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
  struct rlimit limit {};
  const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                          ? limit.rlim_cur
                          : 65536;
  for (rlim_t fd = 3; fd < last; ++fd) ::close(static_cast<int>(fd));
}

void reset_signals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  // Dispositions set to ignore survive execve, so each is put back to default; the calls for
  // signals that cannot be changed fail and are passed over.
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &default_action, nullptr);
}

[[noreturn]] void wait_then_exec(pid_t parent, const char* program, char* const* argv,
                                 char* const* envp) {
  // Out of the old process's session and group, and holding none of its files: its
  // sockets and locks (the single-instance name among them) go when it ends.
  ::setsid();
  close_inherited_files();
  reset_signals();
  // Once the parent ends the child is reparented, so getppid stops matching and the 20 ms polling
  // ends.
  const struct timespec pause { 0, 20'000'000 };
  while (::getppid() == parent) ::nanosleep(&pause, nullptr);
  ::execve(program, argv, envp);
  ::_exit(127);
}

}  // namespace

Result<std::filesystem::path> own_executable() {
  static std::once_flag once;
  // The first result, success or failure, is what every later call returns.
  static Result<std::filesystem::path> found = fail("not looked up");
  std::call_once(once, [] {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
      found = fail("cannot find the running program: " + error.message());
    else
      found = std::move(path);
  });
  return found;
}

std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  auto text = read_file_bytes("/proc/self/cmdline");
  if (!text) return args;
  std::string_view rest(*text);
  // The first NUL-separated field is the program and is skipped: "app\0-x\0" gives {"-x"}, since
  // the final NUL leaves nothing to read.
  bool program = true;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    if (!program) args.emplace_back(rest.substr(0, end));
    program = false;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return args;
}

Status start_after_exit(const std::filesystem::path& program,
                        const std::vector<std::string>& args) {
  // Checked before forking, so a missing or non-executable file fails here rather than as a silent
  // exit 127 in the child.
  if (::access(program.c_str(), X_OK) != 0)
    return fail("cannot start " + path_text(program) + ": " + os_error_text(errno));
  // Everything the child needs is built before the fork: after it, the child may not
  // allocate.
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  auto argv = pointer_list(argv_text);
  auto env_text = child_environment();
  auto envp = pointer_list(env_text);

  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return fail("cannot start " + path_text(program) + ": " + os_error_text(errno));
  if (child == 0) wait_then_exec(parent, argv_text.front().c_str(), argv.data(), envp.data());
  return {};
}

}  // namespace tessavo::platform
