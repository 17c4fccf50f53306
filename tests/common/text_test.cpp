// Error texts quote what they were given, but never more than a few hundred characters.
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessavo {
namespace {

struct ExcerptCase {
  const char* what;
  std::string input;
  std::string expected;
};

// Text of up to 300 characters comes back unchanged. Longer text keeps its first 300 characters
// and gets the ellipsis bytes appended, so 301 'x' become 300 'x' plus three bytes. The count is
// in characters: 300 two-byte accents (600 bytes) plus "z" keep all 600 bytes. Invalid bytes come
// out as U+FFFD.
TEST(Excerpt, CutsLongInputWithAnEllipsis) {
  const std::string e_acute = "\xC3\xA9";
  std::string three_hundred_accents;
  for (int i = 0; i < 300; ++i) three_hundred_accents += e_acute;
  const ExcerptCase cases[] = {
      {"short text unchanged", "/tmp/a b", "/tmp/a b"},
      {"exactly the limit", std::string(300, 'x'), std::string(300, 'x')},
      {"one more", std::string(301, 'x'), std::string(300, 'x') + "\xE2\x80\xA6"},
      {"ten megabytes", std::string(10 << 20, 'x'), std::string(300, 'x') + "\xE2\x80\xA6"},
      {"counted in characters, not bytes", three_hundred_accents + "z",
       three_hundred_accents + "\xE2\x80\xA6"},
      {"invalid bytes become U+FFFD", "a\xFF", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(excerpt(c.input), c.expected) << c.what;
}

// Each maximal invalid subpart gives one replacement. Three bytes of a four-byte sequence give
// one. A lead byte followed by a byte outside its allowed range gives one per byte. An encoded
// surrogate gives three, one per byte.
TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const struct {
    const char* what;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"empty", "", ""},
      {"valid text unchanged", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z",
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
      {"at the start", std::string("\xFF") + "ab", r + "ab"},
      {"in the middle", std::string("ab\xFF\xFE") + "cd", "ab" + r + r + "cd"},
      {"at the end", "ab\xFF", "ab" + r},
      {"a sequence cut short at the end", "ab\xF0\x9F\x98", "ab" + r},
      {"a sequence cut short before text", "\xE2\x82z", r + "z"},
      {"a lead byte without its range", "\xE0\x80z", r + r + "z"},
      {"a surrogate", "\xED\xA0\x80", r + r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.bytes), c.text) << c.what;
}

// A cut that would land inside a character moves back to that character's start. With most = 4,
// "ab" plus the three-byte euro would end inside the euro, so the first piece is only "ab". Empty
// text gives no pieces, and joining the pieces must always give the text back.
TEST(Utf8Pieces, NeverCutACharacter) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* what;
    std::string text;
    std::size_t most;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"empty", "", 4, {}},
      {"fits", "abc", 4, {"abc"}},
      {"ASCII in equal pieces", "abcdefgh", 4, {"abcd", "efgh"}},
      {"a cut inside a character moves before it", "ab" + euro + "cd", 4, {"ab", euro + "c", "d"}},
      {"four-byte characters",
       "\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
       5,
       {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_pieces(c.text, c.most), c.pieces) << c.what;
    std::string joined;
    for (const auto& piece : utf8_pieces(c.text, c.most)) joined += piece;
    EXPECT_EQ(joined, c.text) << c.what;
  }
}

}  // namespace
}  // namespace tessavo
