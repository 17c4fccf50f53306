/*
 * Scans the folder for a name starting with "renderD"; an unreadable or missing folder sets the
 * error code, ends the loop and gives false.
 */
#include "platform/gpu.hpp"

namespace tessavo::platform {

bool has_render_node(const std::filesystem::path& dri_folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dri_folder, error))
    if (entry.path().filename().string().starts_with("renderD")) return true;
  return false;
}

bool has_render_node() {
  // A static local: the scan runs once, on the first call.
  static const bool found = has_render_node("/dev/dri");
  return found;
}

}  // namespace tessavo::platform
