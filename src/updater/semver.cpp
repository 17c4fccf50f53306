/*
 * Reads semantic version text into a SemVer and orders two of them by precedence. parse_semver
 * works from the right: build metadata after the first '+' is only checked and then dropped,
 * pre-release identifiers after the first '-' are checked and kept, and what remains must be
 * exactly three numeric parts. The unnamed helpers check characters, read numbers that have no
 * leading zeros, and split on a separator. compare_semver compares the three numbers and then,
 * through compare_identifier, the pre-release identifiers one by one.
 */
#include "updater/semver.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "common/text.hpp"

namespace tessavo::updater {
namespace {

// Empty text is not digits, so an empty identifier never counts as numeric.
bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A numeric part: digits only, no leading zero (except "0" itself), fits 64 bits.
bool read_number(std::string_view text, std::uint64_t& out) {
  // "007" is refused here before any parsing and "0" passes; a number too large for 64 bits makes
  // from_chars report an error, so that is refused too.
  if (!is_digits(text) || (text.size() > 1 && text.front() == '0')) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// Empty pieces are kept: "1..2" gives "1", "", "2", and "" gives one empty piece, which callers
// then refuse because both checks reject empty text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    // With no separator left, substr with npos takes the rest of the text.
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Two numeric identifiers compare as numbers, e.g. "2" < "10" by length; a numeric identifier
// sorts before any alphanumeric one, e.g. "10" < "alpha"; two alphanumeric ones compare byte by
// byte.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_number = is_digits(a);
  const bool b_number = is_digits(b);
  if (a_number && b_number) {
    // Without leading zeros, a longer number is a larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a <=> b;
  }
  if (a_number != b_number)
    return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  auto refuse = [&] {
    return fail(fmt::format("\"{}\" is not a semantic version", excerpt(text)));
  };
  std::string_view rest = text;
  // The build part is cut off first, so a '-' inside it, as in "1.0.0+build-5", is not taken as
  // the start of a pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto part : split(rest.substr(plus + 1), '.'))
      if (!is_identifier(part)) return refuse();
    rest = rest.substr(0, plus);
  }
  SemVer version;
  // Only the first dash starts the pre-release, so "1.0.0-rc-1" has the single identifier "rc-1".
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto part : split(rest.substr(dash + 1), '.')) {
      std::uint64_t ignored = 0;
      // A numeric pre-release identifier must also have no leading zero; its value is discarded,
      // since the text itself is stored.
      if (!is_identifier(part) || (is_digits(part) && !read_number(part, ignored))) return refuse();
      version.prerelease.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  const auto numbers = split(rest, '.');
  if (numbers.size() != 3 || !read_number(numbers[0], version.major) ||
      !read_number(numbers[1], version.minor) || !read_number(numbers[2], version.patch))
    return refuse();
  return version;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  // A release outranks every pre-release of the same numbers.
  if (a.prerelease.empty() != b.prerelease.empty())
    return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // When every shared identifier is equal, the version with more identifiers ranks higher:
  // "1.0.0-alpha" < "1.0.0-alpha.1".
  const std::size_t shared = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < shared; ++i)
    if (auto order = compare_identifier(a.prerelease[i], b.prerelease[i]); order != 0) return order;
  return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace tessavo::updater
