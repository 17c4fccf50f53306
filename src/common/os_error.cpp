/*
 * Joins strerror's text with the raw number, as in the header's example.
 */
#include "common/os_error.hpp"

#include <cstring>

namespace tessavo {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace tessavo
