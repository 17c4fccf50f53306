#include "platform/thread_children.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <string>

#include "platform/process.hpp"

namespace tessavo::platform {

namespace {

// A file of /proc, read with plain system calls: this runs on the main thread for each call
// of the page while no process is watched, where a stream costs ten times as much.
std::optional<std::string> read_proc_file(const std::string& path) {
  const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string text;
  std::array<char, 1024> buffer;
  ssize_t got;
  while ((got = ::read(file.get(), buffer.data(), buffer.size())) > 0)
    text.append(buffer.data(), static_cast<std::size_t>(got));
  if (got < 0) return std::nullopt;
  return text;
}

struct ProcessStat {
  std::string_view name;
  char state;
};

// "/proc/<pid>/stat" reads "<pid> (<name>) <state> ...". The name may itself hold ") ",
// so it ends at the last ")".
std::optional<ProcessStat> parse_stat(std::string_view stat) {
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
      close + 2 >= stat.size())
    return std::nullopt;
  return ProcessStat{stat.substr(open + 1, close - open - 1), stat[close + 2]};
}

// Whether `pid` runs under a name that begins with `name` (a zombie, state Z, or a dead
// one, X, has ended).
bool runs_named(pid_t pid, std::string_view name) {
  const auto stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const auto parsed = parse_stat(*stat);
  return parsed && parsed->name.starts_with(name) && parsed->state != 'Z' && parsed->state != 'X';
}

}  // namespace

std::optional<pid_t> running_child_named(std::string_view name) {
  const auto children = read_proc_file("/proc/thread-self/children");
  if (!children) return std::nullopt;
  std::string_view rest = *children;
  while (!rest.empty()) {
    const auto end = rest.find(' ');
    const auto field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    pid_t pid = 0;
    const auto [tail, error] = std::from_chars(field.data(), field.data() + field.size(), pid);
    if (error == std::errc{} && tail == field.data() + field.size() && runs_named(pid, name))
      return pid;
  }
  return std::nullopt;
}

}  // namespace tessavo::platform
