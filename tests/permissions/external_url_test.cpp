// Every bidirectional text control is refused wherever it stands in a link, raw or
// percent-encoded in either case; the characters beside them in Unicode are not.
#include "app/external_url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tessavo::app {
namespace {

constexpr const char* kBidiRefusal = "holds a bidirectional text control";
constexpr const char* kBlankRefusal = "holds a control character or a blank";

struct Character {
  const char* name;
  std::string_view utf8;
  const char* raw_refusal;  // a part of the refusal of it unencoded; nullptr when allowed
};

// Unicode's Bidi_Control set, all of it.
constexpr Character kBidiControls[] = {
    {"U+061C arabic letter mark", "\u061C", kBidiRefusal},
    {"U+200E left-to-right mark", "\u200E", kBidiRefusal},
    {"U+200F right-to-left mark", "\u200F", kBidiRefusal},
    {"U+202A left-to-right embedding", "\u202A", kBidiRefusal},
    {"U+202B right-to-left embedding", "\u202B", kBidiRefusal},
    {"U+202C pop directional formatting", "\u202C", kBidiRefusal},
    {"U+202D left-to-right override", "\u202D", kBidiRefusal},
    {"U+202E right-to-left override", "\u202E", kBidiRefusal},
    {"U+2066 left-to-right isolate", "\u2066", kBidiRefusal},
    {"U+2067 right-to-left isolate", "\u2067", kBidiRefusal},
    {"U+2068 first strong isolate", "\u2068", kBidiRefusal},
    {"U+2069 pop directional isolate", "\u2069", kBidiRefusal},
};

// Their neighbours, which stay allowed (the two blanks only once encoded: a handler does
// not split a link at an escape).
constexpr Character kNeighbours[] = {
    {"U+061B arabic semicolon", "\u061B", nullptr},
    {"U+061D arabic end of text mark", "\u061D", nullptr},
    {"U+200D zero width joiner", "\u200D", nullptr},
    {"U+2010 hyphen", "\u2010", nullptr},
    {"U+2029 paragraph separator", "\u2029", kBlankRefusal},
    {"U+202F narrow no-break space", "\u202F", kBlankRefusal},
    {"U+2064 invisible plus", "\u2064", nullptr},
    {"U+206A inhibit symmetric swapping", "\u206A", nullptr},
};

std::string percent_encoded(std::string_view utf8, bool upper) {
  std::string escaped;
  for (const char byte : utf8)
    escaped += upper ? fmt::format("%{:02X}", static_cast<unsigned char>(byte))
                     : fmt::format("%{:02x}", static_cast<unsigned char>(byte));
  return escaped;
}

// Where a character may stand in a link the opener is given.
constexpr const char* kPlaces[] = {
    "https://example.org/a{}b",
    "https://example.org/?q=a{}b",
    "mailto:a@b.c?subject=a{}b",
};

void expect_verdict(const std::string& url, const char* refusal) {
  SCOPED_TRACE(url);
  const Status checked = check_external_url("opener.open_url", url);
  if (!refusal) {
    EXPECT_TRUE(checked.has_value()) << checked.error();
    return;
  }
  ASSERT_FALSE(checked.has_value());
  EXPECT_NE(checked.error().find(refusal), std::string::npos) << checked.error();
}

void expect_verdicts(const Character& c, const char* encoded_refusal) {
  SCOPED_TRACE(c.name);
  for (const auto* place : kPlaces) {
    const auto at = [&](std::string_view text) { return fmt::format(fmt::runtime(place), text); };
    expect_verdict(at(c.utf8), c.raw_refusal);
    expect_verdict(at(percent_encoded(c.utf8, true)), encoded_refusal);
    expect_verdict(at(percent_encoded(c.utf8, false)), encoded_refusal);
  }
}

TEST(ExternalUrlTest, RefusesEveryBidirectionalControlRawOrEncoded) {
  for (const auto& c : kBidiControls) expect_verdicts(c, kBidiRefusal);
}

TEST(ExternalUrlTest, AllowsTheCharactersBesideThem) {
  for (const auto& c : kNeighbours) expect_verdicts(c, nullptr);
}

}  // namespace
}  // namespace tessavo::app
