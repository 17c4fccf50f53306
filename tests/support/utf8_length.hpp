#pragma once
// UTF-8 texts for the tests of the shell's cut texts: how many characters one holds (the
// unit cuts are measured in), and long ones made of one character or run over and over.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessavo::testing {

inline std::size_t char_count(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// `times` copies of `unit`.
inline std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

}  // namespace tessavo::testing
