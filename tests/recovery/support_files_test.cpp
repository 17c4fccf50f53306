#include "diagnostics/paths.hpp"

#include <gtest/gtest.h>

namespace tessavo::diagnostics {
namespace {

struct ParentCase {
  std::string text;
  std::optional<std::filesystem::path> expected;
};

TEST(ParentFolderTest, FolderOfAPathGivenAsText) {
  const ParentCase cases[] = {
      {"/data/queue/queue.db", "/data/queue"},
      {"queue.db", ""},  // a bare name lives in the current directory
      {"rel/queue.db", "rel"},
      {"/queue.db", "/"},
      {"/data//queue.db", "/data"},
      {"/data/queue/", "/data"},
      {"/", std::nullopt},
      {"//", std::nullopt},
      {"", std::nullopt},
      // A "." after the first component names the folder before it.
      {"/data/queue/.", "/data"},
      {"/data/queue/./", "/data"},
      {"queue/.", ""},
      {".", ""},
      {"./.", ""},
      {"/.", std::nullopt},
      {"/data/queue/..", "/data/queue"},
      {"/data/.hidden", "/data"},
  };
  for (const auto& c : cases) EXPECT_EQ(parent_folder(c.text), c.expected) << "'" << c.text << "'";
}

}  // namespace
}  // namespace tessavo::diagnostics
