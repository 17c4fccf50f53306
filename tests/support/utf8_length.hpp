#pragma once
// How many characters a UTF-8 text holds: the unit the shell's cut texts are measured in.

#include <cstddef>
#include <string>

namespace tessavo::testing {

inline std::size_t char_count(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

}  // namespace tessavo::testing
