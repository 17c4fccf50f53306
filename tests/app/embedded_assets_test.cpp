// The web interface as compiled in: every asset decompresses, the page carries no inline
// script, and each script hash source is the hash of what is served.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <regex>
#include <string>

#include "app/assets.hpp"

namespace tessavo::app {
namespace {

// Builds a policy hash source from the served bytes: SHA-256, standard padded base64, wrapped as
// 'sha256-…'. The 32-byte digest gives 44 base64 characters; adding the 8-character prefix and the
// closing quote makes the 53 checked below.
std::string expected_hash_source(const std::string& served) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(served.data()), served.size());
  // The encoded-length macro counts the terminating NUL, so b64 can be turned straight into a
  // std::string.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// Every asset path must start with "/" and decompress, the list must be sorted by path, and it
// must contain the page.
TEST(EmbeddedAssets, HoldTheSortedBuildOutputWithItsPage) {
  const auto set = embedded_asset_set();
  ASSERT_FALSE(set.assets.empty());
  EXPECT_TRUE(std::ranges::is_sorted(set.assets, {}, &Asset::path));
  EXPECT_NE(std::ranges::find(set.assets, "/index.html", &Asset::path), set.assets.end());
  for (const auto& asset : set.assets) {
    EXPECT_TRUE(asset.path.starts_with("/")) << asset.path;
    EXPECT_TRUE(brotli_decompress(asset.brotli).has_value()) << asset.path;
  }
}

TEST(EmbeddedAssets, EachHashSourceIsTheSha256OfTheServedScript) {
  // libsodium must be initialised before its hash functions are used.
  ASSERT_EQ(sodium_init() >= 0, true);
  const auto set = embedded_asset_set();
  std::vector<std::string> expected;
  // The expected sources follow the asset order and include only ".js" files, so the comparison
  // checks order and count as well as the values.
  for (const auto& asset : set.assets)
    if (asset.path.ends_with(".js"))
      expected.push_back(expected_hash_source(*brotli_decompress(asset.brotli)));
  ASSERT_FALSE(expected.empty()) << "the build has no script";
  EXPECT_EQ(set.script_hash_sources, expected);
  for (const auto& source : set.script_hash_sources) EXPECT_EQ(source.size(), 53u) << source;
}

TEST(EmbeddedAssets, ThePageHasNoInlineScriptAndNoOwnHashSources) {
  const auto set = embedded_asset_set();
  // "/" resolves to the page, which must hold the mount element.
  auto page = serve_asset(set, "default-src 'self'", "/");
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->bytes.find("<div id=\"app\"></div>"), std::string::npos);
  // Every script element loads a file; an inline one would be refused by the policy.
  const std::regex script_tag(R"(<script\b([^>]*)>)", std::regex::icase);
  // Captures each opening script tag's attributes, case-insensitively; every one must contain
  // "src=".
  for (auto it = std::sregex_iterator(page->bytes.begin(), page->bytes.end(), script_tag);
       it != std::sregex_iterator(); ++it)
    EXPECT_NE((*it)[1].str().find("src="), std::string::npos) << it->str();
  // The page must have an entry in the map, and that entry must be empty.
  ASSERT_TRUE(set.page_hash_sources.contains("/index.html"));
  EXPECT_TRUE(set.page_hash_sources.at("/index.html").empty());
}

}  // namespace
}  // namespace tessavo::app
