#pragma once
// Values that must not be guessed by anyone who cannot read them (the command channel's
// key, the ids of long replies), from the system's random source.
#include <cstddef>
#include <string>

namespace tessavo {

// `bytes` random bytes as lower-case hexadecimal text. A machine whose random source
// cannot be read is not one the shell can run safely on: that panics.
std::string random_hex(std::size_t bytes);

}  // namespace tessavo
