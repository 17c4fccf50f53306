#pragma once
// Which loaded file each address of a backtrace falls in, for a fatal signal's report:
// raw addresses alone cannot be read back once the process is gone. Async-signal-safe:
// /proc/self/maps is read with plain system calls into fixed buffers.
#include <cstddef>
#include <cstdint>

namespace tessavo::diagnostics::detail {

struct FrameModule {
  bool found = false;
  char name[64] = {};         // the file's base name, cut to fit
  std::uintptr_t offset = 0;  // the address's offset in that file
};

// Fills modules[i] for addresses[i], for i below count.
void find_frame_modules(const std::uintptr_t* addresses, std::size_t count, FrameModule* modules);

}  // namespace tessavo::diagnostics::detail
