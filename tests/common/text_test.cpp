// Error texts quote what they were given, but never more than a few hundred characters.
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessavo {
namespace {

struct ExcerptCase {
  const char* what;
  std::string input;
  std::string expected;
};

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

}  // namespace
}  // namespace tessavo
