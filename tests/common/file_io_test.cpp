// Listing a folder skips what cannot be read and goes on; a bounded read stops past its
// bound; only regular files are read.
#include "common/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>

#include "support/files.hpp"
#include "support/scratch_env.hpp"

namespace tessavo {
namespace {

using Kind = FolderEntry::Kind;

struct ListingCase {
  const char* what;
  std::vector<FolderEntry> stream;  // what the system yields, in order; the end follows
  std::vector<std::string> names;
};

TEST(FolderListing, SkipsUnreadableEntriesAndGoesOn) {
  const FolderEntry bad{Kind::Unreadable, {}};
  std::vector<FolderEntry> endless_failure(40, bad);
  endless_failure.push_back({Kind::Name, "never.log"});
  const ListingCase cases[] = {
      {"plain", {{Kind::Name, "a.log"}, {Kind::Name, "b.log"}}, {"a.log", "b.log"}},
      {"dot entries left out", {{Kind::Name, "."}, {Kind::Name, ".."}, {Kind::Name, "c"}}, {"c"}},
      {"an unreadable entry in the middle",
       {{Kind::Name, "a.log"}, bad, {Kind::Name, "b.log"}},
       {"a.log", "b.log"}},
      {"unreadable first", {bad, bad, {Kind::Name, "z"}}, {"z"}},
      {"a stream that keeps failing ends", endless_failure, {}},
  };
  for (const auto& c : cases) {
    std::deque<FolderEntry> pending(c.stream.begin(), c.stream.end());
    const auto names = collect_folder_names([&pending] {
      if (pending.empty()) return FolderEntry{Kind::End, {}};
      FolderEntry next = pending.front();
      pending.pop_front();
      return next;
    });
    EXPECT_EQ(names, c.names) << c.what;
  }
}

TEST(FolderListing, ListsARealFolder) {
  testing::ScratchDir dir("tessavo-list-");
  for (const char* name : {"one", "two"}) testing::write_file(dir.path() / name, name);
  auto paths = list_folder(dir.path());
  ASSERT_TRUE(paths);
  std::sort(paths->begin(), paths->end());
  EXPECT_EQ(*paths, (std::vector<std::filesystem::path>{dir.path() / "one", dir.path() / "two"}));
  EXPECT_FALSE(list_folder(dir.path() / "missing"));
}

// A file another program writes is read only up to a bound: one past it is refused, not
// read whole.
TEST(BoundedRead, RefusesAFileLongerThanTheBound) {
  testing::ScratchDir dir("tessavo-bounded-");
  const std::string long_text(200 * 1024, 'a');
  testing::write_file(dir.path() / "long", long_text);
  testing::write_file(dir.path() / "empty", "");
  const struct {
    const char* what;
    std::filesystem::path file;
    std::size_t most;
    std::optional<std::string> read;
  } cases[] = {
      {"at the bound", dir.path() / "long", long_text.size(), long_text},
      {"one byte past it", dir.path() / "long", long_text.size() - 1, std::nullopt},
      {"far past it", dir.path() / "long", 10, std::nullopt},
      {"empty", dir.path() / "empty", 0, ""},
      {"missing", dir.path() / "missing", 10, std::nullopt},
      {"a folder", dir.path(), 10, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_file_bytes(c.file, c.most), c.read) << c.what;
}

// Only a regular file is read: a FIFO nobody writes (whose open would wait for a writer
// for ever) and a device (/dev/zero never ends) give nothing, at once, bounded or not.
TEST(FileRead, WhatIsNotAFileIsNotRead) {
  testing::ScratchDir dir("tessavo-not-a-file-");
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir.path() / "device");
  testing::write_file(dir.path() / "file", "text");
  std::filesystem::create_symlink(dir.path() / "file", dir.path() / "link");
  for (const char* name : {"fifo", "device"}) {
    EXPECT_EQ(read_file_bytes(dir.path() / name), std::nullopt) << name;
    EXPECT_EQ(read_file_bytes(dir.path() / name, 10), std::nullopt) << name;
  }
  EXPECT_EQ(read_file_bytes(dir.path() / "link"), "text");
}

}  // namespace
}  // namespace tessavo
