#pragma once
// The system's own words for an errno value.
#include <string>

namespace tessavo {

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace tessavo
