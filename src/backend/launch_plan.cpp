/*
 * Works out how the shell starts its backend. A path in TESSAVO_BACKEND wins, then an interpreter
 * in TESSAVO_PYTHON. Next comes a sidecar file beside the shell's executable, then the project's
 * .venv Python, and last plain "python3". project_root supplies the folder for the venv lookup,
 * and launch_label turns the chosen plan into a short tag for log lines.
 */
#include <system_error>

#include "backend/launch_plan.hpp"
#include "common/text.hpp"

namespace tessavo::backend {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSidecarName = "tessavo-backend";

// The sidecar beside the shell's own executable, when it is a non-empty regular file
// (a directory, a symbolic link or an empty file of that name is passed over).
std::optional<fs::path> sidecar_beside(const std::optional<fs::path>& exe) {
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  fs::path candidate = exe->parent_path() / kSidecarName;
  std::error_code ec;
  // symlink_status rather than status, so a symbolic link carrying the sidecar's name is seen as a
  // link and refused instead of followed to its target.
  auto status = fs::symlink_status(candidate, ec);
  if (ec || status.type() != fs::file_type::regular) return std::nullopt;
  auto size = fs::file_size(candidate, ec);
  if (ec || size == 0) return std::nullopt;
  return candidate;
}

}  // namespace

fs::path project_root() {
  if (auto root = env_text("TESSAVO_PROJECT_ROOT")) return fs::path(*root);
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  if (ec) here.clear();
  // When the working directory cannot be read, `here` is cleared and the relative "../.." is tried
  // instead. Any failure of canonical falls back to ".".
  fs::path resolved = fs::canonical(here / ".." / "..", ec);
  if (ec) return fs::path(".");
  return resolved;
}

LaunchPlan resolve_launch_plan() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return resolve_launch_plan_for(ec ? std::nullopt : std::optional<fs::path>(exe));
}

LaunchPlan resolve_launch_plan_for(const std::optional<fs::path>& executable) {
  if (auto backend = env_text("TESSAVO_BACKEND")) return SidecarPlan{fs::path(*backend)};
  if (auto python = env_text("TESSAVO_PYTHON")) return PythonPlan{*python};
  if (auto sidecar = sidecar_beside(executable)) return SidecarPlan{*sidecar};
  std::error_code ec;
  fs::path venv_python = project_root() / ".venv" / "bin" / "python";
  if (fs::is_regular_file(venv_python, ec)) return PythonPlan{path_text(venv_python)};
  return PythonPlan{"python3"};
}

std::string launch_label(const LaunchPlan& plan) {
  if (const auto* sidecar = std::get_if<SidecarPlan>(&plan))
    return "sidecar:" + path_text(sidecar->path);
  return "python:" + std::get<PythonPlan>(plan).interpreter;
}

}  // namespace tessavo::backend
