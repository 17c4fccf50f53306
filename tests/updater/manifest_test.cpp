/*
 * Tests for reading an update manifest: parse_manifest turns JSON text into version, notes, date
 * and a map of platform entries, each with url, signature and size, or returns an error saying
 * which part is wrong. release_comment is checked against the product name, version and
 * platform_key().
 */
#include "updater/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessavo::updater {
namespace {

TEST(ManifestTest, ReadsVersionNotesDateAndPlatforms) {
  auto manifest = parse_manifest(R"({
    "version": "3.0.4", "notes": "- Faster start", "date": "2026-12-01T10:00:00Z",
    "platforms": {
      "linux-x86_64": {"url": "https://example.test/tessavo-3.0.4", "signature": "c2ln",
                       "size": 31457280},
      "windows-x86_64": {"url": "https://example.test/tessavo-3.0.4.exe", "signature": "c2ln",
                         "size": 1}
    }})");
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->version, "3.0.4");
  EXPECT_EQ(manifest->notes, "- Faster start");
  EXPECT_EQ(manifest->date, "2026-12-01T10:00:00Z");
  ASSERT_EQ(manifest->platforms.size(), 2u);
  EXPECT_EQ(manifest->platforms.at("linux-x86_64").url, "https://example.test/tessavo-3.0.4");
  // 31457280 is 30 × 1024 × 1024. The other platform's size of 1 is accepted, so any positive
  // whole size passes.
  EXPECT_EQ(manifest->platforms.at("linux-x86_64").size, 31457280u);
}

TEST(ManifestTest, AReleaseCommentNamesTheProductVersionAndPlatform) {
  EXPECT_EQ(release_comment("3.0.4"), "tessavo 3.0.4 " + platform_key());
}

TEST(ManifestTest, NotesAndDateMayBeLeftOut) {
  // A null "notes" and an absent "date" both come back as empty text.
  auto manifest = parse_manifest(R"({"version": "3.0.4", "notes": null, "platforms": {}})");
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->notes, "");
  EXPECT_EQ(manifest->date, "");
}

TEST(ManifestTest, RefusesMalformedManifestsWithAReadableReason) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  // Each case fails one check: the whole text not an object, version missing or not a string, no
  // platforms object, an entry not an object, a missing field, or a size that is missing, zero,
  // negative, fractional or a string.
  const Case cases[] = {
      {"<html>not found</html>", "not a JSON object"},
      {"[]", "not a JSON object"},
      {R"({"platforms": {}})", "has no \"version\""},
      {R"({"version": 304, "platforms": {}})",
       "\"version\" of the update manifest is not a string"},
      {R"({"version": "3.0.4"})", "no \"platforms\" object"},
      {R"({"version": "3.0.4", "platforms": {"linux-x86_64": "https://x"}})", "is not an object"},
      {R"({"version": "3.0.4", "platforms": {"linux-x86_64": {"url": "https://x"}}})",
       "platform \"linux-x86_64\" has no \"signature\""},
      // The size bounds the download: it must be there, and a real length.
      {R"({"version": "3.0.4", "platforms": {"linux-x86_64": {"url": "https://x", "signature": "s"}}})",
       "platform \"linux-x86_64\" needs \"size\""},
      {R"({"version": "3.0.4", "platforms": {"l": {"url": "https://x", "signature": "s", "size": 0}}})",
       "needs \"size\""},
      {R"({"version": "3.0.4", "platforms": {"l": {"url": "https://x", "signature": "s", "size": -5}}})",
       "needs \"size\""},
      {R"({"version": "3.0.4", "platforms": {"l": {"url": "https://x", "signature": "s", "size": 1.5}}})",
       "needs \"size\""},
      {R"({"version": "3.0.4", "platforms": {"l": {"url": "https://x", "signature": "s", "size": "9"}}})",
       "needs \"size\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto manifest = parse_manifest(c.text);
    ASSERT_FALSE(manifest.has_value());
    EXPECT_NE(manifest.error().find(c.error_part), std::string::npos) << manifest.error();
  }
}

TEST(ManifestTest, AHugePlatformKeyIsQuotedCut) {
  // The platform entry is empty, so the first complaint is its missing "url". The
  // ten-million-character key is quoted cut, ending in an ellipsis before the closing quote, which
  // keeps the error under a thousand bytes.
  auto manifest = parse_manifest(R"({"version": "3.0.4", "platforms": {")" +
                                 std::string(10'000'000, 'k') + R"(": {}}})");
  ASSERT_FALSE(manifest.has_value());
  EXPECT_LT(manifest.error().size(), 1'000u);
  EXPECT_NE(manifest.error().find("\u2026\" has no \"url\""), std::string::npos)
      << manifest.error();
}

}  // namespace
}  // namespace tessavo::updater
