// Files the shell does not own are refused when they nest deeper than any real one.
#include "common/json_nesting.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessavo {
namespace {

// Gives `levels` opening brackets followed by as many closing ones, so nested(3) is "[[[]]]",
// exactly three levels deep.
std::string nested(std::size_t levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

struct NestingCase {
  const char* what;
  std::string text;
  bool within;
};

// The limit holds both ways: kMaxJsonNesting levels pass and one more fails. Brackets inside a
// quoted string are not counted, even after an escaped quote. Two sibling arrays each 101 deep
// still pass, so the measure is the deepest single path, not a sum.
TEST(JsonNesting, CountsBracketsOutsideStrings) {
  const NestingCase cases[] = {
      {"flat object", R"({"a":1,"b":[1,2]})", true},
      {"at the limit", nested(kMaxJsonNesting), true},
      {"one level more", nested(kMaxJsonNesting + 1), false},
      {"objects count too", "{\"a\":" + nested(kMaxJsonNesting - 1, '[', ']') + "}", true},
      {"deep crash file", nested(50'000), false},
      {"brackets inside a string", "[\"" + std::string(1000, '[') + "\"]", true},
      {"an escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '{') + "\"]", true},
      {"siblings do not add up", "[" + nested(100) + "," + nested(100) + "]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(json_nesting_within_limit(c.text), c.within) << c.what;
}

// A text that is valid JSON but one level too deep comes back discarded, as a cut-off text does,
// rather than throwing. White space around a value is accepted.
TEST(JsonNesting, TooDeepParsesAsDiscarded) {
  EXPECT_TRUE(parse_bounded_json(nested(kMaxJsonNesting + 1)).is_discarded());
  EXPECT_TRUE(parse_bounded_json("{\"a\":").is_discarded());
  const auto value = parse_bounded_json(" {\"a\":[1]} \n");
  ASSERT_FALSE(value.is_discarded());
  EXPECT_EQ(value["a"][0], 1);
}

}  // namespace
}  // namespace tessavo
