/*
 * Serves the embedded front-end files. find_asset maps a request path to a stored asset, falling
 * back to /index.html. brotli_decompress streams the stored bytes back to their served form,
 * content_type_for picks a type by extension, and page_policy builds the content-security policy
 * that serve_asset attaches to HTML answers.
 */
#include "app/assets.hpp"

#include <brotli/decode.h>

#include <fmt/format.h>
#include <algorithm>

namespace tessavo::app {

namespace {

const Asset* exact(const AssetSet& set, std::string_view path) {
  // A linear search by exact path, so it does not depend on the order of the assets.
  auto it = std::ranges::find(set.assets, path, &Asset::path);
  return it == set.assets.end() ? nullptr : &*it;
}

}  // namespace

const Asset* find_asset(const AssetSet& set, std::string_view request_path) {
  const std::string path(request_path);
  // For "/about" the candidates are "/about", "/about.html" and "/about/index.html", tried in that
  // order. Any path that matches none of them gets "/index.html" rather than null.
  for (const std::string& candidate : {path, path + ".html", path + "/index.html"})
    if (const Asset* found = exact(set, candidate)) return found;
  return exact(set, "/index.html");
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},       {".ico", "image/x-icon"},
      {".woff", "font/woff"},        {".woff2", "font/woff2"},      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},        {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
  };
  // The first suffix in table order wins, and matching is case-sensitive, so "/LOGO.PNG" falls
  // through to the octet-stream default.
  for (const auto& [extension, type] : kTypes)
    if (path.ends_with(extension)) return type;
  return "application/octet-stream";
}

std::string page_policy(const AssetSet& set, std::string_view base_policy,
                        std::string_view page_path) {
  std::string policy = fmt::format("{}; script-src 'self'", base_policy);
  for (const auto& source : set.script_hash_sources) policy += " " + source;
  // Page sources are keyed by asset path, so serve_asset passes the resolved path, not the request
  // path. A page with no entry gets only the shared script hashes.
  if (auto it = set.page_hash_sources.find(std::string(page_path));
      it != set.page_hash_sources.end())
    for (const auto& source : it->second) policy += " " + source;
  return policy;
}

Result<std::string> brotli_decompress(std::span<const unsigned char> stored) {
  auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return fail("brotli decoder could not be created");
  std::string out;
  const std::uint8_t* next_in = stored.data();
  std::size_t available_in = stored.size();
  BrotliDecoderResult result;
  // Each round decodes into a 64 KiB buffer and appends what was written. The loop repeats while
  // output is still pending, so a 200 KiB asset takes four rounds.
  do {
    std::uint8_t chunk[64 * 1024];
    std::uint8_t* next_out = chunk;
    std::size_t available_out = sizeof chunk;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // The error code is read from the decoder state, so it is taken before the instance is destroyed
  // below.
  std::string error = result == BROTLI_DECODER_RESULT_SUCCESS
                          ? std::string()
                          : BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
  BrotliDecoderDestroyInstance(state);
  // NEEDS_MORE_INPUT means the stored bytes ran out before the stream ended. It is checked before
  // the general error so that a truncated asset gets its own message.
  if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return fail("brotli stream is truncated");
  if (!error.empty()) return fail("brotli stream is corrupt: " + error);
  return out;
}

Result<ServedAsset> serve_asset(const AssetSet& set, std::string_view base_policy,
                                std::string_view request_path) {
  const Asset* asset = find_asset(set, request_path);
  // find_asset returns null only when "/index.html" is absent, so this is the one lookup failure
  // possible here.
  if (!asset) return fail("the embedded assets hold no /index.html");
  auto bytes = brotli_decompress(asset->brotli);
  if (!bytes) return fail(fmt::format("asset {}: {}", asset->path, bytes.error()));
  ServedAsset served{
      asset->path, std::string(content_type_for(asset->path)), std::move(*bytes), {}};
  if (served.content_type == "text/html") served.csp = page_policy(set, base_policy, asset->path);
  return served;
}

}  // namespace tessavo::app
