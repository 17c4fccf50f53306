#pragma once
// Log contents made of numbered lines ("line 1", "line 2", ...) for the log tail tests.
#include <string>

namespace tessavo::testing {

// "line 1" to "line `count`", each followed by `ending`.
inline std::string numbered_lines(int count, const char* ending = "\n") {
  std::string out;
  for (int i = 1; i <= count; ++i) out += "line " + std::to_string(i) + ending;
  return out;
}

// "line `first`" to "line `last`" joined by "\n", with no line break at the end.
inline std::string joined_range(int first, int last) {
  std::string out;
  for (int i = first; i <= last; ++i)
    out += (i > first ? "\n" : "") + ("line " + std::to_string(i));
  return out;
}

}  // namespace tessavo::testing
