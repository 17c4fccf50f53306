#pragma once
// Child processes: start with arguments, working folder, added environment and piped
// output; poll, wait and kill. Used for the backend and the engine.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/fd.hpp"
#include "common/result.hpp"

namespace tessavo::platform {

// Descriptors are the shell's common kind; the process layer hands them out as its own.
using ::tessavo::Fd;
using ::tessavo::open_regular_file;

// open_regular_file for appending, created when missing. Every line of a log goes out
// through such a handle in one write, so concurrent writers never interleave within a
// line. The handle reads too, so that a writer can see whether the file ends inside a line
// (ends_in_piece). `info`, when given, receives what the file is now.
Fd open_for_append(const std::filesystem::path& path, struct stat* info = nullptr);

struct SpawnOptions {
  std::filesystem::path program;  // a path, or a bare name looked up on PATH
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  std::vector<std::pair<std::string, std::string>> env_add;  // on top of the inherited environment
  bool pipe_stdout = true;
  bool pipe_stderr = true;
  bool null_stdin = false;  // inherit standard input unless set
};

// How a child ended: its exit status, or the signal number negated (so a killed child
// reports a nonzero signed 32-bit code).
using ExitCode = std::int32_t;

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();  // does not kill; reaps nothing (callers kill and wait explicitly)

  pid_t pid() const { return pid_; }
  // Which start this is: no two processes started by this shell share it (a pid can be
  // reused once its process has been waited for).
  std::uint64_t serial() const { return serial_; }
  // The output pipes; the pumps take them out.
  Fd take_stdout() { return std::move(stdout_); }
  Fd take_stderr() { return std::move(stderr_); }

  // The exit code when the child has ended, nothing while it runs; an error when the
  // state cannot be read.
  Result<std::optional<ExitCode>> try_wait();
  Result<ExitCode> wait();
  Status kill();  // SIGKILL

 private:
  friend Result<ChildProcess> spawn_process(const SpawnOptions&);
  pid_t pid_ = -1;
  std::uint64_t serial_ = 0;
  std::optional<ExitCode> exit_code_;
  Fd stdout_;
  Fd stderr_;
};

// Starts the child. Errors carry the system's text (for example "No such file or
// directory (os error 2)"). The child ends with this process: it gets SIGKILL when this
// process ends in any way, a SIGKILL or a crash included, so no backend or engine outlives
// the shell. (The relaunch helper of relaunch.hpp, which must outlive it, is started
// otherwise.) Any thread may call it: every child is forked on one thread that lasts as
// long as the process, since the kernel signals a child when the thread that forked it
// ends.
Result<ChildProcess> spawn_process(const SpawnOptions& options);

// The longest line read_lines delivers: a child that prints without end and never a line
// feed cannot make the shell hold all it printed.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Reads `fd` line by line through an 8,192-byte buffer until end of stream or a read
// error. A line ends at "\n"; the "\n" and one "\r" right before it are removed; a last
// line without "\n" is delivered unchanged. Bytes are delivered as read (not decoded). A
// line longer than `most` bytes is delivered in pieces of at most that many, each cut
// before a UTF-8 character rather than inside one.
void read_lines(const Fd& fd, const std::function<void(std::string_view line)>& on_line,
                std::size_t most = kMaxLineBytes);

}  // namespace tessavo::platform
