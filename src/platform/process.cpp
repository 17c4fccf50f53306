#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <string_view>

#include "common/os_error.hpp"
#include "common/panic.hpp"
#include "common/text.hpp"
#include "platform/exec_lists.hpp"

namespace tessavo::platform {

namespace {

ExitCode decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe() {
  std::array<int, 2> fds{};
  if (pipe2(fds.data(), O_CLOEXEC) != 0) return fail(os_error_text(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace

Fd open_for_append(const std::filesystem::path& path, struct stat* info) {
  return open_regular_file(path, O_RDWR | O_APPEND | O_CREAT, info);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      serial_(std::exchange(other.serial_, 0)),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    pid_ = std::exchange(other.pid_, -1);
    serial_ = std::exchange(other.serial_, 0);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() = default;

Result<std::optional<ExitCode>> ChildProcess::try_wait() {
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return fail("no child process");
  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(os_error_text(errno));
  if (got == 0) return std::optional<ExitCode>{};
  exit_code_ = decode_status(status);
  return exit_code_;
}

Result<ExitCode> ChildProcess::wait() {
  if (exit_code_) return *exit_code_;
  if (pid_ <= 0) return fail("no child process");
  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(os_error_text(errno));
  exit_code_ = decode_status(status);
  return *exit_code_;
}

Status ChildProcess::kill() {
  // A reaped child's pid may already belong to another process: never signal it.
  if (exit_code_) return {};
  if (pid_ <= 0) return fail("no child process");
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return fail(os_error_text(errno));
  return {};
}

namespace {

// Everything the child does between fork and exec, made beforehand: after the fork only
// async-signal-safe calls may run (the fork copied one thread of a threaded process).
struct ExecPlan {
  std::vector<std::string> programs;  // the paths to try in turn, as a PATH search does
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* working_dir = nullptr;
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool null_stdin = false;
};

// The candidates for `program`: itself when it names a path, else each PATH folder's
// entry of that name (an empty PATH entry is the current folder).
std::vector<std::string> program_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  for (;;) {
    const auto colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    candidates.push_back(folder.empty() ? program : std::string(folder) + "/" + program);
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return candidates;
}

[[noreturn]] void report_and_exit(int report_fd, int error) {
  while (::write(report_fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// In the forked child. The parent-death signal ends it with the shell, however the shell
// ends (SIGKILL and crashes included); had the shell already ended before the signal was
// armed, the child ends at once.
[[noreturn]] void exec_child(const ExecPlan& plan, pid_t parent, int report_fd) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(report_fd, errno);
  if (::getppid() != parent) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (plan.stdout_fd >= 0 && ::dup2(plan.stdout_fd, STDOUT_FILENO) < 0)
    report_and_exit(report_fd, errno);
  if (plan.stderr_fd >= 0 && ::dup2(plan.stderr_fd, STDERR_FILENO) < 0)
    report_and_exit(report_fd, errno);
  if (plan.null_stdin) {
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || (null != STDIN_FILENO && ::dup2(null, STDIN_FILENO) < 0))
      report_and_exit(report_fd, errno);
  }
  if (plan.working_dir && ::chdir(plan.working_dir) != 0) report_and_exit(report_fd, errno);
  int error = ENOENT;
  bool denied = false;
  for (const auto& program : plan.programs) {
    ::execve(program.c_str(), plan.argv.data(), plan.envp.data());
    error = errno;
    if (error == EACCES) denied = true;
    if (error != ENOENT && error != ENOTDIR && error != EACCES) break;
  }
  report_and_exit(report_fd, denied && (error == ENOENT || error == ENOTDIR) ? EACCES : error);
}

// Forks and execs `plan`; the pid, or the error that kept the program from starting.
Result<pid_t> fork_exec(const ExecPlan& plan) {
  std::array<int, 2> report{};
  if (::pipe2(report.data(), O_CLOEXEC) != 0) return fail(os_error_text(errno));
  const Fd report_read(report[0]);
  Fd report_write(report[1]);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(os_error_text(errno));
  if (pid == 0) exec_child(plan, parent, report[1]);
  report_write = Fd();
  // The report pipe closes at the exec, or carries the error of a start that failed.
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof error)) return pid;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return fail(os_error_text(error));
}

// The kernel sends the parent-death signal when the thread that forked the child ends,
// not when the process does, and children are asked for from the main thread, the
// backend watcher and the blocking pool, whose threads may end while their children
// should run on. So every child is forked on this one thread, which lives as long as the
// process and is never joined.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // never destroyed: its thread never ends
    return *spawner;
  }

  Result<pid_t> run(const ExecPlan& plan) {
    if (!start_error_.empty()) return fail(start_error_);
    std::packaged_task<Result<pid_t>()> job([&plan] { return fork_exec(plan); });
    auto result = job.get_future();
    {
      std::scoped_lock lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    auto thread = spawn_thread("child-spawner", [this] { serve(); });
    if (!thread)
      start_error_ = "cannot start the thread that starts child processes: " + thread.error();
  }

  [[noreturn]] void serve() {
    for (;;) {
      std::packaged_task<Result<pid_t>()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<Result<pid_t>()>> jobs_;
  std::string start_error_;
};

}  // namespace

Result<ChildProcess> spawn_process(const SpawnOptions& options) {
  std::optional<Pipe> out_pipe;
  std::optional<Pipe> err_pipe;
  if (options.pipe_stdout) {
    auto made = make_pipe();
    if (!made) return fail(made.error());
    out_pipe = std::move(*made);
  }
  if (options.pipe_stderr) {
    auto made = make_pipe();
    if (!made) return fail(made.error());
    err_pipe = std::move(*made);
  }

  const std::string program = options.program.string();
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  auto env_text = child_environment(options.env_add);
  const std::string working_dir = options.working_dir ? options.working_dir->string() : "";
  ExecPlan plan{
      .programs = program_candidates(program),
      .argv = pointer_list(argv_text),
      .envp = pointer_list(env_text),
      .working_dir = options.working_dir ? working_dir.c_str() : nullptr,
      .stdout_fd = out_pipe ? out_pipe->write.get() : -1,
      .stderr_fd = err_pipe ? err_pipe->write.get() : -1,
      .null_stdin = options.null_stdin,
  };
  auto pid = Spawner::instance().run(plan);
  if (!pid) return fail(pid.error());

  static std::atomic<std::uint64_t> last_serial{0};
  ChildProcess child;
  child.pid_ = *pid;
  child.serial_ = ++last_serial;
  if (out_pipe) child.stdout_ = std::move(out_pipe->read);
  if (err_pipe) child.stderr_ = std::move(err_pipe->read);
  return child;
}

void read_lines(const Fd& fd, const std::function<void(std::string_view line)>& on_line,
                std::size_t most) {
  most = std::max<std::size_t>(most, 4);  // as utf8_cut takes it
  std::array<char, 8192> buffer{};
  std::string pending;
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer.data(), static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = pending.find('\n', start);
      if (end != std::string::npos) {
        std::string_view line(pending.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() <= most) {
          on_line(line);
          start = end + 1;
          continue;
        }
      }
      if (pending.size() - start <= most) break;  // the rest of a line still to come
      const std::size_t cut = utf8_cut(std::string_view(pending).substr(start), most);
      on_line(std::string_view(pending.data() + start, cut));
      start += cut;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) on_line(pending);
}

}  // namespace tessavo::platform
