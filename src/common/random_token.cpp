/*
 * Fills a buffer from getrandom, retrying after signals, then renders each byte as two lower-case
 * hex digits.
 */
#include "common/random_token.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "common/os_error.hpp"
#include "common/panic.hpp"

namespace tessavo {

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  // getrandom may return fewer bytes than asked, so the loop resumes at `filled` until all arrive.
  for (std::size_t filled = 0; filled < bytes;) {
    const ssize_t got = ::getrandom(raw.data() + filled, bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      panic("the system's random source cannot be read: " + os_error_text(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes * 2);
  for (const std::uint8_t byte : raw) {
    // High nibble first: byte 0xA3 becomes "a3".
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

}  // namespace tessavo
