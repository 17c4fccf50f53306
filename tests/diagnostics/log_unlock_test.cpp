// A log's writer lets go of the file's lock before it closes the file: an unlock after the
// close goes to a descriptor number that another thread may have opened meanwhile, and
// releases that thread's lock. Every flock(2) of this test program passes through the
// definition below, which notes the unlocks of descriptors that are closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "diagnostics/rotating_log.hpp"
#include "scratch.hpp"

namespace {
std::atomic<int> unlocks_of_closed_descriptors = 0;
}  // namespace

extern "C" int flock(int fd, int operation) {
  if ((operation & LOCK_UN) != 0 && ::fcntl(fd, F_GETFD) == -1 && errno == EBADF)
    unlocks_of_closed_descriptors.fetch_add(1);
  return static_cast<int>(::syscall(SYS_flock, fd, operation));
}

namespace tessavo::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::read_lines;
using testing::ScratchDir;

constexpr std::uintmax_t kReopenedLogLimit = 100;

struct ReopenCase {
  const char* name;
  // What makes the writer give up the file it holds, on its next line.
  std::function<void(const fs::path& log, RotatingLog& writer)> before_the_line;
};

class ReopenedLog : public ::testing::TestWithParam<ReopenCase> {
 protected:
  ScratchDir scratch;
};

TEST_P(ReopenedLog, LetsGoOfTheLockBeforeTheFileIsClosed) {
  const fs::path log = scratch / "child.log";
  RotatingLog writer(log, kReopenedLogLimit);
  writer.append("first");
  GetParam().before_the_line(log, writer);
  const int before = unlocks_of_closed_descriptors.load();

  writer.append("next");

  EXPECT_EQ(unlocks_of_closed_descriptors.load(), before);
  EXPECT_EQ(read_lines(log).back(), "next");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReopenedLog,
    ::testing::Values(
        // The line passes the limit: the writer rotates the file and opens the fresh one.
        ReopenCase{
            "rotated_for_the_line",
            [](const fs::path&, RotatingLog& writer) { writer.append(std::string(90, 'f')); }},
        // Another writer of this process rotated it: the path names another file.
        ReopenCase{"rotated_by_another_writer",
                   [](const fs::path& log, RotatingLog&) {
                     RotatingLog other(log, kReopenedLogLimit);
                     other.append(std::string(95, 'o'));
                   }},
        // Removed: the file held has no links left.
        ReopenCase{"removed", [](const fs::path& log, RotatingLog&) { fs::remove(log); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessavo::diagnostics
