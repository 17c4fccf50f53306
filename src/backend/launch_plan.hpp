#pragma once
// The launch plan's lookup with the shell's own executable path given, so that the
// "sidecar beside the executable" rule can be exercised for any folder.
#include <filesystem>
#include <optional>

#include "backend/backend_state.hpp"

namespace tessavo::backend {

// resolve_launch_plan() with `executable` in place of the running program's path
// (nothing: the path could not be read).
LaunchPlan resolve_launch_plan_for(const std::optional<std::filesystem::path>& executable);

}  // namespace tessavo::backend
