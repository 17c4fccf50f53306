// Listing a folder skips what cannot be read and goes on.
#include "common/file_io.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tessavo
