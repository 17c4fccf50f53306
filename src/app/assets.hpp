#pragma once
// The web interface compiled into the executable: each file of the front-end build as
// one brotli stream, and the script hash sources of the content-security policy. The
// window shell serves the page's requests from here.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tessavo::app {

struct Asset {
  std::string path;                       // absolute within the origin: "/index.html"
  std::span<const unsigned char> brotli;  // the stored, compressed bytes
};

struct AssetSet {
  std::vector<Asset> assets;  // ordered by path
  // "'sha256-…'" of every script's served bytes, in asset-path order.
  std::vector<std::string> script_hash_sources;
  // Hash sources of a page's own inline scripts (none in the built pages).
  std::map<std::string, std::vector<std::string>> page_hash_sources;
};

// The set generated from the front-end build at build time.
AssetSet embedded_asset_set();

struct ServedAsset {
  std::string path;          // the asset that answered the request
  std::string content_type;  // by extension
  std::string bytes;         // decompressed
  std::string csp;           // the policy header for HTML pages, else empty
};

// The asset answering `request_path`: its exact path, then ".html" appended, then
// "/index.html" appended, then "/index.html" itself. Null only when the set has no
// "/index.html".
const Asset* find_asset(const AssetSet& set, std::string_view request_path);

std::string_view content_type_for(std::string_view path);

// `base_policy` + "; script-src 'self'" + the script hash sources + the page's own.
std::string page_policy(const AssetSet& set, std::string_view base_policy,
                        std::string_view page_path);

Result<std::string> brotli_decompress(std::span<const unsigned char> stored);

// Looks the request up, decompresses it and attaches the policy to HTML pages.
Result<ServedAsset> serve_asset(const AssetSet& set, std::string_view base_policy,
                                std::string_view request_path);

}  // namespace tessavo::app
