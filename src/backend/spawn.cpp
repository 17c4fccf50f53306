#include <unistd.h>

#include <string>

#include "backend/backend_state.hpp"
#include "common/panic.hpp"
#include "common/text.hpp"
#include "diagnostics/shell_log.hpp"

namespace tessavo::backend {

namespace fs = std::filesystem;

namespace {

void start_pump(const char* name, platform::Fd pipe, fs::path log_path) {
  auto thread = spawn_thread(
      name, [pipe = std::make_shared<platform::Fd>(std::move(pipe)),
             log_path = std::move(log_path)] { pump_backend_output(*pipe, log_path); });
  if (!thread) panic("failed to start the backend output thread: " + thread.error());
  thread->detach();
}

}  // namespace

// Each pump writes through its own handle. A line that is not valid UTF-8 is written with
// replacement characters, so the pipe keeps being drained whatever the backend prints.
void pump_backend_output(const platform::Fd& pipe, const fs::path& log_path, std::uintmax_t limit) {
  diagnostics::RotatingLog log(log_path, limit);
  platform::read_lines(pipe, [&](std::string_view line) { log.append(lossy_utf8(line)); });
}

Result<platform::ChildProcess> spawn_backend(const LaunchPlan& plan, const fs::path& runtime_file,
                                             const fs::path& data_dir) {
  platform::SpawnOptions options;
  if (const auto* sidecar = std::get_if<SidecarPlan>(&plan)) {
    options.program = sidecar->path;
    options.working_dir = data_dir;
    if (!env_raw("HF_HOME"))
      options.env_add.emplace_back("HF_HOME", (data_dir / "models").string());
  } else {
    options.program = std::get<PythonPlan>(plan).interpreter;
    options.args = {"-m", "backend.server"};
    options.working_dir = project_root();
  }
  // Before the spawn, so that a start that fails still leaves its header line.
  fs::path log_path = diagnostics::prepare_backend_log();
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  options.env_add.emplace_back("TESSAVO_SUPERVISOR_PID", std::to_string(::getpid()));
  options.env_add.emplace_back("TESSAVO_ENGINE_RUNTIME",
                               (data_dir / "engine-runtime.json").string());
  options.args.push_back("--token-file");
  options.args.push_back(runtime_file.string());

  auto child = platform::spawn_process(options);
  if (!child) return fail(child.error());
  start_pump("backend-stdout", child->take_stdout(), log_path);
  start_pump("backend-stderr", child->take_stderr(), log_path);
  return std::move(*child);
}

}  // namespace tessavo::backend
