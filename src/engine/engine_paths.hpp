#pragma once
// The engine's own folders and files below the application data directory.
#include <filesystem>

#include "platform/app_handle.hpp"

namespace tessavo::engine {

struct EnginePaths {
  std::filesystem::path home;          // given to the engine as HOME
  std::filesystem::path models;        // OLLAMA_MODELS, recorded as models_dir
  std::filesystem::path runtime_file;  // engine-runtime.json
};

// Computes the three paths below the application data directory, or below the system's
// temporary directory when the window shell cannot resolve it; creates nothing.
EnginePaths engine_paths(const platform::AppHandle& app);

}  // namespace tessavo::engine
