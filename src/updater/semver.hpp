#pragma once
// Semantic versions (MAJOR.MINOR.PATCH with an optional "-pre.release" and "+build"):
// reading them and ordering them by precedence, so that a published version can be
// compared with the running one.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tessavo::updater {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers; empty for a release
};

// Refuses anything that is not a semantic version ("3.0", "v3.0.3", "03.0.3").
Result<SemVer> parse_semver(std::string_view text);

// Precedence: numbers first; a pre-release comes before its release; build metadata
// plays no part.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace tessavo::updater
