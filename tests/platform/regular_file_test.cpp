// Files in folders the user or a child can write are opened only when they are files: the
// open never waits on a FIFO put in a file's place, and nothing else is written to or read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/scratch_env.hpp"

namespace tessavo::platform {
namespace {

namespace fs = std::filesystem;

TEST(RegularFile, OnlyAFileIsOpenedAndNothingElseIsWaitedOn) {
  testing::ScratchDir dir("tessavo-regular-");
  testing::write_file(dir / "file", "kept");
  fs::create_directories(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_symlink("/dev/null", dir / "device");
  const struct {
    const char* name;
    int flags;
    bool opened;
  } cases[] = {
      {"file", O_RDONLY, true},
      {"file", O_WRONLY | O_APPEND | O_CREAT, true},
      {"link", O_RDONLY, true},  // the file it names
      {"missing", O_RDONLY, false},
      {"created", O_WRONLY | O_CREAT, true},
      {"folder", O_RDONLY, false},
      {"fifo", O_RDONLY, false},                       // no writer: would wait
      {"fifo", O_WRONLY | O_APPEND | O_CREAT, false},  // no reader: would wait
      {"fifo", O_WRONLY | O_CREAT | O_TRUNC, false},
      {"device", O_WRONLY | O_APPEND | O_CREAT, false},  // /dev/null
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(open_regular_file(dir / c.name, c.flags)), c.opened)
        << c.name << " flags " << c.flags;
  }
  EXPECT_TRUE(fs::is_regular_file(dir / "created"));
  EXPECT_EQ(testing::read_file(dir / "file"), "kept");
}

// A FIFO that does have a reader is still no file to write a log to.
TEST(RegularFile, AFifoWithAReaderIsNotWritten) {
  testing::ScratchDir dir("tessavo-regular-");
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader);
  EXPECT_FALSE(open_for_append(fifo));
  char byte = 0;
  EXPECT_EQ(::read(reader.get(), &byte, 1), 0);  // no writer left: the end, nothing written
}

}  // namespace
}  // namespace tessavo::platform
