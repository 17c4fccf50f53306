#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <string_view>

#include "common/os_error.hpp"
#include "platform/exec_lists.hpp"

namespace tessavo::platform {

namespace {

ExitCode decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Owns posix_spawn's file actions for one start.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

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

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd open_for_append(const std::filesystem::path& path) {
  return Fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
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

Result<ChildProcess> spawn_process(const SpawnOptions& options) {
  FileActions actions;
  std::optional<Pipe> out_pipe;
  std::optional<Pipe> err_pipe;
  if (options.pipe_stdout) {
    auto made = make_pipe();
    if (!made) return fail(made.error());
    out_pipe = std::move(*made);
    posix_spawn_file_actions_adddup2(actions.get(), out_pipe->write.get(), STDOUT_FILENO);
  }
  if (options.pipe_stderr) {
    auto made = make_pipe();
    if (!made) return fail(made.error());
    err_pipe = std::move(*made);
    posix_spawn_file_actions_adddup2(actions.get(), err_pipe->write.get(), STDERR_FILENO);
  }
  if (options.null_stdin)
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.working_dir)
    posix_spawn_file_actions_addchdir_np(actions.get(), options.working_dir->c_str());

  std::string program = options.program.string();
  std::vector<std::string> argv_text;
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  auto argv = pointer_list(argv_text);
  auto env_text = child_environment(options.env_add);
  auto envp = pointer_list(env_text);

  // A bare name is looked up on PATH; anything with a slash is used as given.
  bool search_path = program.find('/') == std::string::npos;
  pid_t pid = -1;
  int err =
      search_path
          ? posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), envp.data())
          : posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), envp.data());
  if (err != 0) return fail(os_error_text(err));

  static std::atomic<std::uint64_t> last_serial{0};
  ChildProcess child;
  child.pid_ = pid;
  child.serial_ = ++last_serial;
  if (out_pipe) child.stdout_ = std::move(out_pipe->read);
  if (err_pipe) child.stderr_ = std::move(err_pipe->read);
  return child;
}

void read_lines(const Fd& fd, const std::function<void(std::string_view line)>& on_line) {
  std::array<char, 8192> buffer{};
  std::string pending;
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer.data(), static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(pending.data() + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      on_line(line);
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) on_line(pending);
}

}  // namespace tessavo::platform
