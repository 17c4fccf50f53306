#include "platform/large_blocks.hpp"

#include <malloc.h>

namespace tessavo::platform {

void map_large_blocks_alone() {
  // Setting it also turns off the library's own raising of the threshold.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes));
}

}  // namespace tessavo::platform
