/*
 * Pins down how parse_semver reads version text and how compare_semver orders the results. It
 * covers strict rejection of near-misses, a bounded error message for enormous input, and field
 * extraction. It also covers precedence by numeric parts and pre-release identifiers, and
 * indifference to build metadata. The ordering cases run as a parameterized suite that checks each
 * pair in both directions.
 */
#include "updater/semver.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace tessavo::updater {
namespace {

TEST(SemVerTest, RefusesWhatIsNotASemanticVersion) {
  // Each entry breaks one rule, among them: too few or too many parts, a leading v, a leading zero
  // in a number or a numeric pre-release identifier, or an empty identifier after - or + or
  // between dots. Others use a character outside the allowed set, a leading space, a sign, or a
  // number too large to hold.
  for (const char* text :
       {"", "3.0", "3", "v3.0.3", "03.0.3", "3.00.3", "3.0.3.1", "3.0.x", "3.0.3-", "3.0.3-01",
        "3.0.3-a..b", "3.0.3+", "3.0.3+a_b", " 3.0.3", "3.0.-3", "99999999999999999999.0.0"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_semver(text).has_value());
  }
}

TEST(SemVerTest, QuotesAHugeTextCut) {
  // The input is ten million digits followed by an x. The message must stay under 1000 bytes and
  // end with an ellipsis before the closing quote, so the text is quoted cut rather than whole.
  const auto parsed = parse_semver(std::string(10'000'000, '9') + "x");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_LT(parsed.error().size(), 1'000u);
  EXPECT_TRUE(parsed.error().ends_with("\u2026\" is not a semantic version")) << parsed.error();
}

TEST(SemVerTest, ReadsReleasesPreReleasesAndBuildMetadata) {
  auto plain = parse_semver("3.0.3");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->major, 3u);
  EXPECT_EQ(plain->minor, 0u);
  EXPECT_EQ(plain->patch, 3u);
  auto full = parse_semver("10.20.30-rc.1+build.5");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->minor, 20u);
  EXPECT_EQ(full->prerelease, (std::vector<std::string>{"rc", "1"}));
}

struct Ordering {
  const char* lower;
  const char* higher;
};

// Lets gtest print a failing pair as "lower < higher" instead of as raw bytes.
void PrintTo(const Ordering& pair, std::ostream* out) {
  *out << pair.lower << " < " << pair.higher;
}

class SemVerOrderTest : public ::testing::TestWithParam<Ordering> {};

TEST_P(SemVerOrderTest, OrdersByPrecedence) {
  auto lower = parse_semver(GetParam().lower);
  auto higher = parse_semver(GetParam().higher);
  ASSERT_TRUE(lower && higher);
  // Checking both directions catches a compare that answers less for every unequal pair.
  EXPECT_EQ(compare_semver(*lower, *higher), std::strong_ordering::less);
  EXPECT_EQ(compare_semver(*higher, *lower), std::strong_ordering::greater);
}

// The pairs cover each numeric field and a pre-release that sits below its release but above the
// previous patch. They also cover a longer identifier list ranking above its prefix, numeric
// identifiers ranking below alphanumeric ones, numbers compared as numbers (2 before 11) and words
// compared as text.
INSTANTIATE_TEST_SUITE_P(Pairs, SemVerOrderTest,
                         ::testing::Values(Ordering{"3.0.3", "3.0.4"}, Ordering{"3.0.3", "3.1.0"},
                                           Ordering{"3.0.3", "4.0.0"},
                                           // Numbers, not text: 10 comes after 9.
                                           Ordering{"3.0.9", "3.0.10"}, Ordering{"3.9.0", "3.10.0"},
                                           Ordering{"3.0.4-rc.1", "3.0.4"},
                                           Ordering{"3.0.3", "3.0.4-rc.1"},
                                           Ordering{"1.0.0-alpha", "1.0.0-alpha.1"},
                                           Ordering{"1.0.0-alpha.1", "1.0.0-alpha.beta"},
                                           Ordering{"1.0.0-beta.2", "1.0.0-beta.11"},
                                           Ordering{"1.0.0-beta.11", "1.0.0-rc.1"}));

TEST(SemVerTest, BuildMetadataPlaysNoPart) {
  auto a = parse_semver("3.0.3+linux");
  auto b = parse_semver("3.0.3+other.7");
  ASSERT_TRUE(a && b);
  // Versions that differ only after + must compare equal.
  EXPECT_EQ(compare_semver(*a, *b), std::strong_ordering::equal);
}

}  // namespace
}  // namespace tessavo::updater
