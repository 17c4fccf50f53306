#pragma once
// The child processes that the calling thread started: the web engine starts its helper
// processes from the main thread, while this program's own children come from its spawner
// thread (platform/process.hpp), so the main thread's list holds only the engine's.
#include <sys/types.h>

#include <optional>
#include <string_view>

namespace tessavo::platform {

// A child of the calling thread whose name (as the kernel keeps it: at most 15 bytes)
// begins with `name` and that has not ended; nothing when there is none.
std::optional<pid_t> running_child_named(std::string_view name);

}  // namespace tessavo::platform
