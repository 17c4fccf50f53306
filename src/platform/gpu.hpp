#pragma once
// Whether this machine has a graphics device that renders in hardware: a DRM render node
// (/dev/dri/renderD*). Without one, OpenGL runs on the CPU (Mesa's llvmpipe), where the web
// engine's composited drawing costs more than it saves: every shader is compiled on the CPU
// before the first frame.
#include <filesystem>

namespace tessavo::platform {

bool has_render_node(const std::filesystem::path& dri_folder);

// The same for this machine's /dev/dri, looked at once per process: the start-up asks it
// in more than one place.
bool has_render_node();

}  // namespace tessavo::platform
