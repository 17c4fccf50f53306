#pragma once
// What the set-up step needs from the engine side before the backend starts.
#include <filesystem>
#include <optional>

#include "platform/app_handle.hpp"

namespace tessavo::engine {

// Deletes a leftover engine-runtime.json from an earlier run; never fails.
void clear_stale_engine_runtime(const platform::AppHandle& app);

// The engine executable shipped in the application's resources, if any.
std::optional<std::filesystem::path> find_resource_engine(const platform::AppHandle& app);

}  // namespace tessavo::engine
