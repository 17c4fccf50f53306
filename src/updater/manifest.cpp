/*
 * Turns the update manifest's JSON text into an UpdateManifest, and builds the platform key and
 * signed comment a release is matched against. parse_manifest bounds nesting, reads the top-level
 * text members through text_member, then checks every platform entry for a url, a signature and a
 * size. The first missing or mistyped member fails the whole manifest with a message naming where
 * it was found.
 */
#include "updater/manifest.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "common/app_identity.hpp"
#include "common/json_nesting.hpp"
#include "common/text.hpp"

namespace tessavo::updater {
namespace {

using nlohmann::json;

// A missing member and a JSON null count alike: an error when required, otherwise an empty string.
// Any other non-string type is an error even for an optional member.
Result<std::string> text_member(const json& object, const char* key, bool required,
                                std::string_view where) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    if (required) return fail(fmt::format("{} has no \"{}\"", where, key));
    return std::string();
  }
  if (!it->is_string()) return fail(fmt::format("\"{}\" of {} is not a string", key, where));
  return it->get<std::string>();
}

// Only an unsigned JSON number above zero passes; a negative, fractional or string size, or 0,
// gets the same message.
Result<std::uint64_t> size_member(const json& object, std::string_view where) {
  const auto it = object.find("size");
  if (it == object.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() == 0)
    return fail(fmt::format(
        "{} needs \"size\", the file's length in bytes (a whole number above 0)", where));
  return it->get<std::uint64_t>();
}

}  // namespace

std::string platform_key() { return fmt::format("{}-{}", kOs, kArch); }

// Joins the lowercased product name, the version as given and platform_key() with single spaces.
std::string release_comment(std::string_view version) {
  return fmt::format("{} {} {}", ascii_lower(kProductName), version, platform_key());
}

Result<UpdateManifest> parse_manifest(std::string_view json_text) {
  // Published by a server: nesting beyond any real manifest is refused before it is copied.
  const json document = parse_bounded_json(json_text);
  if (document.is_discarded() || !document.is_object())
    return fail("the update manifest is not a JSON object");
  constexpr std::string_view kWhere = "the update manifest";
  UpdateManifest manifest;
  auto version = text_member(document, "version", true, kWhere);
  if (!version) return fail(version.error());
  auto notes = text_member(document, "notes", false, kWhere);
  if (!notes) return fail(notes.error());
  auto date = text_member(document, "date", false, kWhere);
  if (!date) return fail(date.error());
  manifest.version = std::move(*version);
  manifest.notes = std::move(*notes);
  manifest.date = std::move(*date);

  const auto platforms = document.find("platforms");
  if (platforms == document.end() || !platforms->is_object())
    return fail("the update manifest has no \"platforms\" object");
  // Every entry is checked, not only this build's, so one malformed entry for another platform
  // fails the whole manifest.
  for (const auto& [key, entry] : platforms->items()) {
    const std::string where = fmt::format("platform \"{}\"", excerpt(key));
    if (!entry.is_object()) return fail(fmt::format("{} is not an object", where));
    auto url = text_member(entry, "url", true, where);
    if (!url) return fail(url.error());
    auto signature = text_member(entry, "signature", true, where);
    if (!signature) return fail(signature.error());
    auto size = size_member(entry, where);
    if (!size) return fail(size.error());
    manifest.platforms.emplace(key,
                               PlatformArtifact{std::move(*url), std::move(*signature), *size});
  }
  return manifest;
}

}  // namespace tessavo::updater
