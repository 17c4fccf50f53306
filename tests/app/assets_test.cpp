// Lookup rules, content types, the page policy and decompression of served assets.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/assets.hpp"

namespace tessavo::app {
namespace {

// An asset set built from plain text, each file compressed as the build tool does.
class TextAssets {
 public:
  // Compresses the text at default quality into a heap buffer sized to Brotli's worst case plus 16
  // spare bytes, then shrinks it to the bytes actually written. The asset keeps only a view of
  // that buffer, and the buffer itself moves into storage_. Because the unique_ptr moves rather
  // than the vector, the bytes stay at the same address even when storage_ grows.
  void add(const std::string& path, const std::string& text) {
    auto stored = std::make_unique<std::vector<unsigned char>>(
        BrotliEncoderMaxCompressedSize(text.size()) + 16);
    // size goes in as the buffer's capacity and comes back as the compressed length.
    std::size_t size = stored->size();
    EXPECT_TRUE(BrotliEncoderCompress(
        BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
        reinterpret_cast<const std::uint8_t*>(text.data()), &size, stored->data()));
    // Shrinking a vector never moves its data, so the view taken below points at the final bytes.
    stored->resize(size);
    set.assets.push_back({path, {stored->data(), stored->size()}});
    storage_.push_back(std::move(stored));
  }
  // The views in set point into storage_, so set must not be used after this TextAssets is gone.
  AssetSet set;

 private:
  std::vector<std::unique_ptr<std::vector<unsigned char>>> storage_;
};

// Returning by value moves storage_ together with set; the heap buffers stay where they are, so
// the views remain valid in the caller. "/docs" exists both as a file and beside
// "/docs/index.html" so that precedence can be checked.
TextAssets sample_site() {
  TextAssets site;
  site.add("/index.html", "root page");
  site.add("/about.html", "about page");
  site.add("/docs/index.html", "docs index");
  site.add("/docs", "docs file");
  site.add("/assets/app.js", "console.log(1)");
  site.add("/assets/app.css", "body{}");
  return site;
}

// request is the path asked for; served is the path of the asset expected back.
struct LookupCase {
  const char* request;
  const char* served;
};

class AssetLookup : public ::testing::TestWithParam<LookupCase> {};

// Every request must resolve to something, because the sample site holds "/index.html" for the
// final fallback.
TEST_P(AssetLookup, FindsExactThenHtmlThenIndexThenThePage) {
  auto site = sample_site();
  const Asset* found = find_asset(site.set, GetParam().request);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->path, GetParam().served);
}

// The last case shows that matching is case-sensitive. Both "/" and the empty request end at the
// fallback page.
INSTANTIATE_TEST_SUITE_P(
    Rules, AssetLookup,
    ::testing::Values(LookupCase{"/assets/app.js", "/assets/app.js"},  // exact
                      LookupCase{"/about", "/about.html"},             // ".html" appended
                      LookupCase{"/docs", "/docs"},                    // exact wins over the rest
                      LookupCase{"/docs/", "/index.html"},    // "/docs//index.html" is no asset
                      LookupCase{"/missing", "/index.html"},  // fallback
                      LookupCase{"/assets/missing.js", "/index.html"},
                      LookupCase{"/", "/index.html"}, LookupCase{"", "/index.html"},
                      LookupCase{"/ASSETS/app.js", "/index.html"}));

// "/guide" has no exact match and no "/guide.html", so the next form tried is the path followed by
// "/index.html".
TEST(AssetLookup, DirectoryIndexIsFoundWithSlashIndexAppended) {
  TextAssets site;
  site.add("/index.html", "root");
  site.add("/guide/index.html", "guide");
  ASSERT_NE(find_asset(site.set, "/guide"), nullptr);
  EXPECT_EQ(find_asset(site.set, "/guide")->path, "/guide/index.html");
}

// Both "/guide.html" and "/guide/index.html" exist here, and the ".html" form is expected to win.
TEST(AssetLookup, HtmlSuffixIsTriedBeforeDirectoryIndex) {
  TextAssets site;
  site.add("/index.html", "root");
  site.add("/guide.html", "guide page");
  site.add("/guide/index.html", "guide index");
  EXPECT_EQ(find_asset(site.set, "/guide")->path, "/guide.html");
}

// Without "/index.html" even the fallback misses, so find_asset gives null and serve_asset gives
// no value.
TEST(AssetLookup, WithoutIndexThereIsNothingToServe) {
  TextAssets site;
  site.add("/assets/app.js", "x");
  EXPECT_EQ(find_asset(site.set, "/nothing"), nullptr);
  EXPECT_FALSE(serve_asset(site.set, "default-src 'self'", "/nothing").has_value());
}

struct TypeCase {
  const char* path;
  const char* type;
};

class ContentType : public ::testing::TestWithParam<TypeCase> {};

// The type comes from the extension. "/html" has no dot, so it gets the generic binary type.
TEST_P(ContentType, FollowsTheExtension) {
  EXPECT_EQ(content_type_for(GetParam().path), GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(Extensions, ContentType,
                         ::testing::Values(TypeCase{"/index.html", "text/html"},
                                           TypeCase{"/assets/index-x.js", "text/javascript"},
                                           TypeCase{"/assets/index-x.css", "text/css"},
                                           TypeCase{"/logo.svg", "image/svg+xml"},
                                           TypeCase{"/font.woff2", "font/woff2"},
                                           TypeCase{"/data.bin", "application/octet-stream"},
                                           TypeCase{"/html", "application/octet-stream"}));

// The policy is the base text, then "; script-src 'self'", then every shared hash source in order,
// then the page's own sources. "/index.html" has an empty list, so it adds nothing beyond the
// shared ones.
TEST(PagePolicy, AppendsScriptSrcWithEveryHashSourceAndThePagesOwn) {
  AssetSet set;
  set.script_hash_sources = {"'sha256-AAA='", "'sha256-BBB='"};
  set.page_hash_sources["/index.html"] = {};
  set.page_hash_sources["/other.html"] = {"'sha256-CCC='"};
  EXPECT_EQ(page_policy(set, "default-src 'self'", "/index.html"),
            "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='");
  EXPECT_EQ(page_policy(set, "default-src 'self'", "/other.html"),
            "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB=' 'sha256-CCC='");
}

// A miss falls back to the page, which is decompressed, typed as HTML and given the policy. A
// script asset keeps an empty csp.
TEST(ServeAsset, DecompressesAndPutsThePolicyOnHtmlOnly) {
  auto site = sample_site();
  site.set.script_hash_sources = {"'sha256-AAA='"};

  auto page = serve_asset(site.set, "default-src 'self'", "/nowhere");
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->path, "/index.html");
  EXPECT_EQ(page->bytes, "root page");
  EXPECT_EQ(page->content_type, "text/html");
  EXPECT_EQ(page->csp, "default-src 'self'; script-src 'self' 'sha256-AAA='");

  auto script = serve_asset(site.set, "default-src 'self'", "/assets/app.js");
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->bytes, "console.log(1)");
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_TRUE(script->csp.empty());
}

TEST(BrotliDecompress, RoundTripsLargeInput) {
  TextAssets site;
  std::string big;
  // The letters repeat every 26 bytes, so 200000 bytes shrink to a small stream and the output is
  // many times larger than the input.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + (i * 7919) % 26);
  site.add("/big.js", big);
  auto out = brotli_decompress(site.set.assets[0].brotli);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, big);
}

TEST(BrotliDecompress, RefusesDamagedStreams) {
  TextAssets site;
  site.add("/a.js", std::string(5000, 'x') + "tail of the stream");
  // whole is a view into the site's storage. corrupt is a separate copy, so flipping its bytes
  // leaves the truncated case intact.
  const auto whole = site.set.assets[0].brotli;
  std::vector<unsigned char> corrupt(whole.begin(), whole.end());
  // One byte at the start and one in the middle are damaged.
  corrupt[0] ^= 0xff;
  corrupt[corrupt.size() / 2] ^= 0x55;

  struct Case {
    const char* name;
    std::span<const unsigned char> bytes;
  };
  // Half a stream, a damaged stream and no bytes at all must each be refused.
  for (const auto& [name, bytes] : {Case{"truncated", whole.first(whole.size() / 2)},
                                    Case{"corrupt", corrupt}, Case{"empty", {}}}) {
    auto out = brotli_decompress(bytes);
    EXPECT_FALSE(out.has_value()) << name;
  }
}

}  // namespace
}  // namespace tessavo::app
