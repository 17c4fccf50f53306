// Writes that do not go as planned, through a stand-in for write(2): a write that stalls
// (a slow disk) holds up no other writer of the log and loses none of their lines, and a
// write refused for the file-size limit takes back only what it wrote itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "diagnostics/rotating_log.hpp"
#include "scratch.hpp"

namespace tessavo::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::read_file;
using testing::read_lines;
using testing::ScratchDir;
using testing::write_file;

// Puts the stand-in in place for one test.
class LogWriteStandIn {
 public:
  explicit LogWriteStandIn(WriteFunction write) { detail::set_log_write(write); }
  ~LogWriteStandIn() { detail::set_log_write(nullptr); }
  LogWriteStandIn(const LogWriteStandIn&) = delete;
  LogWriteStandIn& operator=(const LogWriteStandIn&) = delete;
};

// A write of a line that holds "stall" waits, inside the write, until the test lets it go.
struct Stall {
  std::mutex mutex;
  std::condition_variable changed;
  bool stalled = false;
  bool let_go = false;
};
Stall* g_stall = nullptr;

ssize_t stalling_write(int fd, const void* bytes, std::size_t count) {
  if (std::string_view(static_cast<const char*>(bytes), count).find("stall") !=
      std::string_view::npos) {
    std::unique_lock lock(g_stall->mutex);
    g_stall->stalled = true;
    g_stall->changed.notify_all();
    g_stall->changed.wait(lock, [] { return g_stall->let_go; });
  }
  return ::write(fd, bytes, count);
}

struct StallCase {
  const char* name;
  // Writes one line of the other writer, which keeps its handle or opens one per line.
  std::function<std::function<void(const std::string&)>(const fs::path& log)> other_writer;
};

class StalledWrite : public ::testing::TestWithParam<StallCase> {
 protected:
  ScratchDir scratch;
};

// One writer stalls in the middle of its write while another writes thousands of lines:
// each of those calls comes back during the stall, and once the stall ends every line is
// in the file, after the stalled one and in order.
TEST_P(StalledWrite, HoldsUpNoOtherWriterAndLosesNothing) {
  const fs::path log = scratch / "child.log";
  Stall stall;
  g_stall = &stall;
  LogWriteStandIn stand_in(stalling_write);
  const auto other = GetParam().other_writer(log);

  RotatingLog stalled_writer(log);
  std::thread stalled([&] { stalled_writer.append("stall"); });
  {
    std::unique_lock lock(stall.mutex);
    stall.changed.wait(lock, [&] { return stall.stalled; });
  }
  constexpr int kLines = 5000;  // of about 200 bytes: 1 MB
  std::vector<std::string> written;
  for (int i = 0; i < kLines; ++i) {
    written.push_back("other " + std::to_string(i) + " " + std::string(190, 'o'));
    other(written.back());
  }
  EXPECT_EQ(read_file(log), "");  // all came back while the stall lasts
  {
    std::scoped_lock lock(stall.mutex);
    stall.let_go = true;
  }
  stall.changed.notify_all();
  stalled.join();

  ASSERT_TRUE(eventually([&] { return read_lines(log).size() >= kLines + 1; }));
  std::vector<std::string> expected{"stall"};
  expected.insert(expected.end(), written.begin(), written.end());
  EXPECT_EQ(read_lines(log), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, StalledWrite,
                         ::testing::Values(StallCase{"a_writer_keeping_its_handle",
                                                     [](const fs::path& log) {
                                                       auto writer =
                                                           std::make_shared<RotatingLog>(log);
                                                       return [writer](const std::string& line) {
                                                         writer->append(line);
                                                       };
                                                     }},
                                           StallCase{"a_writer_per_line",
                                                     [](const fs::path& log) {
                                                       return [log](const std::string& line) {
                                                         append_rotating_line(log, line);
                                                       };
                                                     }}),
                         [](const auto& info) { return std::string(info.param.name); });

// A line's write refused for the file-size limit, as the limit cuts it: the first write
// puts in so many of its bytes (a short write), the next fails with EFBIG; before that,
// another writer may append a line. Later writes go through.
struct Refusal {
  std::size_t own_bytes = 0;         // of the line, written before the refusal
  const char* other_line = nullptr;  // then appended by a writer without the lock
};
const Refusal* g_refusal = nullptr;
fs::path g_log;
int g_writes = 0;

ssize_t refusing_write(int fd, const void* bytes, std::size_t count) {
  const int write = g_writes++;
  if (write == 0 && g_refusal->own_bytes > 0) return ::write(fd, bytes, g_refusal->own_bytes);
  if (write > 1 || (write == 1 && g_refusal->own_bytes == 0)) return ::write(fd, bytes, count);
  if (g_refusal->other_line != nullptr) {
    const int other = ::open(g_log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const std::string line = std::string(g_refusal->other_line) + "\n";
    (void)::write(other, line.data(), line.size());
    ::close(other);
  }
  errno = EFBIG;
  return -1;
}

struct TakeBackCase {
  const char* name;
  Refusal refusal;
  const char* previous;  // what the full file, rotated away, holds in the end
};

class RefusedWrite : public ::testing::TestWithParam<TakeBackCase> {
 protected:
  ScratchDir scratch;
};

// The refused file counts as full: it is rotated and the line goes into the fresh file.
// What the rotated file keeps: its lines, another writer's line whole, and no byte of the
// refused line unless another writer's bytes came after them.
TEST_P(RefusedWrite, TakesBackOnlyItsOwnBytes) {
  const auto& c = GetParam();
  const fs::path log = scratch / "child.log";
  write_file(log, "before\n");
  g_refusal = &c.refusal;
  g_log = log;
  g_writes = 0;
  {
    LogWriteStandIn stand_in(refusing_write);
    RotatingLog(log).append("refused line");
  }
  EXPECT_EQ(read_file(scratch / "child.log.1"), c.previous);
  EXPECT_EQ(read_file(log), "refused line\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedWrite,
    ::testing::Values(TakeBackCase{"nothing_written", {0, nullptr}, "before\n"},
                      TakeBackCase{"nothing_written_another_line_after",
                                   {0, "other line"},
                                   "before\nother line\n"},
                      TakeBackCase{"part_written", {7, nullptr}, "before\n"},
                      // Taking back its piece would cut the other line: both stay.
                      TakeBackCase{"part_written_another_line_after",
                                   {7, "other line"},
                                   "before\nrefusedother line\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessavo::diagnostics
