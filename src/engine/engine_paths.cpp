/*
 * Derives the engine's home, models folder and runtime record from one base directory, finds an
 * engine executable bundled in the resources, and deletes an earlier run's runtime record. The
 * base is the shell's application data directory, or else the system's temporary directory.
 */
#include "engine/engine_paths.hpp"

#include <system_error>

#include "common/file_io.hpp"
#include "common/text.hpp"
#include "engine/engine_setup.hpp"
#include "engine/engine_state.hpp"

namespace tessavo::engine {

namespace fs = std::filesystem;

namespace {

fs::path engine_base_dir(const platform::AppHandle& app) {
  if (auto dir = app.shell().app_data_dir()) return *dir;
  std::error_code ec;
  // When the temporary directory cannot be found either, the error code is set and an empty path
  // comes back, so the three paths become relative names such as "engine-home".
  return fs::temp_directory_path(ec);
}

}  // namespace

EnginePaths engine_paths(const platform::AppHandle& app) {
  fs::path base = engine_base_dir(app);
  return {base / "engine-home", base / "engine-models", base / "engine-runtime.json"};
}

std::optional<fs::path> find_resource_engine(const platform::AppHandle& app) {
  auto resources = app.shell().resource_dir();
  if (!resources) return std::nullopt;
  // Tried in this order, and the first one that is a regular file wins. A filesystem error counts
  // as not found.
  for (const char* candidate : {"ollama/ollama", "ollama/bin/ollama"}) {
    fs::path path = *resources / candidate;
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return path;
  }
  return std::nullopt;
}

void clear_stale_engine_runtime(const platform::AppHandle& app) {
  fs::path file = engine_paths(app).runtime_file;
  // A file that cannot be read, or is not UTF-8, is left in place.
  const auto text = read_file_bytes(file, kMaxRecordFileBytes);
  if (!text || !is_valid_utf8(*text)) return;
  // A record that does not parse is not ours to remove.
  if (!parse_engine_runtime(*text)) return;
  std::error_code ec;
  // Removal errors are swallowed through the error code, so this never throws.
  fs::remove(file, ec);
}

}  // namespace tessavo::engine
