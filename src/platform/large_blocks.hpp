#pragma once
// How the C library keeps large blocks. By default it maps only blocks of megabytes on
// their own and, after the first is freed, serves smaller large ones from its heaps, where
// freed memory stays with the thread that made it: replies to the page of many megabytes,
// made on pool threads and let go of on the main thread, then left the shell holding
// gigabytes it no longer used. A block at or above this size is mapped on its own and
// handed back to the system the moment it is freed.
#include <cstddef>

namespace tessavo::platform {

// The parts of a long reply to the page are this size, so they are mapped on their own.
inline constexpr std::size_t kLargeBlockBytes = 256 * 1024;

// Fixes that threshold for the whole process; called first thing at start.
void map_large_blocks_alone();

}  // namespace tessavo::platform
