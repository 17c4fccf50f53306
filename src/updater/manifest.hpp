#pragma once
// The update manifest: the JSON document at the configured endpoint that says which
// version is published, its notes and date, and per platform where the new executable
// is and its minisign signature (docs/updates.md describes the format).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tessavo::updater {

struct PlatformArtifact {
  std::string url;         // HTTPS
  std::string signature;   // Base64 of the minisign signature file
  std::uint64_t size = 0;  // the file's length in bytes; the download stops beyond it
};

struct UpdateManifest {
  std::string version;
  std::string notes;  // Markdown, empty when absent
  std::string date;   // RFC 3339, empty when absent
  std::map<std::string, PlatformArtifact, std::less<>> platforms;
};

// This build's key in `platforms` ("linux-x86_64").
std::string platform_key();

// The trusted comment a release's signature must carry: the product, the version and the
// platform it was built for ("tessavo 3.0.4 linux-x86_64"), so that a signed file is
// installed only as the version it was signed as.
std::string release_comment(std::string_view version);

Result<UpdateManifest> parse_manifest(std::string_view json_text);

}  // namespace tessavo::updater
